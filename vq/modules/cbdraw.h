// Random draws of training vectors into a codebook: the draw in proportion to the frequencies that
// builds a random initial codebook and feeds the swaps of the local search.  Every program that
// draws an initial codebook uses this one routine, so a seed gives the same codebook everywhere.
#pragma once

#include <cstdint>

#include "cb.h"

// True when the vector equals one of the first `count` code vectors.
bool EqualsAnyCodeVector(const int32_t* vector, const Codebook& codebook, int32_t count);

// Draws a training vector with probability Freq / TotalFreq (r = irand(1, TotalFreq) picks the
// first entry at which the running frequency sum reaches r), again and again until it equals none
// of the first `count` code vectors; returns its index.  The caller makes sure such a vector
// exists, or the draw never ends.
int32_t DrawTrainingVector(const Codebook& trainingSet, const Codebook& codebook, int32_t count);

// Fills all BookSize entries with distinct training vectors drawn in order (Freq of each entry 1;
// VectorMean and Name stay as they were).  Needs at least BookSize distinct training vectors of
// positive frequency.
void GenerateRandomCodebook(const Codebook& trainingSet, Codebook& codebook);

// The number of different vectors among the entries of positive frequency.
int32_t CountDistinctVectors(const Codebook& codebook);
