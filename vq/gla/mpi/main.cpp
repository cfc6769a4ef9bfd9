// gla-mpi: the gla program with its training set shared among MPI processes.
//
//   mpirun -n P gla-mpi [options] <training set> [<initial codebook>] <output codebook>
//
// Every process runs the outline of gla (GlaMainOverShares) on its contiguous share of the
// training-set records, with -J threads of its own; the engine sums the partitions, errors and
// counters over the processes as integers, so the codebook, the partitioning and every printed
// line are those of the one-process gla, byte for byte, for any number of processes and threads.
// Rank 0 prints (the others' standard output goes to /dev/null), makes the initial codebook and
// writes the results.  A fatal error on any process ends it with the message and status of gla,
// and mpirun then ends every other process; outputs are written only at the end, by rank 0,
// through the safe output of the file module, so none is left half written.
//
// Open MPI's mpirun does not pass SIGINT on; on Ctrl-C it sends SIGTERM after a delay, and
// SIGUSR1 it passes on at once: each process takes either as a first Ctrl-C and the run stops
// after the current iteration (the frame of mpimain.h).
#include "glaprog.h"
#include "mpimain.h"

int main(int argc, char** argv) {
  return RunMpiProgram(argc, argv, GlaMainOverShares);
}
