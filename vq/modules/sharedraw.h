// Draws of training vectors over a training set cut into contiguous shares, one per process of a
// group (procgroup.h): the draw in proportion to frequency, the random and the spread initial
// codebooks, the error-weighted draw and the count of distinct vectors.  Every process draws from
// the same generator state, so each draw's random numbers are those of the draw over the whole
// set; the process whose share holds the entry drawn sends its vector (and where it lies in the
// running sums) to every process, and every process then takes the same decision.  The results
// and the numbers taken from the generator are those of cbdraw.h and cbweight.h on the whole set.
#pragma once

#include <cstdint>

#include "cb.h"
#include "cbdraw.h"
#include "cbfile.h"
#include "cbweight.h"
#include "procgroup.h"

// This process's place in the whole set for the draws: its share's first record and the total
// frequency of the shares before it, and room for the vector of the last draw.
struct DrawShare {
  const ProcessGroup* Group;
  int64_t First;
  int64_t FreqBefore;
  int64_t Freq;    // the share's own total frequency
  int32_t* Drawn;  // the elements of the vector drawn last (one vector, owned)
  int32_t Dimension;
};
// Makes the record for the share `records` held in `share` (collective).
void BeginDrawShare(DrawShare& draw, const ProcessGroup& group, const RecordShare& records,
                    const Codebook& share);
void FreeDrawShare(DrawShare& draw);

// DrawTrainingVector over the shares: `table` is the share's own table, `share` its records (with
// TotalFreq the whole set's).  Returns the index in the whole set; the vector is in draw.Drawn.
int64_t DrawTrainingVectorOverShares(DrawShare& draw, const DrawTable& table, const Codebook& share,
                                     const Codebook& codebook, int32_t count);

// DrawErrorWeightedVector over the shares: `weights` are the share's own.  Returns the index in
// the whole set (vector in draw.Drawn), or -1 when every weight of the whole set is 0.
int64_t DrawErrorWeightedVectorOverShares(DrawShare& draw, const ErrorWeights& weights,
                                          const DrawTable& frequencyDraws, const Codebook& share,
                                          const Codebook& codebook);

// GenerateRandomCodebook and GenerateSpreadCodebook of the whole set, run over the shares: the
// same codebook on every process (collective).
void GenerateRandomCodebookOverShares(const ProcessGroup& group, const RecordShare& records,
                                      const Codebook& share, Codebook& codebook);
void GenerateSpreadCodebookOverShares(const ProcessGroup& group, const RecordShare& records,
                                      const Codebook& share, Codebook& codebook);

// The sample of the sampled spread start (GenerateSampledSpreadCodebook) drawn over the shares:
// `size` entries, each with probability Freq / TotalFreq of the whole set, by one number of the
// generator each, the numbers and the entries of that start's draw on the whole set.  Fills in
// `sample` (the share's header values, BookSize and TotalFreq size, elements of its own and the
// entries' VectorMean, every Freq 1, no names), the same on every process (collective).  The
// caller owns it (FreeCodebook).
void DrawSampleOverShares(const ProcessGroup& group, const RecordShare& records,
                          const Codebook& share, int32_t size, Codebook& sample);

// The number of distinct vectors of positive frequency in the whole set when it is at most
// `capacity`, else some number above capacity; with `vectors` given (room for capacity vectors
// of the share's dimension) and a count of at most capacity, every distinct vector, by increasing
// vector (collective: the shares send their counts and, when no share holds more than capacity,
// their distinct vectors).
int32_t ListDistinctVectorsOverShares(const ProcessGroup& group, const Codebook& share,
                                      int32_t capacity, int32_t* vectors);
