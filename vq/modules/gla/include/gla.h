// GLA engine: refines a codebook for a training set by iterations of the generalized Lloyd
// algorithm (centroid step, then nearest-code partition step) until the error stops falling or an
// iteration limit is reached.  Seven variants of the partition step are available, all of which
// find a nearest code vector for the squared Euclidean distance when current distances are used
// and the training vectors carry no noise; they differ in how much work the search costs:
//
//   0 full search          1 local (only the code vectors that moved, where that suffices)
//   2 Wu's ball intersection
//   3 triangle-inequality elimination (TIE)      4 local TIE
//   5 mean-ordered partial search (MPS)          6 local MPS
//
// Optional simulated-annealing noise (sa.h) can be added to the code vectors after each centroid
// step, to the training vectors during the search, or both.
//
// Configure once with SetGLAParameters, then run with GLA.  Source files: gla.cpp (parameters,
// workspace, centroid step, iteration frame and entry), glafull.cpp (variants 0 and 1), glawu.cpp
// (code-distance table and variant 2), glatie.cpp (variants 3 and 4), glamps.cpp (5 and 6).
#pragma once

#include <cstdint>

#include "cb.h"
#include "sa.h"

inline constexpr int32_t kGLAMethodCount = 7;

// Stores the settings of every later GLA run.  errorfunction is one of the error-function codes of
// the codebook module (0, 1, 11, 12); an unknown code ends the program.
void SetGLAParameters(int32_t QuietLevel, int32_t GLAMethod, int32_t UsePDS,
                      int32_t UseCurrentDistance, int32_t SnapToTrainingVectors,
                      int32_t errorfunction);

// Refuses, with an "ERROR: ..." message and status -1, the combinations that could not run
// soundly: a local variant (1, 4, 6) or the TIE variant 3 without current distances, and a noise
// schedule that can never cool below 0.5 (the run would never end).  GLA makes this check itself;
// a program can call it early to refuse bad settings before any work.
void CheckGLASettings(const SASchedule* schedule);

// Runs the engine.  partitioning may be null (the engine then starts from every training vector in
// partition 0 with a partitioning of its own); schedule may be null (no noise).  A maxIterations
// of 0 or less does nothing but the total line and the frequencies below.  startError is the error
// per element after the first partition step, endError the one at the end, iterations the number
// of iterations done.  On return the Freq of every code vector is the total frequency of its
// partition in the final partitioning (the given one when no iteration runs).  Esc or a first
// Ctrl-C ends the run after the iteration in progress, with a codebook and partitioning that
// belong together; a second Ctrl-C ends the program at once.
void GLA(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
         Partitioning* partitioning, int32_t maxIterations, double& startError, double& endError,
         int32_t& iterations);

// ---- Engine internals, shared by the engine's source files and visible to its tests -----------
namespace glaengine {

struct GLAParameters {
  int32_t QuietLevel;
  int32_t GLAMethod;
  int32_t UsePDS;
  int32_t UseCurrentDistance;
  int32_t SnapToTrainingVectors;
};

using DistanceFunction = int64_t (*)(const int32_t* a, const int32_t* b, int32_t dimension,
                                     int64_t bound, int type);

extern GLAParameters ModuleParameters;
extern int32_t errorfunction;
extern int32_t distancefunction;
extern DistanceFunction distancef;

// Work counters.  ksum/ndistcalcs/ndistcalcssavedby0 are cleared by every iteration line; the
// totals grow over the whole life of the program.
extern int64_t ksum;
extern int64_t ndistcalcs;
extern int64_t ksumtotal;
extern int64_t ndistcalcstotal;
extern int64_t Nnearer;
extern int64_t ndistcalcssavedby0;

// Weighted error sums are formed in 128 bits, so no training set can wrap them.
using ErrorSum = __int128;
inline constexpr ErrorSum kNoErrorYet =
    static_cast<ErrorSum>((static_cast<unsigned __int128>(1) << 127) - 1);  // no error computed yet

// The code vectors that changed in the last centroid step; List is ascending.
struct ChangeSet {
  int32_t* Member;  // 1 if the code vector is in the set
  int32_t* List;    // members in the order they were added
  int32_t Size;
  int32_t Capacity;
};

void ChangeSetAdd(ChangeSet& set, int32_t code);
void ChangeSetClear(ChangeSet& set);
// List[k], with k checked against Size.
int32_t ChangeSetAt(const ChangeSet& set, int32_t k);

struct GLAWorkspace {
  glaengine::ChangeSet* ChangeSet;  // local variants or QuietLevel >= 3, else null
  Codebook PreviousBook;            // present with ChangeSet
  int32_t* ChangedFreq;             // present with ChangeSet
  int64_t* CurrentDistance;         // per training vector, always
  int32_t* Nearer;                  // present with ChangeSet
  int64_t** CodeDistance;           // variants 2, 3, 4: n rows of n + 1
  int32_t** SortedCodes;            // variants 2, 3, 4: n rows of n + 1
  int32_t** SortedChangedCodes;     // variants 2, 3, 4: n rows of n + 1
  int64_t* CodeSum;                 // variants 5, 6
  int32_t* CodesBySum;              // variants 5, 6
  int32_t* ChangedCodesBySum;       // variants 5, 6
};

int IsLocalVariant(int32_t method);

int64_t VectorDistanceTrivial(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound,
                              int type);
int64_t VectorDistancePDS(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound,
                          int type);

// 4 x d as the ball and TIE tests use it, saturating at the largest int64 value.
inline int64_t FourTimes(int64_t d) {
  constexpr int64_t kMax = MAXDIST;
  return d > kMax / 4 ? kMax : 4 * d;
}

void InitializeGeneral(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning* partitioning, Partitioning*& partitioningInUse,
                       GLAWorkspace& workspace);
void ShutDownGeneral(const Codebook& codebook, const Partitioning* partitioning,
                     Partitioning* partitioningInUse, GLAWorkspace& workspace);
void ComputeNewBook(const Codebook& trainingSet, Codebook& codebook, const SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace);
void CalculateCurrentDistances(const Codebook& trainingSet, const Codebook& codebook,
                               const Partitioning& partitioning, GLAWorkspace& workspace, int type);
ErrorSum WeightedError(const Codebook& trainingSet, const GLAWorkspace& workspace);
void PrintIterationInfo(const Codebook& trainingSet, const Codebook& codebook,
                        const SASchedule* schedule, int32_t iteration, ErrorSum previous,
                        ErrorSum current, int32_t changed, const GLAWorkspace& workspace);

// The vector a partition step searches with: the training vector itself, or a noisy copy of it
// when the schedule puts noise on the training set.
struct SearchVectors {
  const Codebook* TrainingSet;
  const SASchedule* Schedule;
  BookNode Scratch;
  int Noisy;
};
void BeginSearchVectors(SearchVectors& search, const Codebook& trainingSet,
                        const SASchedule* schedule);
const int32_t* SearchVector(SearchVectors& search, int32_t i);
void EndSearchVectors(SearchVectors& search);

// Run routines: the common iteration frame with each variant's preparation and partition step.
using RunRoutine = void (*)(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                            Partitioning& partitioning, GLAWorkspace& workspace,
                            int32_t maxIterations, double& startError, double& endError,
                            int32_t& iterations);
void RunGLAFullSearch(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&,
                      int32_t, double&, double&, int32_t&);
void RunGLALocal(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
                 double&, double&, int32_t&);
void RunGLAWu(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
              double&, double&, int32_t&);
void RunGLATIE(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
               double&, double&, int32_t&);
void RunGLALocalTIE(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
                    double&, double&, int32_t&);
void RunGLAMPS(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
               double&, double&, int32_t&);
void RunGLALocalMPS(const Codebook&, Codebook&, SASchedule*, Partitioning&, GLAWorkspace&, int32_t,
                    double&, double&, int32_t&);

// A variant's preparation for the current codebook (first: before the first partition step) and
// its partition step, which returns the number of training vectors that changed partition.
using PrepareRoutine = void (*)(const Codebook& codebook, GLAWorkspace& workspace, int first);
using PartitionStep = int32_t (*)(const Codebook& trainingSet, const Codebook& codebook,
                                  const SASchedule* schedule, Partitioning& partitioning,
                                  GLAWorkspace& workspace, int first);
// Sets the Freq of every code vector to the total frequency of its partition.
void TakeFrequenciesOfPartitions(const Partitioning& partitioning, Codebook& codebook);

void RunGLAFrame(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                 Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                 double& startError, double& endError, int32_t& iterations, PrepareRoutine prepare,
                 PartitionStep step);

// Full search and local search.
int32_t FindNearestVectorInCB(const int32_t* vector, int32_t i, const Codebook& codebook,
                              int32_t current, GLAWorkspace& workspace, int type);
int32_t FindNearestVectorsLocal(const Codebook& trainingSet, const Codebook& codebook,
                                const SASchedule* schedule, Partitioning& partitioning,
                                GLAWorkspace& workspace);

// Code-distance table, sorted rows and Wu's search.
void CalculateDistanceMatrix(const Codebook& codebook, GLAWorkspace& workspace);
void SortDistanceMatrixRows(const Codebook& codebook, GLAWorkspace& workspace, int first);
int cmpDistanceMatrix(const void* x, const void* y, void* row);
int32_t B(const int64_t* row, const int32_t* list, int32_t start, int32_t end, int64_t dist);
int32_t FindNearestVectorGLAWu(const int32_t* vector, int32_t i, const Codebook& codebook,
                               int32_t current, GLAWorkspace& workspace, int type, int64_t* Marks,
                               int64_t& MarkValue, int32_t* candidates);

// Triangle-inequality elimination.
int32_t FindNearestVectorsGLATIE(const Codebook& trainingSet, const Codebook& codebook,
                                 const SASchedule* schedule, Partitioning& partitioning,
                                 GLAWorkspace& workspace);
int32_t FindNearestVectorsGLALocalTIE(const Codebook& trainingSet, const Codebook& codebook,
                                      const SASchedule* schedule, Partitioning& partitioning,
                                      GLAWorkspace& workspace);
void DistanceMatrixCalculateChanged(const Codebook& codebook, int64_t** CodeDistance,
                                    const ChangeSet& changeSet, int type);
// Walks row R of code vector c from position m while the code distance stays below x, examining
// each code vector with the partial distance bound d; updates best and d.
void TIEWalk(const int32_t* vector, const Codebook& codebook, const int64_t* distanceRow,
             const int32_t* R, int32_t m, int64_t x, int32_t& best, int64_t& d);

// Mean-ordered partial search.
int cmpCodeSum(const void* x, const void* y, void* CodeSum);
int32_t MPSStartPosition(const int64_t* CodeSum, const int32_t* order, int32_t m, int64_t s);
int32_t FindNearestVectorGLAMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                GLAWorkspace& workspace, int type);
int32_t FindNearestVectorGLALocalMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                     int32_t current, GLAWorkspace& workspace, int type);
int32_t FindNearestVectorsGLALocalMPS(const Codebook& trainingSet, const Codebook& codebook,
                                      const SASchedule* schedule, Partitioning& partitioning,
                                      GLAWorkspace& workspace);

}  // namespace glaengine
