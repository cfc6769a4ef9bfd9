// The codebook subsystem's umbrella header: codebooks, training sets and partitionings, the data
// model on which every algorithm works.  It only includes the header of each concept; new code
// includes the concept header it uses.
//
//   cbrecord.h   records and texts: BookNode, Codebook, creation, copies, release
//   cbfile.h     the codebook and training-set file format, the file-kind probe
//   partition.h  partitionings and ChangePartition, the one way a vector changes partition
//   partfile.h   the partitioning file
//   cbdist.h     distances, error functions, CheckDistanceRange
//   cbpart.h     nearest-code search, optimal partition and centroid updates
//
// Main invariant of the whole subsystem: records are plain values owned by their user, all memory
// comes from the counted allocator, and every failure is fatal ("ERROR: ..." on standard error,
// then exit status -1).
#pragma once

#include "cbdist.h"
#include "cbfile.h"
#include "cbpart.h"
#include "cbrecord.h"
#include "partfile.h"
#include "partition.h"
