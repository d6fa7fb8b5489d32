/*
 * Builds a command's option table on CLI11, parses a command line with it and makes the usage line
 * and the help from the same entries. Most functions that add an entry go through entry(), whose
 * callback passes a value to a small function that checks or stores it. The caller's variables are
 * held by reference and must outlive parse(). prepare() sets the name that usage, help and error
 * texts show. parse() rewords CLI11's exceptions as OptionError, the type bad_value() throws too.
 * A table that runs a program carries CLI11's prefix mark, which decides where the tool's own
 * options end.
 */
#include "common/option_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>


namespace ombrel::options {
namespace {

constexpr std::size_t kWidth = 92;        // help text wraps here
constexpr std::size_t kNameColumn = 26;   // where an entry's description starts

// Values are quoted as they are: main makes the whole error line printable.
std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// The table's name without "ombrel ", for "see 'ombrel NAME --help'".
std::string command_of(const CLI::App& table) { return table.get_name(); }

// Reads back the policy that entry() set, so that usage and help need no separate record of it.
bool repeatable(const CLI::Option* option) {
  return option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

std::string shown_names(const CLI::Option* option) {
  if (option->get_positional()) return option->get_name();
  return option->get_name(false, true);  // "-o,--output"
}

// "--format F", "--compensate[=NS]", "TRACE", "FILE..."
std::string synopsis_of(const CLI::Option* option, bool all_names) {
  std::string text = all_names ? shown_names(option) : option->get_name();
  // An argument shows no type name; positional() and positionals() leave it empty.
  if (option->get_positional()) return repeatable(option) || option->get_expected_max() > 1 ? text + "..." : text;
  const std::string meta = option->get_type_name();
  // A value that needs '=' is attached to the name, "--compensate[=NS]", and any other follows
  // after a space, "--format F". The leading '[' that tells them apart is written by
  // flag_with_value().
  if (!meta.empty()) text += (meta.front() == '[' ? "" : " ") + meta;
  return text;
}

bool is_help(const CLI::Option* option, const CLI::App& table) { return option == table.get_help_ptr(); }

// Words wrapped into lines of at most `width` columns; the first line starts
// at column `first`, the others are indented by `indent`.
std::string wrap(const std::string& text, std::size_t first, std::size_t indent, std::size_t width = kWidth) {
  std::string out;
  std::size_t column = first;
  std::size_t at = 0;
  bool line_start = true;
  while (at < text.size()) {
    // A newline in the text is kept and the new line indented, so a description can set its own
    // breaks.
    if (text[at] == '\n') {
      out += '\n' + std::string(indent, ' ');
      column = indent;
      line_start = true;
      ++at;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word: from column 86 a word of 5 letters just reaches 92 and
    // stays, one of 6 moves to the next line. A word longer than a whole line is not split, as
    // line_start lets it through.
    if (!line_start && column + 1 + word.size() > width) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
    // Steps over one space but leaves a newline for the next round to handle. A second space in a
    // row is then read as an empty word, which keeps runs of spaces within a line as they were
    // written.
    at = end < text.size() && text[end] == ' ' ? end + 1 : end;
  }
  return out;
}

std::string entry_line(const std::string& left, const std::string& help) {
  std::string line = "  " + left;
  // At least two spaces must separate the name from its description. With the two in front, a name
  // of up to 22 characters fits before column 26; from 23 on the description starts on a line of
  // its own.
  if (line.size() + 2 > kNameColumn) {
    line += '\n' + std::string(kNameColumn, ' ');
  } else {
    line += std::string(kNameColumn - line.size(), ' ');
  }
  return line + wrap(help, kNameColumn, kNameColumn) + '\n';
}

// The common base of the entries that take a value. With repeats the callback gets all values in
// the order given; without, CLI11 reduces them to the last, so an earlier one is neither stored
// nor checked by the function passed in as each.
CLI::Option* entry(CLI::App& table, const std::string& names, const std::string& meta, const std::string& help,
                   std::function<void(const std::string&)> each, bool repeats) {
  auto* option = table.add_option(
      names,
      [each = std::move(each)](const CLI::results_t& results) {
        for (const auto& result : results) each(result);
        // Tells CLI11 that the values were accepted; a function that refuses one throws instead.
        return true;
      },
      help);
  option->type_name(meta)->expected(1);
  option->multi_option_policy(repeats ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::TakeLast);
  return option;
}

// Where the program starts in `arguments`: after "--", or at the first
// argument that is neither an option of the table nor an option's value.
std::size_t program_start(const CLI::App& table, std::span<const std::string> arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The result can equal the number of arguments, here when "--" comes last and below when there
    // are options alone. Callers must treat it as a position, not as the index of an existing
    // argument.
    if (argument == "--") return i + 1;
    // A lone "-" and an empty argument count as the program, not as options.
    if (argument.size() < 2 || argument[0] != '-') return i;
    const bool long_name = argument[1] == '-';
    // Cuts the argument down to the name the table knows: "--top=5" gives --top, "-ofile" gives
    // -o. An option that takes a value and has none attached uses up the next argument, so for "-o
    // out app -v" the result is 2, the index of app.
    const std::string name = long_name ? argument.substr(0, argument.find('=')) : argument.substr(0, 2);
    const CLI::Option* option = table.get_option_no_throw(name);
    const bool value_attached = long_name ? argument.find('=') != std::string::npos : argument.size() > 2;
    // An unknown option is the table's to refuse, not the program's.
    if (option != nullptr && option->get_expected_max() > 0 && !value_attached) ++i;
  }
  return arguments.size();
}

}  // namespace

// Does not return. whole_number(), decimal() and the callbacks rely on that and go on as if the
// value were good.
void bad_value(std::string_view option, std::string_view value, std::string_view cause) {
  throw OptionError(std::string(option) + " " + in_quotes(value) + ": " + std::string(cause));
}

std::uint64_t whole_number(std::string_view option, const std::string& text, std::uint64_t low, std::uint64_t high) {
  char* end = nullptr;
  // strtoull() sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for one of this call.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // *end is set when something follows the digits, as in "10k". The first character is tested
  // because strtoull() accepts a sign and would turn "-1" into a huge number. The bounds checked
  // afterwards are inclusive.
  if (text.empty() || *end || errno || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    bad_value(option, text, "expected a whole number");
  }
  if (value < low || value > high) {
    bad_value(option, text, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

double decimal(std::string_view option, const std::string& text, double low, double high, std::string_view cause) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The comparisons are written as negations so that NaN, which strtod() reads from "nan", is
  // refused: it compares false with both bounds.
  if (text.empty() || *end || errno || !(value >= low) || !(value <= high)) bad_value(option, text, cause);
  return value;
}

CLI::Option* positional(CLI::App& table, const std::string& name, std::string& target, const std::string& help) {
  return entry(table, name, "", help, [&target](const std::string& value) { target = value; }, false)->required();
}

CLI::Option* positionals(CLI::App& table, const std::string& name, std::vector<std::string>& target,
                         const std::string& help) {
  auto* option = entry(table, name, "", help, [&target](const std::string& value) { target.push_back(value); }, true);
  // Replaces the count of 1 set by entry(): at least one value, with no upper limit. Values are
  // appended, so whatever target already holds stays in front.
  return option->expected(1, -1)->allow_extra_args()->required();
}

CLI::Option* text(CLI::App& table, const std::string& names, std::string& target, const std::string& meta,
                  const std::string& help) {
  // When the option is given twice the last value wins; texts() below collects them all instead.
  return entry(table, names, meta, help, [&target](const std::string& value) { target = value; }, false);
}

CLI::Option* texts(CLI::App& table, const std::string& names, std::vector<std::string>& target,
                   const std::string& meta, const std::string& help) {
  return entry(table, names, meta, help, [&target](const std::string& value) { target.push_back(value); }, true);
}

CLI::Option* folders(CLI::App& table, const std::string& names, std::vector<std::string>& target,
                     const std::string& meta, const std::string& help) {
  // Takes the last name for the error message, "--include" from "-I,--include". Without a comma
  // rfind() gives npos, and npos + 1 is 0, so the whole string is used.
  const std::string name = names.substr(names.rfind(',') + 1);
  return entry(
      table, names, meta, help,
      [&target, name](const std::string& folder) {
        std::error_code error;
        // The overload with an error code does not throw; a path that cannot be examined is
        // reported as not a folder, like one that does not exist.
        if (!std::filesystem::is_directory(folder, error)) bad_value(name, folder, "not a folder");
        target.push_back(folder);
      },
      true);
}

CLI::Option* choice(CLI::App& table, const std::string& names, std::string& target,
                    const std::vector<std::string>& choices, const std::string& help) {
  std::string meta, listed;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    meta += (i ? "|" : "") + choices[i];
    // The first choice gets no separator, the last " or ", those between a comma: a, b and c are
    // listed as "a, b or c". meta joins them as "a|b|c", which choices_of() in option_pages.cpp
    // splits again, so a choice must not contain '|'.
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  std::string name = names.substr(names.rfind(',') + 1);
  return entry(
      table, names, meta, help,
      [&target, choices, listed, name](const std::string& value) {
        if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
          bad_value(name, value, "expected " + listed);
        }
        target = value;
      },
      false);
}

CLI::Option* flag(CLI::App& table, const std::string& names, bool& target, const std::string& help, bool value) {
  // The callback runs when the flag is given; value lets a flag switch something off as well as
  // on. With the override disabled CLI11 rejects "--list=yes", which parse() reports as "takes no
  // value".
  return table.add_flag_callback(names, [&target, value] { target = value; }, help)->disable_flag_override();
}

CLI::Option* converted(CLI::App& table, const std::string& names, const std::string& meta, const std::string& help,
                       std::function<void(const std::string&)> convert) {
  // The function stores the result itself and refuses a text by throwing, for instance through
  // bad_value().
  return entry(table, names, meta, help, std::move(convert), false);
}

CLI::Option* flag_with_value(CLI::App& table, const std::string& names, const std::string& meta,
                             const std::string& help, std::function<void(std::optional<std::string>)> set) {
  // A flag: it never takes the next argument. CLI11 hands it "true" when
  // bare and the text after '=' otherwise; the empty default marks bare.
  auto* option = table.add_option(
      names,
      [set = std::move(set)](const CLI::results_t& results) {
        const std::string& value = results.back();
        set(value.empty() ? std::nullopt : std::optional<std::string>(value));
        return true;
      },
      help);
  // Expecting 0 arguments is what program_start() goes by to leave the next argument alone. The
  // "[=" form of the type name is what synopsis_of() and the completions recognize such an option
  // by.
  option->expected(0)->default_str("")->type_name("[=" + meta + "]");
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return option;
}

// A table that runs a program marks itself a prefix command; parse() does
// not use CLI11's own handling of one (see program_start).
bool runs_a_program(const CLI::App& table) { return table.get_prefix_command(); }

CLI::Option* program_and_arguments(CLI::App& table, const std::string& name, std::vector<std::string>& target,
                                   const std::string& help) {
  // The mark is what runs_a_program() reads; usage, help detection and parsing depend on it. The
  // program and its arguments arrive in target together, the program first.
  table.prefix_command();
  return positionals(table, name, target, help);
}

bool wants_help(const CLI::App& table, std::span<const std::string> arguments) {
  // Looks at the tool's own part of the line alone, so that in "ombrel record ./app --help" the
  // --help goes to ./app.
  return wants_help(runs_a_program(table) ? arguments.first(program_start(table, arguments)) : arguments);
}

bool wants_help(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--") return false;
    if (argument == "-h" || argument == "--help") return true;
  }
  return false;
}

void prepare(CLI::App& table, std::string_view name) {
  // The name is stored with "ombrel " in front, and usage_line() and the messages of parse() print
  // it as it stands.
  table.name("ombrel " + std::string(name));
  table.set_help_flag("-h,--help", "print this help and exit (also 'ombrel help " + std::string(name) + "')");
}

void parse(CLI::App& table, std::span<const std::string> arguments) {
  // CLI11 takes the arguments last first. A program's arguments follow a
  // "--" of our own, which leaves them all to its positional entry.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  const bool program = runs_a_program(table);
  if (program) {
    const std::size_t start = program_start(table, arguments);
    // The list is reversed, so a place counted from the front is counted here from the end. "-o
    // out app -v" has start 2 and is held as -v app out -o; the "--" goes in before out, and CLI11
    // reads -o out -- app -v. If the user already wrote "--" there, no second one is added.
    if (start == 0 || arguments[start - 1] != "--") reversed.insert(reversed.end() - static_cast<std::ptrdiff_t>(start), "--");
  }
  const std::string see = "see '" + command_of(table) + " --help'";
  // Puts the prefix mark back on every way out, exceptions included. The mark is off while CLI11
  // parses, and runs_a_program() would give the wrong answer afterwards if it stayed off.
  struct PrefixKept {
    CLI::App& table;
    bool was;
    ~PrefixKept() { table.prefix_command(was); }
  } kept{table, program};
  table.prefix_command(false);
  // The handlers for single kinds of error come before the one for ParseError, their base class,
  // which would otherwise catch them all.
  try {
    table.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    const auto left = table.remaining();
    const std::string first = left.empty() ? std::string() : left.front();
    // A lone "-" is reported as an argument, anything longer with a dash in front as an option.
    // "--foo=1" is cut to --foo, so that the message names the option and not its value.
    if (first.size() > 1 && first[0] == '-') {
      throw OptionError("unknown option " + in_quotes(first.substr(0, first.find('='))) + ": " + see);
    }
    std::string takes;
    for (const auto* option : table.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      takes += (takes.empty() ? "" : " ") + synopsis_of(option, false);
    }
    throw OptionError("unexpected argument " + in_quotes(first) + ": " + command_of(table) + " takes " +
                      (takes.empty() ? std::string("no arguments") : "only " + takes));
  } catch (const CLI::RequiredError&) {
    for (const auto* option : table.get_options()) {
      // Finds the entry itself instead of taking the name from CLI11's text: the first in the
      // table that is required and was not given.
      if (option->get_required() && option->count() == 0) {
        throw OptionError(std::string(option->get_positional() ? "missing argument " : "missing option ") +
                          in_quotes(option->get_name()) + ": " + see);
      }
    }
    throw OptionError("missing argument: " + see);
  } catch (const CLI::ArgumentMismatch& mismatch) {
    // Thrown while collecting: an option at the end without its value, or a
    // value given to a flag ("--list=yes"). CLI11 names the option first.
    const std::string what = mismatch.what();
    for (const auto* option : table.get_options()) {
      // The ':' is part of the comparison so that --out does not match a message about --output.
      if (what.rfind(option->get_name() + ":", 0) == 0) {
        throw OptionError("option " + in_quotes(option->get_name()) + ": needs a value, " + option->get_type_name());
      }
      // The name without its dashes is tried as well, so that the message is recognized with
      // either spelling.
      const std::string bare = option->get_name().substr(option->get_name().find_first_not_of('-'));
      if (what.rfind(option->get_name() + " was given", 0) == 0 || what.rfind(bare + " was given", 0) == 0) {
        throw OptionError("option " + in_quotes(option->get_name()) + ": takes no value");
      }
    }
    throw OptionError(what + ": " + see);
  } catch (const CLI::ParseError& error) {
    // Other errors keep CLI11's own words, followed by the pointer to the help.
    throw OptionError(std::string(error.what()) + ": " + see);
  }
}

// Yields the pieces that usage_line() wraps and manual_page() styles. Arguments normally come
// before the options. For a table that runs a program they come last, behind "[--]", because what
// follows the program is no longer read as an option of the tool. An optional, repeatable option
// appears as "[--top N]...".
std::vector<std::string> usage_parts(const CLI::App& table) {
  std::vector<std::string> parts;
  const auto all = table.get_options();
  const bool program = runs_a_program(table);
  if (!program) {
    for (const auto* option : all) {
      if (option->get_positional()) parts.push_back(synopsis_of(option, false));
    }
  }
  for (const auto* option : all) {
    if (option->get_positional() || is_help(option, table)) continue;
    std::string part = synopsis_of(option, false);
    if (!option->get_required()) part = "[" + part + "]";
    if (repeatable(option)) part += "...";
    parts.push_back(part);
  }
  if (program) {
    for (const auto* option : all) {
      if (option->get_positional()) parts.insert(parts.end(), {"[--]", option->get_name(), "[ARG...]"});
    }
  }
  return parts;
}

std::string usage_line(const CLI::App& table) {
  const auto parts = usage_parts(table);
  // Wrapped between parts, never inside one.
  const std::string head = "usage: " + table.get_name();
  std::string out = head;
  std::size_t column = head.size();
  for (const auto& part : parts) {
    // The second condition keeps the first part on the line of the head even when it is too long,
    // as a break there would leave the head alone on its line. Later lines are indented by the
    // length of the head.
    if (column + 1 + part.size() > kWidth && column > head.size()) {
      out += '\n' + std::string(head.size(), ' ');
      column = head.size();
    }
    out += ' ' + part;
    column += 1 + part.size();
  }
  return out + '\n';
}

std::string help_text(const CLI::App& table) {
  std::string out = usage_line(table);
  if (!table.get_description().empty()) out += '\n' + wrap(table.get_description(), 0, 0) + '\n';
  const auto all = table.get_options();
  std::string arguments;
  for (const auto* option : all) {
    if (option->get_positional()) arguments += entry_line(synopsis_of(option, true), option->get_description());
  }
  if (!arguments.empty()) out += "\narguments:\n" + arguments;
  // Groups in the order their first entry was added (CLI11's default group
  // is "Options"); -h,--help comes last in its group.
  std::vector<std::string> groups;
  for (const auto* option : all) {
    // Help is passed over so that it does not decide the order of the groups; its own group is
    // added afterwards if no other option is in it.
    if (option->get_positional() || is_help(option, table)) continue;
    if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
      groups.push_back(option->get_group());
    }
  }
  const CLI::Option* help = table.get_help_ptr();
  if (help && std::find(groups.begin(), groups.end(), help->get_group()) == groups.end()) {
    groups.push_back(help->get_group());
  }
  for (const auto& group : groups) {
    out += '\n' + (group == "Options" ? std::string("options") : group) + ":\n";
    for (const auto* option : all) {
      if (option->get_positional() || is_help(option, table) || option->get_group() != group) continue;
      std::string text = option->get_description();
      if (repeatable(option)) text += " Repeatable.";
      out += entry_line(synopsis_of(option, true), text);
    }
    // Printed after the loop, so that help closes its group wherever it stands in the table. A
    // table without a help flag has a null pointer here.
    if (help && help->get_group() == group) out += entry_line(synopsis_of(help, true), help->get_description());
  }
  const std::string footer = table.get_footer();
  // Adds a newline just when the footer lacks one, so the text ends with a line break either way.
  if (!footer.empty()) out += '\n' + footer + (footer.back() == '\n' ? "" : "\n");
  return out;
}

}  // namespace ombrel::options
