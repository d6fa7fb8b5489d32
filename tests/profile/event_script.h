// Small synthetic traces written as text, one event per line:
//   "<time> <kind> <function> [<destination>] [async] [nested] [live=N]"
// with kinds enter, exit, call, end, tail, back, handler (call and tail take
// the destination) and function names that get addresses of their own, so
// fixtures read like the control flow. The flags: an asynchronous entry, an
// event recorded inside another probe, a handler block's live activations.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace profile_testing {

using ombrel::profile::Event;
using ombrel::probes::Kind;

class EventScript {
 public:
  uint64_t address(const std::string& name) {
    auto [it, added] = addresses_.try_emplace(name, 0x1000 + 0x10 * addresses_.size());
    if (added) symbols_.add(it->second, ombrel::profile::Symbol{name, name + ".cpp", 7, "prog", 0});
    return it->second;
  }

  std::vector<Event> parse(const std::string& text) {
    static const std::map<std::string, ombrel::probes::Kind> kinds = {
        {"enter", ombrel::probes::Kind::Enter},       {"exit", ombrel::probes::Kind::Exit},     {"call", ombrel::probes::Kind::Start},
        {"end", ombrel::probes::Kind::End},       {"tail", ombrel::probes::Kind::TailMerge}, {"back", ombrel::probes::Kind::BackStop},
        {"handler", ombrel::probes::Kind::CatchOrFinally}};
    std::vector<Event> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      uint64_t time;
      std::string kind, function, destination, word;
      if (!(words >> time >> kind >> function)) continue;
      const auto found = kinds.find(kind);
      if (found == kinds.end()) throw std::invalid_argument("unknown kind " + kind);
      if (kind == "call" || kind == "tail") words >> destination;
      Event event{found->second, address(function), destination.empty() ? 0 : address(destination), time};
      while (words >> word) {
        if (word == "async") {
          event.async_entry = true;
        } else if (word == "nested") {
          event.nested = true;
        } else if (word.rfind("live=", 0) == 0) {
          event.live_activations = static_cast<uint32_t>(std::stoul(word.substr(5)));
        } else {
          throw std::invalid_argument("unknown flag " + word);
        }
      }
      events.push_back(event);
    }
    return events;
  }

  // Shows `name` as `display`, for names a fixture line cannot hold.
  void rename(const std::string& name, const std::string& display) {
    symbols_.add(address(name), ombrel::profile::Symbol{display, "", 0, "prog", 0});
  }
  const ombrel::profile::TableSymbolizer& symbols() const { return symbols_; }

 private:
  std::map<std::string, uint64_t> addresses_;
  ombrel::profile::TableSymbolizer symbols_;
};

}  // namespace profile_testing
