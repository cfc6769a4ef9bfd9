// Real-valued vectors and the integer grid they are mapped to: one scale 2^e for a whole data set,
// x_int = round(x * 2^e) (halfway cases to even), with the largest e on which every value fits
// 32 bits and every squared distance the 64-bit range of the distance check; and the mark with
// which a training set or codebook file keeps e.
//
// The scale is a power of two, so that the mapping is the same on every machine and exact to
// invert: a grid value v stands for v * 2^-e, which a double holds exactly.
#pragma once

#include <cstdint>

#include "memctrl.h"

// Vectors of Element, row by row: vector i is Values[i * Dimension .. i * Dimension + Dimension -
// 1] and occurs Freq[i] times.  Both arrays come from the counted allocator.
template <typename Element>
struct VectorRows {
  int32_t Dimension;
  int32_t Count;     // vectors in use
  int32_t Capacity;  // vectors allocated
  Element* Values;   // Capacity * Dimension elements
  int32_t* Freq;     // Capacity frequencies
};

// Makes a table empty, with nothing allocated.
template <typename Element>
void InitRows(VectorRows<Element>& table) {
  table = VectorRows<Element>{};
}

// Releases a table's arrays and leaves it empty.
template <typename Element>
void FreeRows(VectorRows<Element>& table) {
  deallocate(table.Values);
  deallocate(table.Freq);
  InitRows(table);
}

// Vectors with real elements.
using RealTable = VectorRows<double>;

// The range of the exponent e of the scale 2^e.
inline constexpr int kLargestScaleExponent = 1074;
inline constexpr int kSmallestScaleExponent = -1100;

// ExtraValue of a file whose integers are grid values of scale 2^e: kScaleMark + e.  Any other
// ExtraValue (0 in every file of integer data) means scale 1 and no mapping.
inline constexpr int32_t kScaleMark = 1000000;

// The grid value of x (finite) at the scale 2^e.
int32_t GridValue(double x, int e);

// Whether values from low to high (the smallest and the largest of a data set of the dimension)
// lie on the grid of scale 2^e within 32 bits, and their squared distances within the 64-bit
// limit of the distance check.
bool GridFits(double low, double high, int e, int64_t dimension);

// The largest e from kSmallestScaleExponent to kLargestScaleExponent for which GridFits holds
// (the smallest one when none does); 0 when low and high are both 0.
int GridExponent(double low, double high, int64_t dimension);

// The ExtraValue that marks the scale 2^e.
int32_t ScaleMarkOf(int e);

// Whether extraValue marks a scale, and then its exponent in *e.
bool MarkedScale(int32_t extraValue, int* e);
