#include "object_format.h"

#include <cctype>

namespace ombrel::assembly {

const FormatRules& elf_rules();
const FormatRules& pe_rules();

std::optional<ObjectFormat> object_format_named(std::string_view name) {
  if (name == "elf") return ObjectFormat::Elf;
  // "coff" is accepted as input, but object_format_name() gives back "pe" for it.
  if (name == "pe" || name == "coff") return ObjectFormat::Pe;
  return std::nullopt;
}

const char* object_format_name(ObjectFormat format) { return format == ObjectFormat::Elf ? "elf" : "pe"; }

const FormatRules& format_rules(ObjectFormat format) {
  return format == ObjectFormat::Elf ? elf_rules() : pe_rules();
}

namespace {
bool symbol_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '@';
}
}  // namespace

std::vector<std::string> FormatRules::local_labels_in(std::string_view text) const {
  std::vector<std::string> labels;
  const std::string_view prefix = local_prefix();
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    // Inside another name; `$` is an immediate's mark here, not part of one.
    if (at > 0 && text[at - 1] != '$' && symbol_char(text[at - 1])) continue;
    size_t end = at + prefix.size();
    while (end < text.size() && symbol_char(text[end]) && text[end] != '@') ++end;
    if (end > at + prefix.size()) labels.emplace_back(text.substr(at, end - at));
  }
  return labels;
}

}  // namespace ombrel::assembly
