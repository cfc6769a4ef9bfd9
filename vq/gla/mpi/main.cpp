// gla-mpi: the gla program with its training set shared among MPI processes.
//
//   mpirun -n P gla-mpi [options] <training set> [<initial codebook>] <output codebook>
//
// Each process reads only its contiguous share of the training-set records and runs every
// partition step on it; the engine's share seam sums the partitions, errors and counters over the
// processes as integers, so the codebook, the partitioning and every printed line are those of
// the one-process gla, byte for byte, for any P.  Rank 0 prints, draws or reads the initial
// codebook (and sends it to the others) and writes the results; the other processes print
// nothing on standard output.  A fatal error on any process ends it with the message and status
// of gla, and mpirun then ends every other process; outputs are written only at the end, by rank
// 0, through the safe output of the file module, so none is left half written.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cb.h"
#include "cbfile.h"
#include "distkernel.h"
#include "driver.h"
#include "file.h"
#include "gla.h"
#include "glaengine.h"
#include "glaprog.h"
#include "glashare.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "program.h"
#include "random.h"
#include "sa.h"

namespace {

using glaprog::Parameter;
using glashare::Run;

// A help request makes every process print the usage and end at once, together.
bool finalizeAtExit = false;

void FinalizeAtExit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalizeAtExit && finalized == 0) MPI_Finalize();
}

bool IsHelpArgument(const char* argument) {
  return std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "--help") == 0 ||
         std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-H") == 0;
}

int32_t Setting(int row) {
  return Parameter[row].Value;
}

// The share of this process, read; TotalFreq becomes the whole set's.  Rank 0 checks the header
// first, so that a fault of it is reported once.
void ReadShare(const RunRequest& request, const glashare::ShareRun& base, TrainingSet& share,
               glashare::ShareRun& run) {
  const char* path = request.TrainingSetName.c_str();
  int version = 0;
  int64_t records = 0;
  if (base.Rank == 0) records = CodebookFileRecords(path, version);
  MPI_Bcast(&records, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  run = base;
  run.Share = ShareOfRecords(records, base.Processes, base.Rank);
  int32_t headerTotal = 0;
  ReadCodebookShare(path, run.Share, share, headerTotal);
  // The total frequency of the whole set, checked where the running sum passes 32 bits.
  int64_t before = 0;
  const int64_t mine = share.TotalFreq;
  MPI_Exscan(&mine, &before, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (base.Rank == 0) before = 0;
  if (before <= INT32_MAX && before + mine > INT32_MAX) {
    int64_t running = before;
    for (int32_t i = 0; i < share.BookSize; ++i) {
      running += share.Book[i].Freq;
      if (running > INT32_MAX) {
        FatalError("ERROR: Total frequency of the vectors in %s exceeds %d (at vector %lld).\n",
                   path, INT32_MAX, static_cast<long long>(run.Share.First + i));
      }
    }
  }
  int64_t total = mine;
  MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (total > INT32_MAX) ExitProcessing(-1);  // reported by the process where it passed
  if (base.Rank == 0 && version == 2 && total != headerTotal) {
    PrintMessage("WARNING: TotalFreq header field = %d but calculated totalfreq = %d.\n",
                 headerTotal, static_cast<int32_t>(total));
  }
  share.TotalFreq = static_cast<int32_t>(total);
  if (total == 0) {
    FatalError("ERROR: Training set has no vectors of positive frequency: %s\n", path);
  }
}

// The initial codebook on rank 0, as gla makes it, then sent to every process with the generator
// state.  A drawn codebook needs the whole set: rank 0 reads it for the draw and frees it.
void MakeSharedInitialCodebook(const RunRequest& request, const TrainingSet& share,
                               Codebook& codebook) {
  int32_t low = 0;
  int32_t high = 0;
  glashare::ElementRangeOverProcesses(share, low, high);
  if (Run().Rank == 0) {
    if (request.InputCodebookName.empty()) {
      TrainingSet whole{};
      ReadCodebook(request.TrainingSetName.c_str(), whole);
      glaprog::MakeInitialCodebook(request, whole, codebook);
      FreeCodebook(whole);
    } else {
      // The checks of an input codebook look at the set's shape and its element range only: a
      // stand-in of two vectors holding the smallest and largest element gives them.
      TrainingSet range{};
      CreateNewCodebook(range, 2, share);
      range.BookSize = low <= high ? 2 : 0;
      const int32_t dimension = CodebookDimension(share);
      for (int32_t k = 0; k < dimension; ++k) {
        range.Book[0].Vector[k] = low;
        range.Book[1].Vector[k] = high;
      }
      glaprog::MakeInitialCodebook(request, range, codebook);
      range.BookSize = 2;
      FreeCodebook(range);
    }
  }
  glashare::BroadcastCodebook(codebook, share);
  glashare::BroadcastRandomState();
}

// The error per element of the optimal partition of the share's vectors, over the whole set.
double SharedPartitionError(const TrainingSet& share, const Codebook& codebook,
                            const Partitioning& partitioning) {
  const int32_t dimension = CodebookDimension(share);
  __int128 sum = 0;
  for (int32_t i = 0; i < share.BookSize; ++i) {
    const int64_t d = VectorDistance(codebook.Book[partitioning.Map[i]].Vector,
                                     share.Book[i].Vector, dimension, MAXDIST, 0);
    sum += static_cast<__int128>(d) * share.Book[i].Freq;
  }
  sum = glashare::SumOverProcesses128(sum);
  return distkernel::MeanOf(
      sum, distkernel::ErrorDivisor(share.BlockSizeX, share.BlockSizeY, share.TotalFreq));
}

void Refine(const RunRequest& request, const TrainingSet& share, Codebook& codebook,
            Partitioning& partitioning) {
  MakeSharedInitialCodebook(request, share, codebook);
  SASchedule schedule;
  SASchedule* noise = glaprog::NoiseSchedule(schedule);
  CreateNewPartitioning(partitioning, share, codebook.BookSize);
  GenerateOptimalPartitioningGeneral(share, codebook, partitioning, 0);
  const int32_t maxIterations = Setting(glaprog::kIterations);
  double finalError = maxIterations > 0 ? 0.0 : SharedPartitionError(share, codebook, partitioning);
  glashare::CombineWholePartitioning(partitioning);
  double startError = 0.0;
  double endError = 0.0;
  int32_t iterations = 0;
  glaengine::Engine.Share = glashare::Seam();
  GLA(share, codebook, noise, &partitioning, maxIterations, startError, endError, iterations);
  glaengine::Engine.Share = nullptr;
  if (maxIterations > 0) finalError = endError;
  std::printf("%9.4f\n", PrintableError(finalError, codebook));
  std::fflush(stdout);
}

constexpr const char* kSeparator = "-------------------------------------";

// Where the partitioning lines go while the maps arrive.
struct PartitionOutput {
  FILE* File;
  const int32_t* Renumber;
};

void WriteMapLines(void* context, const int32_t* map, int64_t count) {
  const PartitionOutput& out = *static_cast<PartitionOutput*>(context);
  for (int64_t v = 0; v < count; ++v) {
    const int32_t p = map[v];
    const int32_t number = p < 0 ? 0 : out.Renumber[p] + 1;
    if (std::fprintf(out.File, "%i\n", number) < 0) AbandonOutput(out.File);
  }
}

// WriteRunResults of gla, the partitioning gathered from the shares in order.
void WriteSharedResults(const RunRequest& request, Codebook& codebook,
                        const Partitioning& partitioning) {
  const bool root = Run().Rank == 0;
  const bool savePartition = !request.PartitionName.empty();
  int32_t* renumber = nullptr;
  PartitionOutput out = {nullptr, nullptr};
  if (root) {
    const int32_t duplicates = DuplicatesInCodebook(codebook);
    if (duplicates != 0 && request.QuietLevel > 1) {
      PrintMessage("WARNING: Final CB contains %i duplicates.\n", duplicates);
    }
    renumber = SortCodebookWithRenumbering(codebook);
    BeginOutputGroup();
    WriteCodebook(request.OutputCodebookName.c_str(), codebook, request.Overwrite);
    if (savePartition) {
      out.File = OpenFile(request.PartitionName.c_str(), kFileModeWrite, request.Overwrite);
      out.Renumber = renumber;
      if (std::fprintf(out.File, "%s\n%i\n%lld\n", partitioning.VersionString,
                       partitioning.PartitionCount,
                       static_cast<long long>(Run().Share.Total)) < 0) {
        AbandonOutput(out.File);
      }
      const char* method = OptionalHeaderLineText(partitioning.GenerationMethod);
      if (method[0] != '\0' && std::fprintf(out.File, "%s\n", method) < 0) {
        AbandonOutput(out.File);
      }
      if (std::fprintf(out.File, "%s\n", kSeparator) < 0) AbandonOutput(out.File);
    }
  }
  if (savePartition) glashare::GatherMapsInOrder(partitioning, WriteMapLines, &out);
  if (root) {
    if (savePartition && FileClose(out.File) != 0) ExitProcessing(-1);
    deallocate(renumber);
    if (CommitOutputGroup() != 0) ExitProcessing(-1);
  }
  glashare::AwaitRankZero(0);
}

int GlaMpiMain(int argc, char** argv) {
  glashare::ShareRun base = {0, 1, {0, 0, 0}};
  MPI_Comm_rank(MPI_COMM_WORLD, &base.Rank);
  MPI_Comm_size(MPI_COMM_WORLD, &base.Processes);

  glaprog::UseGlaParameters();
  FileNameSlot slots[3] = {
      {"", "ts", 0, kInputFile},
      {"", "cb", 1, kInputFile},
      {"", "cb", 0, kOutputFile},
  };
  ParseParameters(argc, argv, 3, slots);
  RunRequest request{slots[0].FileName,
                     slots[1].FileName,
                     slots[2].FileName,
                     std::string(),
                     Value_(kQuietLevelRow),
                     Value_(kOverwriteRow),
                     0};
  if (Value_(kSavePartitionRow) != 0) {
    request.PartitionName = DerivedFileName(request.OutputCodebookName, "pa");
    CheckNameDiffersFromSlots(request.PartitionName, 3, slots);
  }
  glaprog::ShowUsedSettings(request);
  if (request.QuietLevel > 1) {
    PrintRunHeader(request.TrainingSetName, request.InputCodebookName, request.OutputCodebookName,
                   request.PartitionName, 0);
  }
  glaprog::CheckEngineSettings(request);
  if (Setting(glaprog::kCheckpointInterval) != 0) {
    if (base.Rank == 0) FatalError("ERROR: gla-mpi writes no checkpoints yet (-K); run gla.\n");
    ExitProcessing(-1);
  }
  if (base.Processes > 1 && Setting(glaprog::kSnap) == 1) {
    if (base.Rank == 0) {
      FatalError(
          "ERROR: Snap to training vectors (-T1) needs the whole training set in one process: "
          "run gla, or gla-mpi with one process.\n");
    }
    ExitProcessing(-1);
  }
  if (base.Rank == 0) {
    CheckOutputBeforeRun(request.OutputCodebookName.c_str(), request.Overwrite,
                         ExistingOutput::kAnyEntry);
    if (!request.PartitionName.empty()) {
      CheckOutputBeforeRun(request.PartitionName.c_str(), request.Overwrite,
                           ExistingOutput::kAnyEntry);
    }
  }

  TrainingSet share{};
  Codebook codebook{};
  Partitioning partitioning{};
  glashare::ShareRun run = base;
  ReadShare(request, base, share, run);
  glashare::BeginShareRun(run, CodebookDimension(share));
  Refine(request, share, codebook, partitioning);
  WriteSharedResults(request, codebook, partitioning);
  glashare::EndShareRun();
  FreeCodebook(share);
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  checkmemory();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Only rank 0 speaks on standard output; errors reach standard error from any process.
  if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) return -1;
  for (int i = 1; i < argc; ++i) {
    if (IsHelpArgument(argv[i])) finalizeAtExit = true;
  }
  std::atexit(FinalizeAtExit);
  const int status = RunProgram(argc, argv, GlaMpiMain);
  MPI_Finalize();
  return status;
}
