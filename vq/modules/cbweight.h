// Weighted draws of training vectors with exact integer weights: a uniform draw over a 128-bit
// range from the seeded generator, a tree of 128-bit running sums that finds an entry by bisection
// and follows single changes in O(log N), and the two draws built on them: the spread initial
// codebook (each next code vector in proportion to frequency x squared distance to the nearest one
// chosen so far, and its greedy form, the best of several such draws) and the error-weighted choice
// of a swap's new training vector (in proportion to frequency x squared distance to its code
// vector).
//
// Every weight is a product of a frequency (below 2^31) and a squared distance (below 2^63), and
// a training set holds at most 2^31 - 1 frequency in all, so every sum lies below 2^94: the
// unsigned 128-bit sums never wrap, and a draw gives each entry exactly its share.
#pragma once

#include <cstdint>
#include <functional>

#include "cbrecord.h"
#include "partition.h"

// An exact weight or a sum of weights.
using Weight = unsigned __int128;

// A uniform integer in 0 .. total - 1 (total >= 1) from the generator of random.h: each attempt
// takes the fewest whole 31-bit steps that hold the bits of total - 1, joins them (the first
// step's bits highest), keeps the top bits that total - 1 has, and is rejected while the value is
// not below total.  An attempt succeeds with probability above 1/2; total 1 draws nothing.
Weight UniformWeightBelow(Weight total);

// Running sums of one weight per entry, kept in a binary indexed (Fenwick) tree: changing a weight
// and finding the entry of a running sum both cost O(log Count).
struct WeightTree {
  Weight* Node;    // Count + 1 nodes; node i (1-based) sums the entries i - (i & -i) .. i - 1
  Weight* Values;  // the weight of each entry
  int32_t Count;
  int32_t TopStep;  // the largest power of two not above Count (0 for an empty tree)
};
// Makes a tree of `count` entries, each of weight 0.
void CreateWeightTree(WeightTree& tree, int32_t count);
void FreeWeightTree(WeightTree& tree);
// Sets the weight of one entry.
void SetWeight(WeightTree& tree, int32_t entry, Weight weight);
// The sum of every weight.
Weight TotalWeight(const WeightTree& tree);
// The sum of the weights of entries 0 .. entry.
Weight WeightSumThrough(const WeightTree& tree, int32_t entry);
// The entry whose range of running sums holds r (0 <= r < TotalWeight): the one with
// WeightSumThrough(entry - 1) <= r < WeightSumThrough(entry).  An entry of weight 0 is never found.
int32_t FindWeightedEntry(const WeightTree& tree, Weight r);
// An entry drawn with probability weight / TotalWeight (which must be positive).
int32_t DrawWeightedEntry(const WeightTree& tree);

// Fills all BookSize entries of the codebook with the spread draw (Freq of each entry 1;
// VectorMean and Name stay as they were): the first code vector as GenerateRandomCodebook draws
// it, each next a training vector drawn with probability proportional to its frequency times its
// squared distance to the nearest code vector chosen so far, so never one already chosen.  Needs
// at least BookSize distinct training vectors of positive frequency, and squared distances within
// the checked range (CheckDistanceRange).
void GenerateSpreadCodebook(const Codebook& trainingSet, Codebook& codebook);

// The number of candidates that each step of the greedy spread draw weighs for a codebook of
// bookSize code vectors: 2 + floor(ln bookSize), as the greedy k-means++ seeding takes them.
int32_t GreedySpreadCandidates(int32_t bookSize);

// The greedy spread draw: fills all BookSize entries of the codebook as GenerateSpreadCodebook
// does, but each code vector after the first is the best of GreedySpreadCandidates(BookSize)
// training vectors, each drawn (with replacement) by the same weights, frequency x squared
// distance to the nearest code vector chosen so far: the one after which the total of frequency x
// squared distance to the nearest code vector is lowest (exact integer sums), the first drawn
// among equal ones.  Its passes over the training set run in chunks on the worker threads
// (workers.h), with the same codebook for every thread count.  Needs what GenerateSpreadCodebook
// needs.
void GenerateGreedySpreadCodebook(const Codebook& trainingSet, Codebook& codebook);

// The fewest training entries per code vector in the sample of the sampled spread start: at most
// kSampleEntriesPerCode x BookSize entries are drawn (as FAISS samples by default).
inline constexpr int32_t kSampleEntriesPerCode = 256;

// The number of entries that GenerateSampledSpreadCodebook draws for a codebook of bookSize code
// vectors from a training set of `entries` entries: kSampleEntriesPerCode x bookSize, or 0 when
// that is not below `entries` (the whole set is used then).
int32_t SpreadSampleSize(int32_t entries, int32_t bookSize);

// The draw of the sampled spread start: the spread draw (GenerateSpreadCodebook) or the greedy
// one (GenerateGreedySpreadCodebook).
enum class SpreadDraw : int32_t { kPlain, kGreedy };

// The sampled spread start, a fast start for large sets: fills all BookSize entries of the
// codebook (Freq of each entry 1; VectorMean and Name stay as they were) with
//  1. the spread draw `draw` on a sample of SpreadSampleSize(...) entries of
//     the training set, each drawn with probability Freq / TotalFreq by the generator of
//     random.h (with replacement, each of frequency 1), refined by GLA iterations on the sample
//     until one moves no code vector; when that size is 0, or the sample holds fewer than
//     BookSize distinct vectors, the same draw on the whole training set instead;
//  2. then GLA iterations on the whole training set from the optimal partition of that codebook
//     until one moves no code vector, or until `stop` (when given; a time budget) returns true
//     after one; `partitioning` (of the training set, with BookSize partitions) is left holding
//     the optimal partition of the final codebook.
// Each stage is RefineToFixedPointByGLA (cbrefine.h) with at most kStartGLAIterations
// iterations: the centroid step with the refill of empty partitions, then the optimal partition,
// its searches in chunks on the worker threads (workers.h), with the same result for every thread
// count.  Needs what GenerateSpreadCodebook needs.
inline constexpr int32_t kStartGLAIterations = 1000;
void GenerateSampledSpreadCodebook(const Codebook& trainingSet, Codebook& codebook,
                                   Partitioning& partitioning,
                                   const std::function<bool()>& stop = nullptr,
                                   SpreadDraw draw = SpreadDraw::kPlain);

// The sample's stage of GenerateSampledSpreadCodebook (1. above) on a sample already drawn: when
// the sample holds at least BookSize distinct vectors, fills the codebook with the draw on it,
// refined by GLA iterations on the sample, and returns true; otherwise changes nothing and returns
// false (the draw on the whole set is then the caller's).
bool SpreadCodebookOnSample(const Codebook& sample, Codebook& codebook, SpreadDraw draw);

// The weights of the error-weighted swap: per training vector, its frequency times its squared
// distance to its code vector in a solution.  Vectors that equal their code vector weigh 0.
struct ErrorWeights {
  WeightTree Tree;
  int64_t* Distance;  // per training vector, the distance its weight was formed from
};
// Makes the weights of the solution (codebook, partitioning), whose distances are `distance` (one
// per training vector, as the fast trials keep them) or, when null, are computed here.
void CreateErrorWeights(ErrorWeights& weights, const Codebook& trainingSet,
                        const Codebook& codebook, const Partitioning& partitioning,
                        const int64_t* distance);
void FreeErrorWeights(ErrorWeights& weights);
// Brings the weights to those of a changed solution: only the training vectors whose distance
// differs from the kept one get a new weight, so the result equals CreateErrorWeights on the new
// solution.  `distance` as for CreateErrorWeights.
void FollowSolution(ErrorWeights& weights, const Codebook& trainingSet, const Codebook& codebook,
                    const Partitioning& partitioning, const int64_t* distance);
// A training vector drawn with probability proportional to its weight, never one that equals any
// of the codebook's code vectors; returns its index, or -1 when every weight is 0.  In a solution
// whose partition is optimal every vector equal to a code vector weighs 0; should the draw still
// meet one, it draws by frequency instead (DrawTrainingVector), which a caller that knows some
// training vector to differ from every code vector may rely on.  `frequencyDraws` is the training
// set's table of cbdraw.h.
struct DrawTable;
int32_t DrawErrorWeightedVector(const ErrorWeights& weights, const DrawTable& frequencyDraws,
                                const Codebook& trainingSet, const Codebook& codebook);
