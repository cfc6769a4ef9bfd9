// The chart of convergence records (vqtool plot --trace): the best error of every record against
// the time, on one pair of axes, as SVG or as a raster image (PNG).  Time in seconds on a
// logarithmic x axis (whole decades, labelled; a row at 0 s stands at the left edge), error per
// element on a linear y axis, each record a step line in a colour of its own, and a legend of the
// names with their last errors.  Both renderings share one layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "image.h"
#include "trace.h"

// One convergence record of the chart: its rows (at least one) and its name in the legend.
struct TracePlotSeries {
  std::vector<TraceRow> Rows;
  const char* Name;
};

// Size of the picture in pixels.
inline constexpr int32_t kTraceChartWidth = 880;
inline constexpr int32_t kTraceChartHeight = 580;

// Where the data go in the picture.
struct TraceChartLayout {
  double FirstDecade, LastDecade;  // log10 of the times at the left and right edges
  double BottomError, TopError;    // the errors at the bottom and top edges
  double ErrorStep;                // the step of the error ticks
  double X(double seconds) const;  // pixel column of a time (0 s and less: the left edge)
  double Y(double error) const;    // pixel row of an error
};

// The layout of the records: whole decades around their positive times (one decade at least) and
// their errors with 5 % of room above and below.
TraceChartLayout LayOutTraceChart(const std::vector<TracePlotSeries>& series);

// Writes the chart as SVG.
void WriteTraceSvg(FILE* stream, const std::vector<TracePlotSeries>& series);

// Draws the chart into a new RGB image of kTraceChartWidth x kTraceChartHeight pixels (maximum
// value 255), with the texts in a built-in bitmap font.
void DrawTraceChart(const std::vector<TracePlotSeries>& series, Image& image);
