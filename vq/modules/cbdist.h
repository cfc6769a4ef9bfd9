// Distances between a code vector and a training vector, and the error functions of a solution.
//
// Metric and error-function codes share one number: 0 squared Euclidean distance / mean squared
// error, 1 code length of binary data / SC error, 11 Jaccard, 12 Dice.  Main invariant: errors are
// formed from exact integer sums (frequency x distance in 128 bits) and divided once, so the same
// solution always gives the very same error, whatever order its parts were found in.
#pragma once

#include <cstdint>
#include <limits>

#include "cbrecord.h"
#include "partition.h"

// A distance request with no bound passes the largest signed 64-bit value.
inline constexpr int64_t MAXDIST = std::numeric_limits<int64_t>::max();

// The distance of the metric between two vectors of dimension (>= 1) elements.  The result is
// below bound exactly when the distance is, and then it is the distance; otherwise it is some
// value not below bound (the squared distance stops early), so a caller only tests result < bound.
int64_t VectorDistance(const int32_t* codeVector, const int32_t* trainingVector, int32_t dimension,
                       int64_t bound, int metric);

// The metric of an error function (the same code).  An unknown code stops the program with
// "ERROR: Unknown error function %d (DistType).\n".
int DistType(int errorFunction);

// Refuses, before any search, element values that range so widely that a squared distance could
// pass the signed 64-bit range: with min and max taken over every element of the training set and
// of the codebook (null for none), dimension x (max - min)^2 must not exceed 2^63 - 1 (formed
// exactly in 128 bits).  Otherwise stops the program with "ERROR: Element values range from %d to
// %d: in dimension %d a squared distance can reach %s, beyond the 64-bit limit %lld.\n".
void CheckDistanceRange(const Codebook& trainingset, const Codebook* codebook);

// The smallest and the largest element of the training set and the codebook (null for none);
// low > high when both hold no element.  The pass over the training set runs in chunks on the
// worker threads.
void ElementRange(const Codebook& trainingset, const Codebook* codebook, int32_t& low,
                  int32_t& high);

// True when the narrow squared-distance kernels (distkernel.h) are exact between any two vectors
// of the training set and the codebook (null for none): with low and high the smallest and the
// largest element of both, distkernel::NarrowKernelFits(dimension, low, high).  An empty set and
// codebook fit.  The pass over the training set runs in chunks on the worker threads.
bool NarrowDistancesFit(const Codebook& trainingset, const Codebook* codebook);

// The error of a solution: every training vector measured against the code vector of its
// partition (which must be below codebook.BookSize), weighted by Freq and divided by dimension x
// TotalFreq; for code 1 the SC code length per unit of frequency.  An unknown code stops the
// program with "ERROR: Unknown error function.\n".
double AverageErrorForSolution(const Codebook& trainingset, const Codebook& codebook,
                               const Partitioning& partitioning, int errorFunction);

// AverageErrorForSolution against the centroids of the partitions (an empty partition gets a zero
// vector), built in a codebook of its own and released again.
double AverageErrorForPartitioning(const Codebook& trainingset, const Partitioning& partitioning,
                                   int errorFunction);

// The error as the programs print it: multiplied by the dimension for binary data (MaxValue 1),
// unchanged otherwise.
double PrintableError(double error, const Codebook& codebook);

// ---- Codebook error by nearest-code search ----------------------------------------------------

// The error of the codebook with every training vector at its nearest code vector (for code 1 the
// SC error of the optimal partition).  When the training set is of the codebook's own file kind,
// each entry counts once whatever its Freq.  partitioning may be null; it only supplies the code
// vector from which each search starts.  An unknown code stops the program with
// "ERROR: Unknown error function.\n".
double AverageErrorCBFast(const Codebook& trainingset, const Codebook& codebook,
                          const Partitioning* partitioning, int errorFunction);
