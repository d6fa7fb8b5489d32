// What differs between the compilers whose assembly the instrumenter reads
// (g++ and clang 14, both writing GNU assembler syntax): the names of the
// labels that bound an exception table's call sites, and which local labels
// only debug information names. Everything else they write the same way, or
// the format rules (object_format.h) already tell.
#pragma once

#include <string_view>

#include "source.h"

namespace ombrel::assembly {

enum class Compiler { Gcc, Clang };

struct Dialect {
  Compiler compiler = Compiler::Gcc;
  const char* name = "gcc";
  // The labels, after the local prefix, around a call-site table:
  // g++ `.LLSDACSB2`/`.LLSDACSE2` (`LSDACSB` after `.L`), clang `.Lcst_begin0`/`.Lcst_end0`.
  std::string_view call_sites_begin;
  std::string_view call_sites_end;
  // Whether a local label (after its prefix) is one that debug information
  // or exception ranges name and no jump targets: g++'s `.LVL3`, `.LBB7`
  // (a lexical block), `.LEHE0`; clang's `.Ltmp4`, `.Lfunc_end2`. Clang's
  // `.LBB3_1` is a basic block, a jump target.
  bool (*is_debug_label)(std::string_view rest) = nullptr;
};

// The dialect a file is written in: clang's when its `.ident` names clang or
// it carries clang's `.addrsig`, g++'s otherwise.
const Dialect& dialect_of(const SourceFile& file);

}  // namespace ombrel::assembly
