// tovek-mpi: the tovek program started as an MPI job over a training set cut into shares.
//
//   mpirun -n P tovek-mpi [options] <training set> [<initial codebook>] <output codebook>
//
// Every process runs the outline of tovek (TovekMainOverShares) with -J threads of its own: each
// reads its contiguous share of the records by seeking and searches it, every trial on all
// processes at once with their sums, errors and draws combined exactly (lsshare.h, sharedraw.h).
// So the codebook, the partitioning and every printed line are those of the one-process tovek,
// byte for byte, for any number of processes and threads.  Rank 0 prints (the others' standard
// output goes to /dev/null) and writes the results, the partitioning gathered from the shares.  A
// fatal error on any process ends it with the message and status of tovek, and mpirun then ends
// every other process; outputs are written only at the end, by rank 0, through the safe output of
// the file module, so none is left half written.
//
// Open MPI does not pass SIGINT on: on Ctrl-C mpirun sends SIGTERM after odls_base_sigkill_timeout
// seconds.  SIGTERM and SIGUSR1 (which mpirun passes at once) are the requests to stop after the
// current iteration: each process takes them as a first Ctrl-C (the frame of mpimain.h), and the
// processes agree after every iteration on whether any of them was asked.
#include "mpimain.h"
#include "tovek.h"

int main(int argc, char** argv) {
  return RunMpiProgram(argc, argv, TovekMainOverShares);
}
