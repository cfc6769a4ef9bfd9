// The steps of the run outline over shares: the start-up digests, the share read, the results
// written with the partitioning gathered in rank order, and the leader's codebook sent to all.
#include "sharedrun.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "partfile.h"
#include "random.h"
#include "sortcb.h"

namespace {

constexpr const char* kModule = "sharedrun";

// 64-bit FNV-1a, continued from hash.
uint64_t Fnv(uint64_t hash, const void* data, std::size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    // The xor comes before the multiply, which is what makes this FNV-1a, and the unsigned product
    // wraps modulo 2^64. Since the state is just the hash, chained calls give the same result as
    // one call over the concatenated bytes, and a call with zero bytes returns hash unchanged.
    hash ^= p[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}
constexpr uint64_t kFnvStart = 14695981039346656037ULL;

// Chains the program name, the row values in table order and two flags into one hash. The file
// names themselves stay out, so processes may reach their files under different paths.
uint64_t OptionsDigest(const RunRequest& request) {
  const ParameterTable& table = CurrentParameterTable();
  uint64_t hash = Fnv(kFnvStart, table.ProgramName, std::strlen(table.ProgramName));
  for (int32_t row = 0; row < table.RowCount; ++row) {
    const int32_t value = table.Rows[row].Value;
    hash = Fnv(hash, &value, sizeof value);
  }
  // Whether a partition name is given must agree across the group: WriteResultsOverShares has the
  // other processes send their maps exactly when the leader expects them.
  const int32_t given[2] = {request.InputCodebookName.empty() ? 0 : 1,
                            request.PartitionName.empty() ? 0 : 1};
  return Fnv(hash, given, sizeof given);
}

// The record count, the file's size and the sampled blocks (see the header).  The header has
// been read and checked by CodebookFileRecords before.
uint64_t TrainingSetDigest(const std::string& name, int64_t records) {
  constexpr int64_t kBlock = 4096;
  constexpr int64_t kBlocks = 16;
  uint64_t hash = Fnv(kFnvStart, &records, sizeof records);
  struct stat status {};
  FILE* file = TryOpenForReading(name.c_str());
  if (file == nullptr || fstat(fileno(file), &status) != 0) {
    FatalError("ERROR: Cannot find the file: %s\n", name.c_str());
  }
  const int64_t size = status.st_size;
  hash = Fnv(hash, &size, sizeof size);
  std::vector<unsigned char> block(static_cast<std::size_t>(kBlock));
  // A file of at most 65536 bytes is hashed whole, with the block count rounded up: 10000 bytes
  // give (10000 + 4095) / 4096 = 3 blocks. An empty file gives none.
  const int64_t blocks = size <= kBlock * kBlocks ? (size + kBlock - 1) / kBlock : kBlocks;
  for (int64_t b = 0; b < blocks; ++b) {
    // Dividing by kBlocks - 1 puts the last sampled block flush with the end of the file. For
    // 1000000 bytes, block 1 starts at 995904 / 15 = 66393 and block 15 at 995904, ending at byte
    // 1000000.
    const int64_t at = size <= kBlock * kBlocks ? b * kBlock : b * (size - kBlock) / (kBlocks - 1);
    // Cuts short the last block of a small file: with 10000 bytes, the block at 8192 has 1808
    // bytes. In a sampled file each block is full.
    const std::size_t want = static_cast<std::size_t>(std::min(kBlock, size - at));
    if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(block.data(), 1, want, file) != want) {
      FatalError("ERROR: premature end of file\n");
    }
    hash = Fnv(hash, block.data(), want);
  }
  FileClose(file);
  return hash;
}

// Broadcast as raw bytes, so it must stay free of pointers.
struct StartDigest {
  uint64_t Options;
  uint64_t TrainingSet;
};

// The pieces of the partitioning's map on the leader: its own share, then each other share as
// it arrives.
struct GatheredMap {
  // Context of MapPiece. Buffer is reused for each received share, so it must hold the largest
  // one, and a returned piece is valid only until the next share is received.
  const ProcessGroup* Group;
  const Partitioning* Own;
  RecordShare Records;
  int32_t* Buffer;
};

// Returns piece k of the map and sets count to its length. Piece 0 is the leader's own map, handed
// out without a copy; any other k blocks until process k's map has arrived. A process sends its
// map once, so a k above 0 can be asked for once only.
const int32_t* MapPiece(void* context, int32_t k, int64_t& count) {
  GatheredMap& gathered = *static_cast<GatheredMap*>(context);
  if (k == 0) {
    count = gathered.Own->TrainingSetSize;
    return gathered.Own->Map;
  }
  const RecordShare other = ShareOfRecords(gathered.Records.Total, gathered.Group->Processes, k);
  count = other.Count;
  gathered.Group->ReceiveFrom(k, gathered.Buffer,
                              other.Count * static_cast<int64_t>(sizeof(int32_t)));
  return gathered.Buffer;
}

}  // namespace

// Joins a sum that can't complete while the failed process stays away, which keeps this process
// from printing a second message or ending first.
void WaitToBeEnded(const ProcessGroup& group) {
  int64_t never = 0;
  group.SumInt64(&never, 1);
  ExitProcessing(-1);
}

// The leader reads and digests its file before the broadcast, the others after it. The verdicts
// are then gathered on all processes, so that each takes the same branch below.
void CheckSameRunOnEveryProcess(const ProcessGroup& group, const RunRequest& request) {
  const bool leader = IsLeader(&group);
  int version = 0;
  StartDigest own = {OptionsDigest(request), 0};
  StartDigest first = {0, 0};
  if (leader) {
    const int64_t records = CodebookFileRecords(request.TrainingSetName.c_str(), version);
    own.TrainingSet = TrainingSetDigest(request.TrainingSetName, records);
    first = own;
  }
  // The others start only once the leader is through its checks: a fault that every process
  // would meet is reported once, by the leader.
  group.Broadcast(&first, sizeof first);
  if (!leader) {
    const int64_t records = CodebookFileRecords(request.TrainingSetName.c_str(), version);
    own.TrainingSet = TrainingSetDigest(request.TrainingSetName, records);
  }
  // Options take precedence: a process that differs in both options and training set counts as 1.
  const int32_t mismatch = own.Options != first.Options           ? 1
                           : own.TrainingSet != first.TrainingSet ? 2
                                                                  : 0;
  std::vector<int32_t> all(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&mismatch, sizeof mismatch, all.data());
  for (int32_t rank = 0; rank < group.Processes; ++rank) {
    if (all[rank] == 0) continue;
    // The lowest mismatching rank decides the message. With verdicts {0, 0, 2, 1} the leader
    // reports the training set of process 2 and ends, while the others wait here.
    if (!leader) WaitToBeEnded(group);
    if (all[rank] == 1) {
      FatalError("ERROR: Process %d was started with other options than process 0.\n", rank);
    }
    FatalError(
        "ERROR: The training set %s of process %d differs from that of process 0 (its size, "
        "header or sampled records).\n",
        request.TrainingSetName.c_str(), rank);
  }
}

void ReadTrainingSetShare(const ProcessGroup& group, const std::string& name,
                          TrainingSet& trainingSet, RecordShare& records) {
  const char* path = name.c_str();
  int version = 0;
  const int64_t count = CodebookFileRecords(path, version);
  records = ShareOfRecords(count, group.Processes, group.Rank);
  int32_t headerTotal = 0;
  ReadCodebookShare(path, records, trainingSet, headerTotal);
  // The total frequency of the whole set, checked where the running sum passes 32 bits.
  std::vector<int64_t> totals(static_cast<std::size_t>(group.Processes));
  // At this point TotalFreq covers this share alone; it is replaced by the whole set's total at
  // the end.
  const int64_t mine = trainingSet.TotalFreq;
  group.GatherBytes(&mine, sizeof mine, totals.data());
  int64_t before = 0;
  for (int32_t r = 0; r < group.Rank; ++r) before += totals[r];
  int64_t total = 0;
  for (const int64_t t : totals) total += t;
  // With no negative frequencies, exactly one process meets this condition when the total is too
  // large. For share totals of 1500000000, 1000000000 and 500000000, rank 1 starts below the limit
  // of 2147483647 and passes it, so it reports; rank 2 already starts above it.
  if (before <= INT32_MAX && before + mine > INT32_MAX) {
    int64_t running = before;
    for (int32_t i = 0; i < trainingSet.BookSize; ++i) {
      running += trainingSet.Book[i].Freq;
      if (running > INT32_MAX) {
        // Adding records.First turns the index within the share into the index within the whole
        // set.
        FatalError("ERROR: Total frequency of the vectors in %s exceeds %d (at vector %lld).\n",
                   path, INT32_MAX, static_cast<long long>(records.First + i));
      }
    }
  }
  // Must come before the total is narrowed to 32 bits below.
  if (total > INT32_MAX) WaitToBeEnded(group);  // reported by the process where it passed
  if (total == 0) {
    if (!IsLeader(&group)) WaitToBeEnded(group);
    FatalError("ERROR: Training set has no vectors of positive frequency: %s\n", path);
  }
  // The header field describes the whole file, so it is compared with the gathered total, not with
  // a share's sum. Restricting this to the leader gives one warning per run.
  if (IsLeader(&group) && version == 2 && total != headerTotal) {
    PrintMessage("WARNING: TotalFreq header field = %d but calculated totalfreq = %d.\n",
                 headerTotal, static_cast<int32_t>(total));
  }
  trainingSet.TotalFreq = static_cast<int32_t>(total);
}

// Pairs the sends of the other processes with the receives that MapPiece makes inside
// WriteRunResults on the leader. The codebook is sorted and written on the leader alone; the
// others' copies are left as they are.
void WriteResultsOverShares(const ProcessGroup& group, const RunRequest& request,
                            Codebook& codebook, const Partitioning& partitioning,
                            const RecordShare& records) {
  const bool savePartition = !request.PartitionName.empty();
  if (!IsLeader(&group)) {
    if (savePartition) {
      group.SendToLeader(partitioning.Map, records.Count * static_cast<int64_t>(sizeof(int32_t)));
    }
  } else {
    // The largest share is the first.
    const RecordShare largest = ShareOfRecords(records.Total, group.Processes, 0);
    GatheredMap gathered = {&group, &partitioning, records, nullptr};
    if (savePartition) {
      // The extra entry keeps the request above zero even for an empty share.
      gathered.Buffer =
          allocatearray<int32_t>(static_cast<std::size_t>(largest.Count) + 1, kModule, __LINE__);
    }
    const PartitionMapPieces map = {static_cast<int32_t>(records.Total), group.Processes, MapPiece,
                                    &gathered};
    // Stands in for the training set, which WriteRunResults doesn't use when it is given pieces.
    const TrainingSet none{};
    WriteRunResults(request.OutputCodebookName, codebook, request.PartitionName, partitioning, none,
                    request.Overwrite, request.QuietLevel, &map);
    deallocate(gathered.Buffer);
  }
  // No process ends with success before the outputs are in place.
  int32_t done = 0;
  // The value means nothing; receiving it is what holds the other processes until the leader has
  // returned from WriteRunResults.
  group.Broadcast(&done, sizeof done);
}

void ElementRangeOverShares(const ProcessGroup& group, const Codebook& share, int32_t& low,
                            int32_t& high) {
  // These start values are neutral for min and max, so a process with an empty share doesn't
  // affect the result. Ranges of 3 to 200, empty, and -5 to 90 combine to -5 to 200.
  int32_t range[2] = {INT32_MAX, INT32_MIN};
  const int32_t dimension = CodebookDimension(share);
  for (int32_t i = 0; i < share.BookSize; ++i) {
    for (int32_t k = 0; k < dimension; ++k) {
      range[0] = std::min(range[0], share.Book[i].Vector[k]);
      range[1] = std::max(range[1], share.Book[i].Vector[k]);
    }
  }
  // Process r's minimum lies at 2 * r and its maximum at 2 * r + 1.
  std::vector<int32_t> all(2 * static_cast<std::size_t>(group.Processes));
  group.GatherBytes(range, sizeof range, all.data());
  low = INT32_MAX;
  high = INT32_MIN;
  for (int32_t r = 0; r < group.Processes; ++r) {
    low = std::min(low, all[2 * r]);
    high = std::max(high, all[2 * r + 1]);
  }
}

// The size goes first, because the others need it to create their record, then the header fields,
// then all entries in one block. As the vectors are created from model but filled by the leader's
// block sizes, model must have the dimension of the leader's codebook.
void BroadcastCodebook(const ProcessGroup& group, Codebook& codebook, const Codebook& model) {
  const bool leader = IsLeader(&group);
  int32_t size = leader ? codebook.BookSize : 0;
  group.Broadcast(&size, sizeof size);
  if (!leader) CreateNewCodebook(codebook, size, model);
  group.Broadcast(codebook.VersionString, kTextFieldSize);
  group.Broadcast(codebook.GenerationMethod, kTextFieldSize);
  int32_t header[8] = {codebook.BlockSizeX, codebook.BlockSizeY,      codebook.BookSize,
                       codebook.TotalFreq,  codebook.BytesPerElement, codebook.MinValue,
                       codebook.MaxValue,   codebook.ExtraValue};
  group.Broadcast(header, sizeof header);
  // On the leader these assignments write back the values it has just sent.
  codebook.BlockSizeX = header[0];
  codebook.BlockSizeY = header[1];
  codebook.BookSize = header[2];
  codebook.TotalFreq = header[3];
  codebook.BytesPerElement = header[4];
  codebook.MinValue = header[5];
  codebook.MaxValue = header[6];
  codebook.ExtraValue = header[7];
  // One block for every entry: its elements, frequency and mean, then its name.
  const int32_t dimension = CodebookDimension(codebook);
  // The two extra words are the frequency and the mean. With dimension 16 an entry has 18 words,
  // so its name starts at byte 72.
  const std::size_t words = static_cast<std::size_t>(dimension) + 2;
  const std::size_t entry = words * sizeof(int32_t) + kTextFieldSize;
  // The zero fill matters: an entry without a name arrives as an empty string, and a name cut to
  // kTextFieldSize - 1 characters still ends in a zero byte.
  std::vector<unsigned char> block(entry * static_cast<std::size_t>(size), 0);
  if (leader) {
    for (int32_t j = 0; j < size; ++j) {
      const BookNode& node = codebook.Book[j];
      unsigned char* at = block.data() + entry * j;
      std::memcpy(at, node.Vector, sizeof(int32_t) * dimension);
      std::memcpy(at + sizeof(int32_t) * dimension, &node.Freq, sizeof(int32_t));
      std::memcpy(at + sizeof(int32_t) * (dimension + 1), &node.VectorMean, sizeof(int32_t));
      if (node.Name != nullptr) {
        std::strncpy(reinterpret_cast<char*>(at + words * sizeof(int32_t)), node.Name,
                     kTextFieldSize - 1);
      }
    }
  }
  group.Broadcast(block.data(), static_cast<int64_t>(block.size()));
  if (leader) return;
  for (int32_t j = 0; j < size; ++j) {
    BookNode& node = codebook.Book[j];
    const unsigned char* at = block.data() + entry * j;
    std::memcpy(node.Vector, at, sizeof(int32_t) * dimension);
    std::memcpy(&node.Freq, at + sizeof(int32_t) * dimension, sizeof(int32_t));
    std::memcpy(&node.VectorMean, at + sizeof(int32_t) * (dimension + 1), sizeof(int32_t));
    const char* name = reinterpret_cast<const char*>(at + words * sizeof(int32_t));
    // An empty field means that the leader's entry has no name, so the new node keeps the state it
    // was created with.
    if (name[0] != '\0') ChangeVectorName(&node, name);
  }
}

void BroadcastRandomState(const ProcessGroup& group) {
  int32_t words[2] = {0, 0};
  // Each process reads its own state, but the broadcast overwrites it everywhere except on the
  // leader, which sets its own state again unchanged.
  getseeds2(&words[0], &words[1]);
  group.Broadcast(words, sizeof words);
  setrangen2(words[0], words[1]);
}

void DigestEveryShare(const ProcessGroup& group, RunDigest& digest) {
  std::vector<RunDigest> all(static_cast<std::size_t>(group.Processes));
  group.GatherBytes(&digest, sizeof digest, all.data());
  // The old digest has already been gathered into all, so it can be reset here. All processes then
  // hash the same bytes from the same start.
  digest = EmptyDigest();
  DigestInteger(digest, group.Processes);
  DigestBytes(digest, all.data(), sizeof(RunDigest) * all.size());
}
