// Checkpoints of long runs: the digest, the packing of the state and the checkpoint file.
#include "checkpoint.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "file.h"
#include "interfc.h"
#include "param.h"
#include "platform.h"
#include "random.h"

namespace {

// First line of the file, compared whole when a run starts, so a file that begins with any other
// text ends as damaged. A change of the stored layout needs a new text here.
constexpr char kMagic[] = "VQ CHECKPOINT 1";

// The two lanes: FNV-1a, and a multiply-xorshift hash of the bytes, with other starting values.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kMixOffset = 0x84222325cbf29ce4ULL;
// Odd, like the FNV prime, so multiplying modulo 2^64 maps distinct values to distinct values and
// a step of the lane loses nothing.
constexpr uint64_t kMixFactor = 0x9e3779b97f4a7c15ULL;

[[noreturn]] void Damaged(const std::string& path) {
  FatalError("ERROR: Checkpoint file is damaged: %s\n", path.c_str());
}

// Set by CheckpointEveryIterationForTesting.
bool EveryIteration = false;

// Hands out the next bytes in place and moves ReadAt past them. ReadAt never exceeds the size, so
// the subtraction cannot wrap, whereas ReadAt + count could for a huge count. The pointer holds
// until Bytes changes.
const unsigned char* Take(CheckpointState& state, std::size_t count) {
  if (count > state.Bytes.size() - state.ReadAt) Damaged(state.Path);
  const unsigned char* bytes = state.Bytes.data() + state.ReadAt;
  state.ReadAt += count;
  return bytes;
}

void Append(CheckpointState& state, const void* bytes, std::size_t count) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  state.Bytes.insert(state.Bytes.end(), first, first + count);
}

// The check sum of the state as the file stores it.
uint64_t StateSum(const std::vector<unsigned char>& bytes) {
  // Folds both lanes into 64 bits. The shift by one keeps equal differences in the two lanes from
  // cancelling in the exclusive or.
  RunDigest digest = EmptyDigest();
  DigestBytes(digest, bytes.data(), bytes.size());
  return digest.Lanes[0] ^ (digest.Lanes[1] << 1);
}

// Two lanes of 16 zero-padded digits give exactly 32 characters, the length BeginCheckpoint
// demands of the digest line.
std::string DigestHex(const RunDigest& digest) {
  char text[40];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, digest.Lanes[0], digest.Lanes[1]);
  return text;
}

// Reads the whole file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::vector<unsigned char>& bytes) {
  FILE* file = TryOpenForReading(path.c_str());
  if (file == nullptr) return false;
  unsigned char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  // fread returns 0 both at the end and on an error, so the stream has to be asked which it was
  // before it is closed.
  const bool failed = std::ferror(file) != 0;
  FileClose(file);
  return !failed;
}

// The next line of the file's text part, without its line feed; false at the end.
bool NextLine(const std::vector<unsigned char>& bytes, std::size_t& at, std::string& line) {
  line.clear();
  while (at < bytes.size() && bytes[at] != '\n') line.push_back(static_cast<char>(bytes[at++]));
  // Text that runs to the end without a line feed does not count as a line, so a header cut short
  // is refused. After a success `at` stands on the byte behind the line feed, which after the
  // fourth line is the first byte of the state.
  if (at >= bytes.size()) return false;
  ++at;
  return true;
}

}  // namespace

// ---- Digest -------------------------------------------------------------------------------------

RunDigest EmptyDigest() {
  return RunDigest{{kFnvOffset, kMixOffset}};
}

// The lanes carry the whole state, so digesting data in several calls equals one call on the
// joined bytes. Where one item ends is therefore not recorded; callers must add lengths or
// terminators where that matters.
void DigestBytes(RunDigest& digest, const void* bytes, std::size_t count) {
  const auto* byte = static_cast<const unsigned char*>(bytes);
  uint64_t fnv = digest.Lanes[0];
  uint64_t mix = digest.Lanes[1];
  for (std::size_t i = 0; i < count; ++i) {
    fnv = (fnv ^ byte[i]) * kFnvPrime;
    mix = (mix ^ byte[i]) * kMixFactor;
    // The low bits of a product depend on the low bits of its factors alone; the shift brings high
    // bits back down so that they affect later low bits too.
    mix ^= mix >> 29;
  }
  digest.Lanes[0] = fnv;
  digest.Lanes[1] = mix;
}

// Feeds eight bytes, lowest first, whatever the byte order of the machine: 258 goes in as 2, 1 and
// six zeros.
void DigestInteger(RunDigest& digest, int64_t value) {
  unsigned char bytes[8];
  for (int k = 0; k < 8; ++k)
    bytes[k] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * k));
  DigestBytes(digest, bytes, sizeof bytes);
}

void DigestText(RunDigest& digest, const char* text) {
  // The terminator goes in as well, so "ab" then "c" differs from "a" then "bc".
  DigestBytes(digest, text, std::strlen(text) + 1);
}

// Covers the header, vectors, frequencies and names, but not VectorMean. A missing name digests
// like an empty one, although PutCodebook keeps the two apart.
void DigestCodebook(RunDigest& digest, const Codebook& codebook) {
  const int32_t header[] = {codebook.BlockSizeX, codebook.BlockSizeY,      codebook.BookSize,
                            codebook.TotalFreq,  codebook.BytesPerElement, codebook.MinValue,
                            codebook.MaxValue,   codebook.ExtraValue};
  for (const int32_t value : header) DigestInteger(digest, value);
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const BookNode& node = codebook.Book[i];
    DigestBytes(digest, node.Vector, sizeof(int32_t) * static_cast<std::size_t>(dimension));
    DigestInteger(digest, node.Freq);
    DigestText(digest, node.Name != nullptr ? node.Name : "");
  }
}

// Digests the program name and the option rows between the first and the last row, which are both
// left out. Keys listed in `skipped` stay out too, so a run may be resumed with other values for
// them.
void DigestOptions(RunDigest& digest, const char* skipped) {
  const ParameterTable& table = CurrentParameterTable();
  DigestText(digest, table.ProgramName);
  for (int32_t row = 1; row < table.RowCount - 1; ++row) {
    const ParameterRecord& record = table.Rows[row];
    // strchr also matches the terminator, so a row whose key is 0 is skipped whatever the list
    // holds; `skipped` must not be null.
    if (std::strchr(skipped, record.Key) != nullptr) continue;
    DigestInteger(digest, record.Key);
    DigestInteger(digest, record.Number);
    DigestInteger(digest, record.Value);
  }
}

// ---- State --------------------------------------------------------------------------------------

void CheckpointDamaged(const CheckpointState& state) {
  Damaged(state.Path);
}

void PutInteger(CheckpointState& state, int64_t value) {
  unsigned char bytes[8];
  for (int k = 0; k < 8; ++k)
    bytes[k] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * k));
  Append(state, bytes, sizeof bytes);
}

// Reverses PutInteger. Values carry no tags, so every Get must come in the order of its Put; a
// swapped pair of integers would go unnoticed here.
int64_t GetInteger(CheckpointState& state) {
  const unsigned char* bytes = Take(state, 8);
  uint64_t value = 0;
  for (int k = 0; k < 8; ++k) value |= static_cast<uint64_t>(bytes[k]) << (8 * k);
  return static_cast<int64_t>(value);
}

// Both bounds are inclusive. Callers narrow the result to 32 bits, and the range check is what
// keeps that cast from changing the value.
int64_t GetInteger(CheckpointState& state, int64_t low, int64_t high) {
  const int64_t value = GetInteger(state);
  if (value < low || value > high) Damaged(state.Path);
  return value;
}

// Stores the bit pattern instead of a decimal text, so the value comes back exactly, including
// negative zero and NaN.
void PutDouble(CheckpointState& state, double value) {
  int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  PutInteger(state, bits);
}

double GetDouble(CheckpointState& state) {
  const int64_t bits = GetInteger(state);
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The count goes first in eight bytes, then four bytes per value: three values take 8 + 12 = 20
// bytes.
void PutInt32s(CheckpointState& state, const int32_t* values, int64_t count) {
  PutInteger(state, count);
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = static_cast<uint32_t>(values[i]);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    Append(state, bytes, sizeof bytes);
  }
}

void GetInt32s(CheckpointState& state, int32_t* values, int64_t count) {
  // `count` is what the caller's array holds. Requiring the stored count to equal it keeps a
  // foreign or damaged state from writing past the array.
  if (GetInteger(state) != count) Damaged(state.Path);
  const unsigned char* bytes = Take(state, static_cast<std::size_t>(count) * 4);
  for (int64_t i = 0; i < count; ++i) {
    const unsigned char* b = bytes + 4 * i;
    values[i] =
        static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  }
}

void PutInt64s(CheckpointState& state, const int64_t* values, int64_t count) {
  PutInteger(state, count);
  for (int64_t i = 0; i < count; ++i) PutInteger(state, values[i]);
}

// Counterpart of PutInt64s with the same count rule. Values are taken one by one, so the array may
// be partly filled when the state turns out too short, which ends the run.
void GetInt64s(CheckpointState& state, int64_t* values, int64_t count) {
  if (GetInteger(state) != count) Damaged(state.Path);
  for (int64_t i = 0; i < count; ++i) values[i] = GetInteger(state);
}

// The dimension is not stored as a field of its own, but each vector's count repeats it, so
// reading into a codebook of another block size fails at the first vector.
void PutCodebook(CheckpointState& state, const Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  PutInteger(state, codebook.BookSize);
  PutInteger(state, codebook.TotalFreq);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const BookNode& node = codebook.Book[i];
    PutInt32s(state, node.Vector, dimension);
    PutInteger(state, node.VectorMean);
    PutInteger(state, node.Freq);
    const char* name = node.Name != nullptr ? node.Name : "";
    // The flag tells a null name from an empty one, since both are followed by the same single
    // zero byte.
    PutInteger(state, node.Name != nullptr ? 1 : 0);
    Append(state, name, std::strlen(name) + 1);
  }
}

// Needs a codebook already allocated with its block size set; the stored size may be anything from
// 1 to AllocatedSize. Fields that PutCodebook does not store keep their values.
void GetCodebook(CheckpointState& state, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  codebook.BookSize = static_cast<int32_t>(GetInteger(state, 1, codebook.AllocatedSize));
  codebook.TotalFreq = static_cast<int32_t>(GetInteger(state, INT32_MIN, INT32_MAX));
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    BookNode& node = codebook.Book[i];
    GetInt32s(state, node.Vector, dimension);
    node.VectorMean = static_cast<int32_t>(GetInteger(state, INT32_MIN, INT32_MAX));
    node.Freq = static_cast<int32_t>(GetInteger(state, INT32_MIN, INT32_MAX));
    const bool named = GetInteger(state, 0, 1) == 1;
    const std::size_t start = state.ReadAt;
    std::size_t end = start;
    while (end < state.Bytes.size() && state.Bytes[end] != 0) ++end;
    // The terminator is looked for inside the buffer before the bytes are used as a C string, so a
    // name without one cannot lead past the end. The text must also be shorter than
    // kTextFieldSize.
    if (end >= state.Bytes.size() || end - start >= kTextFieldSize) Damaged(state.Path);
    // The + 1 takes the terminator along and leaves ReadAt at the next entry: the name "abc" moves
    // it by 4.
    const char* name = reinterpret_cast<const char*>(Take(state, end - start + 1));
    ChangeVectorName(&node, named ? name : nullptr);
  }
}

// Stores the map, the links and the partition sums as they stand, so a resumed run continues with
// the same list order and sums without rebuilding them.
void PutPartitioning(CheckpointState& state, const Partitioning& partitioning) {
  const int32_t count = partitioning.TrainingSetSize;
  const int32_t partitions = partitioning.PartitionCount;
  PutInteger(state, count);
  PutInteger(state, partitions);
  PutInt32s(state, partitioning.Map, count);
  PutInt32s(state, partitioning.Next, count);
  PutInt32s(state, partitioning.Prev, count);
  PutInt32s(state, partitioning.First, partitions);
  PutInt32s(state, partitioning.VectorCount, partitions);
  for (int32_t j = 0; j < partitions; ++j) {
    PutInt64s(state, partitioning.PartitionSums[j].Sum, partitioning.Dimension);
    PutInteger(state, partitioning.PartitionSums[j].Freq);
  }
}

// The training set size must match exactly, while the partition count may differ from the current
// one up to AllocatedPartitions and replaces it.
void GetPartitioning(CheckpointState& state, Partitioning& partitioning) {
  const int32_t count = partitioning.TrainingSetSize;
  if (GetInteger(state) != count) Damaged(state.Path);
  const int32_t partitions =
      static_cast<int32_t>(GetInteger(state, 1, partitioning.AllocatedPartitions));
  partitioning.PartitionCount = partitions;
  GetInt32s(state, partitioning.Map, count);
  GetInt32s(state, partitioning.Next, count);
  GetInt32s(state, partitioning.Prev, count);
  GetInt32s(state, partitioning.First, partitions);
  GetInt32s(state, partitioning.VectorCount, partitions);
  for (int32_t j = 0; j < partitions; ++j) {
    GetInt64s(state, partitioning.PartitionSums[j].Sum, partitioning.Dimension);
    partitioning.PartitionSums[j].Freq =
        static_cast<int32_t>(GetInteger(state, INT32_MIN, INT32_MAX));
  }
  // Every link must stay inside the records.
  for (int32_t t = 0; t < count; ++t) {
    // Map is an index of a partition, Next and Prev are indices of training vectors, hence the
    // different upper bounds; -1 is accepted in each. Ranges are checked, not whether the lists
    // agree with each other.
    if (partitioning.Map[t] < -1 || partitioning.Map[t] >= partitions ||
        partitioning.Next[t] < -1 || partitioning.Next[t] >= count || partitioning.Prev[t] < -1 ||
        partitioning.Prev[t] >= count) {
      Damaged(state.Path);
    }
  }
  for (int32_t j = 0; j < partitions; ++j) {
    if (partitioning.First[j] < -1 || partitioning.First[j] >= count) Damaged(state.Path);
  }
}

void PutRandomState(CheckpointState& state) {
  int32_t first = 0;
  int32_t second = 0;
  getseeds2(&first, &second);
  PutInteger(state, first);
  PutInteger(state, second);
}

void GetRandomState(CheckpointState& state) {
  // Two statements fix the reading order. As arguments of one call the two reads could run in
  // either order and swap the seeds.
  const int32_t first = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  const int32_t second = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  setrangen2(first, second);
}

// ---- The checkpoint file ------------------------------------------------------------------------

void CheckpointEveryIterationForTesting(bool every) {
  EveryIteration = every;
}

// Reading, writing and removal all get the path from here, so they agree as long as the caller
// passes the same output name: "a.cbk" gives "a.cbk.ck".
std::string CheckpointName(const std::string& outputName) {
  return outputName + ".ck";
}

// Resets the record, then loads a checkpoint left by an earlier run if there is one. The header
// lines are checked in file order, then the length, then the sum; Resuming becomes true after all
// have passed, and the caller then unpacks Resume.
void BeginCheckpoint(Checkpoint& checkpoint, const std::string& outputName, const RunDigest& digest,
                     int32_t intervalSeconds, int32_t quietLevel,
                     std::initializer_list<const char*> inputs) {
  checkpoint = Checkpoint{};
  checkpoint.Digest = digest;
  checkpoint.IntervalSeconds = intervalSeconds;
  checkpoint.QuietLevel = quietLevel;
  checkpoint.LastWrite = std::chrono::steady_clock::now();
  platform::SetTerminationStop(intervalSeconds > 0);
  // Path stays empty here, which is how CheckpointOn tells that checkpoints are off.
  if (intervalSeconds <= 0) return;
  checkpoint.Path = CheckpointName(outputName);
  const char* path = checkpoint.Path.c_str();
  for (const char* input : inputs) {
    // Writing a checkpoint replaces the file at this path, so an input of the same name would be
    // lost.
    if (input != nullptr && SameFile(input, path)) FatalError("%s", kNameClashMessage);
  }
  if (!CheckOutputName(path)) ExitProcessing(-1);

  std::vector<unsigned char> bytes;
  if (!ReadWhole(checkpoint.Path, bytes)) return;  // no checkpoint: a fresh run
  std::size_t at = 0;
  std::string line;
  if (!NextLine(bytes, at, line) || line != kMagic) Damaged(checkpoint.Path);
  if (!NextLine(bytes, at, line) || line != CurrentParameterTable().ProgramName) {
    Damaged(checkpoint.Path);
  }
  // A digest line of the wrong length is damage; one of 32 characters that differs belongs to
  // another run and gets its own message below.
  if (!NextLine(bytes, at, line) || line.size() != 32) Damaged(checkpoint.Path);
  if (line != DigestHex(digest)) {
    FatalError(
        "ERROR: Checkpoint %s was made with other inputs or options; remove it to start "
        "afresh.\n",
        path);
  }
  // Digits alone and at most 18 of them keep the number below 10^18, so stoull can neither throw
  // nor overflow.
  if (!NextLine(bytes, at, line) || line.empty() || line.size() > 18 ||
      line.find_first_not_of("0123456789") != std::string::npos) {
    Damaged(checkpoint.Path);
  }
  const std::size_t length = std::stoull(line);
  // The first test keeps the subtraction in the second from wrapping. The rest must be the state
  // plus eight sum bytes exactly: with length 100, 108 bytes must remain, so cut and lengthened
  // files both fail.
  if (bytes.size() - at < 8 || bytes.size() - at - 8 != length) Damaged(checkpoint.Path);
  checkpoint.Resume.Bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  checkpoint.Resume.ReadAt = 0;
  checkpoint.Resume.Path = checkpoint.Path;
  uint64_t sum = 0;
  for (int k = 0; k < 8; ++k) sum |= static_cast<uint64_t>(bytes[at + length + k]) << (8 * k);
  if (sum != StateSum(checkpoint.Resume.Bytes)) Damaged(checkpoint.Path);
  checkpoint.Resuming = true;
}

bool CheckpointOn(const Checkpoint* checkpoint) {
  return checkpoint != nullptr && !checkpoint->Path.empty();
}

// LastWrite starts at BeginCheckpoint, so the first checkpoint falls due one full interval into
// the run. The steady clock ignores changes of the system time.
bool CheckpointDue(const Checkpoint* checkpoint) {
  if (!CheckpointOn(checkpoint)) return false;
  if (EveryIteration) return true;
  return std::chrono::steady_clock::now() - checkpoint->LastWrite >=
         std::chrono::seconds(checkpoint->IntervalSeconds);
}

// Writes what BeginCheckpoint reads: four text lines (magic, program, digest, state length), the
// raw state, then its sum in eight bytes, lowest first. Both functions must change together.
void WriteCheckpoint(Checkpoint& checkpoint, const CheckpointState& state) {
  FILE* file = OpenFile(checkpoint.Path.c_str(), kFileModeWrite, 1);
  std::fprintf(file, "%s\n%s\n%s\n%zu\n", kMagic, CurrentParameterTable().ProgramName,
               DigestHex(checkpoint.Digest).c_str(), state.Bytes.size());
  std::fwrite(state.Bytes.data(), 1, state.Bytes.size(), file);
  const uint64_t sum = StateSum(state.Bytes);
  unsigned char bytes[8];
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<unsigned char>(sum >> (8 * k));
  std::fwrite(bytes, 1, sizeof bytes, file);
  // The error flag of a stream stays set, so one test covers all the writes above; the result of
  // closing covers data still buffered until then.
  if (std::ferror(file) != 0) AbandonOutput(file);
  if (FileClose(file) != 0) ExitProcessing(-1);
  // Taken after the file is closed, so time spent writing does not shorten the next interval.
  checkpoint.LastWrite = std::chrono::steady_clock::now();
}

void PrintResumed(const Checkpoint& checkpoint, int64_t iteration) {
  if (checkpoint.QuietLevel < 2) return;
  PrintMessage("Resumed from %s after iteration %lld\n", checkpoint.Path.c_str(),
               static_cast<long long>(iteration));
}

// Meant to follow WriteCheckpoint, as the message states that the file exists. The exit status
// tells a stop by termination from a planned one, which ends with 0.
void EndAtCheckpoint(const Checkpoint& checkpoint, void (*beforeEnd)()) {
  if (checkpoint.QuietLevel >= 1) {
    PrintMessage("Checkpoint written: %s (run the same command again to resume)\n",
                 checkpoint.Path.c_str());
  }
  if (beforeEnd != nullptr) {
    // Pushes the message out before the callback runs, so it is not held in the buffer whatever
    // the callback does.
    std::fflush(stdout);
    beforeEnd();
  }
  ExitProcessing(platform::StoppedByTermination() ? kTerminatedStatus : 0);
}

// With checkpoints off nothing is deleted, so a file from an earlier run stays. The result of
// remove is ignored because a run shorter than one interval may never have written a file.
void RemoveCheckpoint(const std::string& outputName, int32_t intervalSeconds) {
  if (intervalSeconds <= 0) return;
  std::remove(CheckpointName(outputName).c_str());
}
