#include "report_lines.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

namespace testing_support {
namespace {

// The six pieces of a line: newline, sum label, integer, time label, fixed
// decimal with six digits, newline.
enum class Piece { Newline, SumLabel, Integer, TimeLabel, Decimal, Newline2 };
constexpr int kPieces = 6;

struct Parser {
  const std::string& text;
  unsigned expected;
  const AcceptReport& accept;
  bool partial = false;
  std::set<std::tuple<int, int, int, size_t>> dead;
  std::array<std::vector<std::pair<size_t, size_t>>, 3> spans;  // piece spans per worker
  std::optional<ParsedOutput> result;
  long leaf_budget = 100000;  // bounds the search on output that cannot be accepted

  std::string sum_label(int w) const { return "Thread_no_" + std::to_string(w + 1) + ": Sum="; }
  std::string time_label(int w) const { return "\tT" + std::to_string(w + 1) + " Time: "; }

  // Lengths that piece `p` of worker `w` can have at `at`.
  std::vector<size_t> candidates(int w, int p, size_t at) const {
    std::vector<size_t> lengths;
    const auto literal = [&](const std::string& s) {
      if (text.compare(at, s.size(), s) == 0) lengths.push_back(s.size());
    };
    switch (static_cast<Piece>(p)) {
      case Piece::Newline:
      case Piece::Newline2:
        literal("\n");
        break;
      case Piece::SumLabel:
        literal(sum_label(w));
        break;
      case Piece::TimeLabel:
        literal(time_label(w));
        break;
      case Piece::Integer: {
        size_t i = at;
        if (i < text.size() && text[i] == '-') ++i;
        const size_t digits_start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
          ++i;
          // No leading zeros except the number 0 itself.
          if (text[digits_start] == '0' && i - digits_start > 1) break;
          lengths.push_back(i - at);
        }
        break;
      }
      case Piece::Decimal: {
        // Digits, a full stop and exactly six digits; the piece is atomic, so
        // every digit from here to the full stop is its own.
        size_t i = at;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        const size_t whole = i - at;
        if (whole == 0 || (whole > 1 && text[at] == '0')) break;
        if (i >= text.size() || text[i] != '.') break;
        size_t f = i + 1;
        while (f < text.size() && f - i <= 6 && std::isdigit(static_cast<unsigned char>(text[f]))) ++f;
        if (f - i == 7) lengths.push_back(f - at);
        break;
      }
    }
    return lengths;
  }

  // Whether the rest of the text, from `at`, is a proper beginning of piece `p`
  // of worker `w`: the piece the process was writing when it ended.
  bool cut_piece(int w, int p, size_t at) const {
    const std::string rest = text.substr(at);
    const auto digits = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      }
      return true;
    };
    switch (static_cast<Piece>(p)) {
      case Piece::Newline:
      case Piece::Newline2:
        return false;
      case Piece::SumLabel:
        return sum_label(w).compare(0, rest.size(), rest) == 0 && rest.size() < sum_label(w).size();
      case Piece::TimeLabel:
        return time_label(w).compare(0, rest.size(), rest) == 0 && rest.size() < time_label(w).size();
      case Piece::Integer: {
        const size_t first = rest[0] == '-' ? 1 : 0;
        return digits(first, rest.size()) && (first == rest.size() || rest[first] != '0');
      }
      case Piece::Decimal: {
        const size_t point = rest.find('.');
        const size_t whole = point == std::string::npos ? rest.size() : point;
        if (whole == 0 || !digits(0, whole) || (whole > 1 && rest[0] == '0')) return false;
        return point == std::string::npos || (digits(point + 1, rest.size()) && rest.size() - point - 1 < 6);
      }
    }
    return false;
  }

  ParsedOutput build() const {
    ParsedOutput parsed;
    for (int w = 0; w < 3; ++w) {
      if (spans[w].empty()) continue;
      WorkerReport& report = parsed.workers[w];
      const int pieces = static_cast<int>(spans[w].size());
      report.pieces = pieces;
      report.present = pieces == kPieces;
      const auto piece = [&](Piece p) {
        const auto [at, length] = spans[w][static_cast<int>(p)];
        return text.substr(at, length);
      };
      if (pieces > static_cast<int>(Piece::Integer)) {
        report.sum = std::strtoll(piece(Piece::Integer).c_str(), nullptr, 10);
      }
      if (pieces > static_cast<int>(Piece::Decimal)) {
        report.time = piece(Piece::Decimal);
        report.seconds = std::strtod(report.time.c_str(), nullptr);
      }
      for (int p = 1; p < pieces; ++p) {
        if (spans[w][p].first != spans[w][p - 1].first + spans[w][p - 1].second) parsed.interleaved = true;
      }
    }
    return parsed;
  }

  enum class Outcome { Accepted, Rejected, Dead };  // Dead: no complete shuffle from here

  Outcome leaf() {
    if (--leaf_budget < 0) return Outcome::Rejected;
    result = build();
    return !accept || accept(*result) ? Outcome::Accepted : Outcome::Rejected;
  }

  Outcome match(std::array<int, 3> next, size_t at, int previous) {
    // A cut-off process may have stopped after any piece.
    if (partial && at == text.size()) return leaf();
    bool all_done = true;
    for (int w = 0; w < 3; ++w) all_done = all_done && next[w] == (expected >> w & 1 ? kPieces : 0);
    if (all_done) {
      if (at != text.size()) return Outcome::Dead;
      return leaf();
    }
    const auto key = std::make_tuple(next[0], next[1], next[2], at);
    if (dead.count(key)) return Outcome::Dead;
    // The worker that wrote the previous piece goes on first, so that lines
    // written whole are read whole.
    int order[3] = {previous, 0, 1};
    if (previous < 0 || next[previous] % kPieces == 0) order[0] = 0, order[1] = 1, order[2] = 2;
    else for (int w = 0, k = 1; w < 3; ++w) if (w != previous) order[k++] = w;
    bool alive = false;
    for (int w : order) {
      if (!(expected >> w & 1) || next[w] == kPieces) continue;
      for (size_t length : candidates(w, next[w], at)) {
        spans[w].emplace_back(at, length);
        ++next[w];
        const Outcome outcome = match(next, at + length, w);
        --next[w];
        spans[w].pop_back();
        if (outcome == Outcome::Accepted) return outcome;
        alive = alive || outcome == Outcome::Rejected;
      }
      if (partial && cut_piece(w, next[w], at)) {
        const Outcome outcome = leaf();
        if (outcome == Outcome::Accepted) return outcome;
        alive = true;
      }
    }
    if (!alive) dead.insert(key);
    return alive ? Outcome::Rejected : Outcome::Dead;
  }
};

}  // namespace

std::optional<ParsedOutput> parse_report_output(const std::string& text, unsigned expected_workers,
                                                const AcceptReport& accept) {
  Parser parser{text, expected_workers, accept};
  if (parser.match({0, 0, 0}, 0, -1) != Parser::Outcome::Accepted) return std::nullopt;
  return parser.result;
}

std::optional<ParsedOutput> parse_partial_report_output(const std::string& text, unsigned allowed_workers,
                                                        const AcceptReport& accept) {
  Parser parser{text, allowed_workers, accept, true};
  if (parser.match({0, 0, 0}, 0, -1) != Parser::Outcome::Accepted) return std::nullopt;
  return parser.result;
}

}  // namespace testing_support
