// The process group (procgroup.h) of the processes of an MPI job: MPI_COMM_WORLD, with its rank and
// size, and the group's operations as MPI collectives and point-to-point messages.  MPI must be
// initialized before WorldGroup() and the group used only until MPI_Finalize.
#pragma once

#include "procgroup.h"

// The group of every process that mpirun started.
ProcessGroup WorldGroup();
