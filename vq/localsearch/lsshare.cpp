// The steps of the local search's trials over shares (see lsshare.h).
#include "lsshare.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "memctrl.h"
#include "sharedrun.h"

namespace lsdetail {

namespace {

// Rows hold the element sums followed by the frequency: at dimension 16, row 3 starts at 51 and
// its frequency is at 67. The cast comes first so that the product is not formed in 32 bits.
int64_t* BaseOf(int64_t* values, const TrialShare& share, int32_t j) {
  return values + static_cast<std::size_t>(j) * (share.Dimension + 1);
}

}  // namespace

// Keeps a pointer to `run`, which must therefore outlive the share. Base gets its values only from
// TakeShareBase, which has to run before the first CombineShareSums.
void CreateTrialShare(TrialShare& share, const ShareOfRun& run, const Codebook& trainingSet,
                      int32_t capacity) {
  share.Run = &run;
  share.Capacity = capacity > 0 ? capacity : 1;
  share.Dimension = CodebookDimension(trainingSet);
  const std::size_t count = static_cast<std::size_t>(share.Capacity) * (share.Dimension + 1);
  share.Base = allocatearray<int64_t>(count, "lsshare", __LINE__);
  share.Delta = allocatearray<int64_t>(count, "lsshare", __LINE__);
}

void FreeTrialShare(TrialShare& share) {
  deallocate(share.Base);
  deallocate(share.Delta);
  share = TrialShare{};
}

void SumPartitionSumsOverShares(const ShareOfRun& run, Partitioning& partitioning) {
  const int32_t dimension = partitioning.Dimension;
  const int32_t k = partitioning.PartitionCount;
  // Sums and frequencies are packed into one array so that a single collective call adds them all;
  // every process must bring the same partition count and dimension.
  std::vector<int64_t> values(static_cast<std::size_t>(k) * (dimension + 1));
  for (int32_t j = 0; j < k; ++j) {
    int64_t* at = values.data() + static_cast<std::size_t>(j) * (dimension + 1);
    std::memcpy(at, partitioning.PartitionSums[j].Sum, sizeof(int64_t) * dimension);
    at[dimension] = partitioning.PartitionSums[j].Freq;
  }
  run.Group->SumInt64(values.data(), static_cast<int64_t>(values.size()));
  for (int32_t j = 0; j < k; ++j) {
    const int64_t* at = values.data() + static_cast<std::size_t>(j) * (dimension + 1);
    std::memcpy(partitioning.PartitionSums[j].Sum, at, sizeof(int64_t) * dimension);
    // Frequencies are added in 64 bits and narrowed again here, so a partition's total over all
    // shares has to fit in 32 bits.
    partitioning.PartitionSums[j].Freq = static_cast<int32_t>(at[dimension]);
  }
}

// The partition count must not exceed the Capacity given to CreateTrialShare, as the rows are
// written without a check.
void TakeShareBase(TrialShare& share, const Partitioning& partitioning) {
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    int64_t* base = BaseOf(share.Base, share, j);
    std::memcpy(base, partitioning.PartitionSums[j].Sum, sizeof(int64_t) * share.Dimension);
    base[share.Dimension] = partitioning.PartitionSums[j].Freq;
  }
}

// Only changes are exchanged, because each process already holds the whole set's base and adding
// full sums would count it once per process. With base 100, one share at 130 and another at 90,
// the changes 30 and -10 add up to 20, and both processes end at 120.
void CombineShareSums(TrialShare& share, Partitioning& partitioning) {
  // The changes are summed in unsigned arithmetic, which wraps as the sums themselves never do.
  const int32_t k = partitioning.PartitionCount;
  const int32_t dimension = share.Dimension;
  for (int32_t j = 0; j < k; ++j) {
    const int64_t* base = BaseOf(share.Base, share, j);
    const PartitionSum& sum = partitioning.PartitionSums[j];
    int64_t* d = BaseOf(share.Delta, share, j);
    for (int32_t e = 0; e < dimension; ++e) {
      d[e] =
          static_cast<int64_t>(static_cast<uint64_t>(sum.Sum[e]) - static_cast<uint64_t>(base[e]));
    }
    d[dimension] = sum.Freq - base[dimension];
  }
  share.Run->Group->SumInt64(share.Delta, static_cast<int64_t>(k) * (dimension + 1));
  for (int32_t j = 0; j < k; ++j) {
    int64_t* base = BaseOf(share.Base, share, j);
    const int64_t* d = BaseOf(share.Delta, share, j);
    PartitionSum& sum = partitioning.PartitionSums[j];
    // Runs to `dimension` inclusive, so the frequency behind the elements is updated as well.
    for (int32_t e = 0; e <= dimension; ++e) {
      base[e] = static_cast<int64_t>(static_cast<uint64_t>(base[e]) + static_cast<uint64_t>(d[e]));
    }
    std::memcpy(sum.Sum, base, sizeof(int64_t) * dimension);
    sum.Freq = static_cast<int32_t>(base[dimension]);
  }
}

void RefillOverShares(TrialShare& share, const Codebook& trainingSet, Codebook& codebook,
                      Partitioning& partitioning) {
  // After a refill the base must follow the new sums; otherwise the next combination would take
  // the refill's effect for a change of each share and add it once per process.
  if (FillEmptyPartitionsOverShares(*share.Run, trainingSet, codebook, partitioning)) {
    TakeShareBase(share, partitioning);
  }
}

__int128 SumErrorOverShares(const TrialShare& share, __int128 mine) {
  const ProcessGroup& group = *share.Run->Group;
  std::vector<__int128> all(static_cast<std::size_t>(group.Processes));
  // The 128-bit values travel as raw bytes, one slot per process, and each process then adds up
  // the same list itself.
  group.GatherBytes(&mine, sizeof mine, all.data());
  __int128 sum = 0;
  for (const __int128 v : all) sum += v;
  return sum;
}

void WholeElementRange(const TrialShare& share, const Codebook& trainingSet,
                       const Codebook& codebook, int64_t& low, int64_t& high) {
  // The range starts inverted so that the first element replaces both ends; if there is none it
  // stays inverted, which ChooseDistanceKernel catches by testing low <= high.
  int32_t low32 = INT32_MAX;
  int32_t high32 = INT32_MIN;
  ElementRangeOverShares(*share.Run->Group, trainingSet, low32, high32);
  const int32_t dimension = CodebookDimension(codebook);
  // The codebook is the same in every process, so widening by it needs no further exchange.
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    for (int32_t e = 0; e < dimension; ++e) {
      low32 = std::min(low32, codebook.Book[i].Vector[e]);
      high32 = std::max(high32, codebook.Book[i].Vector[e]);
    }
  }
  low = low32;
  high = high32;
}

}  // namespace lsdetail
