/*
 * Keeps the state of an interactive profile view: press() changes it by one key, and screen()
 * renders it as styled lines. Each thread gets a call tree and a function table, built when the
 * thread is first opened, and callers views are stacked on top of them. All three are panes of the
 * same shape: outlines hold the nodes, and layout() flattens the expanded ones into the rows that
 * the cursor and the scroll position index. Whatever changes expansion or child order must
 * therefore run layout() before rows are used again.
 */
#include "browser.h"

#include <algorithm>
#include <functional>

#include "callers.h"
#include "common/printable.h"
#include "output.h"

namespace ombrel::tui {

using profile::FrameKind;
using profile::SortKey;
using profile::Stats;

// An expandable tree of lines: a thread's call tree, a function table (all
// lines under the root), or one half of a callers view.
struct Browser::Outline {
  // Nodes refer to each other by index into nodes, and index 0 is the root. Upward walks stop at
  // 0, so a parent link must lead there in the end.
  struct Node {
    std::string label;  // printable, as shown
    std::string whole;  // the whole name, which a search also matches
    Stats stats;
    uint32_t parent = 0;
    uint32_t depth = 0;
    std::vector<uint32_t> children;
    // Kept while an ancestor is collapsed, so reopening the ancestor brings back the folds below
    // it.
    bool expanded = false;
    bool names_function = false;  // a line whose callers can be shown
    FrameKind kind = FrameKind::Function;
    uint64_t address = 0;
  };
  std::string heading;     // a line above the section, empty for none
  bool show_root = false;  // the root is a line of its own (a callers view's function)
  std::vector<Node> nodes;
  // With the root hidden, its children at depth 1 start at indent 0. The hidden root itself has
  // depth 0 and would wrap around here, but it never gets a row.
  size_t shown_depth(const Node& node) const { return show_root ? node.depth : node.depth - 1; }
};

// The sections own the data; rows is derived from them. Sorting or folding alters only the nodes,
// and the rows stay stale until layout() rebuilds them.
struct Browser::Pane {
  enum Kind { Tree, Table, Callers } kind = Tree;
  std::string name;  // "call tree", "functions", "callers of f"
  SortKey sort = SortKey::Inclusive;
  std::vector<Outline> sections;
  // A heading's node is a filler 0, so test heading before using node.
  struct Row {
    size_t section;
    uint32_t node;
    bool heading;
  };
  std::vector<Row> rows;
  size_t cursor = 0;  // a row that is not a heading, when there is one
  size_t top = 0;     // the first row on the screen

  void sort_children();
  void layout();
  // Every node in the order of the lines, expanded or not (for searching).
  std::vector<std::pair<size_t, uint32_t>> every_node() const;
  // The pointer stays good across layout(), which rebuilds rows and leaves the nodes where they
  // are.
  Outline::Node* at_cursor() {
    if (rows.empty() || rows[cursor].heading) return nullptr;
    return &sections[rows[cursor].section].nodes[rows[cursor].node];
  }
  // Finds nothing for a node inside a collapsed line. Headings are passed over because their
  // filler 0 would otherwise match the root.
  std::optional<size_t> row_of(size_t section, uint32_t node) const {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].heading && rows[r].section == section && rows[r].node == node) return r;
    }
    return std::nullopt;
  }
  // The cursor stays put when the node has no row, so expand the way to it and lay out first.
  void move_to(size_t section, uint32_t node) {
    if (const auto r = row_of(section, node)) cursor = *r;
  }
};

namespace {

// Wraps from the last key to the first. The key must be in kSortKeys: for any other, find()
// returns the end and at + 1 would step beyond it.
SortKey next_key(SortKey key) {
  const auto at = std::find(std::begin(profile::kSortKeys), std::end(profile::kSortKeys), key);
  return at + 1 == std::end(profile::kSortKeys) ? profile::kSortKeys[0] : *(at + 1);
}

std::string key_name(SortKey key) { return std::string(profile::sort_key_name(key)); }

// Columns, not bytes: a UTF-8 character is one column (printable() leaves
// nothing else that is not one byte per column).
size_t columns_of(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter adds
  // one.
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// Cuts only where a character starts, so no UTF-8 sequence is split. For "abcd" and 2 columns the
// count reaches 2 at 'c', and "ab" is returned.
std::string cut(const std::string& text, size_t columns) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (n++ == columns) return text.substr(0, i);
  }
  return text;
}

std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string pad_right(std::string text, size_t width) {
  const size_t n = columns_of(text);
  if (n < width) text += std::string(width - n, ' ');
  return text;
}

// Deep stacks would push every name off the screen: beyond this many levels
// the indent stops growing and the line says its level instead.
constexpr size_t kMaxIndent = 24;

// A node with a thread name stands for a thread, not a function: it is searched by its label
// alone, and no callers view can be opened from it.
Browser::Outline outline_of(const std::vector<profile::CallersNode>& nodes, const profile::Names& names,
                            std::string heading) {
  Browser::Outline outline;
  outline.heading = std::move(heading);
  outline.show_root = true;
  for (const auto& node : nodes) {
    Browser::Outline::Node line;
    line.label = printable(profile::callers_label(node, names));
    line.whole = node.thread.empty() ? names.full_label(node.key) : line.label;
    line.stats = node.stats;
    line.parent = node.parent;
    line.depth = node.depth;
    line.names_function = node.thread.empty();
    line.kind = node.key.kind;
    line.address = node.key.address;
    outline.nodes.push_back(std::move(line));
  }
  // Starts at 1, since a root whose parent is 0 would become its own child and the walk in
  // layout() would never end.
  for (uint32_t n = 1; n < outline.nodes.size(); ++n) outline.nodes[outline.nodes[n].parent].children.push_back(n);
  return outline;
}

// What is open when a view first shows: the path of every line with at least
// a tenth of the view's time, so that where the time went is in sight.
void expand_heavy(Browser::Outline& outline, uint64_t total) {
  // The root is always open. With a total of 1000 ns a line of 100 ns opens and one of 99 ns stays
  // closed; with a total of 0 every line opens.
  for (auto& node : outline.nodes) node.expanded = &node == &outline.nodes[0] || node.stats.inclusive_ns * 10 >= total;
}

void resort(Browser::Pane& pane, SortKey key);

}  // namespace

// Largest value first. Equal values fall back to the node index, so the order does not depend on
// which key was sorted by before.
void Browser::Pane::sort_children() {
  for (auto& section : sections) {
    for (auto& node : section.nodes) {
      std::stable_sort(node.children.begin(), node.children.end(), [&](uint32_t a, uint32_t b) {
        const Stats &x = section.nodes[a].stats, &y = section.nodes[b].stats;
        if (profile::sort_value(x, sort) != profile::sort_value(y, sort)) {
          return profile::sort_value(x, sort) > profile::sort_value(y, sort);
        }
        return a < b;
      });
    }
  }
}

void Browser::Pane::layout() {
  std::optional<std::pair<size_t, uint32_t>> was;
  // Remembered as section and node, because a row number means nothing once the rows are rebuilt.
  if (!rows.empty() && !rows[cursor].heading) was = {rows[cursor].section, rows[cursor].node};
  rows.clear();
  for (size_t s = 0; s < sections.size(); ++s) {
    const Outline& outline = sections[s];
    if (!outline.heading.empty()) rows.push_back({s, 0, true});
    // A stack instead of recursion, so a deep call tree cannot exhaust the program's own. Children
    // go on in reverse, which makes the first child the next one popped.
    std::vector<uint32_t> walk;
    if (outline.show_root) {
      walk.push_back(0);
    } else {
      // A hidden root gets no row, but nodes[0] must exist even in an otherwise empty outline.
      walk.assign(outline.nodes[0].children.rbegin(), outline.nodes[0].children.rend());
    }
    while (!walk.empty()) {
      const uint32_t n = walk.back();
      walk.pop_back();
      rows.push_back({s, n, false});
      const auto& node = outline.nodes[n];
      if (node.expanded) walk.insert(walk.end(), node.children.rbegin(), node.children.rend());
    }
  }
  cursor = 0;
  while (cursor < rows.size() && rows[cursor].heading) ++cursor;
  // With headings only, or no rows at all, the cursor rests at 0 and at_cursor() returns null.
  if (cursor == rows.size()) cursor = 0;
  if (was) {
    // The cursor's line, or the nearest of its ancestors still shown.
    for (uint32_t n = was->second;; n = sections[was->first].nodes[n].parent) {
      if (const auto r = row_of(was->first, n)) {
        cursor = *r;
        break;
      }
      // A hidden root has no row to find; the walk ends here and the cursor stays on the first
      // line chosen above.
      if (n == 0) break;
    }
  }
}

namespace {

// Sorting comes before the layout, which copies the child order into the rows. The cursor follows
// its line to the new place.
void resort(Browser::Pane& pane, SortKey key) {
  pane.sort = key;
  pane.sort_children();
  pane.layout();
}

}  // namespace

// Must walk in the same order as layout(), only without regard to expanded. Otherwise the next
// match of a search would not be the next one down the screen.
std::vector<std::pair<size_t, uint32_t>> Browser::Pane::every_node() const {
  std::vector<std::pair<size_t, uint32_t>> order;
  for (size_t s = 0; s < sections.size(); ++s) {
    const Outline& outline = sections[s];
    std::vector<uint32_t> walk;
    if (outline.show_root) {
      walk.push_back(0);
    } else {
      walk.assign(outline.nodes[0].children.rbegin(), outline.nodes[0].children.rend());
    }
    while (!walk.empty()) {
      const uint32_t n = walk.back();
      walk.pop_back();
      order.push_back({s, n});
      const auto& kids = outline.nodes[n].children;
      walk.insert(walk.end(), kids.rbegin(), kids.rend());
    }
  }
  return order;
}

std::string Screen::text() const {
  std::string all;
  for (const auto& line : lines) all += line.text + '\n';
  return all;
}

// This is only the text of the help. The keys themselves are handled in press(), so a change there
// needs one here too.
const std::vector<KeyHelp>& key_table() {
  static const std::vector<KeyHelp> keys = {
      {"Up, Down, k, j", "move the cursor one line"},
      {"PgUp, PgDn, Home, End", "move a screen, to the first or the last line"},
      {"Enter, Space", "expand or collapse the line under the cursor"},
      {"Right, +", "expand; on an expanded line go to its first callee"},
      {"Left, -", "collapse; on a collapsed line go to its caller"},
      {"u", "go to the caller's line"},
      {"e, x", "expand or collapse everything below the cursor"},
      {"Tab", "switch between the call tree and the function table"},
      {"c", "callers and callees of the function under the cursor"},
      {"Esc, Backspace, b", "back from the callers view"},
      {"s", "sort by the next key: inclusive, exclusive, calls, average, maximum"},
      {"t, T", "show the next or the previous thread"},
      {"/", "search (a regular expression, in the names shown and whole)"},
      {"n, N", "the next or the previous line that matches"},
      {"?, h", "this help (any key leaves it)"},
      {"q, Ctrl-C", "quit"},
  };
  return keys;
}

const std::vector<std::string>& help_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> all = {"keys of ombrel tui", ""};
    // The longest key text has 21 characters, so a width of 22 leaves one space before the
    // description.
    for (const auto& key : key_table()) all.push_back("  " + pad_right(key.keys, 22) + key.does);
    all.insert(all.end(), {
                              "",
                              "Figures are nanosecond sums over every call merged on the line: calls, inclusive",
                              "(with callees), exclusive (own), average and maximum of one call. On a callers",
                              "line they are the function's own, over the paths through that caller.",
                          });
    return all;
  }();
  return lines;
}

Browser::Browser(const profile::Profile& profile, const profile::Names& names, std::string title)
    : profile_(profile), names_(names), title_(std::move(title)) {
  // These point into the profile, which must outlive the browser and keep its threads in place.
  for (const auto& t : profile.threads) threads_.push_back(&t);
  // The main thread comes first, then the rest by name; threads of the same name keep the
  // profile's order.
  std::stable_sort(threads_.begin(), threads_.end(), [](const profile::ThreadProfile* a, const profile::ThreadProfile* b) {
    if (a->info.is_main != b->info.is_main) return a->info.is_main;
    return a->name < b->name;
  });
  // Both run parallel to threads_, with null entries until open_thread() fills them.
  trees_.resize(threads_.size());
  tables_.resize(threads_.size());
  if (!threads_.empty()) open_thread(0);
}

// Defined here because Pane is complete only in this file, and deleting the panes needs the
// complete type.
Browser::~Browser() = default;

// Leaves any callers view. A thread opened before keeps its panes, with their folds and cursors,
// and only a new one is built.
void Browser::open_thread(size_t index) {
  thread_ = index;
  stack_.clear();
  if (trees_[index]) return;
  const profile::ThreadProfile& thread = *threads_[index];
  auto tree = std::make_unique<Pane>();
  tree->kind = Pane::Tree;
  tree->name = "call tree";
  Outline outline;
  uint64_t total = 0;
  for (size_t n = 0; n < thread.nodes.size(); ++n) {
    const profile::TreeNode& node = thread.nodes[n];
    Outline::Node line;
    // Node 0 is the thread's root, which stays hidden and needs no label.
    if (n != 0) {
      line.label = printable(names_.label(node.key));
      line.whole = names_.full_label(node.key);
      line.names_function = true;
      line.kind = node.key.kind;
      line.address = node.key.address;
    }
    line.stats = node.stats;
    line.parent = node.parent;
    line.depth = node.depth;
    outline.nodes.push_back(std::move(line));
    // A node without calls still takes its slot, so that indexes here equal those in thread.nodes
    // and the parent links hold. It is not linked to its parent and so never shown.
    if (n != 0 && node.stats.calls) outline.nodes[node.parent].children.push_back(static_cast<uint32_t>(n));
    // The total for expand_heavy() is the sum over the top-level calls.
    if (n != 0 && node.parent == 0) total += node.stats.inclusive_ns;
  }
  expand_heavy(outline, total);
  tree->sections.push_back(std::move(outline));
  tree->sort = tree_sort_;
  tree->sort_children();
  tree->layout();
  trees_[index] = std::move(tree);

  auto table = std::make_unique<Pane>();
  table->kind = Pane::Table;
  table->name = "functions";
  table->sort = table_sort_;
  Outline rows;
  // A hidden root at index 0 makes the flat table an outline like the others. Each function is its
  // child at depth 1, with parent left at 0.
  rows.nodes.emplace_back();
  for (const auto& f : thread.functions) {
    if (f.stats.calls == 0) continue;
    Outline::Node line;
    line.label = printable(names_.function_label(f.kind, f.address)) +
                 (f.kind == FrameKind::CallOut || f.kind == FrameKind::TailOut ? "  (call out)" : "");
    line.whole = names_.name(f.address);
    line.stats = f.stats;
    line.depth = 1;
    line.names_function = true;
    line.kind = f.kind;
    line.address = f.address;
    // The index is taken before the push: the first function finds one node there, the root, and
    // becomes number 1.
    rows.nodes[0].children.push_back(static_cast<uint32_t>(rows.nodes.size()));
    rows.nodes.push_back(std::move(line));
  }
  table->sections.push_back(std::move(rows));
  table->sort_children();
  table->layout();
  tables_[index] = std::move(table);
}

// Looks at the current thread only. Each view is pushed on the last, so going from callers to
// callers and back retraces the steps one by one.
void Browser::open_callers(FrameKind kind, uint64_t address) {
  const profile::ThreadProfile* thread = threads_[thread_];
  const profile::Callers view = profile::callers_of({&thread, 1}, kind, address);
  auto pane = std::make_unique<Pane>();
  pane->kind = Pane::Callers;
  const std::string name = printable(names_.function_label(kind, address));
  pane->name = "callers of " + name;
  Outline from = outline_of(view.called_from, names_,
                            "called from: " + profile::format_count(view.paths) + (view.paths == 1 ? " path" : " paths") +
                                ", each caller under what it called, with " + name + "'s figures");
  // The callers' side opens completely, while the callees' side shows only the heavy paths,
  // measured against the function's own inclusive time.
  for (auto& node : from.nodes) node.expanded = true;
  Outline calls = outline_of(view.callees, names_, "calls: its outermost activations merged, with what they called");
  expand_heavy(calls, view.callees[0].stats.inclusive_ns);
  pane->sections.push_back(std::move(from));
  pane->sections.push_back(std::move(calls));
  pane->sort = tree_sort_;
  pane->sort_children();
  pane->layout();
  stack_.push_back(std::move(pane));
}

// A callers view hides the tree and the table for as long as it is on the stack. With an empty
// stack there must be an open thread.
Browser::Pane& Browser::pane() {
  if (!stack_.empty()) return *stack_.back();
  return table_shown_ ? *tables_[thread_] : *trees_[thread_];
}

const Browser::Pane& Browser::pane() const { return const_cast<Browser*>(this)->pane(); }

void Browser::resize(size_t rows, size_t columns) {
  // Four rows are the least that leaves one line of body after the title, the column headings and
  // the status line.
  rows_ = std::max<size_t>(rows, 4);
  columns_ = std::max<size_t>(columns, 20);
  if (!threads_.empty()) ensure_visible();
}

// The title, the column headings, the body, the status line.
size_t Browser::body_rows() const { return rows_ - 3; }

void Browser::ensure_visible() {
  Pane& p = pane();
  const size_t body = body_rows();
  if (p.cursor < p.top) p.top = p.cursor;
  // Scrolls just far enough: with a body of 10, top 0 and the cursor on row 12, top becomes 3 and
  // row 12 is the last one shown.
  if (p.cursor >= p.top + body) p.top = p.cursor + 1 - body;
  // A heading just above the cursor's first line stays in sight with it.
  if (p.top > 0 && p.top == p.cursor && p.rows[p.top - 1].heading) --p.top;
  // When everything fits, as after a collapse, nothing is left scrolled off the top.
  if (p.rows.size() <= body) p.top = 0;
}

// Searches all nodes, including those inside collapsed lines, starting at the cursor's line, or
// one beyond it when from_next is set.
void Browser::search(bool forward, bool from_next) {
  if (!compiled_) {
    message_ = "no search yet: / starts one";
    return;
  }
  Pane& p = pane();
  const auto order = p.every_node();
  if (order.empty()) return;
  size_t at = 0;
  if (!p.rows.empty() && !p.rows[p.cursor].heading) {
    const auto here = std::make_pair(p.rows[p.cursor].section, p.rows[p.cursor].node);
    at = static_cast<size_t>(std::find(order.begin(), order.end(), here) - order.begin());
    if (at == order.size()) at = 0;
  }
  // Running up to order.size() inclusive brings the search round to the cursor's own line last, so
  // a sole match is found again.
  for (size_t step = from_next ? 1 : 0; step <= order.size(); ++step) {
    // Adding the size before subtracting keeps the unsigned value from wrapping: with 5 nodes, at
    // 1 and step 3 backward, (1 + 5 - 3) % 5 is 3.
    const size_t i = forward ? (at + step) % order.size() : (at + order.size() - step % order.size()) % order.size();
    const auto [section, node] = order[i];
    Outline& outline = p.sections[section];
    const Outline::Node& line = outline.nodes[node];
    if (!std::regex_search(line.label, *compiled_) && !std::regex_search(line.whole, *compiled_)) continue;
    if (node != 0) {
      // Opens every ancestor up to the root, without which the match would have no row to move to.
      // The matched line keeps its own fold.
      for (uint32_t up = line.parent;; up = outline.nodes[up].parent) {
        outline.nodes[up].expanded = true;
        if (up == 0) break;
      }
    }
    // The layout must come first, as move_to() finds only nodes that have a row.
    p.layout();
    p.move_to(section, node);
    // From 1 of 5 nodes, forward step 4 lands on 0 and backward step 2 on 4; both count as
    // wrapped.
    if (step && (forward ? at + step >= order.size() : step > at)) {
      message_ = forward ? "search wrapped to the top" : "search wrapped to the bottom";
    }
    return;
  }
  message_ = "no line matches /" + printable(pattern_) + "/";
}

// Needs an open prompt. While it is open, letters such as q are text and not commands, so the
// result is always true.
bool Browser::press_prompt(const Key& key) {
  std::string& text = *prompt_;
  if (key.special == Key::Escape) {
    prompt_.reset();
  } else if (key.special == Key::Backspace) {
    if (text.empty()) {
      prompt_.reset();
    } else {
      text.pop_back();
    }
  } else if (key.special == Key::Enter) {
    // A copy, because text refers into prompt_ and is gone after the reset.
    const std::string typed = text;
    prompt_.reset();
    // Entering nothing closes the prompt and keeps the earlier search for n and N.
    if (typed.empty()) return true;
    try {
      // A bad expression throws before the assignment, so the earlier search survives and pattern_
      // still belongs to compiled_.
      compiled_ = std::regex(typed, std::regex::ECMAScript);
      pattern_ = typed;
    } catch (const std::regex_error& error) {
      message_ = "/" + printable(typed) + "/ is not a valid regular expression: " + error.what();
      return true;
    }
    search(true, false);
  } else if (key.special == Key::None && key.character >= 0x20 && key.character < 0x7f) {
    text += key.character;
  }
  return true;
}

// Returns false when the program should quit. An open prompt takes the key first, then the help,
// and only then do the commands below see it.
bool Browser::press(const Key& key) {
  message_.clear();
  if (threads_.empty()) return !(key.special == Key::None && key.character == 'q');
  if (prompt_) return press_prompt(key);
  if (help_) {
    // The key that leaves the help does nothing else; even q only closes it.
    help_ = false;
    return true;
  }
  Pane& p = pane();
  const size_t page = std::max<size_t>(body_rows(), 1);
  Outline::Node* node = p.at_cursor();
  Outline* outline = p.rows.empty() ? nullptr : &p.sections[p.rows[p.cursor].section];
  const auto step = [&](long delta) {
    // To the next line that is not a heading, `delta` lines on, within the pane.
    if (p.rows.empty()) return;
    long at = static_cast<long>(p.cursor);
    const long last = static_cast<long>(p.rows.size()) - 1;
    // Home and End pass the whole row count as delta and rely on this clamp.
    long target = std::clamp(at + delta, 0L, last);
    const long direction = delta < 0 ? -1 : 1;
    while (target >= 0 && target <= last && p.rows[target].heading) target += direction;
    // Only headings lay that way, so the search turns round. Going up from row 1 below a heading
    // at 0, the target runs to -1, restarts at 0 and comes back to 1.
    if (target < 0 || target > last) {
      target = std::clamp(at + delta, 0L, last);
      while (target >= 0 && target <= last && p.rows[target].heading) target -= direction;
    }
    if (target >= 0 && target <= last) p.cursor = static_cast<size_t>(target);
  };
  const auto expand_all = [&](bool open) {
    std::vector<uint32_t> walk = {p.rows[p.cursor].node};
    while (!walk.empty()) {
      const uint32_t n = walk.back();
      walk.pop_back();
      // The order of this walk is of no importance, so the children are not reversed as in
      // layout(). Collapsing clears the folds below too, which '-' leaves alone.
      outline->nodes[n].expanded = open;
      walk.insert(walk.end(), outline->nodes[n].children.begin(), outline->nodes[n].children.end());
    }
    p.layout();
  };
  // Arrows, Enter and Esc do what their letters do.
  char c = key.special == Key::None ? key.character : 0;
  // Paging keys do their work right here and leave c at 0, which the second switch ignores.
  switch (key.special) {
    case Key::None: break;
    case Key::Up: c = 'k'; break;
    case Key::Down: c = 'j'; break;
    case Key::Right: c = '+'; break;
    case Key::Left: c = '-'; break;
    case Key::Enter: c = ' '; break;
    case Key::Escape:
    case Key::Backspace: c = 'b'; break;
    case Key::PageUp: step(-static_cast<long>(page)); break;
    case Key::PageDown: step(static_cast<long>(page)); break;
    case Key::Home: step(-static_cast<long>(p.rows.size())); break;
    case Key::End: step(static_cast<long>(p.rows.size())); break;
    case Key::Tab:
      stack_.clear();
      table_shown_ = !table_shown_;
      break;
  }
  const size_t section = p.rows.empty() ? 0 : p.rows[p.cursor].section;
  switch (c) {
    case 'q': return false;
    case 'k': step(-1); break;
    case 'j': step(1); break;
    case ' ':
      if (node && !node->children.empty()) {
        node->expanded = !node->expanded;
        p.layout();
      }
      break;
    case '+':
      if (!node || node->children.empty()) break;
      if (node->expanded) {
        // The first child in the current sort order; it has a row because the line is expanded.
        p.move_to(section, node->children.front());
      } else {
        node->expanded = true;
        p.layout();
      }
      break;
    case '-':
      if (node && node->expanded && !node->children.empty()) {
        node->expanded = false;
        p.layout();
        break;
      }
      // A line with nothing to collapse goes to its caller, just as u does.
      [[fallthrough]];
    case 'u':
      // A parent of 0 is a line to go to only if the root is shown; the root itself has no caller.
      if (node && node != &outline->nodes[0] && (node->parent != 0 || outline->show_root)) {
        p.move_to(section, node->parent);
      }
      break;
    case 'e':
      if (node) expand_all(true);
      break;
    case 'x':
      if (node) expand_all(false);
      break;
    case 's': {
      // Tables have their own key, while call trees and callers views share the other.
      SortKey& sort = p.kind == Pane::Table ? table_sort_ : tree_sort_;
      sort = next_key(sort);
      // Resorts every pane of the same kind, in other threads and on the stack too, so that each
      // matches the shared key. Entries of unopened threads are null; open_thread() gives them the
      // key later.
      for (auto* panes : {&trees_, &tables_, &stack_}) {
        for (auto& other : *panes) {
          if (other && (other->kind == Pane::Table) == (p.kind == Pane::Table)) resort(*other, sort);
        }
      }
      message_ = std::string("sorted by ") + key_name(sort);
      break;
    }
    case 't':
    case 'T':
      if (threads_.size() == 1) {
        message_ = "the trace has one thread";
        break;
      }
      // Adding the size minus one steps back without going below zero: from thread 0 of 3, T
      // reaches 2.
      open_thread(c == 't' ? (thread_ + 1) % threads_.size() : (thread_ + threads_.size() - 1) % threads_.size());
      break;
    case 'c':
      if (!node || !node->names_function) {
        message_ = "no function on this line";
        break;
      }
      open_callers(node->kind, node->address);
      break;
    case 'b':
      if (!stack_.empty()) stack_.pop_back();
      break;
    case '/': prompt_ = std::string(); break;
    case 'n': search(true, true); break;
    case 'N': search(false, true); break;
    case '?':
    case 'h': help_ = true; break;
    default: break;
  }
  ensure_visible();
  return true;
}

// Draws without changing any state. Each of its three forms fills up with blank lines to one short
// of rows_ and adds the status line last.
Screen Browser::screen() const {
  Screen screen;
  const auto add = [&](std::string text, Style style) {
    text = cut(text, columns_);
    // These styles are padded so that their bar spans the full width; other lines end with their
    // text.
    if (style == Style::Cursor || style == Style::Status || style == Style::Heading) text = pad_right(text, columns_);
    screen.lines.push_back({std::move(text), style});
  };
  if (threads_.empty()) {
    add(title_, Style::Heading);
    add("the trace has no thread to show", Style::Normal);
    while (screen.lines.size() + 1 < rows_) add("", Style::Normal);
    add("q quit", Style::Status);
    return screen;
  }
  const profile::ThreadProfile& thread = *threads_[thread_];
  const Pane& p = pane();
  if (help_) {
    add(title_ + " | help", Style::Heading);
    for (const auto& line : help_lines()) {
      if (screen.lines.size() + 1 >= rows_) break;
      add(line, Style::Normal);
    }
    while (screen.lines.size() + 1 < rows_) add("", Style::Normal);
    add("any key: back", Style::Status);
    return screen;
  }
  add("thread " + printable(thread.name) + " (id " + std::to_string(thread.info.id) + ", " +
          std::to_string(thread_ + 1) + " of " + std::to_string(threads_.size()) + ") | " + p.name + ", by " +
          key_name(p.sort) + " | " + title_,
      Style::Heading);
  const bool table = p.kind == Pane::Table;
  if (table) {
    add(pad_left("calls", 11) + pad_left("exclusive", 12) + pad_left("inclusive", 12) + pad_left("average", 12) +
            pad_left("maximum", 12) + "  function",
        Style::Heading);
  } else {
    add(pad_left("calls", 11) + pad_left("inclusive", 12) + pad_left("exclusive", 12) + "  " +
            (p.kind == Pane::Tree ? "call path" : "function"),
        Style::Heading);
  }
  const size_t body = body_rows();
  for (size_t r = p.top; r < p.rows.size() && r < p.top + body; ++r) {
    const Pane::Row& row = p.rows[r];
    const Outline& outline = p.sections[row.section];
    if (row.heading) {
      add("-- " + outline.heading, Style::Heading);
      continue;
    }
    const Outline::Node& node = outline.nodes[row.node];
    const Stats& s = node.stats;
    std::string text;
    if (table) {
      text = pad_left(profile::format_count(s.calls), 11) + pad_left(profile::format_duration(s.exclusive_ns), 12) +
             pad_left(profile::format_duration(s.inclusive_ns), 12) +
             pad_left(profile::format_duration(s.average_ns()), 12) + pad_left(profile::format_duration(s.max_ns), 12) +
             "  " + node.label;
    } else {
      const size_t depth = outline.shown_depth(node);
      // Each mark takes two columns, so labels at the same depth line up whether or not they can
      // be expanded.
      const char* mark = node.children.empty() ? "  " : node.expanded ? "- " : "+ ";
      // At depth 30 the line gets 48 spaces, the limit of 24 levels, followed by "[30] ".
      text = pad_left(profile::format_count(s.calls), 11) + pad_left(profile::format_duration(s.inclusive_ns), 12) +
             pad_left(profile::format_duration(s.exclusive_ns), 12) + "  " +
             std::string(2 * std::min(depth, kMaxIndent), ' ') +
             (depth > kMaxIndent ? "[" + std::to_string(depth) + "] " : "") + mark + node.label;
    }
    // The same test as in search(), so what is highlighted is what n and N stop at. It runs for
    // the rows on the screen only.
    const bool matches = compiled_ && (std::regex_search(node.label, *compiled_) || std::regex_search(node.whole, *compiled_));
    // The cursor's style wins over a match on the same line.
    add(text, r == p.cursor ? Style::Cursor : matches ? Style::Match : Style::Normal);
  }
  while (screen.lines.size() + 1 < rows_) add("", Style::Normal);
  // What is being typed comes before a message, and a message before the key hints.
  if (prompt_) {
    add("/" + printable(*prompt_), Style::Status);
  } else if (!message_.empty()) {
    add(message_, Style::Status);
  } else {
    add("? help  q quit  Enter fold  / search  s sort  Tab table  t thread  c callers" +
            std::string(stack_.empty() ? "" : "  Esc back"),
        Style::Status);
  }
  return screen;
}

}  // namespace ombrel::tui
