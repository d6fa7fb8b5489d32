/*
 * Turns a command's option table into a manual page and into its share of a bash and a zsh
 * completion script, returned as strings. The table is read through options_of(), positionals_of()
 * and names_of(), and takes() decides from the displayed name of a value what a shell completes,
 * so the wording of a table steers the scripts. Text for a page is escaped by roff(); help texts
 * and word lists for a script pass through quoted(), so that the shell reads them literally. The
 * table pointer of a command must be set before its page or the scripts are made.
 */
#include "common/option_pages.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include "common/option_table.h"

namespace ombrel::options {
namespace {

// --- what an entry takes ---------------------------------------------------

// What an option's value is, from its value's name as the table shows it:
// choice() names the values themselves, in lower case ("chrome|folded");
// every other entry names the kind of value in upper case (FILE, DIR, N).
enum class Takes { Nothing, Choice, File, Folder, Other };

bool is_help(const CLI::Option* option, const CLI::App& table) { return option == table.get_help_ptr(); }

// TakeAll is the policy that entry() in option_table.cpp sets for an option that may be given more
// than once. The page then says so, and zsh goes on offering the option after its first use.
bool repeatable(const CLI::Option* option) {
  return option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

// The order of the tests matters. An empty name has to be caught first, because none_of is true
// for an empty string and the option would pass for a choice. After that one upper-case letter is
// enough to rule a choice out, so the values given to choice() must stay in lower case.
// "chrome|folded" is a Choice and "N" ends as Other; a new name for a path needs its own test
// here, or it ends as Other too.
Takes takes(const CLI::Option* option) {
  const std::string meta = option->get_type_name();
  // A flag, or one with a value only after '=' ("--compensate[=NS]").
  if (option->get_expected_max() == 0 || meta.empty() || meta.front() == '[') return Takes::Nothing;
  if (std::none_of(meta.begin(), meta.end(), [](unsigned char c) { return std::isupper(c); })) return Takes::Choice;
  if (meta == "DIR") return Takes::Folder;
  if (meta == "FILE" || meta == "TRACE" || meta == "EXECUTABLE") return Takes::File;
  return Takes::Other;
}

// Undoes the joining done in choice(): "chrome|folded" gives chrome and folded. It is meant for an
// option that takes() calls a Choice; for FILE the result would be the word FILE itself.
std::vector<std::string> choices_of(const CLI::Option* option) {
  std::vector<std::string> choices;
  std::stringstream list(option->get_type_name());
  for (std::string choice; std::getline(list, choice, '|');) choices.push_back(choice);
  return choices;
}

// CLI11 keeps the names without their dashes, so they are put back here, short names first:
// "-o,--output" gives -o and then --output.
std::vector<std::string> names_of(const CLI::Option* option) {
  std::vector<std::string> names;
  for (const auto& name : option->get_snames()) names.push_back("-" + name);
  for (const auto& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

std::vector<const CLI::Option*> options_of(const CLI::App& table) {
  std::vector<const CLI::Option*> all;
  for (const auto* option : table.get_options()) {
    if (!option->get_positional()) all.push_back(option);
  }
  // -h,--help last, as in the help.
  std::stable_partition(all.begin(), all.end(), [&](const CLI::Option* o) { return !is_help(o, table); });
  return all;
}

// The order is that of the table, which is also the order on the command line; zsh_completion()
// numbers the arguments by it.
std::vector<const CLI::Option*> positionals_of(const CLI::App& table) {
  std::vector<const CLI::Option*> all;
  for (const auto* option : table.get_options()) {
    if (option->get_positional()) all.push_back(option);
  }
  return all;
}

std::string upper(std::string text) {
  // toupper() is undefined for a negative value, which a plain char beyond ASCII can be, hence the
  // cast to unsigned char first.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string page_name(const Documented& command) { return "ombrel-" + command.name; }

// --- troff -----------------------------------------------------------------

// One line of running text: a backslash is \e, every '-' a minus sign \-
// (so that an option copied from the page is one), and a line that would
// start with a control character is shielded by \&.
std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Looks at the start of the whole text, not of each line in it, so a caller with several lines
  // passes them one by one, as roff_paragraphs() and roff_footer() do.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Text with the table's own breaks: "\n\n" a new paragraph, "\n" a new line.
std::string roff_paragraphs(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.empty()) {
      // A blank line before any output is dropped, so an empty text gives an empty result and no
      // stray .PP.
      if (!out.empty()) out += ".PP\n";
    } else {
      if (!out.empty() && out.back() == '\n' && out.rfind(".PP\n") + 4 != out.size()) out += ".br\n";
      out += roff(line) + '\n';
    }
    at = end + 1;
  }
  return out;
}

// A usage part ("[--top N]...", "TRACE") with options in bold and the names
// of values in italics.
std::string roff_synopsis_part(const std::string& part) {
  // Group 1 is an option's name or a bare "--", group 2 a value's name in capitals. What lies
  // between two matches is escaped but not styled, so "[--top N]..." becomes a plain "[", --top in
  // bold, a space, N in italics and a plain "]...". Choices such as chrome|folded match neither
  // group and stay plain. The pattern is static, so it is compiled once.
  static const std::regex token(R"((--?[A-Za-z][A-Za-z0-9-]*|--)|([A-Z][A-Z0-9_]*))");
  std::string out;
  auto at = part.cbegin();
  for (std::sregex_iterator it(part.begin(), part.end(), token), end; it != end; ++it) {
    out += roff(std::string(at, part.cbegin() + it->position()));
    out += ((*it)[1].matched ? "\\fB" : "\\fI") + roff(it->str()) + "\\fR";
    at = part.cbegin() + it->position() + it->length();
  }
  return out + roff(std::string(at, part.cend()));
}

std::string roff_option_heading(const CLI::Option* option) {
  std::string out;
  for (const auto& name : names_of(option)) out += (out.empty() ? "" : ", ") + std::string("\\fB") + roff(name) + "\\fR";
  const std::string meta = option->get_type_name();
  // A value that is an argument of its own is set in italics as one piece. The expected count has
  // to be tested as well as the name, because an entry of flag_with_value() has a name too, such
  // as "[=NS]", but expects 0 arguments; it goes to the other branch, where the brackets and the
  // '=' stay upright.
  if (option->get_expected_max() > 0 && !meta.empty()) {
    out += " \\fI" + roff(meta) + "\\fR";
  } else if (!meta.empty() && meta.front() == '[') {
    out += roff_synopsis_part(meta);
  }
  return out;
}

// The footer's blocks: one whose first line ends with ':' is a section of
// that name, its lines kept as they are set; any other, text of the last.
std::string roff_footer(const std::string& footer) {
  std::string out;
  std::stringstream lines(footer);
  // True while a .nf is open, so that each one is closed by a .fi, at the next blank line or after
  // the loop. "exit status:" and its rows become .SH EXIT STATUS, .nf, the rows and .fi. A heading
  // is looked for at the start of a block; a later line that ends with ':' is kept as text.
  bool in_block = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      if (in_block) out += ".fi\n";
      in_block = false;
      continue;
    }
    if (!in_block && line.back() == ':' && line.front() != ' ') {
      std::string title = line.substr(0, line.size() - 1);
      // A remark in parentheses is left out of the section's name: "examples (bash):" becomes
      // EXAMPLES.
      if (const auto paren = title.find(" ("); paren != std::string::npos) title.resize(paren);
      out += ".SH " + roff(upper(title)) + "\n.nf\n";
      in_block = true;
      continue;
    }
    if (!in_block) {
      out += ".nf\n";
      in_block = true;
    }
    out += roff(line) + '\n';
  }
  if (in_block) out += ".fi\n";
  return out;
}

// The first line is a troff comment. The fields of .TH are the title, section 1, the date, the
// source with its version, and the manual's name. The date is empty, so equal tables and versions
// give equal pages.
std::string page_header(const std::string& name, std::string_view version) {
  return ".\\\" Made by 'ombrel --manual-pages' from the commands' option tables: edit those.\n"
         ".TH \"" + roff(upper(name)) + "\" 1 \"\" \"ombrel " + roff(std::string(version)) + "\" \"ombrel manual\"\n";
}

// --- shell words -----------------------------------------------------------

// A word for the shell in single quotes.
std::string quoted(const std::string& text) {
  // Within single quotes the shell takes everything literally but the quote itself. That one
  // closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string joined(const std::vector<std::string>& words, const std::string& between = " ") {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : between) + word;
  return out;
}

// An option's help cut to its first sentence, for a completion's list.
std::string first_sentence(const std::string& help) {
  // Without a ". " find() returns npos and substr() takes the whole help. The full stop at the end
  // of a one-sentence help is removed next, so both cases end without one.
  std::string text = help.substr(0, help.find(". "));
  if (!text.empty() && text.back() == '.') text.pop_back();
  for (auto& c : text) {
    if (c == '\n') c = ' ';
  }
  // 87 characters and three dots make 90, the longest text that is passed on uncut.
  if (text.size() > 90) text = text.substr(0, 87) + "...";
  return text;
}

}  // namespace

std::string manual_page(const Documented& command, std::string_view version) {
  const CLI::App& table = *command.table;
  std::string out = page_header(page_name(command), version);
  // whatis and apropos index a page by this line, in the form "name \- summary", so the summary
  // has to be a single line.
  out += ".SH NAME\n" + roff(page_name(command)) + " \\- " + roff(command.summary) + '\n';
  // .ad l switches justification off for the synopsis, so that the gaps between its parts are not
  // stretched; the .ad after the last part restores it.
  out += ".SH SYNOPSIS\n.ad l\n\\fBombrel " + roff(command.name) + "\\fR";
  for (const auto& part : usage_parts(table)) out += ' ' + roff_synopsis_part(part);
  out += "\n.ad\n";
  if (!table.get_description().empty()) out += ".SH DESCRIPTION\n" + roff_paragraphs(table.get_description());
  const auto positionals = positionals_of(table);
  if (!positionals.empty()) {
    out += ".SH ARGUMENTS\n";
    for (const auto* option : positionals) {
      // .TP takes the next line as the tag and what follows as the indented body, so the newline
      // between the two must stay.
      out += ".TP\n\\fI" + roff(option->get_name()) + "\\fR" + (repeatable(option) ? "..." : "") + '\n' +
             roff_paragraphs(option->get_description());
    }
  }
  // Groups in the order of the help (CLI11's default group "Options" has no
  // heading of its own), -h,--help last in its group.
  const auto all = options_of(table);
  std::vector<std::string> groups;
  for (const auto* option : all) {
    if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
      groups.push_back(option->get_group());
    }
  }
  out += ".SH OPTIONS\n";
  for (const auto& group : groups) {
    if (group != "Options") out += ".SS " + roff(group) + '\n';
    for (const auto* option : all) {
      if (option->get_group() != group) continue;
      // "Repeatable." is added before the text is split into lines, so it closes the last
      // paragraph of the description. help_text() adds the same word; a change here belongs there
      // too.
      out += ".TP\n" + roff_option_heading(option) + '\n' +
             roff_paragraphs(option->get_description() + (repeatable(option) ? " Repeatable." : ""));
    }
  }
  out += roff_footer(table.get_footer());
  // .BR sets its arguments in bold and roman by turns and joins them without a space, which gives
  // ombrel(1).
  out += ".SH SEE ALSO\n.BR ombrel (1)\n";
  return out;
}

std::string overview_page(const std::vector<Documented>& commands, std::string_view version) {
  std::string out = page_header("ombrel", version);
  out += ".SH NAME\nombrel \\- an instrumenting profiler for C and C++\n";
  out += ".SH SYNOPSIS\n\\fBombrel\\fR \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n.br\n"
         "\\fBombrel help\\fR \\fICOMMAND\\fR\n.br\n"
         "\\fBombrel \\-\\-completion\\fR \\fBbash\\fR|\\fBzsh\\fR\n";
  out += ".SH DESCRIPTION\n"
         "A program built with the probes (the compiler wrappers \\fBombrel\\-cc\\fR and \\fBombrel\\-c++\\fR, or "
         "the CMake package) records every call of every thread when it runs under \\fBombrel record\\fR; the "
         "other commands read its trace.\n"
         ".PP\n\\fBombrel \\-\\-completion bash\\fR (or \\fBzsh\\fR) prints a completion script for the shell.\n";
  out += ".SH COMMANDS\n";
  for (const auto& command : commands) {
    out += ".TP\n.BR " + roff(page_name(command)) + " (1)\n" + roff(command.summary) + '\n';
  }
  out += ".SH SEE ALSO\n";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The comma is part of the roman argument and so stands directly after "(1)"; the last entry
    // has none.
    out += ".BR " + roff(page_name(commands[i])) + " (1)" + (i + 1 < commands.size() ? ",\n" : "\n");
  }
  return out;
}

std::string bash_completion(const std::vector<Documented>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) names.push_back(command.name);
  // Here values collects the arms of _ombrel_value(), matched on the command and the option
  // together, and cases the arms that set options, valued and program for a command. For a command
  // check with "-o,--output FILE", values gets the patterns 'check -o'|'check --output' with
  // compgen -f, and cases lists both names in options and in valued.
  std::string cases, values;
  for (const auto& command : commands) {
    const CLI::App& table = *command.table;
    std::vector<std::string> all, valued;
    for (const auto* option : options_of(table)) {
      const auto option_names = names_of(option);
      all.insert(all.end(), option_names.begin(), option_names.end());
      const Takes kind = takes(option);
      // An option without a separate value gets no arm and stays out of valued, so the script
      // completes the word after it as if the option were not there.
      if (kind == Takes::Nothing) continue;
      valued.insert(valued.end(), option_names.begin(), option_names.end());
      std::vector<std::string> patterns;
      for (const auto& name : option_names) patterns.push_back(quoted(command.name + " " + name));
      std::string reply;
      switch (kind) {
        case Takes::Choice: reply = "compgen -W " + quoted(joined(choices_of(option))) + " -- \"$cur\""; break;
        case Takes::File: reply = "compgen -f -- \"$cur\""; break;
        case Takes::Folder: reply = "compgen -d -- \"$cur\""; break;
        // There is nothing to offer for a number or the like, and the arm becomes a bare ":". The
        // option is in valued all the same, so that the script neither offers files for the next
        // word nor takes that word for the program.
        default: reply = "";
      }
      values += "    " + joined(patterns, "|") + ") " +
                (reply.empty() ? std::string(":") : "COMPREPLY=($(" + reply + "))") + " ;;\n";
    }
    // The list in valued has a space at both ends, so that the script can look for " --top " and
    // match whole names; without them --out would also be found within --output.
    cases += "    " + command.name + ") options=" + quoted(joined(all)) + " valued=" + quoted(" " + joined(valued) + " ") +
             (runs_a_program(table) ? " program=1" : "") + " ;;\n";
  }
  // The script completes the command first, then the value of an option, then option names, then
  // files. For a command that runs a program it first looks for the program's index. With "ombrel
  // record -o out ./app x", and -o taking a value, the loop starts at word 2, skips -o and out,
  // and stops with at=4 on ./app. Word 5 lies beyond it and is completed as an argument of ./app.
  // A value after '=' is not mistaken for the program, because the word before it is "=".
  return "# bash completion for ombrel. Made by 'ombrel --completion bash' from the commands'\n"
         "# option tables; load it with: source <(ombrel --completion bash)\n"
         "_ombrel_value() {\n"
         "  case \"$1 $2\" in\n" +
         values +
         "  esac\n"
         "}\n"
         "\n"
         "_ombrel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  # \"--name=value\" comes as three words.\n"
         "  if [[ $cur == = ]]; then cur=; elif [[ $prev == = ]]; then prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n"
         "  COMPREPLY=()\n"
         "  if (( COMP_CWORD == 1 )); then\n"
         "    COMPREPLY=($(compgen -W " +
         quoted(joined(names) + " help --help --version --completion") +
         " -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local command=${COMP_WORDS[1]} options= valued= program=0\n"
         "  case $command in\n" +
         cases +
         "    help) (( COMP_CWORD == 2 )) && COMPREPLY=($(compgen -W " + quoted(joined(names)) +
         " -- \"$cur\")); return ;;\n"
         "    --completion) (( COMP_CWORD == 2 )) && COMPREPLY=($(compgen -W 'bash zsh' -- \"$cur\")); return ;;\n"
         "    *) return ;;\n"
         "  esac\n"
         "  if (( program )); then\n"
         "    # From the program on, the words are the program's.\n"
         "    local i=2 at=0\n"
         "    while (( i < COMP_CWORD )); do\n"
         "      case ${COMP_WORDS[i]} in\n"
         "        --) at=$((i + 1)); break ;;\n"
         "        =) ;;\n"
         "        -*) [[ $valued == *\" ${COMP_WORDS[i]} \"* && ${COMP_WORDS[i+1]} != = ]] && ((i++)) ;;\n"
         "        *) [[ ${COMP_WORDS[i-1]} == = ]] || { at=$i; break; } ;;\n"
         "      esac\n"
         "      ((i++))\n"
         "    done\n"
         "    if (( at > 0 && COMP_CWORD > at )); then\n"
         "      if declare -F _command_offset > /dev/null; then _command_offset $at; else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
         "      return\n"
         "    fi\n"
         "    if (( at == COMP_CWORD )) || [[ $at == 0 && $cur != -* && $valued != *\" $prev \"* ]]; then\n"
         "      if [[ $cur == */* ]]; then COMPREPLY=($(compgen -f -- \"$cur\")); else COMPREPLY=($(compgen -c -- \"$cur\")); fi\n"
         "      return\n"
         "    fi\n"
         "  fi\n"
         "  if [[ $valued == *\" $prev \"* ]]; then\n"
         "    _ombrel_value \"$command\" \"$prev\"\n"
         "    return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _ombrel ombrel\n";
}

std::string zsh_completion(const std::vector<Documented>& commands) {
  // In an entry for _arguments or _describe a colon separates fields and brackets enclose the
  // help, so these characters are escaped within a text. This is for zsh's completion functions;
  // quoted() is applied afterwards, for the shell's own parsing.
  const auto zsh_text = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string list, cases;
  for (const auto& command : commands) {
    list += "    " + quoted(command.name + ":" + zsh_text(command.summary)) + '\n';
    const CLI::App& table = *command.table;
    std::vector<std::string> entries;
    for (const auto* option : options_of(table)) {
      const auto names = names_of(option);
      std::string value;
      // A value is written as ":message:action". The action is a list in parentheses, _files,
      // _files -/ for folders, or a lone space, which shows the message but offers no matches.
      switch (takes(option)) {
        case Takes::Choice: value = ":" + zsh_text(option->get_type_name()) + ":(" + joined(choices_of(option)) + ")"; break;
        case Takes::File: value = ":" + option->get_type_name() + ":_files"; break;
        case Takes::Folder: value = ":" + option->get_type_name() + ":_files -/"; break;
        case Takes::Other: value = ":" + option->get_type_name() + ": "; break;
        case Takes::Nothing: break;
      }
      const std::string meta = option->get_type_name();
      const bool after_equals = !meta.empty() && meta.front() == '[';
      // "[=NS]": a value only after '=', and then any.
      if (after_equals) value = ":" + meta.substr(2, meta.size() - 3) + ": ";
      const std::string help = "[" + zsh_text(first_sentence(option->get_description())) + "]";
      // A leading "*" lets an option be given again. Otherwise an option with several names lists
      // them all as excluded, so that after -o neither -o nor --output is offered.
      const std::string excludes = repeatable(option) ? "*" : names.size() > 1 ? "(" + joined(names) + ")" : "";
      if (names.size() > 1) {
        // The braces must stand outside the quotes for zsh to expand them: '(-o
        // --output)'{-o,--output}'[help]' yields one entry per name.
        entries.push_back(quoted(excludes) + "{" + joined(names, ",") + "}" + quoted(help + value));
      } else {
        entries.push_back(quoted(excludes + names[0] + (after_equals ? "=-" : "") + help + value));
      }
    }
    if (runs_a_program(table)) {
      // "(-)" stops offering the tool's options once the program is there. The "*::" of the next
      // entry narrows the words to those from the program's arguments on, and _normal completes
      // them as a command line of their own.
      entries.push_back(quoted("(-)1:program:_command_names -e"));
      entries.push_back(quoted("*::arguments:_normal"));
    } else {
      int position = 0;
      for (const auto* option : positionals_of(table)) {
        // The counter goes up for single arguments alone, starting with 1; a repeatable one is
        // written as "*" and takes no number.
        entries.push_back(quoted((repeatable(option) ? std::string("*") : std::to_string(++position)) + ":" +
                               option->get_name() + ":_files"));
      }
    }
    // With -s single-letter options may be joined behind one dash, and with -S no options are
    // offered after "--". The lone ":" ends the settings of _arguments itself.
    cases += "    " + command.name + ")\n      _arguments -s -S : \\\n        " + joined(entries, " \\\n        ") +
             " ;;\n";
  }
  // Word 2 is the command, completed from the list. For later words "shift words" and the lowered
  // CURRENT drop "ombrel", so that _arguments sees the command as the first word and counts its
  // arguments from there. The call in the last line is needed because zsh loads the file as the
  // body of _ombrel on first use: without it the first completion would just define the function.
  return "#compdef ombrel\n"
         "# zsh completion for ombrel. Made by 'ombrel --completion zsh' from the commands'\n"
         "# option tables; install it as _ombrel in a folder of $fpath.\n"
         "_ombrel() {\n"
         "  local -a commands\n"
         "  commands=(\n" +
         list +
         "  )\n"
         "  if (( CURRENT == 2 )); then\n"
         "    _describe -t commands command commands\n"
         "    return\n"
         "  fi\n"
         "  local command=$words[2]\n"
         "  shift words\n"
         "  (( CURRENT-- ))\n"
         "  case $command in\n" +
         cases +
         "    help) _describe -t commands command commands ;;\n"
         "  esac\n"
         "}\n"
         "_ombrel \"$@\"\n";
}

}  // namespace ombrel::options
