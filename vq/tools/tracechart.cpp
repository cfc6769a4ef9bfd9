// The chart of convergence records: its layout, the SVG writer and the raster drawing.
#include "tracechart.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "bitmapfont.h"
#include "svgplot.h"

namespace {

// The data rectangle inside the picture.
constexpr int32_t kLeft = 90;
// Picture coordinates grow downwards, so the data rectangle spans x 90 to 850 and y 50 to 510.
// Tick values and the axis labels lie in the margins outside it, at fixed offsets from these
// constants.
constexpr int32_t kTop = 50;
constexpr int32_t kWidth = 760;
constexpr int32_t kHeight = 460;

// Both labels go into the SVG through plain fprintf, without WriteXmlText, so they must hold no
// XML special characters.
constexpr const char* kTimeLabel = "time since the search started (seconds, logarithmic)";
constexpr const char* kErrorLabel = "best error per element";

// Colours of the series, in order (then again from the first).
constexpr int32_t kSeriesColours[][3] = {{0x1f, 0x77, 0xb4}, {0xd6, 0x27, 0x28}, {0x2c, 0xa0, 0x2c},
                                         {0x94, 0x67, 0xbd}, {0xff, 0x7f, 0x0e}, {0x17, 0xbe, 0xcf},
                                         {0x8c, 0x56, 0x4b}, {0xe3, 0x77, 0xc2}};
constexpr int32_t kColourCount = static_cast<int32_t>(std::size(kSeriesColours));

// The result points to three static values (red, green, blue). With eight colours, series 8 gets
// the colour of series 0 again.
const int32_t* SeriesColour(std::size_t i) {
  return kSeriesColours[i % kColourCount];
}

// A tick step of 1, 2 or 5 times a power of ten that gives about six ticks over the span.
double ValueStep(double span) {
  // Written as a negated test so that NaN takes this way out too, before the logarithm.
  if (!(span > 0)) return 1.0;
  const double raw = span / 6.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double scaled = raw / power;
  // scaled lies between 1 and 10 and goes to a nearby round number. A span of 2.2 gives raw 0.367,
  // power 0.1 and scaled 3.67, hence a step of 0.5.
  return (scaled < 1.5 ? 1.0 : scaled < 3.5 ? 2.0 : scaled < 7.5 ? 5.0 : 10.0) * power;
}

// The error ticks: the multiples of the step inside the range (0 shown as 0, not as -1e-17).
std::vector<double> ErrorTicks(const TraceChartLayout& layout) {
  std::vector<double> ticks;
  const double step = layout.ErrorStep;
  // Starts at the first multiple not below the bottom; for 0.9 to 3.1 with step 0.5 the ticks are
  // 1, 1.5, 2, 2.5 and 3. The loop needs a positive step to end.
  for (double v = std::ceil(layout.BottomError / step) * step; v <= layout.TopError; v += step) {
    // Repeated addition gathers rounding errors, so the tick meant to be zero may miss it
    // slightly. No other multiple comes within half a step of zero.
    ticks.push_back(std::abs(v) < step / 2 ? 0.0 : v);
  }
  return ticks;
}

// The legend's text of a series: its name and its last row.
std::string LegendText(const TracePlotSeries& series) {
  // The series must have at least one row, since back() is undefined on an empty vector.
  char tail[80];
  std::snprintf(tail, sizeof tail, ": %.4f after %.3f s", series.Rows.back().Error,
                series.Rows.back().Seconds);
  return std::string(series.Name) + tail;
}

// The left edge of the legend: the widest text (of `width` pixels a character) ends 10 pixels
// inside the right edge of the data rectangle, or the legend starts at its left edge.
int32_t LegendLeft(const std::vector<TracePlotSeries>& series, double width) {
  std::size_t longest = 0;
  for (const TracePlotSeries& s : series) longest = std::max(longest, LegendText(s).size());
  // The 30 pixels hold the 24-pixel colour sample and a gap of 6. With 7 pixels a character and 30
  // characters, room is 240 and the legend starts at x 600, so its text runs from 630 to 840.
  const int32_t room = 30 + static_cast<int32_t>(std::ceil(width * static_cast<double>(longest)));
  return std::max(kLeft + 10, kLeft + kWidth - 10 - room);
}

// ---- raster
// --------------------------------------------------------------------------------------

void Fill(Image& image, int32_t x, int32_t y, int32_t width, int32_t height, const int32_t rgb[3]) {
  // Clipping to the image lets callers pass rectangles that stick out of it; a width or height of
  // zero or less paints nothing.
  for (int32_t row = std::max(y, 0); row < std::min(y + height, image.Height); row++) {
    for (int32_t column = std::max(x, 0); column < std::min(x + width, image.Width); column++) {
      uint16_t* pixel = ImagePixel(image, column, row);
      for (int32_t c = 0; c < 3; c++) pixel[c] = static_cast<uint16_t>(rgb[c]);
    }
  }
}

// A straight line of the given thickness from (x0, y0) to (x1, y1), point by point.
void Line(Image& image, double x0, double y0, double x1, double y1, int32_t thickness,
          const int32_t rgb[3]) {
  // One step per pixel of the longer extent keeps neighbouring points at most a pixel apart in
  // either direction, so the line has no gaps. Equal end points give zero steps and a single
  // square, which DrawTraceChart uses for a lone row.
  const int32_t steps =
      static_cast<int32_t>(std::ceil(std::max(std::abs(x1 - x0), std::abs(y1 - y0))));
  for (int32_t k = 0; k <= steps; k++) {
    const double t = steps == 0 ? 0.0 : static_cast<double>(k) / steps;
    const int32_t x = static_cast<int32_t>(std::lround(x0 + t * (x1 - x0)));
    const int32_t y = static_cast<int32_t>(std::lround(y0 + t * (y1 - y0)));
    // An odd thickness is centred on the point; thickness 2 covers the point's pixel and the one
    // before it in each direction.
    Fill(image, x - thickness / 2, y - thickness / 2, thickness, thickness, rgb);
  }
}

}  // namespace

double TraceChartLayout::X(double seconds) const {
  // Zero and negative times have no logarithm and are put at the left edge.
  const double decade = seconds > 0 ? std::log10(seconds) : FirstDecade;
  // With decades -2 to 1, 0.1 s lies a third of the way along, at x 343.3. The division relies on
  // LastDecade being above FirstDecade, which LayOutTraceChart ensures.
  return kLeft + std::clamp((decade - FirstDecade) / (LastDecade - FirstDecade), 0.0, 1.0) * kWidth;
}

double TraceChartLayout::Y(double error) const {
  // The subtraction from TopError turns the axis over, so larger errors are higher up. In a range
  // of 0.9 to 3.1, error 2 lands at y 280. Nothing is clamped here, because the layout's range
  // encloses the errors of all rows.
  return kTop + (TopError - error) / (TopError - BottomError) * kHeight;
}

// One layout covers all series, and both writers take their positions from it, so the SVG and the
// raster picture show the same ranges and ticks.
TraceChartLayout LayOutTraceChart(const std::vector<TracePlotSeries>& series) {
  double lowTime = 0, highTime = 0, lowError = 0, highError = 0;
  bool anyTime = false, anyError = false;
  for (const TracePlotSeries& s : series) {
    for (const TraceRow& row : s.Rows) {
      // Only positive times can shape the logarithmic axis, but the error of a row at time zero
      // still counts below, as that row is drawn too.
      if (row.Seconds > 0) {
        lowTime = anyTime ? std::min(lowTime, row.Seconds) : row.Seconds;
        highTime = anyTime ? std::max(highTime, row.Seconds) : row.Seconds;
        anyTime = true;
      }
      lowError = anyError ? std::min(lowError, row.Error) : row.Error;
      highError = anyError ? std::max(highError, row.Error) : row.Error;
      anyError = true;
    }
  }
  // Without any positive time the axis still needs a finite start, as log10(0) is minus infinity.
  if (!anyTime) lowTime = highTime = 1e-3;
  TraceChartLayout layout{};
  layout.FirstDecade = std::floor(std::log10(lowTime));
  // Whole decades enclose the times: 0.03 s to 4 s gives -2 to 1, an axis from 0.01 to 10. The
  // minimum of one decade matters when all times are the same power of ten: floor and ceil then
  // agree, and X would divide by zero.
  layout.LastDecade = std::max(std::ceil(std::log10(highTime)), layout.FirstDecade + 1);
  // A margin of 5 percent keeps the curves off the frame: errors 1 to 3 give 0.9 to 3.1. If all
  // errors are equal, a margin of 1 on each side keeps the range from being empty, which Y could
  // not divide by.
  const double room = highError > lowError ? (highError - lowError) * 0.05 : 1.0;
  layout.BottomError = lowError - room;
  layout.TopError = highError + room;
  layout.ErrorStep = ValueStep(layout.TopError - layout.BottomError);
  return layout;
}

void WriteTraceSvg(FILE* stream, const std::vector<TracePlotSeries>& series) {
  const TraceChartLayout layout = LayOutTraceChart(series);
  std::fprintf(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  std::fprintf(stream,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\">\n",
               kTraceChartWidth, kTraceChartHeight, kTraceChartWidth, kTraceChartHeight);
  std::fprintf(stream, "<title>Best error against time</title>\n");
  std::fprintf(stream, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", kTraceChartWidth,
               kTraceChartHeight);
  std::fprintf(stream,
               "<g id=\"axes\" stroke=\"black\" stroke-width=\"1\" font-family=\"sans-serif\" "
               "font-size=\"12\">\n");
  std::fprintf(stream, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\"/>\n",
               kLeft, kTop, kWidth, kHeight);
  // Decades are whole numbers, which a double counts exactly, so the loop does reach LastDecade
  // and labels the right end.
  for (double decade = layout.FirstDecade; decade <= layout.LastDecade; decade += 1) {
    const double x = layout.X(std::pow(10.0, decade));
    std::fprintf(stream, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, kTop + kHeight,
                 x, kTop + kHeight + 6);
    std::fprintf(stream,
                 "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">%g</text>\n", x,
                 kTop + kHeight + 20, std::pow(10.0, decade));
    // Minor ticks stand at 2 to 9 times the power of ten, such as 0.2 to 0.9 s for decade -1. The
    // last decade gets none: they would lie past the axis, and X would clamp them all onto its
    // right edge.
    for (int k = 2; k <= 9 && decade < layout.LastDecade; k++) {
      const double minor = layout.X(k * std::pow(10.0, decade));
      std::fprintf(stream, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", minor,
                   kTop + kHeight, minor, kTop + kHeight + 3);
    }
  }
  for (const double v : ErrorTicks(layout)) {
    const double y = layout.Y(v);
    std::fprintf(stream, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", kLeft - 6, y,
                 kLeft, y);
    // The text is anchored at its baseline, so 4 pixels are added to centre the digits on the
    // tick. stroke="none" cancels the group's black stroke, which would thicken the letters.
    std::fprintf(stream,
                 "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" stroke=\"none\">%g</text>\n",
                 kLeft - 9, y + 4, v);
  }
  std::fprintf(stream, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">%s</text>\n",
               kLeft + kWidth / 2, kTop + kHeight + 50, kTimeLabel);
  std::fprintf(stream,
               "<text x=\"20\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\" "
               "transform=\"rotate(-90 20 %d)\">%s</text>\n",
               kTop + kHeight / 2, kTop + kHeight / 2, kErrorLabel);
  std::fprintf(stream, "</g>\n");

  // Each series as steps: the best error holds until the next row.
  std::fprintf(stream, "<g id=\"series\" fill=\"none\" stroke-width=\"1.5\">\n");
  for (std::size_t i = 0; i < series.size(); i++) {
    const int32_t* c = SeriesColour(i);
    std::fprintf(stream, "<path stroke=\"#%02x%02x%02x\" d=\"", c[0], c[1], c[2]);
    const std::vector<TraceRow>& rows = series[i].Rows;
    for (std::size_t r = 0; r < rows.size(); r++) {
      if (r == 0) {
        std::fprintf(stream, "M%.1f %.1f", layout.X(rows[r].Seconds), layout.Y(rows[r].Error));
      } else {
        // Across first at the old error, then down or up to the new one at this row's time. A
        // diagonal would show errors that were never recorded.
        std::fprintf(stream, "H%.1fV%.1f", layout.X(rows[r].Seconds), layout.Y(rows[r].Error));
      }
    }
    std::fprintf(stream, "\"/>\n");
  }
  std::fprintf(stream, "</g>\n");

  std::fprintf(stream, "<g id=\"legend\" font-family=\"sans-serif\" font-size=\"12\">\n");
  // The viewer chooses the actual font, so 7 pixels a character is an estimate for size 12.
  const int32_t legendLeft = LegendLeft(series, 7.0);
  for (std::size_t i = 0; i < series.size(); i++) {
    const int32_t* c = SeriesColour(i);
    const double y = kTop + 18.0 + 16.0 * static_cast<double>(i);
    std::fprintf(stream,
                 "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#%02x%02x%02x\" "
                 "stroke-width=\"3\"/>\n",
                 legendLeft, y - 4, legendLeft + 24, y - 4, c[0], c[1], c[2]);
    std::fprintf(stream, "<text x=\"%d\" y=\"%.1f\">", legendLeft + 30, y);
    // The series name is free text and must be escaped to keep the XML well formed.
    WriteXmlText(stream, LegendText(series[i]).c_str());
    std::fprintf(stream, "</text>\n");
  }
  std::fprintf(stream, "</g>\n</svg>\n");
}

void DrawTraceChart(const std::vector<TracePlotSeries>& series, Image& image) {
  const TraceChartLayout layout = LayOutTraceChart(series);
  CreateImage(image, kTraceChartWidth, kTraceChartHeight, 3, 255);
  const int32_t white[3] = {255, 255, 255};
  const int32_t black[3] = {0, 0, 0};
  // Later drawing covers earlier drawing, so the ground has to come first.
  Fill(image, 0, 0, kTraceChartWidth, kTraceChartHeight, white);
  // The frame, the ticks and their values.
  Line(image, kLeft, kTop, kLeft + kWidth, kTop, 1, black);
  Line(image, kLeft, kTop + kHeight, kLeft + kWidth, kTop + kHeight, 1, black);
  Line(image, kLeft, kTop, kLeft, kTop + kHeight, 1, black);
  Line(image, kLeft + kWidth, kTop, kLeft + kWidth, kTop + kHeight, 1, black);
  char text[64];
  for (double decade = layout.FirstDecade; decade <= layout.LastDecade; decade += 1) {
    const double x = layout.X(std::pow(10.0, decade));
    Line(image, x, kTop + kHeight, x, kTop + kHeight + 6, 1, black);
    std::snprintf(text, sizeof text, "%g", std::pow(10.0, decade));
    // Measuring and drawing must use the same size argument, here 2, or the text is no longer
    // centred under its tick.
    DrawBitmapText(image, static_cast<int32_t>(x) - BitmapTextWidth(text, 2) / 2,
                   kTop + kHeight + 8, text, black, 2);
    for (int k = 2; k <= 9 && decade < layout.LastDecade; k++) {
      const double minor = layout.X(k * std::pow(10.0, decade));
      Line(image, minor, kTop + kHeight, minor, kTop + kHeight + 3, 1, black);
    }
  }
  for (const double v : ErrorTicks(layout)) {
    const double y = layout.Y(v);
    Line(image, kLeft - 6, y, kLeft, y, 1, black);
    std::snprintf(text, sizeof text, "%g", v);
    DrawBitmapText(image, kLeft - 9 - BitmapTextWidth(text, 2), static_cast<int32_t>(y) - 9, text,
                   black, 2);
  }
  DrawBitmapText(image, kLeft + kWidth / 2 - BitmapTextWidth(kTimeLabel, 2) / 2,
                 kTop + kHeight + 36, kTimeLabel, black, 2);
  DrawBitmapText(image, 4, kTop + kHeight / 2 + BitmapTextWidth(kErrorLabel, 2) / 2, kErrorLabel,
                 black, 2, true);
  // The series as steps, then the legend over them.
  for (std::size_t i = 0; i < series.size(); i++) {
    const std::vector<TraceRow>& rows = series[i].Rows;
    for (std::size_t r = 1; r < rows.size(); r++) {
      const double x0 = layout.X(rows[r - 1].Seconds), x1 = layout.X(rows[r].Seconds);
      const double y0 = layout.Y(rows[r - 1].Error), y1 = layout.Y(rows[r].Error);
      // The level part belongs to the earlier row's error; the vertical part follows at the later
      // row's time.
      Line(image, x0, y0, x1, y0, 2, SeriesColour(i));
      Line(image, x1, y0, x1, y1, 2, SeriesColour(i));
    }
    // The loop above draws only between two rows, so a single row would leave no mark without this
    // dot.
    if (rows.size() == 1) {
      Line(image, layout.X(rows[0].Seconds), layout.Y(rows[0].Error), layout.X(rows[0].Seconds),
           layout.Y(rows[0].Error), 3, SeriesColour(i));
    }
  }
  // The width of "x" stands for every character, which fits a font of fixed width.
  const int32_t legendLeft = LegendLeft(series, BitmapTextWidth("x", 2));
  // On a white ground, over the lines.
  Fill(image, legendLeft - 6, kTop + 4, kLeft + kWidth - 4 - legendLeft,
       20 * static_cast<int32_t>(series.size()) + 8, white);
  for (std::size_t i = 0; i < series.size(); i++) {
    // The spacing of 20 matches the white ground's height of 20 per series plus 8. Two series get
    // a ground from y 54 up to 102, with their rows starting at 60 and 80.
    const int32_t y = kTop + 10 + 20 * static_cast<int32_t>(i);
    Fill(image, legendLeft, y + 7, 24, 3, SeriesColour(i));
    DrawBitmapText(image, legendLeft + 30, y, LegendText(series[i]).c_str(), black, 2);
  }
}
