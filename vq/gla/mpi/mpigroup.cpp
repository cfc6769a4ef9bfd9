// The process group over MPI_COMM_WORLD.  Counts beyond the int of the MPI interface travel in
// pieces.
#include "mpigroup.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "interfc.h"

namespace {

// Both limits keep a piece's count within the int that MPI takes: 2^30 bytes, or 2^24 values (2^27
// bytes).
constexpr int64_t kPieceBytes = int64_t{1} << 30;
constexpr int64_t kPieceValues = int64_t{1} << 24;

// Sums in place, element by element. Every process must pass the same count, since it sets how
// many collective calls each one makes.
void SumInt64(int64_t* values, int64_t count) {
  for (int64_t at = 0; at < count; at += kPieceValues) {
    const int n = static_cast<int>(std::min(kPieceValues, count - at));
    MPI_Allreduce(MPI_IN_PLACE, values + at, n, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  }
}

// `all` needs room for `bytes` from every rank, laid out in rank order. Gathering in pieces would
// interleave the ranks' blocks, so a larger block ends the run instead.
void GatherBytes(const void* mine, int64_t bytes, void* all) {
  if (bytes > INT_MAX)
    FatalError("ERROR: A gathered block of %lld bytes is too large.\n",
               static_cast<long long>(bytes));
  MPI_Allgather(mine, static_cast<int>(bytes), MPI_BYTE, all, static_cast<int>(bytes), MPI_BYTE,
                MPI_COMM_WORLD);
}

// Rank 0's data overwrites everyone else's; 2.5 * 2^30 bytes take three calls, the last of 2^29.
void Broadcast(void* data, int64_t bytes) {
  char* at = static_cast<char*>(data);
  for (int64_t done = 0; done < bytes; done += kPieceBytes) {
    const int n = static_cast<int>(std::min(kPieceBytes, bytes - done));
    MPI_Bcast(at + done, n, MPI_BYTE, 0, MPI_COMM_WORLD);
  }
}

void SendToLeader(const void* data, int64_t bytes) {
  const char* at = static_cast<const char*>(data);
  for (int64_t done = 0; done < bytes; done += kPieceBytes) {
    const int n = static_cast<int>(std::min(kPieceBytes, bytes - done));
    MPI_Send(at + done, n, MPI_BYTE, 0, 0, MPI_COMM_WORLD);
  }
}

// Must be given the byte count the sender used: MPI keeps messages of one sender and tag in order,
// so equal counts pair piece with piece.
void ReceiveFrom(int32_t rank, void* data, int64_t bytes) {
  char* at = static_cast<char*>(data);
  for (int64_t done = 0; done < bytes; done += kPieceBytes) {
    const int n = static_cast<int>(std::min(kPieceBytes, bytes - done));
    MPI_Recv(at + done, n, MPI_BYTE, rank, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

void Finalize() {
  MPI_Finalize();
}

}  // namespace

ProcessGroup WorldGroup() {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return ProcessGroup{rank,      size,         SumInt64,    GatherBytes,
                      Broadcast, SendToLeader, ReceiveFrom, Finalize};
}
