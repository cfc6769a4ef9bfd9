// Random draws of training vectors into a codebook: the draw in proportion to the frequencies that
// builds a random initial codebook and feeds the swaps of the local search.  Every program that
// draws an initial codebook uses this one routine, so a seed gives the same codebook everywhere.
#pragma once

#include <cstdint>

#include "cb.h"

// True when the vector equals one of the first `count` code vectors.
bool EqualsAnyCodeVector(const int32_t* vector, const Codebook& codebook, int32_t count);

// The running frequency sums of a training set, one for every group of kDrawGroupEntries entries:
// Cumulative[g] is the total frequency of entries 0 to the last of group g.  Made once for a
// training set, it lets a draw find its group by bisection and its entry by summing the group's
// frequencies, at a quarter of a byte per entry.
inline constexpr int32_t kDrawGroupEntries = 32;
struct DrawTable {
  int64_t* Cumulative;  // one per group of entries (at least one slot), owned
  int32_t Count;        // the training set's BookSize when the table was made
};
void CreateDrawTable(DrawTable& table, const Codebook& trainingSet);
void FreeDrawTable(DrawTable& table);

// The entry of the training set (the table's) at which the running frequency sum first reaches r
// (1 <= r <= the total frequency), and its range of the running sums: Before + 1 to Through.
struct DrawnEntry {
  int32_t Index;
  int64_t Before;   // the total frequency of the entries before it
  int64_t Through;  // Before plus its own frequency
};
DrawnEntry FindDrawnEntry(const DrawTable& table, const Codebook& trainingSet, int64_t r);

// Draws a training vector with probability Freq / TotalFreq (r = irand(1, TotalFreq) picks the
// first entry at which the running frequency sum reaches r), again and again until it equals none
// of the first `count` code vectors; returns its index.  The caller makes sure such a vector
// exists, or the draw never ends.  The table is the training set's.
//
// Each attempt costs one random number, a bisection of the table and, for an entry not met in this
// draw before, one comparison with the code vectors.  The number of attempts is what the stream
// dictates: on average TotalFreq divided by the total frequency of the entries that differ from
// every code vector.  A set whose frequency lies almost wholly on vectors already in the codebook
// (frequencies 2^31 - 4, 1, 1, 1 and two code vectors) still needs hundreds of millions of
// attempts; only their cost is small.
int32_t DrawTrainingVector(const DrawTable& table, const Codebook& trainingSet,
                           const Codebook& codebook, int32_t count);

// The same draw by walking the entries and summing their frequencies at every attempt: the plain
// form, which the table's draw must match draw for draw.
int32_t DrawTrainingVectorByWalk(const Codebook& trainingSet, const Codebook& codebook,
                                 int32_t count);

// Fills all BookSize entries with distinct training vectors drawn in order (Freq of each entry 1;
// VectorMean and Name stay as they were).  Needs at least BookSize distinct training vectors of
// positive frequency.
void GenerateRandomCodebook(const Codebook& trainingSet, Codebook& codebook);

// The number of different vectors among the entries of positive frequency.  The first `capacity`
// of them, by increasing vector, get the index of one entry that holds them in representatives
// (room for capacity values; null when capacity is 0).  On several worker threads (workers.h)
// the count runs in chunks; when it is at most `capacity`, the listing is the one-thread one.
int32_t ListDistinctVectors(const Codebook& codebook, int32_t* representatives, int32_t capacity);
// The same count, listing none.
int32_t CountDistinctVectors(const Codebook& codebook);
