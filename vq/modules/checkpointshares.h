// The checkpoint of a run over shares (procgroup.h): one file, written by the leader, that holds
// every process's own state.  The leader writes the number of processes, then each process's
// state in rank order, each as its length and its bytes.
#pragma once

#include "checkpoint.h"
#include "procgroup.h"

// Every process's state `mine` in `all` on the leader, as above (collective; `all` is left
// alone on the other processes).
void GatherStatesToLeader(const ProcessGroup& group, const CheckpointState& mine,
                          CheckpointState& all);

// This process's state among those of every process in `all`, read from its file; a file of
// another number of processes, or whose lengths do not add up, ends the program with the
// damaged-checkpoint message.
CheckpointState StateOfProcess(CheckpointState& all, const ProcessGroup& group);
