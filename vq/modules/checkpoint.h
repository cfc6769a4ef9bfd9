// Checkpoints of long runs: the state of a run between two of its iterations, written atomically
// to "<output>.ck" every few seconds and when a stop is asked for, so that the same command run
// again resumes from it and writes exactly what the run without the break writes.
//
// A checkpoint file is the text line "VQ CHECKPOINT 1", the program's name on a line, the digest
// of the run's inputs and options (32 hexadecimal digits) on a line, the length of the state in
// bytes on a line, the state, and a check sum of the state (8 bytes).  What the state holds is
// the loop's matter (lscheckpoint.h, glacheckpoint.h); this module packs values into it and out
// of it in order, and writes, reads, checks and removes the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cb.h"

// ---- The digest of a run's inputs and options
// ----------------------------------------------------

// Two 64-bit lanes of independent byte hashes: two runs whose inputs or options differ have the
// same digest only by a chance of about 2^-128.
struct RunDigest {
  uint64_t Lanes[2];
};

// The digest of no bytes.
RunDigest EmptyDigest();
void DigestBytes(RunDigest& digest, const void* bytes, std::size_t count);
void DigestInteger(RunDigest& digest, int64_t value);
void DigestText(RunDigest& digest, const char* text);  // its bytes and its end
// Every header value and every entry in use: vector, frequency and name.
void DigestCodebook(RunDigest& digest, const Codebook& codebook);
// The program's name and every row of the registered parameter table (key, position, value),
// except the rows whose key is one of the letters of `skipped` (settings that change no result).
void DigestOptions(RunDigest& digest, const char* skipped);

// ---- The state as bytes ------------------------------------------------------------------------

// Values packed in order (Put...) and unpacked in the same order (Get...).  An unpacking beyond
// the end, or a size that does not match the record it goes into, ends the program with
// "ERROR: Checkpoint file is damaged: %s\n".
struct CheckpointState {
  std::vector<unsigned char> Bytes;
  std::size_t ReadAt;
  std::string Path;  // the file it was read from, for the message
};

// Ends the program with the damaged-checkpoint message for the file the state was read from.
[[noreturn]] void CheckpointDamaged(const CheckpointState& state);

void PutInteger(CheckpointState& state, int64_t value);
int64_t GetInteger(CheckpointState& state);
// The same, checked to lie in low .. high.
int64_t GetInteger(CheckpointState& state, int64_t low, int64_t high);
void PutDouble(CheckpointState& state, double value);  // every bit
double GetDouble(CheckpointState& state);
void PutInt32s(CheckpointState& state, const int32_t* values, int64_t count);
void GetInt32s(CheckpointState& state, int32_t* values, int64_t count);
void PutInt64s(CheckpointState& state, const int64_t* values, int64_t count);
void GetInt64s(CheckpointState& state, int64_t* values, int64_t count);
// The entries in use of a codebook (size, total frequency, every vector, mean, frequency and
// name); the header's other values come from the run's inputs.  GetCodebook needs a codebook of
// the same dimension with room for the entries.
void PutCodebook(CheckpointState& state, const Codebook& codebook);
void GetCodebook(CheckpointState& state, Codebook& codebook);
// A partitioning: map, member chains, counts and sums.  GetPartitioning needs one of the same
// training set with room for the partitions.
void PutPartitioning(CheckpointState& state, const Partitioning& partitioning);
void GetPartitioning(CheckpointState& state, Partitioning& partitioning);
// The two words of the random generator.
void PutRandomState(CheckpointState& state);
void GetRandomState(CheckpointState& state);

// ---- The checkpoint of one run -----------------------------------------------------------------

// Owned by the program's run and passed down to its loop.
struct Checkpoint {
  std::string Path;         // "<output>.ck"; empty when checkpoints are off
  RunDigest Digest;         // of the run's inputs and options
  int32_t IntervalSeconds;  // 0: off
  int32_t QuietLevel;
  std::chrono::steady_clock::time_point LastWrite;
  bool Resuming;           // a checkpoint was read: Resume holds its state for the loop
  bool Stopped;            // the loop stopped on a request and wrote its state
  CheckpointState Resume;  // the state read
};

// The checkpoint of the output `outputName` with the interval -K gave (0: off, and nothing is
// read or written).  The checkpoint's name must be writable (CheckOutputName) and must not be one
// of `inputs` (null entries stand for none).  When "<output>.ck" exists it is read: one that is
// not a checkpoint of this program, or whose digest is not `digest`, ends the program with one of
//   "ERROR: Checkpoint file is damaged: %s\n"
//   "ERROR: Checkpoint %s was made with other inputs or options; remove it to start afresh.\n"
// and a good one is held in Resume (Resuming true).  With checkpoints on, SIGTERM during the loop
// is a stop request as a first Ctrl-C is (platform::SetTerminationStop).
void BeginCheckpoint(Checkpoint& checkpoint, const std::string& outputName, const RunDigest& digest,
                     int32_t intervalSeconds, int32_t quietLevel,
                     std::initializer_list<const char*> inputs);

// True when checkpoints are on and the interval has passed since the last write (or the begin).
bool CheckpointDue(const Checkpoint* checkpoint);
// True when checkpoints are on.
bool CheckpointOn(const Checkpoint* checkpoint);

// Writes the state to the checkpoint's file through the safe output (a temporary file put in
// place whole) and starts the interval again.  A failed write ends the program with -1.
void WriteCheckpoint(Checkpoint& checkpoint, const CheckpointState& state);

// At quiet level 2 and above, the line that a run resumed: "Resumed from %s after iteration %i\n".
void PrintResumed(const Checkpoint& checkpoint, int64_t iteration);

// The end of a run that stopped on a request after writing its checkpoint (Stopped): prints
// "Checkpoint written: %s (run the same command again to resume)\n" at quiet level 1 and above and
// ends the program without the outputs: with status 0 after a Ctrl-C or Esc, with
// kTerminatedStatus (128 + SIGTERM, the shell's status of a run ended by that signal) after a
// SIGTERM.  `beforeEnd` (null: none) runs just before, for example to end a process group's
// transport when every process stops at the checkpoint.
constexpr int kTerminatedStatus = 143;
[[noreturn]] void EndAtCheckpoint(const Checkpoint& checkpoint, void (*beforeEnd)() = nullptr);

// Makes CheckpointDue true after every iteration, for the tests that kill runs at random moments
// (a checkpoint write is then often under way).
void CheckpointEveryIterationForTesting(bool every);

// The checkpoint name of an output, "<output>.ck".
std::string CheckpointName(const std::string& outputName);
// After the outputs of a complete run are in place: removes "<output>.ck" when checkpoints are
// on (intervalSeconds above 0).
void RemoveCheckpoint(const std::string& outputName, int32_t intervalSeconds);
