/*
 * Runs the whole pipeline in order: parse each input, join the files into one program, place the
 * sites, then emit the text and describe what was placed.
 */
#include "instrument.h"

#include "emit.h"

namespace ombrel::assembly {

InstrumentResult instrument(Target target, const std::vector<InputFile>& inputs) {
  std::vector<SourceFile> sources;
  sources.reserve(inputs.size());
  for (const auto& input : inputs) sources.push_back(parse_source(input.path, input.text));
  // The parsed files move into `program`, which the later steps read. Keeping them in input order
  // lets the outputs match the inputs.
  const Program program = build_program(target, std::move(sources));
  const Placement placement = place_sites(program);
  InstrumentResult result;
  result.outputs = emit_program(program, placement);
  result.counts = placement.counts;
  for (const auto& site : placement.sites) result.sites.push_back(describe(program, site));
  for (const auto& jump : placement.inside_jumps) result.inside_jumps.push_back(describe(program, jump));
  return result;
}

}  // namespace ombrel::assembly
