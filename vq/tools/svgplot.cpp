#include "svgplot.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMargin = 20.0;
constexpr double kCrossHalf = 5.0;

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

void WriteScatterSvg(FILE* stream, const ScatterPlot& plot) {
  Bounds bounds = {0, 0, 0, 0};
  bool any = false;
  Include(bounds, plot.Points, plot.PointCount, any);
  Include(bounds, plot.Codes, plot.CodeCount, any);
  const Mapping map = MakeMapping(bounds);

  std::fprintf(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  std::fprintf(stream,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\">\n",
               kPlotSize, kPlotSize, kPlotSize, kPlotSize);
  std::fprintf(stream, "<title>");
  WriteXmlText(stream, plot.Title);
  std::fprintf(stream, "</title>\n");
  std::fprintf(stream, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", kPlotSize, kPlotSize);

  std::fprintf(stream, "<g id=\"points\" stroke=\"none\" fill-opacity=\"0.7\">\n");
  const double radius = PointRadius(plot.PointCount);
  for (int32_t i = 0; i < plot.PointCount; i++) {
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
  std::fprintf(stream, "</g>\n</svg>\n");
}
