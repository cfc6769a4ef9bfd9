// The processes of a run whose training set is cut into contiguous shares, one per process (the
// MPI programs), as the modules see them: this process's rank, the number of processes, and the few
// collective operations the shared steps are built from.  The record holds no state of its own; the
// program that starts the processes fills it with its transport's routines (gla-mpi: MPI).
//
// Every operation is collective in the sense of MPI: each process calls it in the same order with
// the same sizes (SendToLeader and ReceiveFrom pair one sender with the leader).  Every result is
// the same on every process and independent of the transport's internal order, so a run over the
// group gives the bytes of a run in one process.  A process that fails ends the program through
// the usual fatal path; the transport then ends the others.
#pragma once

#include <cstdint>

struct ProcessGroup {
  int32_t Rank;       // 0 .. Processes - 1; rank 0 is the leader, which prints and writes
  int32_t Processes;  // at least 1
  // Replaces count 64-bit values by their sums over the processes (in two's complement, so that a
  // sum of differences wraps back as the sums themselves never do).
  void (*SumInt64)(int64_t* values, int64_t count);
  // Gives every process the bytes of every process in rank order: all receives Processes x bytes.
  void (*GatherBytes)(const void* mine, int64_t bytes, void* all);
  // Gives every process the bytes of the leader (rank 0) in data.
  void (*Broadcast)(void* data, int64_t bytes);
  // Point to point, to the leader only: a process other than the leader sends bytes, and the
  // leader receives them from that rank into data (the sizes agree).
  void (*SendToLeader)(const void* data, int64_t bytes);
  void (*ReceiveFrom)(int32_t rank, void* data, int64_t bytes);
  // Ends the transport on this process before the program ends, when every process ends at the
  // same point of the run (a stop at a checkpoint); null: nothing to end.
  void (*Finalize)();
};

// True for the leader of the group; a null group (one process) is its own leader.
inline bool IsLeader(const ProcessGroup* group) {
  return group == nullptr || group->Rank == 0;
}
