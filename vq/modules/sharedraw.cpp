// Draws of training vectors over shares (see sharedraw.h).
#include "sharedraw.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "cbdist.h"
#include "memctrl.h"
#include "random.h"

namespace {

// The values of the one process that holds them (holder true there only), on every process: the
// others add zeros.  `values` holds count entries.
void TakeFromHolder(const ProcessGroup& group, bool holder, int64_t* values, int64_t count) {
  // The sum gives back the holder's values unchanged because every other summand is zero, so at
  // most one process may pass holder true. With none, every process receives zeros. All processes
  // must make this call together.
  if (!holder) std::memset(values, 0, sizeof(int64_t) * static_cast<std::size_t>(count));
  group.SumInt64(values, count);
}

// The vector of global entry `index` held by `holder`, with `extra` values after it, into
// draw.Drawn and extra (room for extraCount).
void SendDrawn(DrawShare& draw, bool holder, const int32_t* vector, int64_t* extra,
               int32_t extraCount) {
  const int32_t dimension = draw.Dimension;
  // The vector and its extra values travel in one sum. Processes other than the holder may pass a
  // null vector, as it is read only under holder.
  std::vector<int64_t> values(static_cast<std::size_t>(dimension + extraCount));
  if (holder) {
    for (int32_t k = 0; k < dimension; ++k) values[k] = vector[k];
    for (int32_t e = 0; e < extraCount; ++e) values[dimension + e] = extra[e];
  }
  TakeFromHolder(*draw.Group, holder, values.data(), dimension + extraCount);
  for (int32_t k = 0; k < dimension; ++k) draw.Drawn[k] = static_cast<int32_t>(values[k]);
  for (int32_t e = 0; e < extraCount; ++e) extra[e] = values[dimension + e];
}

// Every process's 128-bit weight, in rank order.
std::vector<Weight> WeightsOfShares(const ProcessGroup& group, Weight mine) {
  // Weights are 128 bits wide, too wide for SumInt64, so their bytes are gathered and each process
  // does its own adding.
  std::vector<Weight> all(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&mine, sizeof mine, all.data());
  return all;
}

// The rank-order draw of one entry by weight: `all` the shares' totals; returns the index drawn
// in the whole set, its vector in draw.Drawn.  `find` gives the share's entry of a local value.
template <typename Find>
int64_t DrawByShareWeights(DrawShare& draw, const ProcessGroup& group,
                           const std::vector<Weight>& all, const Codebook& share,
                           const Find& find) {
  // Every process forms the same total from the same gathered weights, so each asks the generator
  // for the same number and the generators stay in step.
  Weight total = 0;
  for (const Weight w : all) total += w;
  const Weight r = UniformWeightBelow(total);
  Weight before = 0;
  for (int32_t p = 0; p < group.Rank; ++p) before += all[p];
  // Exactly one share claims a value r below the total. With totals 5, 0 and 7 and r = 6, the sums
  // before are 0, 5 and 5: rank 2 holds it, since 6 - 5 < 7, while rank 1 with weight 0 can hold
  // nothing.
  const bool holder = r >= before && r - before < all[group.Rank];
  int64_t index = 0;
  const int32_t* vector = nullptr;
  if (holder) {
    // The search takes a value relative to this share's own weights and returns a local entry
    // number; adding First makes it an index in the whole set.
    const int32_t t = find(r - before);
    index = draw.First + t;
    vector = share.Book[t].Vector;
  }
  SendDrawn(draw, holder, vector, &index, 1);
  return index;
}

}  // namespace

// Gathers the shares' frequencies, so every process of the group must call it. The record keeps a
// pointer to group, which must outlive it, and owns Drawn until FreeDrawShare.
void BeginDrawShare(DrawShare& draw, const ProcessGroup& group, const RecordShare& records,
                    const Codebook& share) {
  draw.Group = &group;
  draw.First = records.First;
  draw.Dimension = CodebookDimension(share);
  int64_t freq = 0;
  // The share's frequency is added up entry by entry because share.TotalFreq holds the total of
  // the whole set.
  for (int32_t t = 0; t < share.BookSize; ++t) freq += share.Book[t].Freq;
  draw.Freq = freq;
  std::vector<int64_t> all(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&freq, sizeof freq, all.data());
  draw.FreqBefore = 0;
  // Shares with frequencies 10, 4 and 6 get FreqBefore 0, 10 and 14, so the middle one answers for
  // draws 11 to 14.
  for (int32_t p = 0; p < group.Rank; ++p) draw.FreqBefore += all[p];
  draw.Drawn =
      allocatearray<int32_t>(draw.Dimension > 0 ? draw.Dimension : 1, "sharedraw", __LINE__);
}

void FreeDrawShare(DrawShare& draw) {
  deallocate(draw.Drawn);
  draw = DrawShare{};
}

int64_t DrawTrainingVectorOverShares(DrawShare& draw, const DrawTable& table, const Codebook& share,
                                     const Codebook& codebook, int32_t count) {
  // The loop of DrawTrainingVector with the running sums of the whole set: the holder of the
  // entry sends its vector, its index and its range of the sums.
  int32_t skipLow = 0;
  // The skipped range starts empty (0 to -1), so the first draw is taken from the whole of 1 to
  // TotalFreq.
  int32_t skipHigh = -1;
  // Only an accepted vector ends the loop, so the set must hold a vector of positive frequency
  // that differs from the first count code vectors.
  for (;;) {
    const int32_t r = skipLow <= skipHigh ? irandOutside(1, share.TotalFreq, skipLow, skipHigh)
                                          : irand(1, share.TotalFreq);
    // Draws count from 1, hence the open lower and closed upper end: neighbouring shares never
    // both claim a draw, and the local value passed on lies in 1 to Freq.
    const bool holder = r > draw.FreqBefore && r <= draw.FreqBefore + draw.Freq;
    int64_t place[3] = {0, 0, 0};  // index, sum before the entry, sum through it
    const int32_t* vector = nullptr;
    if (holder) {
      const DrawnEntry entry = FindDrawnEntry(table, share, int64_t{r} - draw.FreqBefore);
      place[0] = draw.First + entry.Index;
      place[1] = draw.FreqBefore + entry.Before;
      place[2] = draw.FreqBefore + entry.Through;
      vector = share.Book[entry.Index].Vector;
    }
    SendDrawn(draw, holder, vector, place, 3);
    // Every process tests the same received vector, so with equal codebooks all leave in the same
    // round; otherwise some would wait in a sum that the others never join.
    if (!EqualsAnyCodeVector(draw.Drawn, codebook, count)) return place[0];
    // A refused entry is kept out of the next draw by its range of sums: with 10 before it and 14
    // through it, values 11 to 14 are skipped. Only the latest refusal is remembered.
    skipLow = static_cast<int32_t>(place[1] + 1);
    skipHigh = static_cast<int32_t>(std::min<int64_t>(place[2], share.TotalFreq));
  }
}

int64_t DrawErrorWeightedVectorOverShares(DrawShare& draw, const ErrorWeights& weights,
                                          const DrawTable& frequencyDraws, const Codebook& share,
                                          const Codebook& codebook) {
  const ProcessGroup& group = *draw.Group;
  const std::vector<Weight> all = WeightsOfShares(group, TotalWeight(weights.Tree));
  Weight total = 0;
  for (const Weight w : all) total += w;
  // With nothing to weigh, the function returns before taking a number from the generator, and
  // draw.Drawn keeps its earlier contents.
  if (total == 0) return -1;
  const int64_t index = DrawByShareWeights(
      draw, group, all, share, [&](Weight r) { return FindWeightedEntry(weights.Tree, r); });
  // A weighted draw that repeats a code vector is not tried again by weight; the frequency draw,
  // which refuses such vectors, replaces it.
  if (!EqualsAnyCodeVector(draw.Drawn, codebook, codebook.BookSize)) return index;
  return DrawTrainingVectorOverShares(draw, frequencyDraws, share, codebook, codebook.BookSize);
}

void DrawSampleOverShares(const ProcessGroup& group, const RecordShare& records,
                          const Codebook& share, int32_t size, Codebook& sample) {
  const int32_t dimension = CodebookDimension(share);
  CreateNewCodebook(sample, size, share);
  CopyCodebookHeader(share, sample);
  // Both sizes are set after the header copy, so they describe the sample whatever that copy
  // wrote.
  sample.BookSize = size;
  sample.TotalFreq = size;
  DrawShare draw{};
  BeginDrawShare(draw, group, records, share);
  DrawTable table;
  CreateDrawTable(table, share);
  // The draws in blocks: the holder of an entry fills its row (elements, then VectorMean), the
  // others add zeros.  With no code vector to refuse, each draw takes one number.
  constexpr int32_t kBlock = 4096;
  const int32_t width = dimension + 1;
  std::vector<int64_t> rows(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(width));
  for (int32_t first = 0; first < size; first += kBlock) {
    const int32_t count = std::min(kBlock, size - first);
    // The buffer serves every block, and after the sum it holds the previous block's rows on all
    // processes; without clearing, these would be added into the new ones.
    std::fill(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count) * width, 0);
    for (int32_t s = 0; s < count; ++s) {
      // The number is taken before the test of ownership, so a process also uses up the draws of
      // other shares and its generator stays in step.
      const int32_t r = irand(1, share.TotalFreq);
      if (r <= draw.FreqBefore || r > draw.FreqBefore + draw.Freq) continue;
      const BookNode& entry =
          share.Book[FindDrawnEntry(table, share, int64_t{r} - draw.FreqBefore).Index];
      int64_t* row = &rows[static_cast<std::size_t>(s) * width];
      for (int32_t k = 0; k < dimension; ++k) row[k] = entry.Vector[k];
      row[dimension] = entry.VectorMean;
    }
    // One sum serves the whole block: a size of 10000 takes three, for 4096, 4096 and 1808 rows.
    group.SumInt64(rows.data(), int64_t{count} * width);
    for (int32_t s = 0; s < count; ++s) {
      const int64_t* row = &rows[static_cast<std::size_t>(s) * width];
      BookNode& entry = sample.Book[first + s];
      for (int32_t k = 0; k < dimension; ++k) entry.Vector[k] = static_cast<int32_t>(row[k]);
      entry.VectorMean = static_cast<int32_t>(row[dimension]);
      entry.Freq = 1;
    }
  }
  FreeDrawTable(table);
  FreeDrawShare(draw);
}

void GenerateRandomCodebookOverShares(const ProcessGroup& group, const RecordShare& records,
                                      const Codebook& share, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  DrawShare draw{};
  BeginDrawShare(draw, group, records, share);
  DrawTable table;
  CreateDrawTable(table, share);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    // Passing i limits the comparison to the code vectors already filled in; the later ones are
    // not looked at.
    DrawTrainingVectorOverShares(draw, table, share, codebook, i);
    CopyVector(draw.Drawn, codebook.Book[i].Vector, dimension);
    codebook.Book[i].Freq = 1;
  }
  FreeDrawTable(table);
  FreeDrawShare(draw);
}

void GenerateSpreadCodebookOverShares(const ProcessGroup& group, const RecordShare& records,
                                      const Codebook& share, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t count = share.BookSize;
  if (codebook.BookSize <= 0) return;
  DrawShare draw{};
  BeginDrawShare(draw, group, records, share);
  DrawTable table;
  CreateDrawTable(table, share);
  // With a count of 0 there is nothing to refuse, so the first vector drawn is accepted.
  DrawTrainingVectorOverShares(draw, table, share, codebook, 0);
  FreeDrawTable(table);
  CopyVector(draw.Drawn, codebook.Book[0].Vector, dimension);
  codebook.Book[0].Freq = 1;

  // As GenerateSpreadCodebook, each share keeping its vectors' nearest distances and weights.
  int64_t* nearest = allocatearray<int64_t>(count > 0 ? static_cast<std::size_t>(count) : 1,
                                            "sharedraw", __LINE__);
  WeightTree tree;
  CreateWeightTree(tree, count);
  const auto weightOf = [&](int32_t t, int64_t d) -> Weight {
    const int32_t freq = share.Book[t].Freq;
    // A weight of 0 keeps an entry from being drawn, which covers vectors that coincide with a
    // code vector already chosen. Otherwise frequency 3 at distance 20 weighs 60, formed in 128
    // bits because the product can pass 64.
    if (freq <= 0 || d <= 0) return 0;
    return static_cast<Weight>(freq) * static_cast<Weight>(static_cast<uint64_t>(d));
  };
  for (int32_t t = 0; t < count; ++t) {
    nearest[t] =
        VectorDistance(codebook.Book[0].Vector, share.Book[t].Vector, dimension, MAXDIST, 0);
    SetWeight(tree, t, weightOf(t, nearest[t]));
  }
  for (int32_t i = 1; i < codebook.BookSize; ++i) {
    // The shares' totals are gathered anew in each round, since the last code vector may have
    // lowered weights in any share.
    const std::vector<Weight> all = WeightsOfShares(group, TotalWeight(tree));
    DrawByShareWeights(draw, group, all, share,
                       [&](Weight r) { return FindWeightedEntry(tree, r); });
    CopyVector(draw.Drawn, codebook.Book[i].Vector, dimension);
    codebook.Book[i].Freq = 1;
    // No draw follows the last code vector, so the distances need no further update.
    if (i + 1 == codebook.BookSize) break;
    for (int32_t s = 0; s < count; ++s) {
      // A distance of 0 cannot fall, so the entry is passed over. For the others the present
      // nearest distance serves as the bound, as only a smaller result changes anything.
      if (nearest[s] == 0) continue;
      const int64_t d =
          VectorDistance(codebook.Book[i].Vector, share.Book[s].Vector, dimension, nearest[s], 0);
      if (d < nearest[s]) {
        nearest[s] = d;
        SetWeight(tree, s, weightOf(s, d));
      }
    }
  }
  FreeWeightTree(tree);
  deallocate(nearest);
  FreeDrawShare(draw);
}

int32_t ListDistinctVectorsOverShares(const ProcessGroup& group, const Codebook& share,
                                      int32_t capacity, int32_t* vectors) {
  const int32_t dimension = CodebookDimension(share);
  // Room for one entry beyond capacity lets a share show that it has too many without listing them
  // all.
  std::vector<int32_t> listed(static_cast<std::size_t>(capacity) + 1);
  const int32_t mine =
      std::min(ListDistinctVectors(share, listed.data(), capacity + 1), capacity + 1);
  // The counts first: a share with more than capacity distinct vectors means so has the whole
  // set, and no vector need travel (the usual case of a large set).
  std::vector<int32_t> counts(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&mine, sizeof mine, counts.data());
  int32_t most = 0;
  for (const int32_t c : counts) most = std::max(most, c);
  // All processes see the same counts, so all return here together or all go on to the second
  // gather.
  if (most > capacity) return capacity + 1;
  // Else every share's vectors, in records of the largest share's count.
  const std::size_t record = static_cast<std::size_t>(most) * dimension;
  // Each process sends the same number of bytes, padded with zeros: counts 2 and 3 give records of
  // three vectors, and counts tells the receiver to ignore the unused third of the first. At least
  // one element is sent even when every count is 0.
  std::vector<int32_t> out(record > 0 ? record : 1, 0);
  for (int32_t i = 0; i < mine; ++i) {
    std::memcpy(out.data() + static_cast<std::size_t>(i) * dimension, share.Book[listed[i]].Vector,
                sizeof(int32_t) * dimension);
  }
  std::vector<int32_t> all(out.size() * static_cast<std::size_t>(group.Processes));
  group.GatherBytes(out.data(), static_cast<int64_t>(sizeof(int32_t) * out.size()), all.data());
  std::vector<const int32_t*> pooled;
  for (int32_t p = 0; p < group.Processes; ++p) {
    const int32_t* at = all.data() + out.size() * static_cast<std::size_t>(p);
    for (int32_t i = 0; i < counts[p]; ++i) {
      pooled.push_back(at + static_cast<std::size_t>(i) * dimension);
    }
  }
  const auto less = [dimension](const int32_t* a, const int32_t* b) {
    return CompareVectors(a, b, dimension) < 0;
  };
  // Sorting pointers brings equal vectors from different shares next to each other without moving
  // the vectors themselves.
  std::sort(pooled.begin(), pooled.end(), less);
  int32_t distinct = 0;
  for (std::size_t i = 0; i < pooled.size(); ++i) {
    // In ascending order, a vector that its predecessor does not precede is equal to it, and so is
    // a duplicate.
    if (i > 0 && !less(pooled[i - 1], pooled[i])) continue;
    // Storing stops at capacity but counting goes on: with capacity 4, two shares of 3 different
    // vectors each return 6, and only the first 4 are written.
    if (vectors != nullptr && distinct < capacity) {
      std::memcpy(vectors + static_cast<std::size_t>(distinct) * dimension, pooled[i],
                  sizeof(int32_t) * dimension);
    }
    ++distinct;
  }
  return distinct;
}
