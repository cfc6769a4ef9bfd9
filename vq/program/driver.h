// The run outline that tovek and gla share, and the steps it is made of: the parse of the command
// line, the header they print, the checks of their inputs and outputs before the work starts, the
// reading of the training set and the writing of the sorted results.  A program gives only the
// steps in which it differs (ProgramSteps).  Every check that fails prints "ERROR: ..." on
// standard error and ends the program with -1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cb.h"
#include "cbfile.h"
#include "param.h"
#include "partfile.h"
#include "procgroup.h"

// Prints the banner of the registered program, the file names and the selected settings, each
// followed by an empty line.  An empty input-codebook or partition name is left out; a seed other
// than 0 adds the line "Random seed".
void PrintRunHeader(const std::string& trainingSetName, const std::string& inputCodebookName,
                    const std::string& outputCodebookName, const std::string& partitionName,
                    int32_t seed);

// What counts as an output that exists already and is refused without overwrite.
enum class ExistingOutput {
  // Any entry of that name: a file, a folder, a dangling link (which the exclusive create of the
  // output would meet as well).  The long runs of tovek and gla are not lost at their end.
  kAnyEntry,
  // A file that can be read (ExistFile); a folder is left to CheckOutputName (vqtool).
  kReadableFile,
};

// The one refusal of an output before the work starts, in this order:
//  - an output that is one of the inputs (the same file under any name, SameFile; nullptr stands
//    for no input): kNameClashMessage;
//  - without overwrite, an output that exists by the rule: "ERROR: File already exists: %s\n";
//  - an output name that cannot be written (CheckOutputName prints why).
// Each refusal ends the program with -1.
void CheckOutputBeforeRun(const char* path, int overwrite, ExistingOutput rule,
                          std::initializer_list<const char*> inputs = {});

// An input named by a folder ends the program with "ERROR: The name is a folder, not a file: %s\n"
// (opening it would report a missing file).
void CheckInputIsNoFolder(const char* path);

// A training set needs an entry of positive frequency: the draws and the error divide by the total.
void CheckTrainingSetUsable(const TrainingSet& trainingSet, const std::string& name);

// An input codebook needs code vectors of the training set's dimension.
void CheckInputCodebookUsable(const Codebook& codebook, const TrainingSet& trainingSet,
                              const std::string& name);

// An input codebook whose elements are narrower than the training set's takes the training set's
// element format (BytesPerElement, MinValue and MaxValue): its code vectors become centroids of
// training vectors, so it is written in the width that holds them.  A wider codebook is kept.
void WidenToTrainingSetElements(Codebook& codebook, const TrainingSet& trainingSet);

// A random initial codebook of bookSize entries needs as many distinct training vectors.
void CheckEnoughDistinctVectors(const TrainingSet& trainingSet, int32_t bookSize);

// Sorts the codebook in descending data order and returns, for every entry index before the sort,
// its index after it (a block of BookSize entries that the caller releases).  Whole entries move
// in the sort, so the vector pointers identify them.
int32_t* SortCodebookWithRenumbering(Codebook& codebook);

// Warns about duplicate code vectors (quiet level 2 and above), sorts the codebook, writes it and,
// when a partition name is given, the partitioning numbered after the sorted codebook.  Both are
// put in place together, only when both are complete (an output group).  With pieces, the
// partitioning's map comes from them (the shares of a run over processes, partfile.h) and the
// training set is not used.
void WriteRunResults(const std::string& codebookName, Codebook& codebook,
                     const std::string& partitionName, const Partitioning& partitioning,
                     const TrainingSet& trainingSet, int overwrite, int quietLevel,
                     const PartitionMapPieces* pieces = nullptr);

// ---- The run outline ----------------------------------------------------------------------------

// Rows that every program of the outline puts first in its parameter table, after the sentinel.
inline constexpr int kQuietLevelRow = 1;
inline constexpr int kOverwriteRow = 2;
inline constexpr int kSavePartitionRow = 3;

// The rows themselves (-Q, -O, -P) and the blank sentinel that opens and closes every table.
inline constexpr ParameterRecord kSentinelRecord = {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0,
                                                    0,   {},  0};
inline constexpr ParameterRecord kQuietLevelRecord = {
    "Quiet level", 'Q', 1, kIntegerParameter, 0, 0, 99, 2, 0, {}, 0};
inline constexpr ParameterRecord kOverwriteRecord = {
    "Overwrite existing file", 'O', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0};
inline constexpr ParameterRecord kSavePartitionRecord = {
    "Save partition file", 'P', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0};

// The print flags of those three rows: the settings list shows only the save-partition flag, and
// only when it is set.
void SetOutlineRowPrinting(ParameterRecord* rows);

// What the outline has parsed, as the program's steps see it.
struct RunRequest {
  std::string TrainingSetName;
  std::string InputCodebookName;  // empty when none is given
  std::string OutputCodebookName;
  std::string PartitionName;  // empty unless -P: the partitioning is not saved
  int32_t QuietLevel;
  int32_t Overwrite;
  int32_t Seed;  // as given to RunOutline: shown in the header when not 0
  // A run over shares (sharedrun.h): the group of processes, and the records of the training set
  // this process holds; null and empty for a run in one process, which holds the whole set.
  const ProcessGroup* Group = nullptr;
  RecordShare Share = {0, 0, 0};
};

// The steps in which the programs differ.  A step that is nullptr is skipped.
struct ProgramSteps {
  // Registers the program's parameter table (rows kQuietLevelRow to kSavePartitionRow as above).
  void (*UseParameters)();
  // After the names are parsed and the partitioning name is checked, before the header: may
  // change what the settings list shows.
  void (*BeforeHeader)(const RunRequest& request);
  // After the header, before the outputs are checked: refuses unsound settings.
  void (*CheckSettings)(const RunRequest& request);
  // Makes the codebook and its partitioning for the training set, which has been read and checked;
  // both are empty records on entry.  Must not be nullptr.
  void (*Run)(const RunRequest& request, const TrainingSet& trainingSet, Codebook& codebook,
              Partitioning& partitioning);
  // After the results are in place: what a complete run leaves behind no more (a checkpoint).
  void (*AfterResults)(const RunRequest& request);
};

// The whole run of a program with the command line
//   <program> [options] <training set> [<input codebook>] <output codebook>
// parse (ParseParameters; with -P the partitioning name, the output codebook's name with the
// extension "pa", must differ from the other names), BeforeHeader, the header (quiet level above
// 1), CheckSettings, the output checks (kAnyEntry), the training set read and checked
// (CheckTrainingSetUsable; with -P also CheckVectorNames), Run, WriteRunResults, AfterResults,
// the release of every block and checkmemory().  Returns 0; every failure ends the program inside.
//
// With a group (a run over shares, sharedrun.h) the same outline runs on every process: the
// leader alone makes the settings and output checks first, then every process compares its start
// with the leader's (CheckSameRunOnEveryProcess), the others check the settings, each reads its
// share (ReadTrainingSetShare, request.Share), Run runs on the share with request.Group set,
// WriteResultsOverShares writes the results and the leader alone runs AfterResults.
int RunOutline(int argc, char** argv, const ProgramSteps& steps, int32_t seed,
               const ProcessGroup* group = nullptr);
