// Scatter plots of 2-D data as SVG: one small circle per training vector, coloured by its
// partition, and one cross per code vector, drawn over the points.  Both axes use the same scale,
// so clusters keep their shape; y grows upwards as in a usual plot.
#pragma once

#include <cstdint>
#include <cstdio>

struct ScatterPlot {
  const int32_t* Points;  // PointCount (x, y) pairs
  int32_t PointCount;
  const int32_t* Labels;  // PointCount partition indices (0-based), or null for uncoloured points
  const int32_t* Codes;   // CodeCount (x, y) pairs
  int32_t CodeCount;
  const char* Title;  // shown as the picture's title; any text (it is escaped)
};

inline constexpr int32_t kPlotSize = 800;  // width and height of the picture in pixels

void WriteScatterSvg(FILE* stream, const ScatterPlot& plot);

// Writes the text with the five XML special characters escaped.
void WriteXmlText(FILE* stream, const char* text);
