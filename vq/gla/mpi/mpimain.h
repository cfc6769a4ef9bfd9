// The frame of every program run as an MPI job (gla-mpi, tovek-mpi): MPI started with only the main
// thread calling it, the group of every process that mpirun started, the standard output of every
// rank but 0 sent to /dev/null, the check that every process was given the same command line,
// SIGUSR1 as the request to stop, and MPI finalized at the end (at exit too, after a help request
// that ends every process in its parse).  The program's own outline over a process group is the
// only thing that a main passes.
//
// mpirun ends the job on Ctrl-C (Open MPI does not pass SIGINT on), so SIGUSR1, which it passes to
// every process, is the request to stop after the current iteration: each process takes it as a
// first Ctrl-C.
#pragma once

#include "procgroup.h"

// A program's outline over a process group: the arguments of main; returns the exit status.
using GroupProgramEntry = int (*)(int argc, char** argv, const ProcessGroup& group);

// Runs `entry` over the world group of the MPI job as the whole program (inside RunProgram of
// program.h) and returns the status for main to return.
int RunMpiProgram(int argc, char** argv, GroupProgramEntry entry);
