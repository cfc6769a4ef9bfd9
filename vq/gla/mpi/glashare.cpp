// The GLA engine over MPI: the share seam (combined steps, the refill of empty partitions over
// all shares, the generator positioned for the noise of a share) and the collective helpers of
// the shared gla run.
#include "glashare.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"
#include "partition.h"
#include "random.h"
#include "randomjump.h"

namespace glashare {

namespace {

// Lets every MPI process run the GLA engine on its own share of the vectors while its partition
// sums are those of the whole set. BeginShareRun sets the file-wide state, and
// CombineWholePartitioning turns share sums into common totals and keeps them as the base. The
// engine then calls back through the seam: CombineStep adds up what the shares changed since that
// base, and FillEmpty refills empty partitions alike everywhere. The collective MPI calls need
// every process to reach them in the same order with matching counts, or the run can hang.
constexpr const char* kModule = "glashare";

struct SeamState {
  ShareRun Run;
  int32_t Dimension;
  int32_t Partitions;
  int64_t* Base;  // per partition: Dimension sums, then the frequency; the whole set's
  int32_t NoiseFirst;
  int32_t NoiseSecond;
};
SeamState state = {};

// Base of partition j.
int64_t* BaseOf(int32_t j) {
  // Rows are Dimension + 1 long: with 16 elements, partition 2 starts at 34 and its frequency is
  // at 50.
  return state.Base + static_cast<std::size_t>(j) * (state.Dimension + 1);
}

void TakeBase(const Partitioning& partitioning) {
  for (int32_t j = 0; j < state.Partitions; ++j) {
    int64_t* base = BaseOf(j);
    std::memcpy(base, partitioning.PartitionSums[j].Sum, sizeof(int64_t) * state.Dimension);
    base[state.Dimension] = partitioning.PartitionSums[j].Freq;
  }
}

void GiveBase(Partitioning& partitioning) {
  for (int32_t j = 0; j < state.Partitions; ++j) {
    const int64_t* base = BaseOf(j);
    std::memcpy(partitioning.PartitionSums[j].Sum, base, sizeof(int64_t) * state.Dimension);
    partitioning.PartitionSums[j].Freq = static_cast<int32_t>(base[state.Dimension]);
  }
}

void AllSum(int64_t* values, std::size_t count) {
  // Chunks keep every count within the int of the MPI interface.
  constexpr std::size_t kChunk = 1 << 24;
  // For 40,000,000 values the calls carry 16,777,216, 16,777,216 and 6,445,568. The count must
  // agree on all processes, so that their chunks pair up.
  for (std::size_t at = 0; at < count; at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, count - at));
    MPI_Allreduce(MPI_IN_PLACE, values + at, n, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  }
}

// ---- The seam ---------------------------------------------------------------------------------

void CombineStep(Partitioning& partitioning, glaengine::ErrorSum& error, int32_t& changed) {
  // Each process holds base + the changes of its share; the changes are summed (in unsigned
  // arithmetic, which wraps as the sums themselves never do).
  const std::size_t count = static_cast<std::size_t>(state.Partitions) * (state.Dimension + 1);
  // Differences are summed because each process already holds the whole base. If a frequency is 10
  // and one process takes out 3 while another adds 2, they hold 7 and 12; the differences -3 and 2
  // give 9 everywhere, whereas adding 7 and 12 would count the base twice.
  std::vector<int64_t> delta(count);
  for (int32_t j = 0; j < state.Partitions; ++j) {
    const int64_t* base = BaseOf(j);
    const PartitionSum& sum = partitioning.PartitionSums[j];
    int64_t* d = delta.data() + static_cast<std::size_t>(j) * (state.Dimension + 1);
    for (int32_t k = 0; k < state.Dimension; ++k) {
      d[k] =
          static_cast<int64_t>(static_cast<uint64_t>(sum.Sum[k]) - static_cast<uint64_t>(base[k]));
    }
    d[state.Dimension] = sum.Freq - base[state.Dimension];
  }
  AllSum(delta.data(), count);
  for (std::size_t i = 0; i < count; ++i) {
    state.Base[i] = static_cast<int64_t>(static_cast<uint64_t>(state.Base[i]) +
                                         static_cast<uint64_t>(delta[i]));
  }
  GiveBase(partitioning);
  error = SumOverProcesses128(error);
  changed = static_cast<int32_t>(SumOverProcesses(changed));
}

// One candidate of the refill: its weighted error, its index in the whole set, the partition it
// is in, its frequency and its elements.
struct Candidate {
  __int128 Error;
  // Counted over all shares and thus unique, which gives ties the same order on every process; -1
  // marks an unused record.
  int64_t Index;
  int32_t Old;
  int32_t Freq;
};

// Moves the vectors with the largest weighted errors into the empty partitions. Each share offers
// its best candidates, all processes sort the same combined list, and each applies the same moves,
// so codebooks and sums stay equal without a broadcast. The sums must already be those of the
// whole set.
void FillEmpty(const Codebook& share, Codebook& codebook, Partitioning& partitioning) {
  int32_t empty = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    if (partitioning.PartitionSums[j].Freq == 0) ++empty;
  }
  // The totals are equal everywhere, so all processes leave here together; one that went on would
  // wait alone in MPI_Allgather.
  if (empty == 0) return;
  const int32_t dimension = state.Dimension;
  // The share's candidates by the rule of FillEmptyPartitions: largest first, equal errors in
  // index order.
  std::vector<Candidate> mine;
  for (int32_t t = 0; t < share.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    const __int128 error = static_cast<__int128>(distkernel::SquaredDistanceFast(
                               codebook.Book[p].Vector, share.Book[t].Vector, dimension, MAXDIST)) *
                           share.Book[t].Freq;
    // No share can supply more than empty winners, so its list stops at that length. With two
    // empty partitions and errors 5, 9, 5, 7, the list becomes 9, 5; the second 5 is skipped, and
    // 7 replaces the first, leaving 9, 7.
    if (static_cast<int32_t>(mine.size()) == empty && error <= mine.back().Error) continue;
    std::size_t at = mine.size();
    if (static_cast<int32_t>(mine.size()) < empty)
      mine.push_back({});
    else
      --at;
    while (at > 0 && mine[at - 1].Error < error) {
      mine[at] = mine[at - 1];
      --at;
    }
    mine[at] = {error, state.Run.Share.First + t, p, share.Book[t].Freq};
  }
  // Every process gets every share's candidates, elements included, in fixed-size records.
  const std::size_t record = sizeof(Candidate) + sizeof(int32_t) * dimension;
  const std::size_t bytes = record * static_cast<std::size_t>(empty);
  std::vector<unsigned char> out(bytes, 0);
  for (int32_t c = 0; c < empty; ++c) {
    // MPI_Allgather needs blocks of equal size here, so a share with fewer candidates pads with
    // records of index -1, which the collection of order below leaves out.
    Candidate slot = {0, -1, 0, 0};
    if (c < static_cast<int32_t>(mine.size())) slot = mine[c];
    unsigned char* at = out.data() + record * c;
    std::memcpy(at, &slot, sizeof slot);
    if (slot.Index >= 0) {
      std::memcpy(at + sizeof slot, share.Book[slot.Index - state.Run.Share.First].Vector,
                  sizeof(int32_t) * dimension);
    }
  }
  std::vector<unsigned char> all(bytes * state.Run.Processes);
  MPI_Allgather(out.data(), static_cast<int>(bytes), MPI_BYTE, all.data(), static_cast<int>(bytes),
                MPI_BYTE, MPI_COMM_WORLD);
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < all.size() / record; ++r) {
    Candidate c;
    std::memcpy(&c, all.data() + record * r, sizeof c);
    if (c.Index >= 0) order.push_back(r);
  }
  auto candidateAt = [&](std::size_t r) {
    Candidate c;
    std::memcpy(&c, all.data() + record * r, sizeof c);
    return c;
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Candidate x = candidateAt(a);
    const Candidate y = candidateAt(b);
    if (x.Error != y.Error) return x.Error > y.Error;
    return x.Index < y.Index;
  });
  const std::size_t listed = std::min(order.size(), static_cast<std::size_t>(empty));

  BookNode incoming{};
  CreateEmptyNode(&incoming, dimension);
  std::size_t taken = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount && taken < listed; ++j) {
    // Tested at the moment of the visit: a partition that lost its last vector earlier in this
    // loop also takes a candidate if it lies further on.
    if (partitioning.PartitionSums[j].Freq != 0) continue;
    const std::size_t r = order[taken++];
    const Candidate c = candidateAt(r);
    const int32_t* vector = reinterpret_cast<const int32_t*>(all.data() + record * r + sizeof c);
    const int64_t local = c.Index - state.Run.Share.First;
    if (local >= 0 && local < state.Run.Share.Count) {
      CopyNode(&share.Book[local], &codebook.Book[j], dimension);
      ChangePartition(share, partitioning, j, static_cast<int32_t>(local));
    } else {
      // The vector is another share's: the same copy and the same change of the two sums.
      int64_t sum = 0;
      for (int32_t k = 0; k < dimension; ++k) {
        incoming.Vector[k] = vector[k];
        sum += vector[k];
      }
      incoming.Freq = c.Freq;
      incoming.VectorMean = RoundedMean(sum, dimension);
      CopyNode(&incoming, &codebook.Book[j], dimension);
      PartitionSum& from = partitioning.PartitionSums[c.Old];
      PartitionSum& to = partitioning.PartitionSums[j];
      for (int32_t k = 0; k < dimension; ++k) {
        const int64_t weighted = static_cast<int64_t>(c.Freq) * vector[k];
        from.Sum[k] -= weighted;
        to.Sum[k] += weighted;
      }
      from.Freq -= c.Freq;
      to.Freq += c.Freq;
    }
    BookNode& left = codebook.Book[c.Old];
    // An emptied partition has no centroid, as there is no frequency to divide by; its code vector
    // stays as it was.
    if (partitioning.PartitionSums[c.Old].Freq < 1) {
      left.Freq = 0;
    } else {
      PartitionCentroid(partitioning, c.Old, left);
    }
  }
  FreeNode(&incoming);
  // Every process has made the same changes, so they go straight into the base. Otherwise the next
  // CombineStep would take them for changes of the share and add them once per process.
  TakeBase(partitioning);
}

void BeginVectorNoise(int64_t drawsPerVector) {
  getseeds2(&state.NoiseFirst, &state.NoiseSecond);
  // Skips the draws that belong to the shares before this one: with First 1000 and 16 draws per
  // vector, 16,000 numbers.
  JumpRandom(static_cast<uint64_t>(state.Run.Share.First) * static_cast<uint64_t>(drawsPerVector));
}

void EndVectorNoise(int64_t drawsPerVector) {
  // Goes back to the saved start and then past the draws of the whole set, whatever this share
  // drew itself. All processes thus end in the same generator state, the one a single process
  // would reach.
  setrangen2(state.NoiseFirst, state.NoiseSecond);
  JumpRandom(static_cast<uint64_t>(state.Run.Share.Total) * static_cast<uint64_t>(drawsPerVector));
}

void CombineCounters(glaengine::WorkCounters& counters) {
  int64_t values[4] = {counters.Elements, counters.Distances, counters.NearerFreq,
                       counters.SavedByZero};
  AllSum(values, 4);
  counters.Elements = values[0];
  counters.Distances = values[1];
  counters.NearerFreq = values[2];
  counters.SavedByZero = values[3];
}

// The maximum turns a stop asked of one process into a stop for all; a process stopping alone
// would leave the others waiting in their next collective call.
int AnyStopRequest(int local) {
  int any = local != 0 ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return any;
}

glaengine::ShareSeam seam = {
    CombineStep, FillEmpty, BeginVectorNoise, EndVectorNoise, CombineCounters, AnyStopRequest, 0};

}  // namespace

void BeginShareRun(const ShareRun& run, int32_t dimension) {
  state = SeamState{};
  state.Run = run;
  state.Dimension = dimension;
  // CombineCounters adds the counters of all processes, so work on the codebook, which each
  // process holds in full, is counted by rank 0 alone.
  seam.CountsCodebookWork = run.Rank == 0 ? 1 : 0;
}

void EndShareRun() {
  if (state.Base != nullptr) deallocate(state.Base);
  state = SeamState{};
}

const ShareRun& Run() {
  return state.Run;
}

// On entry the sums must cover the share alone: a second call on combined sums would multiply them
// by the number of processes.
void CombineWholePartitioning(Partitioning& partitioning) {
  if (state.Base == nullptr || state.Partitions != partitioning.PartitionCount) {
    if (state.Base != nullptr) deallocate(state.Base);
    state.Partitions = partitioning.PartitionCount;
    state.Base = allocatearray<int64_t>(
        static_cast<std::size_t>(state.Partitions) * (state.Dimension + 1), kModule, __LINE__);
  }
  TakeBase(partitioning);
  AllSum(state.Base, static_cast<std::size_t>(state.Partitions) * (state.Dimension + 1));
  GiveBase(partitioning);
}

const glaengine::ShareSeam* Seam() {
  return &seam;
}

int64_t SumOverProcesses(int64_t value) {
  AllSum(&value, 1);
  return value;
}

__int128 SumOverProcesses128(__int128 value) {
  // Gathered and added in rank order: exact, and the same on every process.
  std::vector<__int128> all(state.Run.Processes);
  // MPI has no predefined 128-bit integer type to reduce, hence the raw bytes. The buffer is sized
  // from the state, so BeginShareRun must have run.
  MPI_Allgather(&value, sizeof value, MPI_BYTE, all.data(), sizeof value, MPI_BYTE, MPI_COMM_WORLD);
  __int128 sum = 0;
  for (const __int128 v : all) sum += v;
  return sum;
}

void ElementRangeOverProcesses(const Codebook& share, int32_t& low, int32_t& high) {
  // These start values lose against any element, so a share without vectors leaves the result to
  // the others.
  low = INT32_MAX;
  high = INT32_MIN;
  const int32_t dimension = CodebookDimension(share);
  for (int32_t i = 0; i < share.BookSize; ++i) {
    for (int32_t k = 0; k < dimension; ++k) {
      low = std::min(low, share.Book[i].Vector[k]);
      high = std::max(high, share.Book[i].Vector[k]);
    }
  }
  MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_INT32_T, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
}

void BroadcastCodebook(Codebook& codebook, const Codebook& model) {
  const bool root = state.Run.Rank == 0;
  int32_t size = root ? codebook.BookSize : 0;
  MPI_Bcast(&size, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
  if (!root) CreateNewCodebook(codebook, size, model);
  MPI_Bcast(codebook.VersionString, kTextFieldSize, MPI_CHAR, 0, MPI_COMM_WORLD);
  MPI_Bcast(codebook.GenerationMethod, kTextFieldSize, MPI_CHAR, 0, MPI_COMM_WORLD);
  int32_t header[8] = {codebook.BlockSizeX, codebook.BlockSizeY,      codebook.BookSize,
                       codebook.TotalFreq,  codebook.BytesPerElement, codebook.MinValue,
                       codebook.MaxValue,   codebook.ExtraValue};
  MPI_Bcast(header, 8, MPI_INT32_T, 0, MPI_COMM_WORLD);
  codebook.BlockSizeX = header[0];
  codebook.BlockSizeY = header[1];
  codebook.BookSize = header[2];
  codebook.TotalFreq = header[3];
  codebook.BytesPerElement = header[4];
  codebook.MinValue = header[5];
  codebook.MaxValue = header[6];
  codebook.ExtraValue = header[7];
  const int32_t dimension = CodebookDimension(codebook);
  std::vector<int32_t> entry(static_cast<std::size_t>(dimension) + 2);
  char name[kTextFieldSize];
  for (int32_t j = 0; j < size; ++j) {
    BookNode& node = codebook.Book[j];
    if (root) {
      std::memcpy(entry.data(), node.Vector, sizeof(int32_t) * dimension);
      entry[dimension] = node.Freq;
      entry[dimension + 1] = node.VectorMean;
      // Clearing first turns a missing name into an empty one and keeps the last byte 0 after
      // strncpy; receivers set no name for an empty one.
      std::memset(name, 0, sizeof name);
      if (node.Name != nullptr) std::strncpy(name, node.Name, kTextFieldSize - 1);
    }
    MPI_Bcast(entry.data(), dimension + 2, MPI_INT32_T, 0, MPI_COMM_WORLD);
    MPI_Bcast(name, kTextFieldSize, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (!root) {
      std::memcpy(node.Vector, entry.data(), sizeof(int32_t) * dimension);
      node.Freq = entry[dimension];
      node.VectorMean = entry[dimension + 1];
      if (name[0] != '\0') ChangeVectorName(&node, name);
    }
  }
}

// Making the initial codebook moves the generator on rank 0 alone. Without this call the other
// processes would start their noise from a different state.
void BroadcastRandomState() {
  int32_t words[2] = {0, 0};
  getseeds2(&words[0], &words[1]);
  MPI_Bcast(words, 2, MPI_INT32_T, 0, MPI_COMM_WORLD);
  setrangen2(words[0], words[1]);
}

// Rank 0 takes the ranks one at a time, so it holds a single foreign map at once, and the
// contiguous shares come out in the order of the whole set.
void GatherMapsInOrder(const Partitioning& partitioning,
                       void (*write)(void* context, const int32_t* map, int64_t count),
                       void* context) {
  const ShareRun& run = state.Run;
  if (run.Rank != 0) {
    MPI_Send(partitioning.Map, static_cast<int>(run.Share.Count), MPI_INT32_T, 0, 0,
             MPI_COMM_WORLD);
    return;
  }
  write(context, partitioning.Map, run.Share.Count);
  for (int32_t r = 1; r < run.Processes; ++r) {
    // The length is computed, not received, so the shares must have been cut by ShareOfRecords
    // from the same total.
    const RecordShare other = ShareOfRecords(run.Share.Total, run.Processes, r);
    int32_t* map =
        allocatearray<int32_t>(static_cast<std::size_t>(other.Count) + 1, kModule, __LINE__);
    MPI_Recv(map, static_cast<int>(other.Count), MPI_INT32_T, r, 0, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    write(context, map, other.Count);
    deallocate(map);
  }
}

// The broadcast itself is the wait: the other ranks cannot complete it before rank 0 makes its
// call, which WriteSharedResults places after CommitOutputGroup.
void AwaitRankZero(int status) {
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
}

}  // namespace glashare
