// GLA iterations to a fixed point for the starts of the local search: the centroid step with the
// refill of empty partitions, then the optimal partition, whose searches after the first look only
// at the code vectors that moved where that gives the same code vector as the whole search.
#pragma once

#include <cstdint>
#include <functional>

#include "cbrecord.h"
#include "partition.h"

// GLA iterations on `set` (squared Euclidean distance) from the codebook: first the optimal
// partition of the codebook (GenerateOptimalPartitioningGeneral, error function 0), then
// iterations of the centroid step (GenerateOptimalCodebook), the refill of empty partitions
// (FillEmptyPartitions) and the optimal partition, until a centroid step with its refill moves
// no code vector, at most `limit` iterations, and none after an iteration at whose end `stop`
// (when given) returns true.  Leaves the optimal partition of the final codebook in
// `partitioning` (of the set, BookSize partitions) and every code vector's Freq 1, as after a
// draw.  Returns the number of centroid steps made.
//
// The result, the partitioning's member chains included, is that of the plain loop of those
// three module routines, for every thread count.  After the first partition step the search of
// a vector whose code vector stayed or came nearer looks only at the code vectors that moved (no
// other can be strictly nearer than the old nearest distance), as does that of a vector whose
// code vector moved away when a moved one comes strictly nearer than its old distance; every
// other vector is searched over the whole codebook.  The searches run in chunks on the worker
// threads (workers.h), the moves follow in index order.
int32_t RefineToFixedPointByGLA(const Codebook& set, Codebook& codebook, Partitioning& partitioning,
                                int32_t limit, const std::function<bool()>& stop);
