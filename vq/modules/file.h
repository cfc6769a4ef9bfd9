// The file module's umbrella header: file access for every program.  It only includes the header
// of each topic; new code includes the topic header it uses.
//
//   filename.h  file names: the last component, the extension rule, comparisons
//   fileopen.h  opening files and safe output (output groups, SameFile, CheckOutputName)
//   fileint.h   integers of 1 to 4 bytes in either byte order
//   filehead.h  the header lexer of the codebook and partitioning files
//   filebits.h  a bit stream over a file
//
// Main invariant: a file opened for writing never replaces its target until it is complete (see
// fileopen.h).
#pragma once

#include "filebits.h"
#include "filehead.h"
#include "fileint.h"
#include "filename.h"
#include "fileopen.h"
