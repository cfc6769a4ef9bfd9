// The SVG scatter plot: the mapping of data to the picture, axes, legend, thinning and marks.
#include "svgplot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

constexpr double kMargin = 20.0;
constexpr double kCrossHalf = 5.0;
// Room around the data square: the legend above, the y labels to the left, the x labels below.
constexpr int kLeft = 80;
constexpr int kTop = 40;
constexpr int kRight = 20;
constexpr int kBottom = 60;

// Bounds of the data, taken over points and code vectors together.
struct Bounds {
  int64_t MinX, MaxX, MinY, MaxY;
};

void Include(Bounds& bounds, const int32_t* pairs, int32_t count, bool& any) {
  for (int32_t i = 0; i < count; i++) {
    const int64_t x = pairs[2 * i];
    const int64_t y = pairs[2 * i + 1];
    if (!any) {
      bounds = {x, x, y, y};
      any = true;
    }
    bounds.MinX = std::min(bounds.MinX, x);
    bounds.MaxX = std::max(bounds.MaxX, x);
    bounds.MinY = std::min(bounds.MinY, y);
    bounds.MaxY = std::max(bounds.MaxY, y);
  }
}

// Maps data coordinates to the picture: one scale for both axes, the data centred, y upwards.
struct Mapping {
  double Scale, OffsetX, OffsetY;
  double X(int32_t x) const { return OffsetX + Scale * x; }
  double Y(int32_t y) const { return OffsetY - Scale * y; }
  double DataX(double px) const { return (px - OffsetX) / Scale; }
  double DataY(double py) const { return (OffsetY - py) / Scale; }
};

Mapping MakeMapping(const Bounds& b) {
  const double spanX = static_cast<double>(b.MaxX - b.MinX);
  const double spanY = static_cast<double>(b.MaxY - b.MinY);
  const double room = kPlotSize - 2 * kMargin;
  const double span = std::max(spanX, spanY);
  Mapping m;
  m.Scale = span > 0 ? room / span : 1.0;
  const double centreX = (static_cast<double>(b.MinX) + static_cast<double>(b.MaxX)) / 2;
  const double centreY = (static_cast<double>(b.MinY) + static_cast<double>(b.MaxY)) / 2;
  m.OffsetX = kPlotSize / 2.0 - m.Scale * centreX;
  m.OffsetY = kPlotSize / 2.0 + m.Scale * centreY;
  return m;
}

// Smaller dots for larger sets, so that dense clusters stay readable.
double PointRadius(int32_t count) {
  if (count <= 2000) return 2.5;
  if (count <= 20000) return 1.5;
  return 0.8;
}

// A tick step of 1, 2 or 5 times a power of ten that gives about six ticks over the span.
double TickStep(double span) {
  if (!(span > 0)) return 1.0;
  const double raw = span / 6.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double scaled = raw / power;
  const double step = scaled < 1.5 ? 1.0 : scaled < 3.5 ? 2.0 : scaled < 7.5 ? 5.0 : 10.0;
  return std::max(1.0, step * power);  // the data are integers
}

// The axes along the bottom and the left edge of the data square, with ticks at the multiples of
// a round step and their values, and the element names.
void WriteAxes(FILE* stream, const Mapping& map) {
  const double lowX = map.DataX(0), highX = map.DataX(kPlotSize);
  const double lowY = map.DataY(kPlotSize), highY = map.DataY(0);
  std::fprintf(stream,
               "<g id=\"axes\" stroke=\"black\" stroke-width=\"1\" font-family=\"sans-serif\" "
               "font-size=\"12\">\n");
  std::fprintf(stream, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\"/>\n",
               kLeft, kTop, kPlotSize, kPlotSize);
  const double stepX = TickStep(highX - lowX);
  for (double v = std::ceil(lowX / stepX) * stepX; v <= highX; v += stepX) {
    const double px = kLeft + map.OffsetX + map.Scale * v;
    std::fprintf(stream, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", px,
                 kTop + kPlotSize, px, kTop + kPlotSize + 6);
    std::fprintf(stream,
                 "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">%lld</text>\n",
                 px, kTop + kPlotSize + 20, static_cast<long long>(std::llround(v)));
  }
  const double stepY = TickStep(highY - lowY);
  for (double v = std::ceil(lowY / stepY) * stepY; v <= highY; v += stepY) {
    const double py = kTop + map.OffsetY - map.Scale * v;
    std::fprintf(stream, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", kLeft - 6, py,
                 kLeft, py);
    std::fprintf(stream,
                 "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" stroke=\"none\">%lld</text>\n",
                 kLeft - 9, py + 4, static_cast<long long>(std::llround(v)));
  }
  std::fprintf(stream,
               "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">element 1</text>\n",
               kLeft + kPlotSize / 2, kTop + kPlotSize + 45);
  std::fprintf(stream,
               "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\" "
               "transform=\"rotate(-90 18 %d)\">element 2</text>\n",
               kTop + kPlotSize / 2, kTop + kPlotSize / 2);
  std::fprintf(stream, "</g>\n");
}

// The points to draw, in their order: all of a set of at most kMaxPlotPoints; of a larger set one
// per spot (half a pixel) and label, then at most kMaxPlotPoints of those, evenly spaced.
std::vector<int32_t> PointsToDraw(const ScatterPlot& plot, const Mapping& map) {
  std::vector<int32_t> kept;
  if (plot.PointCount <= kMaxPlotPoints) {
    for (int32_t i = 0; i < plot.PointCount; i++) kept.push_back(i);
    return kept;
  }
  std::unordered_set<uint64_t> spots;
  auto spot = [](double p) {
    return static_cast<uint64_t>(std::clamp<long>(std::lround(2 * p), 0, 4095));
  };
  for (int32_t i = 0; i < plot.PointCount; i++) {
    const uint64_t sx = spot(map.X(plot.Points[2 * i]));
    const uint64_t sy = spot(map.Y(plot.Points[2 * i + 1]));
    const uint64_t label = plot.Labels != nullptr ? static_cast<uint32_t>(plot.Labels[i]) : 0;
    if (spots.insert((label << 24) | (sx << 12) | sy).second) kept.push_back(i);
  }
  if (static_cast<int64_t>(kept.size()) <= kMaxPlotPoints) return kept;
  std::vector<int32_t> chosen(kMaxPlotPoints);
  for (int32_t j = 0; j < kMaxPlotPoints; j++) {
    chosen[j] = kept[static_cast<std::size_t>(int64_t{j} * static_cast<int64_t>(kept.size()) /
                                              kMaxPlotPoints)];
  }
  return chosen;
}

}  // namespace

void WriteXmlText(FILE* stream, const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '&':
        std::fputs("&amp;", stream);
        break;
      case '<':
        std::fputs("&lt;", stream);
        break;
      case '>':
        std::fputs("&gt;", stream);
        break;
      case '"':
        std::fputs("&quot;", stream);
        break;
      case '\'':
        std::fputs("&apos;", stream);
        break;
      default:
        std::fputc(*p, stream);
    }
  }
}

int32_t WriteScatterSvg(FILE* stream, const ScatterPlot& plot) {
  Bounds bounds = {0, 0, 0, 0};
  bool any = false;
  Include(bounds, plot.Points, plot.PointCount, any);
  Include(bounds, plot.Codes, plot.CodeCount, any);
  const Mapping map = MakeMapping(bounds);
  const std::vector<int32_t> drawn = PointsToDraw(plot, map);
  const int32_t drawnCount = static_cast<int32_t>(drawn.size());

  const int width = kLeft + kPlotSize + kRight;
  const int height = kTop + kPlotSize + kBottom;
  std::fprintf(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  std::fprintf(stream,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\">\n",
               width, height, width, height);
  std::fprintf(stream, "<title>");
  WriteXmlText(stream, plot.Title);
  std::fprintf(stream, "</title>\n");
  std::fprintf(stream, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", width, height);
  WriteAxes(stream, map);
  // The legend: the codebook size, its error and how many of the points are drawn.
  std::fprintf(stream,
               "<text id=\"legend\" x=\"%d\" y=\"%d\" font-family=\"sans-serif\" "
               "font-size=\"14\">K = %d",
               kLeft, kTop - 14, plot.CodeCount);
  if (plot.Error >= 0) std::fprintf(stream, ", MSE = %.4f per element", plot.Error);
  if (drawnCount < plot.PointCount) {
    std::fprintf(stream, "; %d of %d points drawn", drawnCount, plot.PointCount);
  } else {
    std::fprintf(stream, "; %d points", plot.PointCount);
  }
  std::fprintf(stream, "; crosses: code vectors</text>\n");

  std::fprintf(stream, "<g transform=\"translate(%d %d)\">\n", kLeft, kTop);
  std::fprintf(stream, "<g id=\"points\" stroke=\"none\" fill-opacity=\"0.7\">\n");
  const double radius = PointRadius(drawnCount);
  for (const int32_t i : drawn) {
    std::fprintf(stream, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"",
                 map.X(plot.Points[2 * i]), map.Y(plot.Points[2 * i + 1]), radius);
    const int32_t label = plot.Labels != nullptr ? plot.Labels[i] : -1;
    if (label < 0) {
      std::fprintf(stream, "#808080\"/>\n");
    } else {
      // Golden-angle steps give neighbouring partition numbers clearly different hues.
      const double hue = std::fmod(label * 137.508, 360.0);
      std::fprintf(stream, "hsl(%.0f,70%%,45%%)\"/>\n", hue);
    }
  }
  std::fprintf(stream, "</g>\n");

  std::fprintf(stream,
               "<g id=\"codevectors\" stroke=\"black\" stroke-width=\"2\" fill=\"none\">\n");
  for (int32_t j = 0; j < plot.CodeCount; j++) {
    const double x = map.X(plot.Codes[2 * j]);
    const double y = map.Y(plot.Codes[2 * j + 1]);
    std::fprintf(stream, "<path d=\"M%.1f %.1fL%.1f %.1fM%.1f %.1fL%.1f %.1f\"/>\n", x - kCrossHalf,
                 y - kCrossHalf, x + kCrossHalf, y + kCrossHalf, x - kCrossHalf, y + kCrossHalf,
                 x + kCrossHalf, y - kCrossHalf);
  }
  std::fprintf(stream, "</g>\n</g>\n</svg>\n");
  return drawnCount;
}
