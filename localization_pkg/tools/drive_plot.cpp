// The replay's picture: the estimated path against the truth, dead reckoning and the GNSS fixes,
// as SVG, in metres, equal scales on both axes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "drive_replay.hpp"

namespace localisation_replay
{

namespace
{

using Points = std::vector<std::pair<double, double>>;

// Text as SVG holds it.
std::string xml_text(const std::string& text)
{
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

// What the picture draws, in one frame, and what its caption says of that frame.
struct Scene
{
  Points estimate, truth, dead, fixes, withheld;
  bool georeferenced = false;
  std::string caption, figures;
};

// The estimate and the truth in the map frame, with the fixes: what a user of odometry/global gets.
void map_scene(const Result& result, Scene& scene)
{
  scene.georeferenced = true;
  scene.caption = "paths in the map frame (odometry/global" +
                  std::string(result.georeferenced_truth.empty() ? ")" : " against truth, unaligned)");
  for (const auto& o : result.global) {
    scene.estimate.emplace_back(o.pose.pose.position.x, o.pose.pose.position.y);
  }
  scene.truth = result.georeferenced_truth;
  scene.fixes = result.fixes_in_map;
  scene.withheld = result.withheld_in_map;
  char buf[200];
  if (result.georeferenced_matched > 0) {
    std::snprintf(buf, sizeof(buf),
                  "georeferenced error: RMS %.2f m, max %.2f m, final %.2f m over %zu truth points",
                  result.georeferenced_rms, result.georeferenced_max, result.georeferenced_final,
                  result.georeferenced_matched);
    scene.figures = buf;
  }
  if (result.outage_matched > 0) {
    std::snprintf(buf, sizeof(buf), "%sagainst the %zu fixes withheld: RMS %.2f m, max %.2f m",
                  scene.figures.empty() ? "" : "\n", result.outage_matched, result.outage_rms,
                  result.outage_max);
    scene.figures += buf;
  }
}

// The estimate in the odom frame with the rows' truth and dead reckoning; or, with truth in a
// frame of its own, the estimate aligned to it as fitted.
void odom_scene(const Result& result, Scene& scene)
{
  for (const auto& o : result.odometry) {
    scene.estimate.emplace_back(o.pose.pose.position.x, o.pose.pose.position.y);
  }
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (result.rows[i].has_truth && !result.truth_from_file) {
      scene.truth.emplace_back(result.rows[i].x, result.rows[i].y);
    }
    if (result.has_dead_reckoning) {
      scene.dead.emplace_back(result.dead_reckoning_x[i], result.dead_reckoning_y[i]);
    }
  }
  // Truth from a file is drawn as given, in its own frame.
  for (const Pair& p : result.truth_from_file ? result.pairs : std::vector<Pair>{}) {
    scene.truth.emplace_back(p.truth.x, p.truth.y);
  }
  char buf[200];
  if (truth_in_other_frame(result)) {
    const Alignment& a = result.errors.alignment;
    std::snprintf(buf, sizeof(buf),
                  "paths in the truth's frame (the estimate turned %.1f deg and shifted %.2f m, "
                  "as fitted)",
                  a.angle * 180.0 / M_PI, std::hypot(a.tx, a.ty));
    scene.caption = buf;
    for (Points* series : {&scene.estimate, &scene.dead}) {
      for (auto& [x, y] : *series) {
        a.apply(x, y, x, y);
      }
    }
  } else {
    scene.caption = "paths in the odom frame";
  }
  if (result.has_truth && result.matched > 0) {
    std::snprintf(buf, sizeof(buf), "final position error %.3f m (%.2f %% of %.0f m)\n",
                  result.final_error,
                  result.distance > 0 ? 100 * result.final_error / result.distance : 0.0,
                  result.distance);
    scene.figures = buf;
    std::snprintf(buf, sizeof(buf),
                  "RMS error %.2f m, heading %.3f rad (dead reckoning %.2f m, %.3f rad)",
                  result.rms_error, result.rms_heading_error, result.dead_reckoning_rms_error,
                  result.dead_reckoning_rms_heading_error);
    scene.figures += buf;
  } else if (result.has_trajectory_errors) {
    std::snprintf(buf, sizeof(buf),
                  "ATE after alignment: RMS %.2f m, max %.2f m over %zu truth points",
                  result.errors.ate_rms, result.errors.ate_max, result.errors.pairs);
    scene.figures = buf;
  }
}

// The SVG of a scene: the plot area, its axes and ticks, and the drawing calls.
class Canvas
{
public:
  static constexpr double kWidth = 900, kHeight = 760, kLeft = 70, kRight = 20, kTop = 130,
                          kBottom = 60;

  Canvas(std::ofstream& out, const Scene& scene) : _out(out) { fit(scene); }

  double px(double x) const { return kLeft + (x - _min_x) * _scale; }
  double py(double y) const { return kHeight - kBottom - (y - _min_y) * _scale; }

  void header(const std::string& title, const std::string& caption)
  {
    // A title too long for the width is cut with an ellipsis; the frame goes on its own line.
    std::string shown = title;
    const std::size_t fits = static_cast<std::size_t>((kWidth - kLeft - kRight) / 9.5);
    if (shown.size() > fits) {
      shown = shown.substr(0, fits - 3) + "...";
    }
    _out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
         << kHeight << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
         << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
         << "<text x=\"" << kLeft << "\" y=\"26\" font-size=\"17\">" << xml_text(shown)
         << "</text>\n<text x=\"" << kLeft << "\" y=\"46\" fill=\"#444\">" << xml_text(caption)
         << "</text>\n";
  }

  void axes()
  {
    char buf[256];
    // Ticks at whole multiples of the step; "+ 0.0" turns a negative zero into a plain one.
    for (double k = std::ceil(_min_x / _step); k * _step <= _max_x; k += 1) {
      const double t = k * _step + 0.0;
      std::snprintf(buf, sizeof(buf),
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>"
                    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                    px(t), py(_min_y), px(t), py(_max_y), px(t), kHeight - kBottom + 18, t);
      _out << buf;
    }
    for (double k = std::ceil(_min_y / _step); k * _step <= _max_y; k += 1) {
      const double t = k * _step + 0.0;
      std::snprintf(buf, sizeof(buf),
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>"
                    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                    px(_min_x), py(t), px(_max_x), py(t), kLeft - 6, py(t) + 4, t);
      _out << buf;
    }
    const double mid_x = (px(_min_x) + px(_max_x)) / 2, mid_y = (py(_min_y) + py(_max_y)) / 2;
    std::snprintf(buf, sizeof(buf),
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">x (m)</text>\n"
                  "<text x=\"18\" y=\"%.1f\" transform=\"rotate(-90 18 %.1f)\" "
                  "text-anchor=\"middle\">y (m)</text>\n",
                  mid_x, kHeight - 15, mid_y, mid_y);
    _out << buf;
  }

  void polyline(const Points& pts, const char* style)
  {
    if (pts.empty()) {
      return;
    }
    char buf[64];
    _out << "<polyline fill=\"none\" " << style << " points=\"";
    for (std::size_t i = 0; i < pts.size(); i += std::max<std::size_t>(1, pts.size() / 4000)) {
      if (std::isfinite(pts[i].first) && std::isfinite(pts[i].second)) {
        std::snprintf(buf, sizeof(buf), "%.1f,%.1f ", px(pts[i].first), py(pts[i].second));
        _out << buf;
      }
    }
    _out << "\"/>\n";
  }

  void dots(const Points& pts, const char* style)
  {
    char buf[160];
    for (const auto& [x, y] : pts) {
      if (std::isfinite(x) && std::isfinite(y)) {
        std::snprintf(buf, sizeof(buf), "<circle cx=\"%.1f\" cy=\"%.1f\" %s/>", px(x), py(y),
                      style);
        _out << buf;
      }
    }
    _out << "\n";
  }

  // A path's start or end: a dot in its colour and a label beside it. Labels that would fall on
  // one placed before move down a line, so that ends that meet stay legible and each label stays
  // by its own dot.
  void marker(const Points& pts, bool at_end, const char* fill, const char* label)
  {
    if (pts.empty()) {
      return;
    }
    const auto& [x, y] = at_end ? pts.back() : pts.front();
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return;
    }
    const bool room_right = px(x) < kWidth - kRight - 150;
    const double lx = px(x) + (room_right ? 9 : -9);
    double ly = py(y) - 9;
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto& [ox, oy] : _labels) {
        if (std::abs(ox - lx) < 140 && std::abs(oy - ly) < 15) {
          ly = oy + 16;
          moved = true;
        }
      }
    }
    _labels.emplace_back(lx, ly);
    char buf[320];
    std::snprintf(buf, sizeof(buf),
                  "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\" stroke=\"white\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-weight=\"bold\" "
                  "fill=\"%s\">%s</text>\n",
                  px(x), py(y), fill, lx, ly, room_right ? "start" : "end", fill, label);
    _out << buf;
  }

  // One entry of the legend row under the title: a sample of the line (or dot) and its label.
  void legend(const char* style, const std::string& label, bool dot = false)
  {
    const double y = 70;
    if (_legend_x + 43 + 7.5 * static_cast<double>(label.size()) > kWidth - kRight) {
      return;  // no room left; the caption names the frame
    }
    if (dot) {
      _out << "<circle cx=\"" << _legend_x + 17 << "\" cy=\"" << y << "\" " << style << "/>";
    } else {
      _out << "<line x1=\"" << _legend_x << "\" y1=\"" << y << "\" x2=\"" << _legend_x + 35
           << "\" y2=\"" << y << "\" " << style << "/>";
    }
    _out << "<text x=\"" << _legend_x + 43 << "\" y=\"" << y + 4 << "\">" << xml_text(label)
         << "</text>\n";
    _legend_x += 60 + 7.5 * static_cast<double>(label.size());
  }

  // The figures under the legend, a line each.
  void figures(const std::string& text)
  {
    double y = 92;
    for (std::size_t from = 0; from < text.size(); y += 17) {
      const std::size_t to = std::min(text.find('\n', from), text.size());
      _out << "<text x=\"" << kLeft << "\" y=\"" << y << "\">"
           << xml_text(text.substr(from, to - from)) << "</text>\n";
      from = to + 1;
    }
  }

private:
  // Equal scales on both axes, the paths centred with a margin, and round tick spacing.
  void fit(const Scene& scene)
  {
    double min_x = 0, max_x = 1, min_y = 0, max_y = 1;
    bool first = true;
    for (const Points* series :
         {&scene.estimate, &scene.truth, &scene.dead, &scene.fixes, &scene.withheld}) {
      for (const auto& [x, y] : *series) {
        if (!std::isfinite(x) || !std::isfinite(y)) {
          continue;
        }
        if (first) {
          min_x = max_x = x;
          min_y = max_y = y;
          first = false;
        }
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
    const double span = std::max({max_x - min_x, max_y - min_y, 1.0});
    _scale = std::min((kWidth - kLeft - kRight) / (1.1 * std::max(max_x - min_x, 0.1 * span)),
                      (kHeight - kTop - kBottom) / (1.1 * std::max(max_y - min_y, 0.1 * span)));
    const double centre_x = 0.5 * (min_x + max_x), centre_y = 0.5 * (min_y + max_y);
    _min_x = centre_x - 0.5 * (kWidth - kLeft - kRight) / _scale;
    _max_x = centre_x + 0.5 * (kWidth - kLeft - kRight) / _scale;
    _min_y = centre_y - 0.5 * (kHeight - kTop - kBottom) / _scale;
    _max_y = centre_y + 0.5 * (kHeight - kTop - kBottom) / _scale;
    const double raw_step = std::max(_max_x - _min_x, _max_y - _min_y) / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
    _step = raw_step / magnitude < 2   ? 2 * magnitude
            : raw_step / magnitude < 5 ? 5 * magnitude
                                       : 10 * magnitude;
  }

  std::ofstream& _out;
  double _scale = 1, _min_x = 0, _max_x = 1, _min_y = 0, _max_y = 1, _step = 1;
  double _legend_x = kLeft;
  Points _labels;
};

}  // namespace

void write_svg(const Result& result, const std::string& path, const std::string& title)
{
  // The frame of the picture: the map's whenever the node georeferenced its estimate; else the
  // odom frame's, or the truth's own with the estimate aligned to it.
  Scene scene;
  if (!result.global.empty()) {
    map_scene(result, scene);
  } else {
    odom_scene(result, scene);
  }
  std::ofstream out(path);
  if (!out.is_open()) {
    throw std::runtime_error("cannot write " + path);
  }
  Canvas canvas(out, scene);
  canvas.header(title.empty() ? std::string("localisation_replay") : title, scene.caption);
  canvas.axes();
  // The fixes under everything; the truth (dashed) and dead reckoning (dotted) over the estimate,
  // so that both stay visible where the estimate lies on them.
  const char* fix_style = "r=\"1.8\" fill=\"#9e9e9e\"";
  const char* withheld_style = "r=\"2.6\" fill=\"none\" stroke=\"#d7301f\" stroke-width=\"1.2\"";
  const char* truth_style = "stroke=\"black\" stroke-width=\"2\" stroke-dasharray=\"6 4\"";
  const char* dead_style = "stroke=\"#e6550d\" stroke-width=\"2\" stroke-dasharray=\"2 4\"";
  const char* estimate_style = "stroke=\"#1f5fbf\" stroke-width=\"2.5\"";
  canvas.dots(scene.fixes, fix_style);
  canvas.dots(scene.withheld, withheld_style);
  canvas.polyline(scene.estimate, estimate_style);
  canvas.polyline(scene.truth, truth_style);
  canvas.polyline(scene.dead, dead_style);
  const bool from_truth = result.has_truth && !scene.truth.empty();
  canvas.marker(from_truth ? scene.truth : scene.estimate, false, "#1a9641", "start");
  canvas.marker(scene.estimate, true, "#1f5fbf", "estimate's end");
  canvas.marker(scene.truth, true, "black", "truth's end");
  canvas.marker(scene.dead, true, "#e6550d", "dead reckoning's end");
  canvas.legend(estimate_style,
                scene.georeferenced ? "estimated (odometry/global)" : "estimated (UKF)");
  if (!scene.truth.empty()) {
    canvas.legend(truth_style, "ground truth");
  }
  if (!scene.dead.empty()) {
    canvas.legend(dead_style, "encoder dead reckoning");
  }
  if (!scene.fixes.empty()) {
    canvas.legend(fix_style, "GNSS fixes", true);
  }
  if (!scene.withheld.empty()) {
    canvas.legend(withheld_style, "fixes withheld (outages)", true);
  }
  canvas.figures(scene.figures);
  out << "</svg>\n";
  if (!out) {
    throw std::runtime_error("writing " + path + " failed");
  }
}

}  // namespace localisation_replay
