// An MPI program with its communication timed: the same run (gla-mpi's GlaMainOverShares or
// tovek-mpi's TovekMainOverShares, as VQ_TIMED_MAIN and VQ_TIMED_HEADER name it at build time,
// over MPI_COMM_WORLD), with every operation of the process group counted and timed.  After the
// run, rank 0 prints on standard error one line per process: its rank, the seconds of the whole
// run, the seconds spent inside the group's operations (waiting for slower processes included),
// the number of operations, the bytes this process contributed to them, and its peak resident
// size.
//
//   mpirun -n P gla_mpi_comm [gla options] <training set> [<initial codebook>] <output codebook>
//   mpirun -n P tovek_mpi_comm [tovek options] <training set> [<initial codebook>] <output>
//
// The fastest process waits the longest at each combined step, so the smallest communication
// time over the processes is the nearest to the cost of the transfers alone.
#include <mpi.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include VQ_TIMED_HEADER
#include "mpigroup.h"
#include "program.h"

namespace {

// What the timed operations add to, and the untimed group they call (the operations of a group
// take no context, so this benchmark keeps them here).
struct Timing {
  ProcessGroup Inner;
  double Seconds;
  int64_t Calls;
  int64_t Bytes;
};
Timing timing = {};

template <class Call>
void Timed(int64_t bytes, const Call& call) {
  const double start = MPI_Wtime();
  call();
  timing.Seconds += MPI_Wtime() - start;
  timing.Calls++;
  timing.Bytes += bytes;
}

void SumInt64(int64_t* values, int64_t count) {
  Timed(count * 8, [&] { timing.Inner.SumInt64(values, count); });
}
void GatherBytes(const void* mine, int64_t bytes, void* all) {
  Timed(bytes, [&] { timing.Inner.GatherBytes(mine, bytes, all); });
}
void Broadcast(void* data, int64_t bytes) {
  Timed(bytes, [&] { timing.Inner.Broadcast(data, bytes); });
}
void SendToLeader(const void* data, int64_t bytes) {
  Timed(bytes, [&] { timing.Inner.SendToLeader(data, bytes); });
}
void ReceiveFrom(int32_t rank, void* data, int64_t bytes) {
  Timed(bytes, [&] { timing.Inner.ReceiveFrom(rank, data, bytes); });
}

int TimedMain(int argc, char** argv) {
  timing.Inner = WorldGroup();
  ProcessGroup group = timing.Inner;
  group.SumInt64 = SumInt64;
  group.GatherBytes = GatherBytes;
  group.Broadcast = Broadcast;
  group.SendToLeader = SendToLeader;
  group.ReceiveFrom = ReceiveFrom;
  return VQ_TIMED_MAIN(argc, argv, group);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the main thread calls MPI; the worker threads (-J) never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) return -1;
  const double start = MPI_Wtime();
  const int status = RunProgram(argc, argv, TimedMain);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mine[5] = {MPI_Wtime() - start, timing.Seconds, static_cast<double>(timing.Calls),
                          static_cast<double>(timing.Bytes), static_cast<double>(usage.ru_maxrss)};
  double all[5 * 64] = {};
  if (size <= 64) {
    MPI_Gather(mine, 5, MPI_DOUBLE, all, 5, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    for (int r = 0; rank == 0 && r < size; ++r) {
      const double* row = all + 5 * r;
      std::fprintf(stderr,
                   "rank %d: run %.2f s, in the group's operations %.3f s, %.0f operations, %.0f "
                   "bytes, peak %.0f MiB\n",
                   r, row[0], row[1], row[2], row[3], row[4] / 1024.0);
    }
  }
  MPI_Finalize();
  return status;
}
