// Random draws of training vectors into a codebook, and the count of distinct vectors that tells
// whether a draw can succeed (see cbdraw.h).
#include "cbdraw.h"

#include <algorithm>
#include <cassert>

#include "chunks.h"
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
  const int32_t groups = (count + kDrawGroupEntries - 1) / kDrawGroupEntries;
  table.Cumulative = allocatearray<int64_t>(groups > 0 ? groups : 1, "cbdraw", __LINE__);
  table.Count = count;
  int64_t sum = 0;
  for (int32_t t = 0; t < count; ++t) {
    sum += trainingSet.Book[t].Freq;
    if (t % kDrawGroupEntries == kDrawGroupEntries - 1 || t == count - 1) {
      table.Cumulative[t / kDrawGroupEntries] = sum;
    }
  }
}

void FreeDrawTable(DrawTable& table) {
  deallocate(table.Cumulative);
  table = DrawTable{};
}

DrawnEntry FindDrawnEntry(const DrawTable& table, const Codebook& trainingSet, int64_t r) {
  // Frequencies are not negative, so the sums do not decrease: the first group whose sum reaches
  // r holds the first entry whose sum does, the one the walk over the entries stops at.
  const int32_t groups = (table.Count + kDrawGroupEntries - 1) / kDrawGroupEntries;
  const int32_t g = static_cast<int32_t>(
      std::lower_bound(table.Cumulative, table.Cumulative + groups, r) - table.Cumulative);
  assert(g < groups);
  int64_t sum = g > 0 ? table.Cumulative[g - 1] : 0;
  int32_t t = g * kDrawGroupEntries;
  for (;; ++t) {
    assert(t < table.Count);
    const int64_t through = sum + trainingSet.Book[t].Freq;
    if (through >= r) return DrawnEntry{t, sum, through};
    sum = through;
  }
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
    const DrawnEntry entry = FindDrawnEntry(table, trainingSet, r);
    if (!EqualsAnyCodeVector(trainingSet.Book[entry.Index].Vector, codebook, count)) {
      return entry.Index;
    }
    // The entry takes the draws from the sum before it plus one to its own sum; these lie within
    // 1 .. TotalFreq, as r does.
    skipLow = static_cast<int32_t>(entry.Before + 1);
    skipHigh = static_cast<int32_t>(std::min<int64_t>(entry.Through, trainingSet.TotalFreq));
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

namespace {

// The plain listing: the entries of positive frequency sorted by vector on one thread.
int32_t ListDistinctVectorsInOrder(const Codebook& codebook, int32_t* representatives,
                                   int32_t capacity) {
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

// A hash of a vector's elements (splitmix64 steps), its high 32 bits.
uint64_t VectorHash(const int32_t* vector, int32_t dimension) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (int32_t k = 0; k < dimension; ++k) {
    h += static_cast<uint32_t>(vector[k]) + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
  }
  return h >> 32;
}

// The same count on the worker threads: every entry of positive frequency gets the key
// hash x 2^32 + index, the keys are sorted in chunks and merged pairwise, and in every run of
// equal hashes (equal vectors among them, in index order) an entry counts when no earlier entry
// of the run holds its vector.  Those first entries are the lowest index of each vector; the
// `capacity` smallest vectors among them are listed by increasing vector, each chunk of entries
// offering its own smallest ones.  Every order is fixed by the keys, so the result is the same
// for every thread count.
int32_t ListDistinctVectorsSpread(const Codebook& codebook, int32_t* representatives,
                                  int32_t capacity) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t n = codebook.BookSize;
  const std::size_t room = static_cast<std::size_t>(n) + 1;
  uint64_t* keys = allocatearray<uint64_t>(room, "cbdraw", __LINE__);
  uint64_t* merged = allocatearray<uint64_t>(room, "cbdraw", __LINE__);
  uint8_t* first = allocatearray<uint8_t>(room, "cbdraw", __LINE__);
  chunks::ForChunks(n, [&](int64_t begin, int64_t end, int64_t) {
    for (int64_t i = begin; i < end; ++i) {
      const BookNode& entry = codebook.Book[i];
      first[i] = 0;
      keys[i] = entry.Freq > 0
                    ? VectorHash(entry.Vector, dimension) << 32 | static_cast<uint64_t>(i)
                    : ~0ull;
    }
  });
  // The entries of frequency 0 sort last (no index reaches 2^32 - 1 with hash 2^32 - 1).
  const int64_t grain = chunks::Grain(n);
  chunks::ForChunks(
      n, [&](int64_t begin, int64_t end, int64_t) { std::sort(keys + begin, keys + end); });
  for (int64_t width = grain; width < n; width *= 2) {
    platform::RunChunks(platform::ChunkCount(n, 2 * width), [&](int64_t pair) {
      const int64_t begin = pair * 2 * width;
      const int64_t middle = std::min<int64_t>(begin + width, n);
      const int64_t end = std::min<int64_t>(begin + 2 * width, n);
      std::merge(keys + begin, keys + middle, keys + middle, keys + end, merged + begin);
    });
    std::swap(keys, merged);
  }
  const auto vectorOf = [&](uint64_t key) { return codebook.Book[key & 0xFFFFFFFFull].Vector; };
  int64_t found[chunks::kMaxChunks] = {};
  // A chunk takes the runs that begin in it.
  chunks::ForChunks(n, [&](int64_t begin, int64_t end, int64_t chunk) {
    int64_t i = begin;
    while (i > 0 && i < n && keys[i] >> 32 == keys[i - 1] >> 32) ++i;
    int64_t count = 0;
    while (i < end && keys[i] != ~0ull) {
      int64_t runEnd = i + 1;
      while (runEnd < n && keys[runEnd] != ~0ull && keys[runEnd] >> 32 == keys[i] >> 32) ++runEnd;
      for (int64_t r = i; r < runEnd; ++r) {
        bool isFirst = true;
        for (int64_t q = i; q < r && isFirst; ++q) {
          isFirst = CompareVectors(vectorOf(keys[q]), vectorOf(keys[r]), dimension) != 0;
        }
        if (isFirst) {
          first[keys[r] & 0xFFFFFFFFull] = 1;
          ++count;
        }
      }
      i = runEnd;
    }
    found[chunk] = count;
  });
  int64_t distinct = 0;
  for (int64_t chunk = 0; chunk < chunks::Count(n); ++chunk) distinct += found[chunk];

  if (capacity > 0) {
    // Each chunk of entries keeps its `capacity` smallest first entries in a heap of its own
    // (room in `merged`, read as indices), then the offers are sorted together.
    const int64_t chunkCount = chunks::Count(n);
    int32_t* offers = reinterpret_cast<int32_t*>(merged);
    const int64_t slots = std::min<int64_t>(capacity, grain);
    int64_t offered[chunks::kMaxChunks] = {};
    const auto less = [&](int32_t a, int32_t b) {
      return CompareVectors(codebook.Book[a].Vector, codebook.Book[b].Vector, dimension) < 0;
    };
    assert(slots * chunkCount <= 2 * static_cast<int64_t>(room));
    {
      chunks::ForChunks(n, [&](int64_t begin, int64_t end, int64_t chunk) {
        int32_t* heap = offers + chunk * slots;
        int64_t size = 0;
        for (int64_t i = begin; i < end; ++i) {
          if (first[i] == 0) continue;
          const int32_t entry = static_cast<int32_t>(i);
          if (size < slots) {
            heap[size++] = entry;
            std::push_heap(heap, heap + size, less);
          } else if (less(entry, heap[0])) {
            std::pop_heap(heap, heap + size, less);
            heap[size - 1] = entry;
            std::push_heap(heap, heap + size, less);
          }
        }
        offered[chunk] = size;
      });
      int64_t total = 0;
      for (int64_t chunk = 0; chunk < chunkCount; ++chunk) {
        for (int64_t k = 0; k < offered[chunk]; ++k) offers[total++] = offers[chunk * slots + k];
      }
      const int64_t listed = std::min<int64_t>(capacity, total);
      std::partial_sort(offers, offers + listed, offers + total, less);
      for (int64_t k = 0; k < listed; ++k) representatives[k] = offers[k];
    }
  }
  deallocate(keys);
  deallocate(merged);
  deallocate(first);
  return static_cast<int32_t>(distinct);
}

}  // namespace

int32_t ListDistinctVectors(const Codebook& codebook, int32_t* representatives, int32_t capacity) {
  if (!chunks::Spread(codebook.BookSize)) {
    return ListDistinctVectorsInOrder(codebook, representatives, capacity);
  }
  const int32_t distinct = ListDistinctVectorsSpread(codebook, representatives, capacity);
  // With no more distinct vectors than room, the listing is that of one thread, which the moves
  // of a search draw from.
  if (distinct <= capacity) return ListDistinctVectorsInOrder(codebook, representatives, capacity);
  return distinct;
}

int32_t CountDistinctVectors(const Codebook& codebook) {
  return ListDistinctVectors(codebook, nullptr, 0);
}
