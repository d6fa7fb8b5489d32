// A strict JSON reader for checking exports: what a browser's JSON.parse
// accepts and nothing more (no trailing commas, no NaN, no bare control
// characters). Throws std::runtime_error with the offset on bad input.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace profile_testing {

// Parses text by recursive descent into a tree that owns its children by value. One offset, passed
// by reference through the private functions, marks how far the input is consumed; each function
// leaves it just past what it accepted, so a failure reports where reading stopped. Start at
// parse, which reads one value and then insists that only whitespace follows.
struct Json {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool boolean = false;
  double number = 0;
  // Holds a string's contents, or for a number its spelling in the input.
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  bool has(const std::string& key) const { return type == Object && members.count(key); }
  // Throws std::out_of_range, not std::runtime_error, for an absent key; a value that is no object
  // has no members and throws too.
  const Json& operator[](const std::string& key) const { return members.at(key); }

  static Json parse(const std::string& input) {
    size_t at = 0;
    Json value = read(input, at);
    skip(input, at);
    if (at != input.size()) fail(at, "text after the value");
    return value;
  }

 private:
  [[noreturn]] static void fail(size_t at, const char* what) {
    throw std::runtime_error("JSON at " + std::to_string(at) + ": " + what);
  }
  static void skip(const std::string& s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t')) ++at;
  }
  static void expect(const std::string& s, size_t& at, const char* word) {
    for (const char* p = word; *p; ++p, ++at) {
      // The offset is that of the first mismatch: "trux" fails at 3.
      if (at >= s.size() || s[at] != *p) fail(at, "bad literal");
    }
  }
  static std::string read_string(const std::string& s, size_t& at) {
    // At the end of the input s[at] is the terminating null character, so a cut-off "{" is refused
    // here as well.
    if (s[at] != '"') fail(at, "expected a string");
    ++at;
    std::string out;
    while (true) {
      if (at >= s.size()) fail(at, "unterminated string");
      const char c = s[at++];
      if (c == '"') return out;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail(at, "control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= s.size()) fail(at, "bad escape");
      const char e = s[at++];
      if (e == 'u') {
        if (at + 4 > s.size()) fail(at, "bad \\u escape");
        // All four are checked first because strtol would accept a sign or leading space and stop
        // early at a bad digit.
        for (int i = 0; i < 4; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(s[at + i]))) fail(at, "bad \\u escape");
        }
        out += static_cast<char>(std::strtol(s.substr(at, 4).c_str(), nullptr, 16) & 0xff);
        at += 4;
      } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
        out += e;
      } else {
        fail(at, "bad escape");
      }
    }
  }
  static Json read(const std::string& s, size_t& at) {
    skip(s, at);
    if (at >= s.size()) fail(at, "unexpected end");
    Json v;
    const char c = s[at];
    if (c == '{') {
      v.type = Object;
      ++at;
      skip(s, at);
      // Only an empty object may close here. After a comma the loop demands another key, so
      // {"a":1,} fails at offset 7.
      if (at < s.size() && s[at] == '}') return ++at, v;
      while (true) {
        skip(s, at);
        std::string key = read_string(s, at);
        skip(s, at);
        if (at >= s.size() || s[at] != ':') fail(at, "expected ':'");
        ++at;
        // A repeated key overwrites the earlier value.
        v.members[key] = read(s, at);
        skip(s, at);
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == '}') return ++at, v;
        fail(at, "expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = Array;
      ++at;
      skip(s, at);
      if (at < s.size() && s[at] == ']') return ++at, v;
      while (true) {
        // In [1,] this call meets the bracket at offset 3 and fails with "bad value".
        v.items.push_back(read(s, at));
        skip(s, at);
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == ']') return ++at, v;
        fail(at, "expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = String;
      v.text = read_string(s, at);
      return v;
    }
    if (c == 't') return expect(s, at, "true"), v.type = Bool, v.boolean = true, v;
    if (c == 'f') return expect(s, at, "false"), v.type = Bool, v;
    if (c == 'n') return expect(s, at, "null"), v;
    // Numbers: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
    const size_t begin = at;
    if (s[at] == '-') ++at;
    // Also catches characters that start no value, such as the N of NaN.
    if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) fail(at, "bad value");
    // A leading zero ends the integer part: "01" stops at offset 1, where parse reports text after
    // the value.
    if (s[at] == '0') {
      ++at;
    } else {
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) fail(at, "bad fraction");
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) fail(at, "bad exponent");
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    v.type = Number;
    // The grammar was checked above, so strtod never sees the hex or infinity forms it would
    // accept.
    v.number = std::strtod(s.substr(begin, at - begin).c_str(), nullptr);
    // Keeps digits a double cannot hold, as in 9007199254740993.
    v.text = s.substr(begin, at - begin);
    return v;
  }
};

}  // namespace profile_testing
