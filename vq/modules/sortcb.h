// Ordering the entries of a codebook by one of five keys.  Whole entries move (the vector pointer,
// VectorMean, Freq and the name pointer); vectors and names are never copied.
#pragma once

#include "cb.h"

// Sort modes; 0 and negative modes leave the order unchanged.
inline constexpr int DATA_DESCENDING = 1;  // vectors in descending lexicographic order
inline constexpr int FREQ_DESCENDING = 2;  // Freq descending
inline constexpr int DATA_ASCENDING = 3;   // vectors in ascending lexicographic order
inline constexpr int FREQ_ASCENDING = 4;   // Freq ascending
inline constexpr int VECTOR_MEAN = 5;      // VectorMean ascending

// Names of the modes 1 to 5, indexed by mode - 1.
extern const char* const SortModeStr[5];

// Sorts the first BookSize entries with QuickSort and verifies the order: every adjacent pair out
// of order prints "ERROR: Sorting CodeBook (mode=...) was NOT valid." and the program goes on.
// Nothing happens for BookSize <= 0 or mode <= 0; a mode above 5 ends the program.
void SortCodebook(Codebook& codebook, int mode);

// Comes-before test of FREQ_DESCENDING for two BookNode pointers: 1 when a's Freq is greater.
// The parameter is not used.
int cmpFreqDes(const void* a, const void* b, void* parameter);
