// Scatter plots of 2-D data as SVG: one small circle per training vector, coloured by its
// partition, and one cross per code vector, drawn over the points, with axes (ticks and labels)
// and a legend of the codebook size and error.  Both axes use the same scale, so clusters keep
// their shape; y grows upwards as in a usual plot.  Large sets are thinned so that the file stays
// small (at most kMaxPlotPoints circles, about 70 bytes each).
#pragma once

#include <cstdint>
#include <cstdio>

struct ScatterPlot {
  const int32_t* Points;  // PointCount (x, y) pairs
  int32_t PointCount;
  const int32_t* Labels;  // PointCount partition indices (0-based), or null for uncoloured points
  const int32_t* Codes;   // CodeCount (x, y) pairs
  int32_t CodeCount;
  const char* Title;    // shown as the picture's title; any text (it is escaped)
  double Error = -1.0;  // MSE per element shown in the legend; negative: none
};

// Width and height in pixels of the square that holds the data; the axes and the legend lie in
// margins around it.
inline constexpr int32_t kPlotSize = 800;
inline constexpr int32_t kMaxPlotPoints = 12000;

// Writes the picture; returns the number of points drawn.  Sets of at most kMaxPlotPoints are drawn
// whole; of a larger set, points that fall on the same spot (half a pixel) with the same label are
// drawn once, and when more than kMaxPlotPoints remain, an evenly spaced selection of that many of
// them, in their order.
int32_t WriteScatterSvg(FILE* stream, const ScatterPlot& plot);

// Writes the text with the five XML special characters escaped.
void WriteXmlText(FILE* stream, const char* text);
