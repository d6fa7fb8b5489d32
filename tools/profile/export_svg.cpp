#include <algorithm>
#include <cstdio>
#include <functional>

#include "exports.h"

namespace ombrel::profile {

namespace {

constexpr double kWidth = 1200, kMargin = 10, kFrameHeight = 16, kMinWidth = 0.1;
constexpr double kCharWidth = 7;  // of the 12px font, for clipping labels

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Warm colours, stable per name, so that one function keeps its colour
// across graphs.
std::string colour(const std::string& name, FrameKind kind) {
  const uint64_t h = std::hash<std::string>{}(name);
  const int spread = static_cast<int>(h % 55);
  if (kind == FrameKind::CallOut || kind == FrameKind::TailOut) {
    return "rgb(" + std::to_string(80 + spread) + "," + std::to_string(140 + spread) + ",220)";
  }
  return "rgb(" + std::to_string(200 + spread) + "," + std::to_string(80 + (h >> 8) % 110) + "," +
         std::to_string((h >> 16) % 55) + ")";
}

struct Box {
  double x, width;
  int level;
  std::string label, tooltip;
  FrameKind kind;
};

}  // namespace

std::string flame_graph_svg(const Profile& profile, const Names& names, const std::string& title) {
  uint64_t total = 0;
  for (const auto& thread : profile.threads) {
    for (const auto& node : thread.nodes) {
      if (node.parent == 0 && &node != &thread.nodes[0]) total += node.stats.inclusive_ns;
    }
  }
  const double scale = total ? (kWidth - 2 * kMargin) / static_cast<double>(total) : 0;
  std::vector<Box> boxes;
  int levels = 1;
  auto tooltip = [&](const std::string& label, const Stats& s) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", total ? 100.0 * static_cast<double>(s.inclusive_ns) / static_cast<double>(total) : 0.0);
    return label + " (" + format_count(s.calls) + " calls, " + format_duration(s.inclusive_ns) + " inclusive, " +
           format_duration(s.exclusive_ns) + " exclusive, " + share + ")";
  };
  double x = kMargin;
  for (const auto& thread : profile.threads) {
    std::vector<std::vector<uint32_t>> children(thread.nodes.size());
    for (size_t i = 1; i < thread.nodes.size(); ++i) children[thread.nodes[i].parent].push_back(static_cast<uint32_t>(i));
    uint64_t thread_total = 0;
    for (uint32_t root : children[0]) thread_total += thread.nodes[root].stats.inclusive_ns;
    if (thread_total == 0) continue;
    Stats thread_stats;
    thread_stats.calls = 1;
    thread_stats.inclusive_ns = thread_total;
    boxes.push_back({x, static_cast<double>(thread_total) * scale, 0, "thread " + thread.name,
                     tooltip("thread " + thread.name, thread_stats), FrameKind::Function});
    std::vector<std::string> labels(thread.nodes.size());
    // Depth first; children in name order as flame graphs draw them.
    std::function<void(uint32_t, double, int)> draw = [&](uint32_t parent, double left, int level) {
      auto& kids = children[parent];
      for (uint32_t k : kids) labels[k] = names.label(thread.nodes[k].key);
      std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) { return labels[a] < labels[b]; });
      double at = left;
      for (uint32_t k : kids) {
        const auto& node = thread.nodes[k];
        const double width = static_cast<double>(node.stats.inclusive_ns) * scale;
        if (width >= kMinWidth) {
          boxes.push_back({at, width, level, labels[k], tooltip(labels[k], node.stats), node.key.kind});
          levels = std::max(levels, level + 1);
          draw(k, at, level + 1);
        }
        at += width;
      }
    };
    draw(0, x, 1);
    x += static_cast<double>(thread_total) * scale;
  }
  const double height = (levels + 3) * kFrameHeight + 2 * kMargin;
  std::string out = "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  out += "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
         number(height) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) +
         "\" font-family=\"Verdana, sans-serif\" font-size=\"12\">\n";
  out += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#f8f8f0\"/>\n";
  out += "<text x=\"" + number(kWidth / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" + xml_text(title) +
         "</text>\n";
  for (const auto& box : boxes) {
    // Root at the bottom, callees above their callers.
    const double y = height - kMargin - (box.level + 1) * kFrameHeight;
    out += "<g><title>" + xml_text(box.tooltip) + "</title><rect x=\"" + number(box.x) + "\" y=\"" + number(y) +
           "\" width=\"" + number(std::max(box.width - 0.5, 0.1)) + "\" height=\"" + number(kFrameHeight - 1) +
           "\" fill=\"" + colour(box.label, box.kind) + "\" rx=\"2\"/>";
    const auto fits = static_cast<size_t>((box.width - 6) / kCharWidth);
    if (fits >= 3) {
      std::string text = box.label.size() <= fits ? box.label : box.label.substr(0, fits - 2) + "..";
      out += "<text x=\"" + number(box.x + 3) + "\" y=\"" + number(y + kFrameHeight - 4) + "\">" + xml_text(text) +
             "</text>";
    }
    out += "</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace ombrel::profile
