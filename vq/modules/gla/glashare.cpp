// GLA engine over shares: the seam's steps (combined partition steps, the refill of empty
// partitions over all shares, the generator positioned for the noise of a share, the counters and
// the stop request), built on the collective operations of the process group, and the entry.
#include "glashare.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cbpart.h"
#include "distkernel.h"
#include "glaengine.h"
#include "interfc.h"
#include "memctrl.h"
#include "partition.h"
#include "random.h"
#include "randomjump.h"

namespace glaengine {

namespace {

constexpr const char* kModule = "glashare";

int64_t* BaseOf(const ShareSeam& seam, int32_t j) {
  return seam.Base + static_cast<std::size_t>(j) * (seam.Dimension + 1);
}

std::size_t BaseCount(const ShareSeam& seam) {
  return static_cast<std::size_t>(seam.Partitions) * (seam.Dimension + 1);
}

// The partitioning's sums and frequencies into the base, and back.
void TakeBase(ShareSeam& seam, const Partitioning& partitioning) {
  for (int32_t j = 0; j < seam.Partitions; ++j) {
    int64_t* base = BaseOf(seam, j);
    std::memcpy(base, partitioning.PartitionSums[j].Sum, sizeof(int64_t) * seam.Dimension);
    base[seam.Dimension] = partitioning.PartitionSums[j].Freq;
  }
}

void GiveBase(const ShareSeam& seam, Partitioning& partitioning) {
  for (int32_t j = 0; j < seam.Partitions; ++j) {
    const int64_t* base = BaseOf(seam, j);
    std::memcpy(partitioning.PartitionSums[j].Sum, base, sizeof(int64_t) * seam.Dimension);
    partitioning.PartitionSums[j].Freq = static_cast<int32_t>(base[seam.Dimension]);
  }
}

// An exact sum of one 128-bit value per process, added in rank order.
ErrorSum SumOverGroup(const ProcessGroup& group, ErrorSum value) {
  std::vector<ErrorSum> all(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&value, sizeof value, all.data());
  ErrorSum sum = 0;
  for (const ErrorSum v : all) sum += v;
  return sum;
}

// One candidate of the refill as the shares exchange it: its weighted error, its index in the
// whole set (-1 for an unused slot), the partition it is in, its frequency and its mean; the
// vector's elements follow the record.
struct Candidate {
  ErrorSum Error;
  int64_t Index;
  int32_t Old;
  int32_t Freq;
  int32_t VectorMean;
  int32_t Unused;  // the two unused fields fill what would be padding: every byte sent is set
  int64_t Unused2;
};
static_assert(sizeof(Candidate) == sizeof(ErrorSum) + 4 * sizeof(int64_t));

// The refill's order of candidates: larger weighted error first, equal errors in index order.
bool RanksBefore(ErrorSum error, int64_t index, ErrorSum otherError, int64_t otherIndex) {
  return error != otherError ? error > otherError : index < otherIndex;
}

// The trace lines of every other share, printed by the leader in rank order after its own.
void PrintTracesOfShares(ShareSeam& seam) {
  const ProcessGroup& group = *seam.Group;
  if (!IsLeader(&group)) {
    const int64_t size = static_cast<int64_t>(seam.Trace.size());
    group.SendToLeader(&size, sizeof size);
    group.SendToLeader(seam.Trace.data(), size);
    seam.Trace.clear();
    return;
  }
  std::string text;
  for (int32_t r = 1; r < group.Processes; ++r) {
    int64_t size = 0;
    group.ReceiveFrom(r, &size, sizeof size);
    text.resize(static_cast<std::size_t>(size));
    group.ReceiveFrom(r, text.data(), size);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace

void PrintTrace(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (Engine.Share == nullptr || IsLeader(Engine.Share->Group)) {
    std::vprintf(format, arguments);
  } else {
    char line[256];
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length > 0) {
      Engine.Share->Trace.append(
          line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
    }
  }
  va_end(arguments);
}

void CombineStep(ShareSeam& seam, Partitioning& partitioning, ErrorSum& error, int32_t& changed) {
  // Each process holds base + the changes of its share; the changes are summed (in unsigned
  // arithmetic, which wraps as the sums themselves never do).
  const std::size_t count = BaseCount(seam);
  std::vector<int64_t> delta(count + 1);
  for (int32_t j = 0; j < seam.Partitions; ++j) {
    const int64_t* base = BaseOf(seam, j);
    const PartitionSum& sum = partitioning.PartitionSums[j];
    int64_t* d = delta.data() + static_cast<std::size_t>(j) * (seam.Dimension + 1);
    for (int32_t k = 0; k < seam.Dimension; ++k) {
      d[k] =
          static_cast<int64_t>(static_cast<uint64_t>(sum.Sum[k]) - static_cast<uint64_t>(base[k]));
    }
    d[seam.Dimension] = sum.Freq - base[seam.Dimension];
  }
  delta[count] = changed;  // the moved vectors travel with the sums
  seam.Group->SumInt64(delta.data(), static_cast<int64_t>(count + 1));
  for (std::size_t i = 0; i < count; ++i) {
    seam.Base[i] =
        static_cast<int64_t>(static_cast<uint64_t>(seam.Base[i]) + static_cast<uint64_t>(delta[i]));
  }
  GiveBase(seam, partitioning);
  error = SumOverGroup(*seam.Group, error);
  changed = static_cast<int32_t>(delta[count]);
  if (Engine.Settings.QuietLevel >= 4) PrintTracesOfShares(seam);
}

void ResumeBaseOfShares(ShareSeam& seam, const Partitioning& partitioning) {
  TakeBase(seam, partitioning);
}

void FillEmptyOverShares(ShareSeam& seam, const Codebook& share, Codebook& codebook,
                         Partitioning& partitioning) {
  if (FillEmptyPartitionsOverShares({seam.Group, seam.Records}, share, codebook, partitioning)) {
    TakeBase(seam, partitioning);
  }
}

}  // namespace glaengine

bool FillEmptyPartitionsOverShares(const ShareOfRun& run, const Codebook& share, Codebook& codebook,
                                   Partitioning& partitioning) {
  using namespace glaengine;
  int32_t empty = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    if (partitioning.PartitionSums[j].Freq == 0) ++empty;
  }
  if (empty == 0) return false;
  const int32_t dimension = CodebookDimension(share);
  const int64_t first = run.Records.First;

  // The share's `empty` first candidates in the refill's order: every vector that the refill of
  // the whole set can take is among its own share's, so the union of these lists holds them all.
  std::vector<Candidate> mine;
  mine.reserve(static_cast<std::size_t>(empty) + 1);
  for (int32_t t = 0; t < share.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    const ErrorSum error = static_cast<ErrorSum>(distkernel::SquaredDistanceFast(
                               codebook.Book[p].Vector, share.Book[t].Vector, dimension, MAXDIST)) *
                           share.Book[t].Freq;
    const int64_t index = first + t;
    if (static_cast<int32_t>(mine.size()) == empty &&
        !RanksBefore(error, index, mine.back().Error, mine.back().Index)) {
      continue;
    }
    const Candidate c = {error, index, p, share.Book[t].Freq, share.Book[t].VectorMean, 0, 0};
    mine.insert(std::upper_bound(mine.begin(), mine.end(), c,
                                 [](const Candidate& a, const Candidate& b) {
                                   return RanksBefore(a.Error, a.Index, b.Error, b.Index);
                                 }),
                c);
    if (static_cast<int32_t>(mine.size()) > empty) mine.pop_back();
  }

  // Every process gets every share's candidates, elements included, in fixed-size records.
  const std::size_t record = sizeof(Candidate) + sizeof(int32_t) * dimension;
  const std::size_t bytes = record * static_cast<std::size_t>(empty);
  std::vector<unsigned char> out(bytes, 0);
  for (int32_t c = 0; c < empty; ++c) {
    Candidate slot = {0, -1, 0, 0, 0, 0, 0};
    if (c < static_cast<int32_t>(mine.size())) slot = mine[c];
    unsigned char* at = out.data() + record * c;
    std::memcpy(at, &slot, sizeof slot);
    if (slot.Index >= 0) {
      std::memcpy(at + sizeof slot, share.Book[slot.Index - first].Vector,
                  sizeof(int32_t) * dimension);
    }
  }
  std::vector<unsigned char> all(bytes * static_cast<std::size_t>(run.Group->Processes));
  run.Group->GatherBytes(out.data(), static_cast<int64_t>(bytes), all.data());

  // The pool: the gathered candidates in the order of the whole set (rank order is index order),
  // each in the partition it is in, with the whole set's partition sums.  The one-process refill
  // on the pool then takes what it would take on the whole set.
  std::vector<Candidate> listed;
  std::vector<const int32_t*> vectors;
  for (std::size_t r = 0; r < all.size() / record; ++r) {
    Candidate c;
    std::memcpy(&c, all.data() + record * r, sizeof c);
    if (c.Index < 0) continue;
    listed.push_back(c);
    vectors.push_back(reinterpret_cast<const int32_t*>(all.data() + record * r + sizeof c));
  }
  const int32_t size = static_cast<int32_t>(listed.size());
  Codebook pool{};
  CreateNewCodebook(pool, size, share);
  for (int32_t i = 0; i < size; ++i) {
    std::memcpy(pool.Book[i].Vector, vectors[i], sizeof(int32_t) * dimension);
    pool.Book[i].Freq = listed[i].Freq;
    pool.Book[i].VectorMean = listed[i].VectorMean;
  }
  Partitioning inPool{};
  CreateNewPartitioning(inPool, pool, partitioning.PartitionCount);
  for (int32_t i = size - 1; i >= 0; --i) ChangePartition(pool, inPool, listed[i].Old, i);
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    std::memcpy(inPool.PartitionSums[j].Sum, partitioning.PartitionSums[j].Sum,
                sizeof(int64_t) * dimension);
    inPool.PartitionSums[j].Freq = partitioning.PartitionSums[j].Freq;
  }
  FillEmptyPartitions(pool, codebook, inPool);

  // The moves of this share's candidates, then the whole set's sums after the refill.
  for (int32_t i = 0; i < size; ++i) {
    const int64_t local = listed[i].Index - first;
    if (local < 0 || local >= run.Records.Count || inPool.Map[i] == listed[i].Old) continue;
    ChangePartition(share, partitioning, inPool.Map[i], static_cast<int32_t>(local));
  }
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    std::memcpy(partitioning.PartitionSums[j].Sum, inPool.PartitionSums[j].Sum,
                sizeof(int64_t) * dimension);
    partitioning.PartitionSums[j].Freq = inPool.PartitionSums[j].Freq;
  }
  FreePartitioning(inPool);
  FreeCodebook(pool);
  return true;
}

namespace glaengine {

void BeginShareVectorNoise(ShareSeam& seam, int64_t drawsPerVector) {
  getseeds2(&seam.NoiseFirst, &seam.NoiseSecond);
  JumpRandom(static_cast<uint64_t>(seam.Records.First) * static_cast<uint64_t>(drawsPerVector));
}

void EndShareVectorNoise(const ShareSeam& seam, int64_t drawsPerVector) {
  setrangen2(seam.NoiseFirst, seam.NoiseSecond);
  JumpRandom(static_cast<uint64_t>(seam.Records.Total) * static_cast<uint64_t>(drawsPerVector));
}

void CombineCounters(const ShareSeam& seam, WorkCounters& counters) {
  int64_t values[4] = {counters.Elements, counters.Distances, counters.NearerFreq,
                       counters.SavedByZero};
  seam.Group->SumInt64(values, 4);
  counters.Elements = values[0];
  counters.Distances = values[1];
  counters.NearerFreq = values[2];
  counters.SavedByZero = values[3];
}

bool AnyStopRequest(const ShareSeam& seam, int local) {
  int64_t any = local != 0 ? 1 : 0;
  seam.Group->SumInt64(&any, 1);
  return any != 0;
}

bool CountsCodebookWork(const ShareSeam& seam) {
  return IsLeader(seam.Group);
}

}  // namespace glaengine

using namespace glaengine;

void GLAOverShares(const ShareOfRun& run, const Codebook& share, Codebook& codebook,
                   SASchedule* schedule, Partitioning& partitioning, int32_t maxIterations,
                   double& startError, double& endError, int32_t& iterations,
                   Checkpoint* checkpoint) {
  ShareSeam seam = {
      run.Group, run.Records,  CodebookDimension(share), partitioning.PartitionCount, nullptr, 0,
      0,         std::string()};
  seam.Base = allocatearray<int64_t>(BaseCount(seam) + 1, kModule, __LINE__);
  // The whole set's sums: the base of the first combined step, and the frequencies that a run
  // without iterations gives the code vectors.
  TakeBase(seam, partitioning);
  run.Group->SumInt64(seam.Base, static_cast<int64_t>(BaseCount(seam)));
  GiveBase(seam, partitioning);
  Engine.Share = &seam;
  GLA(share, codebook, schedule, &partitioning, maxIterations, startError, endError, iterations,
      checkpoint);
  Engine.Share = nullptr;
  deallocate(seam.Base);
}

double ErrorOverShares(const ShareOfRun& run, const Codebook& share, const Codebook& codebook,
                       const Partitioning& partitioning) {
  const int32_t dimension = CodebookDimension(share);
  ErrorSum sum = 0;
  for (int32_t i = 0; i < share.BookSize; ++i) {
    const int64_t d = VectorDistance(codebook.Book[partitioning.Map[i]].Vector,
                                     share.Book[i].Vector, dimension, MAXDIST, 0);
    sum += static_cast<ErrorSum>(d) * share.Book[i].Freq;
  }
  sum = SumOverGroup(*run.Group, sum);
  return distkernel::MeanOf(
      sum, distkernel::ErrorDivisor(share.BlockSizeX, share.BlockSizeY, share.TotalFreq));
}
