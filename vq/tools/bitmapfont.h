// A small bitmap font for the texts of raster charts: glyphs of 5 x 7 dots for the digits, the
// lower-case letters (upper case is drawn in lower case) and a few signs; any other character is
// drawn as a box.  Each glyph stands in a cell of 6 x 9 dots, scaled by a whole factor.
#pragma once

#include <cstdint>

#include "image.h"

// Width in pixels of the text at the scale (6 dots a character).
int32_t BitmapTextWidth(const char* text, int32_t scale);

// Draws the text in an RGB image with its cell's top left corner at (x, y), left to right, or
// upwards from (x, y) as its bottom left corner when `upwards` (the text turned a quarter to the
// left).  Dots outside the image are left out.
void DrawBitmapText(Image& image, int32_t x, int32_t y, const char* text, const int32_t rgb[3],
                    int32_t scale, bool upwards = false);
