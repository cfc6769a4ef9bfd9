// The frame of every program run as an MPI job (gla-mpi, tovek-mpi): MPI started with only the main
// thread calling it, the group of every process that mpirun started, the standard output of every
// rank but 0 sent to /dev/null, the check that every process was given the same command line,
// SIGUSR1 and SIGTERM as the request to stop, and MPI finalized at the end (at exit too, after a
// help request that ends every process in its parse).  The program's own outline over a process
// group is the only thing that a main passes.
//
// Open MPI's mpirun does not pass SIGINT on: on Ctrl-C it sends every process SIGCONT, after
// odls_base_sigkill_timeout seconds SIGTERM, and after as many again SIGKILL (a second Ctrl-C ends
// the job at once).  So SIGTERM, and SIGUSR1, which mpirun passes on as it comes, are taken as a
// first Ctrl-C: the run stops after the current iteration on every process and writes its results
// (with checkpoints on, a SIGTERM writes the checkpoint instead, as in the one-process programs),
// provided the timeout leaves the time for an iteration and the writing.
#pragma once

#include "procgroup.h"

// A program's outline over a process group: the arguments of main; returns the exit status.
using GroupProgramEntry = int (*)(int argc, char** argv, const ProcessGroup& group);

// Runs `entry` over the world group of the MPI job as the whole program (inside RunProgram of
// program.h) and returns the status for main to return.
int RunMpiProgram(int argc, char** argv, GroupProgramEntry entry);
