#include "tovek.h"

#include "param.h"

namespace tovek {

ParameterRecord Parameter[kParameterRows] = {
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
    {"Quiet level", 'Q', 1, kIntegerParameter, 0, 0, 99, 2, 0, {}, 0},
    {"Overwrite existing file", 'O', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
    {"Save partition file", 'P', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
    {"Codebook size", 'S', 0, kFlagParameter, 0, 0, 1, 0, 1, {}, 0},
    {"Book size (min)", 'S', 1, kIntegerParameter, 0, 1, 30000, 256, 1, {}, 0},
    {"Book size (max)", 'S', 2, kIntegerParameter, 0, 0, 30000, 0, 1, {}, 0},
    {"Number of iterations", 'N', 1, kIntegerParameter, 0, 0, 30000, 1, 1, {}, 0},
    {"Swapping method",
     'M',
     1,
     kEnumerationParameter,
     0,
     0,
     3,
     1,
     1,
     {"No swapping", "Random swap", "Deterministic swap", "Tabu swap"},
     0},
    {"Number of GLA iterations", 'G', 1, kIntegerParameter, 0, 0, 30000, 2, 1, {}, 0},
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
};

namespace {

ParameterTable table = {
    Parameter,
    kParameterRows,
    "TOVEK",
    "Version 0.06",
    "5.3.99",
    "LS - Local Search algorithm using Swapping Techniques.",
    "<training set> <codebook>",
    "bridge tmp",
    InitializePrintingConditions,
};

}  // namespace

void UseTovekParameters() {
  SetParameterTable(&table);
}

void InitializePrintingConditions() {
  Parameter[kQuietLevel].ShallWePrint = 0;
  Parameter[kOverwrite].ShallWePrint = 0;
  Parameter[kSavePartition].ShallWePrint = Parameter[kSavePartition].Value;
  Parameter[kCodebookSizeFlag].ShallWePrint = 0;
  Parameter[kMinBookSize].ShallWePrint = 1;
  Parameter[kMaxBookSize].ShallWePrint = Parameter[kMaxBookSize].Value > 0 ? 1 : 0;
  Parameter[kIterations].ShallWePrint = 1;
  Parameter[kSwapMethod].ShallWePrint = 1;
  Parameter[kGLAIterations].ShallWePrint = Parameter[kGLAIterations].Value > 0 ? 1 : 0;
}

}  // namespace tovek
