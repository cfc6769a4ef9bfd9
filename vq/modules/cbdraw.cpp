// Random draws of training vectors into a codebook, and the count of distinct vectors that tells
// whether a draw can succeed (see cbdraw.h).
#include "cbdraw.h"

#include <algorithm>
#include <cassert>

#include "memctrl.h"
#include "random.h"

bool EqualsAnyCodeVector(const int32_t* vector, const Codebook& codebook, int32_t count) {
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < count; ++j) {
    if (CompareVectors(vector, codebook.Book[j].Vector, dimension) == 0) return true;
  }
  return false;
}

void CreateDrawTable(DrawTable& table, const Codebook& trainingSet) {
  const int32_t count = trainingSet.BookSize;
  table.Cumulative = allocatearray<int64_t>(count > 0 ? count : 1, "cbdraw", __LINE__);
  table.Count = count;
  int64_t sum = 0;
  for (int32_t t = 0; t < count; ++t) {
    sum += trainingSet.Book[t].Freq;
    table.Cumulative[t] = sum;
  }
}

void FreeDrawTable(DrawTable& table) {
  deallocate(table.Cumulative);
  table = DrawTable{};
}

int32_t DrawTrainingVector(const DrawTable& table, const Codebook& trainingSet,
                           const Codebook& codebook, int32_t count) {
  // The codebook does not change during the draw, so an entry once found in it would be refused
  // again: the draws that fall on the last refused entry (r in its range of the running sums) are
  // skipped at the generator, one step each.  This is where a set whose frequency lies on a few
  // vectors spends its attempts.
  int32_t skipLow = 0;
  int32_t skipHigh = -1;
  for (;;) {
    const int32_t r = skipLow <= skipHigh
                          ? irandOutside(1, trainingSet.TotalFreq, skipLow, skipHigh)
                          : irand(1, trainingSet.TotalFreq);
    // Frequencies are not negative, so the sums do not decrease and the first entry whose sum
    // reaches r is the one the walk over the entries stops at.
    const int32_t t = static_cast<int32_t>(
        std::lower_bound(table.Cumulative, table.Cumulative + table.Count, int64_t{r}) -
        table.Cumulative);
    assert(t < table.Count);
    if (!EqualsAnyCodeVector(trainingSet.Book[t].Vector, codebook, count)) return t;
    // Entry t takes the draws from the sum before it plus one to its own sum; these lie within
    // 1 .. TotalFreq, as r does.
    skipLow = static_cast<int32_t>((t > 0 ? table.Cumulative[t - 1] : 0) + 1);
    skipHigh = static_cast<int32_t>(std::min<int64_t>(table.Cumulative[t], trainingSet.TotalFreq));
  }
}

int32_t DrawTrainingVectorByWalk(const Codebook& trainingSet, const Codebook& codebook,
                                 int32_t count) {
  for (;;) {
    const int32_t r = irand(1, trainingSet.TotalFreq);
    int64_t sum = 0;
    int32_t t = 0;
    for (; t < trainingSet.BookSize; ++t) {
      sum += trainingSet.Book[t].Freq;
      if (sum >= r) break;
    }
    assert(t < trainingSet.BookSize);
    if (!EqualsAnyCodeVector(trainingSet.Book[t].Vector, codebook, count)) return t;
  }
}

void GenerateRandomCodebook(const Codebook& trainingSet, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  DrawTable table;
  CreateDrawTable(table, trainingSet);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const int32_t t = DrawTrainingVector(table, trainingSet, codebook, i);
    CopyVector(trainingSet.Book[t].Vector, codebook.Book[i].Vector, dimension);
    codebook.Book[i].Freq = 1;
  }
  FreeDrawTable(table);
}

int32_t ListDistinctVectors(const Codebook& codebook, int32_t* representatives, int32_t capacity) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t* order =
      allocatearray<int32_t>(static_cast<std::size_t>(codebook.BookSize) + 1, "cbdraw", __LINE__);
  int32_t count = 0;
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    if (codebook.Book[i].Freq > 0) order[count++] = i;
  }
  const auto less = [&](int32_t a, int32_t b) {
    return CompareVectors(codebook.Book[a].Vector, codebook.Book[b].Vector, dimension) < 0;
  };
  std::sort(order, order + count, less);
  int32_t distinct = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0 && !less(order[i - 1], order[i])) continue;
    if (distinct < capacity) representatives[distinct] = order[i];
    ++distinct;
  }
  deallocate(order);
  return distinct;
}

int32_t CountDistinctVectors(const Codebook& codebook) {
  return ListDistinctVectors(codebook, nullptr, 0);
}
