// Filters by function, applied to a built profile (and, for exports that
// stream each frame, to the frames as they close): both work per call-tree
// node, so they cost memory by call path like the tree itself.
//
//   --function REGEX  the tree re-rooted at each outermost frame whose name
//                     matches, with everything it called; threads without
//                     such a frame are left out.
//   --hide REGEX      a matching frame's own time goes to its caller and its
//                     callees attach to the caller (merged with the caller's
//                     own callees of the same name); hidden first, then
//                     re-rooted.
//
// Names are matched as the report shows them (demangled, without the
// "[handler]" or "[tail jump from …]" marks), ECMAScript syntax, anywhere in
// the name; several patterns of one option match when any does.
#pragma once

#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace ombrel::profile {

struct FunctionFilters {
  std::vector<std::string> focus;  // --function
  std::vector<std::string> hide;   // --hide
  bool empty() const { return focus.empty() && hide.empty(); }
  std::string describe() const;    // "function /x/, hiding /y/"
};

// Throws Error "<option> '<pattern>': not a valid regular expression: …".
std::regex compile_pattern(const std::string& option, const std::string& pattern);

class FunctionMatcher {
 public:
  FunctionMatcher(const FunctionFilters& filters, const Names& names);
  bool focusing() const { return !focus_.empty(); }
  bool focused(const FrameKey& key) const { return matches(focus_, key, focus_cache_); }
  bool hidden(const FrameKey& key) const { return matches(hide_, key, hide_cache_); }

 private:
  bool matches(const std::vector<std::regex>& patterns, const FrameKey& key,
               std::unordered_map<uint64_t, bool>& cache) const;
  std::vector<std::regex> focus_, hide_;
  const Names& names_;
  mutable std::unordered_map<uint64_t, bool> focus_cache_, hide_cache_;  // by address: one match per name
};

// The profile with the filters applied: each thread's tree rebuilt and its
// per-function figures recomputed from it. Throws Error when --function
// matches no frame of any thread.
Profile apply_function_filters(Profile profile, const FunctionFilters& filters, const Names& names);

// Passes on only the frames that the filtered tree keeps. Needs each slice's
// node, whose ancestors decide.
class FilteringSliceObserver : public SliceObserver {
 public:
  FilteringSliceObserver(const FunctionFilters& filters, const Names& names, SliceObserver& next);
  void opened(const ThreadProfile& thread, uint32_t node, uint32_t depth, uint64_t start_ns) override;
  void slice(const Slice& slice) override;

 private:
  struct NodeState {
    bool known = false, kept = false, in_focus = false;
  };
  const NodeState& state(const ThreadProfile& thread, uint32_t node);
  FunctionMatcher matcher_;
  SliceObserver& next_;
  const ThreadProfile* thread_ = nullptr;
  std::vector<NodeState>* states_ = nullptr;
  std::vector<std::pair<const ThreadProfile*, std::vector<NodeState>>> by_thread_;
};

}  // namespace ombrel::profile
