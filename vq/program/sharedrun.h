// The steps of the run outline (driver.h) for a run whose training set is cut into contiguous
// shares, one per process of a group (procgroup.h): the start-up check that every process runs
// the same command on the same data, the reading of this process's share, the writing of the
// results with the partitioning gathered from the shares, and the collective helpers the
// programs' own steps need (the leader's initial codebook sent to every process).
//
// The leader (rank 0) prints, checks the outputs and writes them, on its own machine.  A failure
// that every process would meet alike is reported by the leader alone; a failure of one share by
// the process that holds it; the others then wait (WaitToBeEnded) until the transport ends them,
// so every run ends with one message and no process ends with success before the leader has put
// the outputs in place.
#pragma once

#include <cstdint>
#include <string>

#include "cb.h"
#include "cbfile.h"
#include "checkpoint.h"
#include "procgroup.h"

struct RunRequest;

// Blocks in a collective step that a failed process never joins, and ends the program with -1 if
// it ever returns: the end of a process whose run failed elsewhere.
[[noreturn]] void WaitToBeEnded(const ProcessGroup& group);

// Compares every process's digest with the leader's before the run, and ends all of them with
// one message on a mismatch:
//   "ERROR: Process %d was started with other options than process 0.\n"
//   "ERROR: The training set %s of process %d differs from that of process 0 (its size, header
//   or sampled records).\n"
// The options digest covers the value of every row of the parameter table and which file names
// are given; the training-set digest covers its record count, the file's size and 64 KiB of its
// bytes (the whole file when smaller, else 16 blocks of 4 KiB spread evenly from the first byte to
// the last: the header, the first and the last records among them).  The leader's header is read
// first, so a fault of a set that is bad everywhere is reported once; a process whose own copy
// cannot be read reports it with the reader's message.
void CheckSameRunOnEveryProcess(const ProcessGroup& group, const RunRequest& request);

// Reads this process's share of the training set (ShareOfRecords of its rank, found by seeking)
// into trainingSet and its place in records; TotalFreq becomes the whole set's.  Refuses, with
// the messages of ReadCodebook: a total frequency beyond 32 bits (reported where the running sum
// over the whole set passes it) and a set without a vector of positive frequency.
void ReadTrainingSetShare(const ProcessGroup& group, const std::string& name,
                          TrainingSet& trainingSet, RecordShare& records);

// WriteRunResults over the shares: the leader warns about duplicates, sorts the codebook and
// writes it and, with a partition name, the partitioning, whose map it receives from the other
// processes in rank order while it writes (so its peak is one share's map); both are put in place
// together.  Every process returns only after the leader has put them in place.
void WriteResultsOverShares(const ProcessGroup& group, const RunRequest& request,
                            Codebook& codebook, const Partitioning& partitioning,
                            const RecordShare& records);

// The smallest and largest element over every share (INT32_MAX and INT32_MIN when the whole set
// has no elements).
void ElementRangeOverShares(const ProcessGroup& group, const Codebook& share, int32_t& low,
                            int32_t& high);

// Sends the leader's codebook to every process (every field the run uses, names included); on
// the other processes codebook is a new record shaped like model.
void BroadcastCodebook(const ProcessGroup& group, Codebook& codebook, const Codebook& model);

// Sends the leader's generator state to every process.
void BroadcastRandomState(const ProcessGroup& group);

// Replaces this process's digest of its share by the digest of every process's digest, in rank
// order, and of their number: the same on every process, so that a checkpoint belongs to every
// share's records and to the number of shares.
void DigestEveryShare(const ProcessGroup& group, RunDigest& digest);
