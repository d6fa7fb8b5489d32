/*
 * Folds the call trees of one thread or of all threads into costs per function and per
 * caller-callee pair, then writes them as callgrind text. The first pass must finish before any
 * output, since the header already states the total. The second pass writes one block per function
 * in key order, and names are numbered in the order in which they are written.
 */
#include <map>

#include "exports.h"

namespace ombrel::profile {

namespace {

// The kind is part of the identity, so a function and a handler at the same address stay separate.
// The defaulted comparison orders by kind, then address, which fixes the order of the blocks.
struct FunctionKey {
  FrameKind kind;
  uint64_t address;
  auto operator<=>(const FunctionKey&) const = default;
};

struct CallEdge {
  uint64_t calls = 0, inclusive = 0;
};

struct FunctionCosts {
  uint64_t self = 0;
  std::map<FunctionKey, CallEdge> calls;
};

// Callgrind compresses names: the first use defines "(id) name", later
// uses say "(id)". One id space per kind of name.
class Compressor {
 public:
  // The size is read before the insertion, so ids start at 1: "main" gives "(1) main" first and
  // "(1)" afterwards. Results must be written in the order of the calls, or a bare id would
  // precede its definition.
  std::string operator()(const std::string& name) {
    const auto [it, added] = ids_.try_emplace(name, ids_.size() + 1);
    return "(" + std::to_string(it->second) + ")" + (added ? " " + name : "");
  }

 private:
  std::map<std::string, size_t> ids_;
};

// The format is line based, so a line break inside a name would start a new line of its own.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// Puts the thread's name before the file name and keeps the folder: "out/prof.cg" for thread
// "worker 1" becomes "out/worker_1.prof.cg".
std::string callgrind_part_path(const std::string& path, const ThreadProfile& thread) {
  std::string name;
  for (const char c : thread.name) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  const auto slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + name + "." + path.substr(base);
}

void write_callgrind_profile(const Profile& profile, const Names& names, const ThreadProfile* only,
                             const ProcessInfo& process, Output& output) {
  std::map<FunctionKey, FunctionCosts> functions;
  uint64_t total = 0;
  for (const auto& thread : profile.threads) {
    // A null only merges all threads. The comparison is by address, so only must point into
    // profile.threads and not at a copy.
    if (only && &thread != only) continue;
    // Node 0 is the thread's root, not a frame. Frames directly below it have no caller and so add
    // no edge.
    for (size_t i = 1; i < thread.nodes.size(); ++i) {
      const auto& node = thread.nodes[i];
      const FunctionKey key{node.key.kind, node.key.address};
      functions[key].self += node.stats.exclusive_ns;
      total += node.stats.exclusive_ns;
      if (node.parent != 0) {
        const auto& parent = thread.nodes[node.parent];
        CallEdge& edge = functions[{parent.key.kind, parent.key.address}].calls[key];
        edge.calls += node.stats.calls;
        // Recursion makes an edge from a function to itself, and nested activations add up: a
        // chain of three f nodes with 10, 6 and 3 ns inclusive gives that edge 9 ns.
        edge.inclusive += node.stats.inclusive_ns;
      }
    }
  }
  std::string out = "# callgrind format\nversion: 1\ncreator: ombrel\n";
  if (process.pid) out += "pid: " + std::to_string(process.pid) + "\n";
  out += "cmd: " + one_line(process.program) + "\n";
  out += "part: 1\n";
  if (only) {
    out += "thread: " + std::to_string(only->info.id) + "\n";
    out += "desc: Thread: " + one_line(only->name) + "\n";
  } else {
    out += "desc: Thread: all threads\n";
  }
  if (compensates(profile.event_cost_ns)) {
    out += "desc: Compensation: " + describe_compensation(profile.event_cost_ns) + " subtracted\n";
  }
  out += "positions: line\nevent: ns : Wall time (ns)\nevents: ns\nsummary: " + std::to_string(total) + "\n\n";
  output.write(out);
  Compressor files, fns;
  auto file_of = [&](const FunctionKey& key) {
    const Symbol& symbol = names.symbol(key.address);
    return symbol.file.empty() || key.kind == FrameKind::CallOut || key.kind == FrameKind::TailOut
               ? std::string("???")
               : one_line(symbol.file);
  };
  auto line_of = [&](const FunctionKey& key) {
    return key.kind == FrameKind::Function || key.kind == FrameKind::Handler ? names.symbol(key.address).line : 0u;
  };
  for (const auto& [key, costs] : functions) {
    out = "fl=" + files(file_of(key)) + "\n";
    out += "fn=" + fns(one_line(names.function_label(key.kind, key.address))) + "\n";
    const std::string line = std::to_string(line_of(key));
    out += line + " " + std::to_string(costs.self) + "\n";
    for (const auto& [callee, edge] : costs.calls) {
      out += "cfi=" + files(file_of(callee)) + "\n";
      out += "cfn=" + fns(one_line(names.function_label(callee.kind, callee.address))) + "\n";
      out += "calls=" + std::to_string(edge.calls) + " " + std::to_string(line_of(callee)) + "\n";
      out += line + " " + std::to_string(edge.inclusive) + "\n";
    }
    out += "\n";
    output.write(out);
  }
  output.write("totals: " + std::to_string(total) + "\n");
}

}  // namespace ombrel::profile
