// Weighted draws with exact integer weights: the 128-bit uniform draw, the tree of running sums,
// the spread initial codebook and the error-weighted swap's draw (see cbweight.h).
#include "cbweight.h"

#include <cassert>

#include "cbdist.h"
#include "cbdraw.h"
#include "cbpart.h"
#include "cbrefine.h"
#include "chunks.h"
#include "distkernel.h"
#include "memctrl.h"
#include "random.h"

namespace {

// The first code vector of the spread draws, as GenerateRandomCodebook draws it (Freq 1).
void DrawFirstCodeVector(const Codebook& trainingSet, Codebook& codebook) {
  DrawTable table;
  CreateDrawTable(table, trainingSet);
  const int32_t first = DrawTrainingVector(table, trainingSet, codebook, 0);
  FreeDrawTable(table);
  CopyVector(trainingSet.Book[first].Vector, codebook.Book[0].Vector, CodebookDimension(codebook));
  codebook.Book[0].Freq = 1;
}

constexpr int32_t kWordBits = 31;

// The number of bits of value (0 for 0).
int32_t BitLength(Weight value) {
  int32_t bits = 0;
  while (value != 0) {
    value >>= 1;
    ++bits;
  }
  return bits;
}

// The squared distance of training vector t to its code vector in the solution, 0 for a vector
// in no partition.
int64_t DistanceToOwnCode(const Codebook& trainingSet, const Codebook& codebook,
                          const Partitioning& partitioning, int32_t t) {
  const int32_t code = partitioning.Map[t];
  if (code < 0) return 0;
  return VectorDistance(codebook.Book[code].Vector, trainingSet.Book[t].Vector,
                        CodebookDimension(codebook), MAXDIST, 0);
}

Weight ErrorWeight(const Codebook& trainingSet, int32_t t, int64_t distance) {
  const int32_t freq = trainingSet.Book[t].Freq;
  if (freq <= 0 || distance <= 0) return 0;
  return static_cast<Weight>(freq) * static_cast<Weight>(static_cast<uint64_t>(distance));
}

}  // namespace

Weight UniformWeightBelow(Weight total) {
  assert(total >= 1);
  const int32_t bits = BitLength(total - 1);
  if (bits == 0) return 0;
  const int32_t words = (bits + kWordBits - 1) / kWordBits;
  const int32_t surplus = words * kWordBits - bits;
  for (;;) {
    // The first step gives its top bits, every later step all 31, so the value never needs more
    // than the 128 bits it has.
    Weight value = static_cast<uint32_t>(CombTaus()) >> surplus;
    for (int32_t w = 1; w < words; ++w) {
      value = (value << kWordBits) | static_cast<uint32_t>(CombTaus());
    }
    if (value < total) return value;
  }
}

void CreateWeightTree(WeightTree& tree, int32_t count) {
  assert(count >= 0);
  tree.Node = allocatearray<Weight>(static_cast<std::size_t>(count) + 1, "cbweight", __LINE__);
  tree.Values =
      allocatearray<Weight>(count > 0 ? static_cast<std::size_t>(count) : 1, "cbweight", __LINE__);
  for (int32_t i = 0; i <= count; ++i) tree.Node[i] = 0;
  for (int32_t i = 0; i < count; ++i) tree.Values[i] = 0;
  tree.Count = count;
  tree.TopStep = 0;
  while (count > 0 && static_cast<int64_t>(tree.TopStep) * 2 <= count) {
    tree.TopStep = tree.TopStep == 0 ? 1 : tree.TopStep * 2;
  }
}

void FreeWeightTree(WeightTree& tree) {
  deallocate(tree.Node);
  deallocate(tree.Values);
  tree = WeightTree{};
}

void SetWeight(WeightTree& tree, int32_t entry, Weight weight) {
  assert(entry >= 0 && entry < tree.Count);
  // The difference is added modulo 2^128; the true sums never wrap, so the nodes stay exact.
  const Weight delta = weight - tree.Values[entry];
  tree.Values[entry] = weight;
  if (delta == 0) return;
  for (int64_t i = static_cast<int64_t>(entry) + 1; i <= tree.Count; i += i & -i) {
    tree.Node[i] += delta;
  }
}

Weight WeightSumThrough(const WeightTree& tree, int32_t entry) {
  assert(entry < tree.Count);
  Weight sum = 0;
  for (int64_t i = static_cast<int64_t>(entry) + 1; i > 0; i -= i & -i) sum += tree.Node[i];
  return sum;
}

Weight TotalWeight(const WeightTree& tree) {
  return tree.Count > 0 ? WeightSumThrough(tree, tree.Count - 1) : 0;
}

int32_t FindWeightedEntry(const WeightTree& tree, Weight r) {
  assert(r < TotalWeight(tree));
  // Bisection down the tree: `position` entries lie wholly at or below r.
  int64_t position = 0;
  for (int64_t step = tree.TopStep; step > 0; step >>= 1) {
    const int64_t next = position + step;
    if (next <= tree.Count && tree.Node[next] <= r) {
      position = next;
      r -= tree.Node[next];
    }
  }
  assert(position < tree.Count);
  return static_cast<int32_t>(position);
}

int32_t DrawWeightedEntry(const WeightTree& tree) {
  return FindWeightedEntry(tree, UniformWeightBelow(TotalWeight(tree)));
}

void GenerateSpreadCodebook(const Codebook& trainingSet, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t count = trainingSet.BookSize;
  if (codebook.BookSize <= 0) return;
  DrawFirstCodeVector(trainingSet, codebook);

  // nearest[t]: the squared distance of training vector t to the nearest code vector so far.
  int64_t* nearest =
      allocatearray<int64_t>(count > 0 ? static_cast<std::size_t>(count) : 1, "cbweight", __LINE__);
  WeightTree tree;
  CreateWeightTree(tree, count);
  for (int32_t t = 0; t < count; ++t) {
    nearest[t] =
        VectorDistance(codebook.Book[0].Vector, trainingSet.Book[t].Vector, dimension, MAXDIST, 0);
    SetWeight(tree, t, ErrorWeight(trainingSet, t, nearest[t]));
  }
  for (int32_t i = 1; i < codebook.BookSize; ++i) {
    // A vector equal to a chosen one is at distance 0 and weighs 0, so every draw is new; with
    // BookSize distinct vectors of positive frequency some weight is positive until the end.
    assert(TotalWeight(tree) > 0);
    const int32_t t = DrawWeightedEntry(tree);
    CopyVector(trainingSet.Book[t].Vector, codebook.Book[i].Vector, dimension);
    codebook.Book[i].Freq = 1;
    if (i + 1 == codebook.BookSize) break;
    for (int32_t s = 0; s < count; ++s) {
      if (nearest[s] == 0) continue;
      const int64_t d = VectorDistance(codebook.Book[i].Vector, trainingSet.Book[s].Vector,
                                       dimension, nearest[s], 0);
      if (d < nearest[s]) {
        nearest[s] = d;
        SetWeight(tree, s, ErrorWeight(trainingSet, s, d));
      }
    }
  }
  FreeWeightTree(tree);
  deallocate(nearest);
}

int32_t GreedySpreadCandidates(int32_t bookSize) {
  int32_t candidates = 2;
  // One more for each whole power e^k (k >= 1) not above bookSize, which makes floor(ln bookSize);
  // e^k is never an integer, so e^k <= bookSize exactly when ceil(e^k) <= bookSize.
  static constexpr int64_t kCeilPowersOfE[] = {
      3,       8,       21,       55,       149,       404,       1097,
      2981,    8104,    22027,    59875,    162755,    442414,    1202605,
      3269018, 8886111, 24154953, 65659970, 178482301, 485165196, 1318815735};
  for (const int64_t power : kCeilPowersOfE) {
    if (power > bookSize) break;
    ++candidates;
  }
  return candidates;
}

namespace {

// Runs body(begin, end, chunk) over [0, count) in the chunks of chunks.h (which depend on count
// alone): on the worker threads when that is worth it, else one after another on this thread.
template <class Body>
void OverChunks(int64_t count, const Body& body) {
  if (chunks::Spread(count)) {
    chunks::ForChunks(count, body);
    return;
  }
  const int64_t grain = chunks::Grain(count);
  for (int64_t chunk = 0; chunk < platform::ChunkCount(count, grain); ++chunk) {
    int64_t begin = 0;
    int64_t end = 0;
    platform::ChunkRange(chunk, count, grain, begin, end);
    body(begin, end, chunk);
  }
}

// The squared distance of the greedy draw's passes (the contract of distkernel.h).
template <bool kNarrow>
int64_t DrawDistance(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound) {
  if constexpr (kNarrow) {
    return distkernel::SquaredDistanceNarrowBounded(a, b, dimension, bound);
  } else {
    return distkernel::SquaredDistanceFast(a, b, dimension, bound);
  }
}

// The training vector whose range of running weight sums holds r (below the total): the one that
// FindWeightedEntry finds in a tree of the same weights, found here by the sums of the chunks,
// then within the chunk.
int32_t FindByChunks(const Weight* weight, const Weight* chunkSum, int64_t count, Weight r) {
  const int64_t grain = chunks::Grain(count);
  int64_t chunk = 0;
  while (chunkSum[chunk] <= r) {
    r -= chunkSum[chunk];
    ++chunk;
  }
  int64_t t = chunk * grain;
  while (weight[t] <= r) {
    r -= weight[t];
    ++t;
  }
  return static_cast<int32_t>(t);
}

template <bool kNarrow>
void GreedySpreadDraw(const Codebook& trainingSet, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t count = trainingSet.BookSize;
  const int32_t size = codebook.BookSize;
  DrawFirstCodeVector(trainingSet, codebook);

  const std::size_t entries = count > 0 ? static_cast<std::size_t>(count) : 1;
  const int32_t candidates = GreedySpreadCandidates(size);
  const std::size_t slots = static_cast<std::size_t>(candidates);
  // Per training vector: nearest, the squared distance to the nearest code vector so far, owner,
  // that code vector (the first chosen among equally near ones), and weight, frequency x nearest.
  // Per chunk of training vectors (chunks.h), the sum of their weights: the running sums that the
  // draws bisect are those of the weights in index order, as a tree of them gives.
  int64_t* nearest = allocatearray<int64_t>(entries, "cbweight", __LINE__);
  int32_t* owner = allocatearray<int32_t>(entries, "cbweight", __LINE__);
  Weight* weight = allocatearray<Weight>(entries, "cbweight", __LINE__);
  Weight chunkSum[chunks::kMaxChunks] = {};
  const int64_t chunkCount = platform::ChunkCount(count, chunks::Grain(count));
  int32_t* drawn = allocatearray<int32_t>(slots, "cbweight", __LINE__);
  // Per candidate and code vector so far, their squared distance.
  int64_t* apart =
      allocatearray<int64_t>(slots * static_cast<std::size_t>(size), "cbweight", __LINE__);
  // Per chunk and candidate: what the candidate lowers the chunk's weighted distances by.
  Weight* partial = allocatearray<Weight>(static_cast<std::size_t>(chunks::kMaxChunks) * slots,
                                          "cbweight", __LINE__);
  OverChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    Weight sum = 0;
    for (int64_t t = begin; t < end; ++t) {
      nearest[t] = DrawDistance<kNarrow>(codebook.Book[0].Vector, trainingSet.Book[t].Vector,
                                         dimension, MAXDIST);
      owner[t] = 0;
      weight[t] = ErrorWeight(trainingSet, static_cast<int32_t>(t), nearest[t]);
      sum += weight[t];
    }
    chunkSum[chunk] = sum;
  });

  // A candidate c can come strictly nearer to a training vector t than t's code vector m only if
  // |c - m|^2 < 4 |t - m|^2 (else |c - t| >= |c - m| - |t - m| >= |t - m|): the vectors that fail
  // this are not measured.
  const auto mayCome = [](int64_t codeApart, int64_t distance) {
    return distance > MAXDIST / 4 || codeApart < 4 * distance;
  };
  for (int32_t i = 1; i < size; ++i) {
    Weight total = 0;
    for (int64_t chunk = 0; chunk < chunkCount; ++chunk) total += chunkSum[chunk];
    // As in the spread draw every candidate is a vector at a positive distance from each chosen
    // one.
    assert(total > 0);
    for (int32_t c = 0; c < candidates; ++c) {
      drawn[c] = FindByChunks(weight, chunkSum, count, UniformWeightBelow(total));
      for (int32_t j = 0; j < i; ++j) {
        apart[static_cast<int64_t>(c) * size + j] = DrawDistance<kNarrow>(
            trainingSet.Book[drawn[c]].Vector, codebook.Book[j].Vector, dimension, MAXDIST);
      }
    }
    OverChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
      Weight* gains = partial + chunk * candidates;
      for (int32_t c = 0; c < candidates; ++c) gains[c] = 0;
      for (int64_t t = begin; t < end; ++t) {
        const int32_t freq = trainingSet.Book[t].Freq;
        const int64_t here = nearest[t];
        if (freq <= 0 || here == 0) continue;
        const int32_t* vector = trainingSet.Book[t].Vector;
        for (int32_t c = 0; c < candidates; ++c) {
          if (!mayCome(apart[static_cast<int64_t>(c) * size + owner[t]], here)) continue;
          // A distance not below the bound tells nothing: the nearest one stays.
          const int64_t d =
              DrawDistance<kNarrow>(trainingSet.Book[drawn[c]].Vector, vector, dimension, here);
          if (d < here) {
            gains[c] +=
                static_cast<Weight>(freq) * static_cast<Weight>(static_cast<uint64_t>(here - d));
          }
        }
      }
    });
    // The candidate that lowers the total most (so leaves the lowest total), the first drawn
    // among equal ones.
    int32_t chosen = 0;
    Weight largest = 0;
    for (int32_t c = 0; c < candidates; ++c) {
      Weight gain = 0;
      for (int64_t chunk = 0; chunk < chunkCount; ++chunk) gain += partial[chunk * candidates + c];
      if (c == 0 || gain > largest) {
        largest = gain;
        chosen = c;
      }
    }
    const int32_t* picked = trainingSet.Book[drawn[chosen]].Vector;
    CopyVector(picked, codebook.Book[i].Vector, dimension);
    codebook.Book[i].Freq = 1;
    if (i + 1 == size) break;
    const int64_t* pickedApart = apart + static_cast<int64_t>(chosen) * size;
    OverChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
      Weight sum = chunkSum[chunk];
      for (int64_t t = begin; t < end; ++t) {
        const int64_t here = nearest[t];
        if (here == 0 || !mayCome(pickedApart[owner[t]], here)) continue;
        const int64_t d =
            DrawDistance<kNarrow>(picked, trainingSet.Book[t].Vector, dimension, here);
        if (d < here) {
          nearest[t] = d;
          owner[t] = i;
          // The sums never wrap, so the change is added modulo 2^128 exactly.
          const Weight now = ErrorWeight(trainingSet, static_cast<int32_t>(t), d);
          sum += now - weight[t];
          weight[t] = now;
        }
      }
      chunkSum[chunk] = sum;
    });
  }
  deallocate(partial);
  deallocate(apart);
  deallocate(drawn);
  deallocate(weight);
  deallocate(owner);
  deallocate(nearest);
}

}  // namespace

void GenerateGreedySpreadCodebook(const Codebook& trainingSet, Codebook& codebook) {
  if (codebook.BookSize <= 0) return;
  if (NarrowDistancesFit(trainingSet, nullptr)) {
    GreedySpreadDraw<true>(trainingSet, codebook);
  } else {
    GreedySpreadDraw<false>(trainingSet, codebook);
  }
}

int32_t SpreadSampleSize(int32_t entries, int32_t bookSize) {
  const int64_t wanted = static_cast<int64_t>(kSampleEntriesPerCode) * bookSize;
  return wanted < entries ? static_cast<int32_t>(wanted) : 0;
}

namespace {

void SpreadDrawOn(const Codebook& set, Codebook& codebook, SpreadDraw draw) {
  if (draw == SpreadDraw::kGreedy) {
    GenerateGreedySpreadCodebook(set, codebook);
  } else {
    GenerateSpreadCodebook(set, codebook);
  }
}

}  // namespace

bool SpreadCodebookOnSample(const Codebook& sample, Codebook& codebook, SpreadDraw draw) {
  if (CountDistinctVectors(sample) < codebook.BookSize) return false;
  SpreadDrawOn(sample, codebook, draw);
  Partitioning samplePartitioning;
  CreateNewPartitioning(samplePartitioning, sample, codebook.BookSize);
  RefineToFixedPointByGLA(sample, codebook, samplePartitioning, kStartGLAIterations, nullptr);
  FreePartitioning(samplePartitioning);
  return true;
}

void GenerateSampledSpreadCodebook(const Codebook& trainingSet, Codebook& codebook,
                                   Partitioning& partitioning, const std::function<bool()>& stop,
                                   SpreadDraw draw) {
  if (codebook.BookSize <= 0) return;
  const int32_t size = SpreadSampleSize(trainingSet.BookSize, codebook.BookSize);
  bool sampled = false;
  if (size > 0) {
    // The sample's entries share the training set's vectors; only the array of entries is its
    // own.
    Codebook sample = trainingSet;
    sample.Book = allocatearray<BookNode>(static_cast<std::size_t>(size), "cbweight", __LINE__);
    sample.BookSize = size;
    sample.AllocatedSize = size;
    sample.TotalFreq = size;
    DrawTable table;
    CreateDrawTable(table, trainingSet);
    for (int32_t s = 0; s < size; ++s) {
      const BookNode& entry = trainingSet.Book[DrawTrainingVector(table, trainingSet, codebook, 0)];
      sample.Book[s] = BookNode{entry.Vector, entry.VectorMean, 1, nullptr};
    }
    FreeDrawTable(table);
    sampled = SpreadCodebookOnSample(sample, codebook, draw);
    deallocate(sample.Book);
  }
  if (!sampled) SpreadDrawOn(trainingSet, codebook, draw);
  RefineToFixedPointByGLA(trainingSet, codebook, partitioning, kStartGLAIterations, stop);
}

void CreateErrorWeights(ErrorWeights& weights, const Codebook& trainingSet,
                        const Codebook& codebook, const Partitioning& partitioning,
                        const int64_t* distance) {
  const int32_t count = trainingSet.BookSize;
  CreateWeightTree(weights.Tree, count);
  weights.Distance =
      allocatearray<int64_t>(count > 0 ? static_cast<std::size_t>(count) : 1, "cbweight", __LINE__);
  WeightTree& tree = weights.Tree;
  OverChunks(count, [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t i = begin; i < end; ++i) {
      const int32_t t = static_cast<int32_t>(i);
      weights.Distance[t] = distance != nullptr
                                ? distance[t]
                                : DistanceToOwnCode(trainingSet, codebook, partitioning, t);
      tree.Values[t] = ErrorWeight(trainingSet, t, weights.Distance[t]);
    }
  });
  // The nodes in one pass (node i sums the entries i - (i & -i) .. i - 1): each node, once
  // complete, is added to the one above it; the same sums as a SetWeight per entry.
  for (int64_t i = 1; i <= count; ++i) {
    tree.Node[i] += tree.Values[i - 1];
    const int64_t above = i + (i & -i);
    if (above <= count) tree.Node[above] += tree.Node[i];
  }
}

void FreeErrorWeights(ErrorWeights& weights) {
  FreeWeightTree(weights.Tree);
  deallocate(weights.Distance);
  weights = ErrorWeights{};
}

void FollowSolution(ErrorWeights& weights, const Codebook& trainingSet, const Codebook& codebook,
                    const Partitioning& partitioning, const int64_t* distance) {
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int64_t d = distance != nullptr
                          ? distance[t]
                          : DistanceToOwnCode(trainingSet, codebook, partitioning, t);
    if (d == weights.Distance[t]) continue;
    weights.Distance[t] = d;
    SetWeight(weights.Tree, t, ErrorWeight(trainingSet, t, d));
  }
}

int32_t DrawErrorWeightedVector(const ErrorWeights& weights, const DrawTable& frequencyDraws,
                                const Codebook& trainingSet, const Codebook& codebook) {
  if (TotalWeight(weights.Tree) == 0) return -1;
  const int32_t t = DrawWeightedEntry(weights.Tree);
  if (!EqualsAnyCodeVector(trainingSet.Book[t].Vector, codebook, codebook.BookSize)) return t;
  return DrawTrainingVector(frequencyDraws, trainingSet, codebook, codebook.BookSize);
}
