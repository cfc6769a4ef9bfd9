// Parameter table and command-line parsing.
//
// Every setting of a program lives in one table of rows (ParameterRecord) that the program owns and
// registers once at start with SetParameterTable().  The table drives the defaults, the option
// scan with its range checks, the usage text, the list of selected settings and a small saved
// block of 2-byte values.  The module also distributes the non-option arguments over the file-name
// slots that the program provides, completes them with default extensions and refuses an output
// name that equals another name.
//
// Rows 0 and RowCount - 1 of a table are blank sentinels; every operation walks the rows between
// them in increasing order.  All printing goes to standard output; every error of this module
// prints its message there and ends the program with status -1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Row types.
inline constexpr int32_t kFlagParameter = 0;         // shown as YES/NO
inline constexpr int32_t kIntegerParameter = 1;      // shown as a number, -1 as "NOT DEFINED"
inline constexpr int32_t kEnumerationParameter = 2;  // shown by NameOfValue

inline constexpr int kValueNameCount = 10;
inline constexpr int kValueTextSize = 80;  // every value text fits 79 characters

struct ParameterRecord {
  const char* Document;  // description shown in the usage text and the settings list
  char Key;              // option letter, upper case
  int32_t Number;  // 0: set to 1 by the letter itself; k > 0: the k-th number after the letter
  int32_t Type;    // kFlagParameter, kIntegerParameter or kEnumerationParameter
  int32_t Value;
  int32_t Min;  // inclusive
  int32_t Max;  // inclusive
  int32_t Default;
  int32_t SaveToFile;                        // 1: the row belongs to the saved block
  const char* NameOfValue[kValueNameCount];  // enumeration: entry v names the value v
  int32_t ShallWePrint;                      // 1: PrintSelectedOptions lists the row
};

// The row of -Kn, the checkpoint interval of the programs that can resume a killed run
// (checkpoint.h): 0, the default, writes no checkpoint.  Listed in the settings only when given.
inline constexpr ParameterRecord kCheckpointIntervalRecord = {
    "Checkpoint interval in seconds", 'K', 1, kIntegerParameter, 0, 0, 86400, 0, 0, {}, 0};

// A program's table and the texts of its usage banner.
struct ParameterTable {
  ParameterRecord* Rows;
  int32_t RowCount;         // including the two sentinels
  const char* ProgramName;  // "TOVEK"
  const char* Version;      // "Version 0.06"
  const char* Date;         // "5.3.99"
  const char* Description;  // one line under the banner
  const char* UsageNames;   // what follows "[-option]" on the usage line
  const char* Example;      // what follows the program name on the example line
  // Sets the ShallWePrint flags from the parsed values; called at the end of ParseNames.
  void (*InitializePrintingConditions)();
};

// Selects the table that every routine below works on.
void SetParameterTable(ParameterTable* table);
const ParameterTable& CurrentParameterTable();

// File roles of a name slot.
inline constexpr int32_t kInputFile = 1;
inline constexpr int32_t kOutputFile = 0;
inline constexpr int32_t kUncheckedFile = 3;  // not part of the name-clash check

struct FileNameSlot {
  std::string FileName;          // receives the completed name; empty when the slot is not filled
  const char* DefaultExtension;  // added to a name without extension; "" adds nothing
  int32_t OptionalLevel;  // 0 required; n: filled only when n names beyond the required are given
  int32_t FileRole;       // kInputFile, kOutputFile or kUncheckedFile
};

void SetDefaultValuesForParameters();
void ParseOption(const char* argument);
// Parses every argument from index 1 on that begins with "-"; returns the number of the others.
int ParseOptions(int argc, const char* const* argv);
void ParseNames(int argc, const char* const* argv, int slotCount, int nameCount,
                FileNameSlot* slots);
// Defaults, options, then names; returns the number of file names.  An argument "-h" (or "-H"
// when the table has no H option), "-?" or "--help", wherever it stands, prints the usage text
// and ends the program with status 0 before anything else is parsed; "--version" likewise prints
// the program's version (PrintVersionAndExit).
int ParseParameters(int argc, const char* const* argv, int slotCount, FileNameSlot* slots);

void PrintInfo();
void PrintOptions();
void PrintSelectedOptions();

// The saved block: the Value of every row marked SaveToFile, in row order, as 2-byte integers,
// most significant byte first.
void WriteOptions(FILE* file);
void ReadOptions(FILE* file);

// The name with "." and the extension appended when it has none (an empty extension adds
// nothing).
std::string CompleteFileName(const std::string& name, const char* extension);
// The name cut at the first full stop of its last path component, then completed with the
// extension: the partitioning name tmp.pa of the codebook name tmp.cb.
std::string DerivedFileName(const std::string& name, const char* extension);
// Ends the program with the name-clash error when the name equals (letter case aside) the
// non-empty name of any of the slots, or leads to the same existing file (SameFile).
void CheckNameDiffersFromSlots(const std::string& name, int slotCount, const FileNameSlot* slots);

// Row accessors by index.
const char* Document_(int row);
char Key_(int row);
int32_t Number_(int row);
int32_t Type_(int row);
int32_t Value_(int row);
int32_t Min_(int row);
int32_t Max_(int row);
int32_t Default_(int row);
int32_t SaveToFile_(int row);
int32_t ShallWePrint_(int row);
void SetValue_(int row, int32_t value);
const char* NameOfValue_(int row, int index);
