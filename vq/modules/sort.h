// Generic in-place sorting of an array of fixed-size elements under a caller-supplied order.
// Elements are moved only by swapping their bytes, so any plain record can be sorted.
#pragma once

#include <cstdint>

// Returns non-zero exactly when element a must come before element b.  It must be a strict order:
// 0 when a and b are equal under the key.  `parameter` is passed through unchanged.
using SortComparator = int (*)(const void* a, const void* b, void* parameter);

// Quicksort with an explicit stack of heap nodes (no recursion); ranges of at most five elements
// are finished by insertion.  Not stable.  `count` must be at least 1.  A comparator that is not a
// strict order is caught by the scan checks and ends the program.
void QuickSort(void* array, int32_t count, int32_t size, void* parameter, SortComparator before);

// Stable insertion sort with the same arguments.
void InsertSort(void* array, int32_t count, int32_t size, void* parameter, SortComparator before);
