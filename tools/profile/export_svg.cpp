/*
 * Draws a profile as an interactive flame graph: one SVG with its style and script inline and a
 * section for each thread that has any time. A first walk over the trees finds how many rows the
 * sections need, because the page's height stands in the opening tag, ahead of the frames. A
 * second walk then writes the frames one at a time, so the finished text is never held whole. The
 * ids, classes and data- attributes written by the C++ code are what the script looks up, so the
 * two must change together.
 */
#include <algorithm>
#include <cstdio>
#include <functional>

#include "exports.h"

namespace ombrel::profile {

namespace {

// Heights in pixels. The title and search button sit in the top band, the script's two status
// lines in the bottom one. A section takes heading, rows and gap: with 3 levels, 22 + 3 * 16 + 10
// = 80.
constexpr double kFrameHeight = 16, kHeadingHeight = 22, kSectionGap = 10, kTop = 40, kBottom = 40;
// Frames narrower than this share of their thread are left out: too thin to
// see even well zoomed in, and a million of them would make the file slow.
constexpr double kMinPercent = 0.01;

// The format must take exactly one double, and its text must fit in 31 characters, since snprintf
// cuts off the rest.
std::string number(double value, const char* format = "%.1f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Six decimals, because the script computes zoomed places from these figures and compares frame
// edges with a tolerance of 1e-4, which the rounding here has to stay well below.
std::string percent(double value) { return number(value, "%.6f"); }

// Warm colours, stable per name, so that one function keeps its colour
// across graphs; calls out of instrumented code in blue.
std::string colour(const std::string& name, FrameKind kind) {
  // Different bits of the hash feed the channels. With h = 1000, spread is 10 and the frame gets
  // rgb(210,83,0), or rgb(90,150,220) when it is a call out. The largest value a channel can reach
  // is 254.
  const uint64_t h = std::hash<std::string>{}(name);
  const int spread = static_cast<int>(h % 55);
  if (kind == FrameKind::CallOut || kind == FrameKind::TailOut) {
    return "rgb(" + std::to_string(80 + spread) + "," + std::to_string(140 + spread) + ",220)";
  }
  return "rgb(" + std::to_string(200 + spread) + "," + std::to_string(80 + (h >> 8) % 110) + "," +
         std::to_string((h >> 16) % 55) + ")";
}

// The page's behaviour. Frames carry their place as data (x and width in
// per cent of their thread, depth); zooming rewrites x and width, search
// marks frames and adds up the union of the matched spans, so that a match
// nested in another match is not counted twice. "#search=RE&zoom=S.N" in
// the address does the same on load, for links and for tests.
constexpr const char* kScript = R"JS(
"use strict";
var sections = [], details, matched, lastSearch = "";
function init() {
  details = document.getElementById("details");
  matched = document.getElementById("matched");
  document.querySelectorAll("g.section").forEach(function (g, index) {
    var s = {index: index, name: g.getAttribute("data-thread"), ns: Number(g.getAttribute("data-ns")),
             frames: [], byId: {}, reset: g.querySelector(".reset"), share: g.querySelector(".share")};
    g.querySelectorAll("svg.frame").forEach(function (e) {
      var f = {e: e, x: Number(e.getAttribute("data-x")), w: Number(e.getAttribute("data-w")),
               d: Number(e.getAttribute("data-d")), name: e.getAttribute("data-name"),
               tip: e.querySelector("title").textContent};
      e.addEventListener("click", function () { if (f.d === 0) unzoom(s); else zoom(s, f); });
      e.addEventListener("mouseover", function () { details.textContent = f.tip; });
      e.addEventListener("mouseout", function () { details.textContent = ""; });
      s.frames.push(f);
      s.byId[e.getAttribute("data-id")] = f;
    });
    s.reset.addEventListener("click", function () { unzoom(s); });
    sections.push(s);
  });
  document.getElementById("search").addEventListener("click", ask);
  document.addEventListener("keydown", function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key === "f") { e.preventDefault(); ask(); }
    if (e.key === "Escape") { sections.forEach(unzoom); search(""); }
  });
  fromAddress();
  document.documentElement.setAttribute("data-ready", "yes");
}
function fromAddress() {
  var hash = location.hash.replace(/^#/, "");
  hash.split("&").forEach(function (part) {
    var eq = part.indexOf("=");
    if (eq < 0) return;
    var key = part.slice(0, eq), value = decodeURIComponent(part.slice(eq + 1));
    if (key === "search") search(value);
    if (key === "zoom") {
      var at = value.split("."), s = sections[Number(at[0])];
      if (s && s.byId[at[1]]) zoom(s, s.byId[at[1]]);
    }
  });
}
function place(f, x, w) {
  f.e.setAttribute("x", x.toFixed(6) + "%");
  f.e.setAttribute("width", w.toFixed(6) + "%");
}
function zoom(s, t) {
  var eps = 1e-4;
  s.frames.forEach(function (f) {
    var inside = f.d >= t.d && f.x >= t.x - eps && f.x + f.w <= t.x + t.w + eps;
    var below = f.d < t.d && f.x <= t.x + eps && f.x + f.w >= t.x + t.w - eps;
    f.e.classList.toggle("hidden", !inside && !below);
    f.e.classList.toggle("parent", below);
    if (inside) place(f, (f.x - t.x) / t.w * 100, f.w / t.w * 100);
    else if (below) place(f, 0, 100);
  });
  s.reset.classList.remove("hidden");
}
function unzoom(s) {
  s.frames.forEach(function (f) {
    f.e.classList.remove("hidden", "parent");
    place(f, f.x, f.w);
  });
  s.reset.classList.add("hidden");
}
function ask() {
  var text = prompt("Search frames (a regular expression)", lastSearch);
  if (text !== null) search(text);
}
function search(text) {
  lastSearch = text;
  var re = null;
  if (text !== "") {
    try { re = new RegExp(text); } catch (err) { matched.textContent = "not a regular expression: " + text; return; }
  }
  var inAll = 0, all = 0;
  sections.forEach(function (s) {
    var spans = [];
    s.frames.forEach(function (f) {
      var hit = re !== null && f.d > 0 && re.test(f.name);
      f.e.classList.toggle("match", hit);
      if (hit) spans.push([f.x, f.x + f.w]);
    });
    spans.sort(function (a, b) { return a[0] - b[0]; });
    var covered = 0, end = 0;
    spans.forEach(function (span) {
      var from = Math.max(span[0], end);
      if (span[1] > from) { covered += span[1] - from; end = span[1]; }
    });
    covered = Math.min(covered, 100);
    s.share.textContent = re === null ? "" : "matched " + covered.toFixed(2) + "% of " + s.name;
    inAll += covered / 100 * s.ns;
    all += s.ns;
  });
  matched.textContent = re === null ? "" :
      "\"" + text + "\" matched " + (all > 0 ? 100 * inAll / all : 0).toFixed(2) + "% of all threads' time";
}
)JS";

// The script switches the classes hidden, parent and match on and off. A rule here outranks the
// fill attribute written on a frame's rect, so a match shows in its own colour, and dropping the
// class brings the old colour back.
constexpr const char* kStyle = R"CSS(
text { fill: #000; }
svg.frame { cursor: pointer; }
svg.frame text { pointer-events: none; }
svg.frame:hover rect { stroke: #000; stroke-width: 1; }
.hidden { display: none; }
.parent rect { opacity: 0.55; }
.match rect { fill: rgb(230, 0, 230); }
.button { cursor: pointer; fill: #2050a0; text-decoration: underline; }
.heading { font-weight: bold; }
.share { fill: rgb(160, 0, 160); font-weight: bold; }
)CSS";

// A frame waiting to be drawn. Width and label can be had again from the node, but x depends on
// the siblings to its left and has to be kept.
struct Placed {
  uint32_t node;
  double x;  // per cent of the thread
  uint32_t depth;
};

}  // namespace

// Node indices, depths and widths are read straight from the trees, so any folding with
// shaped_stacks has to be done before the call.
void write_flame_graph_svg(const Profile& profile, const Names& names, const std::string& title, Output& out) {
  // The height depends on every section's depth; a first pass finds it
  // without keeping anything per node.
  struct Section {
    const ThreadProfile* thread;
    uint64_t total;
    uint32_t levels;
  };
  std::vector<Section> sections;
  for (const auto& thread : profile.threads) {
    const ChildLists tree(thread);
    uint64_t total = 0;
    // A thread's whole is the sum of its outermost frames, not a figure taken from the root node,
    // so together they span the full width of the bottom bar.
    for (uint32_t c = tree.first(0); c; c = tree.next(c)) total += thread.nodes[c].stats.inclusive_ns;
    // Without time the percentages would divide by zero. Skipped threads also do not count in the
    // S of the script's "zoom=S.N", which numbers the sections written, from 0.
    if (total == 0) continue;
    // Starts at 1 for the bar at depth 0 that stands for the whole thread; the outermost frames
    // are at depth 1.
    uint32_t levels = 1;
    std::vector<uint32_t> todo;
    for (uint32_t c = tree.first(0); c; c = tree.next(c)) todo.push_back(c);
    while (!todo.empty()) {
      const uint32_t n = todo.back();
      todo.pop_back();
      // Tested before levels is raised, so that frames too thin to draw reserve no empty rows;
      // their callees are not visited either. In a thread of 1,000,000 ns the limit is 100 ns.
      if (100.0 * static_cast<double>(thread.nodes[n].stats.inclusive_ns) / static_cast<double>(total) < kMinPercent) {
        continue;
      }
      levels = std::max(levels, thread.nodes[n].depth + 1);
      for (uint32_t c = tree.first(n); c; c = tree.next(c)) todo.push_back(c);
    }
    sections.push_back({&thread, total, levels});
  }
  // One section of 3 levels gives 40 + 40 + 80 = 160.
  double height = kTop + kBottom;
  for (const auto& s : sections) height += kHeadingHeight + s.levels * kFrameHeight + kSectionGap;

  std::string text = "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  // There is no viewBox, so a wider window stretches what is placed in per cent while text and row
  // heights keep their size. The script runs from onload because it looks up elements that come
  // after it.
  text += "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"" + number(height) +
          "\" onload=\"init()\" font-family=\"Verdana, sans-serif\" font-size=\"12\">\n";
  // The script holds bare < and & characters, hence the CDATA section, which a "]]>" in the script
  // would end early. The style has no such cover and must do without < and &.
  text += "<style>" + std::string(kStyle) + "</style>\n<script><![CDATA[" + kScript + "]]></script>\n";
  text += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#f8f8f0\"/>\n";
  text += "<text x=\"50%\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" + xml_text(title) + "</text>\n";
  text += "<text id=\"search\" class=\"button\" x=\"99%\" y=\"24\" text-anchor=\"end\">Search (Ctrl+F)</text>\n";
  // Filled by the script: the tooltip of the frame under the pointer, and below it the share
  // matched by a search.
  text += "<text id=\"details\" x=\"0.5%\" y=\"" + number(height - 22) + "\"></text>\n";
  text += "<text id=\"matched\" x=\"0.5%\" y=\"" + number(height - 6) + "\"></text>\n";
  out.write(text);

  // Returns plain text, with share already in per cent; frame passes it through xml_text.
  auto tooltip = [](const std::string& label, const Stats& s, double share, const std::string& thread) {
    return label + " (" + format_count(s.calls) + " calls, " + format_duration(s.inclusive_ns) + " inclusive, " +
           format_duration(s.exclusive_ns) + " exclusive, " + number(share, "%.2f") + "% of " + thread + ")";
  };
  // Needs depth < levels, as the subtraction for y is unsigned. Rows count from the bottom: with 3
  // levels, depth 0 lands at y = 32 and depth 2 at y = 0. The data- copies of place and width stay
  // untouched when zooming rewrites x and width, which is how the script finds the way back.
  auto frame = [&](uint32_t id, double x, double w, uint32_t depth, uint32_t levels, const std::string& label,
                   const std::string& tip, FrameKind kind) {
    // A frame is its own viewport, so its label is clipped to its width.
    std::string f = "<svg class=\"frame\" data-id=\"" + std::to_string(id) + "\" data-x=\"" + percent(x) +
                    "\" data-w=\"" + percent(w) + "\" data-d=\"" + std::to_string(depth) + "\" data-name=\"" +
                    xml_text(label) + "\" x=\"" + percent(x) + "%\" width=\"" + percent(w) + "%\" y=\"" +
                    number((levels - 1 - depth) * kFrameHeight) + "\" height=\"" + number(kFrameHeight - 1) + "\">";
    f += "<title>" + xml_text(tip) + "</title><rect width=\"100%\" height=\"100%\" rx=\"2\" fill=\"" +
         colour(label, kind) + "\" stroke=\"#f8f8f0\" stroke-width=\"0.5\"/><text x=\"3\" y=\"11.5\">" +
         xml_text(label) + "</text></svg>\n";
    out.write(f);
  };

  double y = kTop;
  for (size_t index = 0; index < sections.size(); ++index) {
    const ThreadProfile* thread = sections[index].thread;
    const uint64_t total = sections[index].total;
    const uint32_t levels = sections[index].levels;
    // Built again rather than kept from the first pass, so that the child lists of only one thread
    // exist at a time.
    const ChildLists tree(*thread);
    const auto scale = 100.0 / static_cast<double>(total);
    // The script weights a section's matches by data-ns: 50% of a 100 ns thread and 10% of a 300
    // ns thread make 80 of 400 ns, or 20% overall.
    text = "<g class=\"section\" data-thread=\"" + xml_text(thread->name) + "\" data-ns=\"" + std::to_string(total) +
           "\">\n";
    text += "<text x=\"0.5%\" y=\"" + number(y + 15) + "\"><tspan class=\"heading\">" + xml_text(thread->name) +
            "</tspan><tspan>  " + format_duration(total) + " in " + format_count(thread->events) +
            " events; click a frame to zoom, the bottom bar to zoom out</tspan><tspan class=\"share\" dx=\"12\"></tspan></text>";
    text += "<text class=\"reset button hidden\" x=\"99%\" y=\"" + number(y + 15) +
            "\" text-anchor=\"end\">Reset zoom</text>\n";
    // A viewport of its own, so the frames' per cents and y positions are relative to this
    // section's drawing area and not to the page.
    text += "<svg class=\"canvas\" x=\"0.5%\" width=\"99%\" y=\"" + number(y + kHeadingHeight) + "\" height=\"" +
            number(levels * kFrameHeight) + "\">\n";
    out.write(text);
    // Made-up figures for the thread's bar, which gets id 0 and depth 0. The script unzooms on a
    // click at that depth and leaves it out of searches.
    Stats root;
    root.calls = 1;
    root.inclusive_ns = total;
    frame(0, 0, 100, 0, levels, "all of " + thread->name, tooltip("all of " + thread->name, root, 100, thread->name),
          FrameKind::Function);
    // Depth first without recursion; children in name order, as flame
    // graphs draw them.
    std::vector<Placed> todo;
    // Kept outside the lambda so that its storage is reused from call to call.
    std::vector<std::pair<std::string, uint32_t>> kids;
    // Queues the callees of parent side by side from left. If the thread has 2000 ns, callees of
    // 500 and 1000 ns under a parent at 0 get x = 0 and x = 25 with widths 25 and 50; what the
    // parent spent itself stays blank to their right.
    auto push_children = [&](uint32_t parent, double left, uint32_t depth) {
      kids.clear();
      for (uint32_t c = tree.first(parent); c; c = tree.next(c)) kids.emplace_back(names.label(thread->nodes[c].key), c);
      // Equal labels fall back to the node index, which keeps the order definite.
      std::sort(kids.begin(), kids.end());
      double at = left;
      std::vector<Placed> placed;
      for (const auto& [label, c] : kids) {
        const double w = static_cast<double>(thread->nodes[c].stats.inclusive_ns) * scale;
        if (w >= kMinPercent) placed.push_back({c, at, depth});
        // Advances past a skipped callee too, so the ones after it keep their true places.
        at += w;
      }
      // Reversed, so that the walk draws them left to right.
      todo.insert(todo.end(), placed.rbegin(), placed.rend());
    };
    push_children(0, 0, 1);
    while (!todo.empty()) {
      const Placed p = todo.back();
      todo.pop_back();
      const auto& node = thread->nodes[p.node];
      const std::string label = names.label(node.key);
      const double w = static_cast<double>(node.stats.inclusive_ns) * scale;
      // The box shows the short name, its tooltip the whole one.
      frame(p.node, p.x, w, p.depth, levels, label, tooltip(names.full_label(node.key), node.stats, w, thread->name),
            node.key.kind);
      push_children(p.node, p.x, p.depth + 1);
    }
    out.write("</svg>\n</g>\n");
    y += kHeadingHeight + levels * kFrameHeight + kSectionGap;
  }
  out.write("</svg>\n");
}

}  // namespace ombrel::profile
