// tovek-mpi: the tovek program started as an MPI job over a training set cut into shares.
//
//   mpirun -n P tovek-mpi [options] <training set> [<initial codebook>] <output codebook>
//
// Every process runs the outline of tovek (TovekMainOverShares) with -J threads of its own: each
// reads its contiguous share of the records by seeking and, for the search, the whole training
// set, on which it runs the very search of tovek from the leader's generator state.  So the
// codebook, the partitioning and every printed line are those of the one-process tovek, byte for
// byte, for any number of processes and threads.  Rank 0 prints (the others' standard output goes
// to /dev/null) and writes the results, the partitioning gathered from the shares.  A fatal error
// on any process ends it with the message and status of tovek, and mpirun then ends every other
// process; outputs are written only at the end, by rank 0, through the safe output of the file
// module, so none is left half written.
//
// mpirun ends the job on Ctrl-C (Open MPI does not pass SIGINT on), so SIGUSR1, which it passes to
// every process, is the request to stop after the current iteration: each process takes it as a
// first Ctrl-C (the frame of mpimain.h), and the processes agree after every iteration on whether
// any of them was asked.
#include "mpimain.h"
#include "tovek.h"

int main(int argc, char** argv) {
  return RunMpiProgram(argc, argv, TovekMainOverShares);
}
