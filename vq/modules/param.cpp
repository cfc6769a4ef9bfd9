/*
 * Turns a program's command line into setting values and file names, driven by a table of rows
 * that the program registers first. ParseParameters runs the sequence: help and version requests,
 * defaults, options, then names over the slots. The later steps rely on the earlier ones, since
 * options overwrite defaults and the name count comes from the option pass. The same rows feed the
 * usage text, the settings list and the saved block, so they all follow the table's row order or
 * its letters and numbers. An error in the arguments prints its message and ends the program
 * instead of returning.
 */
#include "param.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file.h"
#include "interfc.h"
#include "version.h"

namespace {

// Shared by the routines that work on rows, and not owned here. Parsed values are written straight
// into the program's own rows.
ParameterTable* table = nullptr;

// The option scan collects at most this many numbers after the letter.
constexpr int kMaxPositions = 19;

ParameterTable& Table() {
  assert(table != nullptr && "SetParameterTable() must be called first");
  return *table;
}

ParameterRecord& Row(int row) {
  assert(row >= 0 && row < Table().RowCount);
  return Table().Rows[row];
}

// The setting rows, between the two sentinels.
int FirstRow() {
  return 1;
}
int LastRow() {
  // RowCount - 1 is the closing sentinel, so a table of 10 rows has settings 1 to 8. A table
  // holding just the two sentinels gives 0, and the loops from FirstRow() run no step.
  return Table().RowCount - 2;
}

// The end of an option or file-name error, whose message goes to standard output (where the
// usage text goes too), so it cannot be FatalError, which writes to standard error.
[[noreturn]] void Fail() {
  ExitProcessing(-1);
}

// The text of a value as the row's type shows it, in a buffer of kValueTextSize characters.
void ValueText(const ParameterRecord& row, int32_t value, char (&text)[kValueTextSize]) {
  switch (row.Type) {
    case kFlagParameter:
      std::snprintf(text, sizeof text, "%s", value != 0 ? "YES" : "NO");
      break;
    case kEnumerationParameter: {
      // A value outside 0..9, or one without a name, is shown as empty text, so no read goes past
      // NameOfValue.
      const char* name = (value >= 0 && value < kValueNameCount) ? row.NameOfValue[value] : nullptr;
      std::snprintf(text, sizeof text, "%s", name != nullptr ? name : "");
      break;
    }
    default:
      if (value == -1) {
        std::snprintf(text, sizeof text, "NOT DEFINED");
      } else {
        std::snprintf(text, sizeof text, "%i", value);
      }
      break;
  }
}

void PrintValue(const ParameterRecord& row, int32_t value) {
  char text[kValueTextSize];
  ValueText(row, value, text);
  std::fputs(text, stdout);
}

[[noreturn]] void RangeError(const ParameterRecord& row, int position, int32_t number) {
  std::printf("ERROR: Parameter %c(%i) = %i is out of range [%i,%i].\n", row.Key, position, number,
              row.Min, row.Max);
  Fail();
}

// Gives the row the value, or ends with the range error.
void SetChecked(ParameterRecord& row, int position, int32_t number) {
  // A flag row becomes 1 whatever number came with it, and its Min and Max are not consulted.
  // Other types must lie in Min..Max, both ends included.
  if (row.Type == kFlagParameter) {
    row.Value = 1;
    return;
  }
  if (number < row.Min || number > row.Max) RangeError(row, position, number);
  row.Value = number;
}

// The first setting row with this key and number, or -1.
int FindRow(char key, int32_t number) {
  for (int i = FirstRow(); i <= LastRow(); ++i) {
    if (Row(i).Key == key && Row(i).Number == number) return i;
  }
  return -1;
}

bool HasKey(char key) {
  for (int i = FirstRow(); i <= LastRow(); ++i) {
    if (Row(i).Key == key) return true;
  }
  return false;
}

// Reads the decimal number at text, saturating at the 32-bit limit; returns the character after
// it.
const char* ScanNumber(const char* text, int32_t* number) {
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    value = value * 10 + (*text - '0');
    // Clamping after each digit keeps value small enough that the next multiplication by 10 cannot
    // overflow 64 bits, however long the digit string. 99999999999 comes out as 2147483647, which
    // the range check then refuses unless the row's Max is that large.
    if (value > INT32_MAX) value = INT32_MAX;
    ++text;
  }
  *number = static_cast<int32_t>(value);
  return text;
}

// Collects the numbers after the option letter into positions[1..]; returns how many.
int CollectPositions(const char* text, int32_t (&positions)[kMaxPositions + 1]) {
  int count = 0;
  // The count limit keeps the index within positions, whose entry 0 stays unused; text after the
  // 19th number is ignored.
  while (*text != '\0' && count < kMaxPositions) {
    // The comma that ends a number is consumed below, so a comma met here marks an empty position,
    // stored as -1. "5,,7" gives 5, -1, 7, while "5," gives just 5.
    if (*text == ',') {
      positions[++count] = -1;
      ++text;
    } else if (std::isdigit(static_cast<unsigned char>(*text))) {
      text = ScanNumber(text, &positions[++count]);
      while (*text != '\0' && *text != ',') ++text;
      // The terminator must not be stepped over, or the outer loop would read past the end of the
      // argument.
      if (*text == '\0') break;
      ++text;  // continue behind the comma
    } else {
      // Characters before a number are skipped, signs included, so "-5" yields 5.
      ++text;
    }
  }
  return count;
}

void PrintDefault(int row) {
  const ParameterRecord& r = Row(row);
  std::fputs(" (default=", stdout);
  PrintValue(r, r.Default);
  std::fputs(")\n", stdout);
}

void PrintIntDefault(int row) {
  const ParameterRecord& r = Row(row);
  std::fputs(" (", stdout);
  PrintValue(r, r.Min);
  std::fputs("..", stdout);
  PrintValue(r, r.Max);
  std::fputs(", default=", stdout);
  PrintValue(r, r.Default);
  std::fputs(")\n", stdout);
}

void PrintEnumList(int row) {
  const ParameterRecord& r = Row(row);
  std::fputs("\n", stdout);
  // Min..Max are the codes a user may type, so the list shows each code beside its name and marks
  // the default.
  for (int32_t v = r.Min; v <= r.Max; ++v) {
    std::printf("%28s%1i = ", "", v);
    PrintValue(r, v);
    if (v == r.Default) std::fputs(" (default)", stdout);
    std::fputs("\n", stdout);
  }
}

void PrintDocumentAndDefault(int row) {
  std::fputs(Row(row).Document, stdout);
  switch (Row(row).Type) {
    case kFlagParameter:
      PrintDefault(row);
      break;
    case kEnumerationParameter:
      PrintEnumList(row);
      break;
    default:
      PrintIntDefault(row);
      break;
  }
}

void PrintSyntax(char letter, int count) {
  if (!HasKey(letter)) return;
  switch (count) {
    case 0:
      std::printf("  %c%c               = ", '-', letter);
      break;
    case 1:
      std::printf("  %c%cn              = ", '-', letter);
      break;
    case 2:
      std::printf("  %c%cn1,n2          = ", '-', letter);
      break;
    case 3:
      std::printf("  %c%cn1,n2,n3       = ", '-', letter);
      break;
    default:
      std::printf("  %c%c[n1,n2,..n%i]   = ", '-', letter, count);
      break;
  }
  // The letter's own description goes on the syntax line. Without such a row, a single number's
  // description follows on that same line from PrintOptions, and several numbers start on a new
  // line.
  const int flagRow = FindRow(letter, 0);
  if (flagRow >= 0) {
    PrintDocumentAndDefault(flagRow);
  } else if (count > 1) {
    std::fputs("\n", stdout);
  }
}

void PrintBanner() {
  std::printf("\n%s   %s   %s\n", Table().ProgramName, Table().Version, Table().Date);
}

// "-h" ("-H" as well, unless the table has an H option), "-?" or "--help".
bool IsHelpRequest(const char* argument) {
  if (std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "--help") == 0) return true;
  // Both spellings give way to an H row, because ParseOption folds the letter to upper case and
  // "-h" would mean that option.
  return (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-H") == 0) && !HasKey('H');
}

[[noreturn]] void NameClash() {
  std::fputs(kNameClashMessage, stdout);
  Fail();
}

}  // namespace

void SetParameterTable(ParameterTable* newTable) {
  // Keeps the pointer, so the table and its rows must outlive all later calls.
  table = newTable;
}

const ParameterTable& CurrentParameterTable() {
  return Table();
}

void SetDefaultValuesForParameters() {
  for (int i = FirstRow(); i <= LastRow(); ++i) Row(i).Value = Row(i).Default;
}

// Applies one argument to the rows of its letter. The row numbered 0 is set by the letter alone,
// and the k-th number goes to the row numbered k. With rows 0, 1 and 2 for Q, "-q4,7" sets row 0
// to 1, row 1 to 4 and row 2 to 7. Rows not addressed keep their value, and a repeated option
// overwrites the earlier one.
void ParseOption(const char* argument) {
  assert(argument[0] == '-');
  if (argument[1] == '\0') {
    // A lone "-" names no letter.
    std::printf("ERROR: Unknown option - found.\n");
    Fail();
  }
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
  int32_t positions[kMaxPositions + 1];
  const int count = CollectPositions(argument + 2, positions);

  bool matched = false;
  const int flagRow = FindRow(key, 0);
  if (flagRow >= 0) {
    // A row numbered 0 that is not a flag receives 1 too, and that 1 must lie in its range.
    SetChecked(Row(flagRow), 0, 1);
    matched = true;
  }
  for (int k = 1; k <= count; ++k) {
    const int row = FindRow(key, k);
    if (row < 0) continue;
    // An empty position arrives here as -1, so it is a range error unless the row is a flag or its
    // Min allows -1.
    SetChecked(Row(row), k, positions[k]);
    matched = true;
  }
  // A letter that has numbered rows only, given without a number, matches nothing and ends here as
  // well.
  if (!matched) {
    std::printf("ERROR: Unknown option %c%c found.\n", '-', key);
    Fail();
  }
}

int ParseOptions(int argc, const char* const* argv) {
  int names = 0;
  for (int i = 1; i < argc; ++i) {
    // ParseNames uses this same test to skip options; the two must agree, or the count returned
    // here would not fit the names it finds.
    if (argv[i][0] == '-') {
      ParseOption(argv[i]);
    } else {
      ++names;
    }
  }
  return names;
}

void ParseNames(int argc, const char* const* argv, int slotCount, int nameCount,
                FileNameSlot* slots) {
  if (nameCount > slotCount) {
    std::printf("ERROR: Too many parameters\n\n");
    PrintInfo();
    Fail();
  }
  int required = 0;
  for (int s = 0; s < slotCount; ++s) {
    if (slots[s].OptionalLevel == 0) ++required;
  }
  if (nameCount < required) {
    // With no names at all the usage text appears without an error line, but the exit status is
    // still that of a failure.
    if (nameCount > 0) std::printf("ERROR: Too few parameters\n\n");
    PrintInfo();
    Fail();
  }

  // Names beyond the required ones decide which optional slots open. With levels 0, 2, 1, 0 and
  // three names, two are required and spare is 1: the level 2 slot is cleared, and the names go to
  // the first, third and fourth slots.
  const int spare = nameCount - required;
  int slot = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    while (slot < slotCount && slots[slot].OptionalLevel > spare) slots[slot++].FileName.clear();
    if (slot >= slotCount) break;
    slots[slot].FileName = CompleteFileName(argv[i], slots[slot].DefaultExtension);
    ++slot;
  }
  // Clears the slots after the last name, so that a name left from before cannot enter the clash
  // check below.
  for (; slot < slotCount; ++slot) slots[slot].FileName.clear();

  if (Table().InitializePrintingConditions != nullptr) Table().InitializePrintingConditions();

  // Two inputs may be the same file; an empty slot names no file.
  for (int a = 0; a < slotCount; ++a) {
    for (int b = a + 1; b < slotCount; ++b) {
      const FileNameSlot& x = slots[a];
      const FileNameSlot& y = slots[b];
      if (x.FileRole == kInputFile && y.FileRole == kInputFile) continue;
      if (x.FileRole == kUncheckedFile || y.FileRole == kUncheckedFile) continue;
      if (x.FileName.empty() || y.FileName.empty()) continue;
      // The text comparison also covers names of files that do not exist yet; SameFile adds
      // different names that lead to one existing file.
      if (EqualFileNames(x.FileName.c_str(), y.FileName.c_str())) NameClash();
      if (SameFile(x.FileName.c_str(), y.FileName.c_str())) NameClash();
    }
  }
}

int ParseParameters(int argc, const char* const* argv, int slotCount, FileNameSlot* slots) {
  // A separate pass before any parsing, so a help request works even behind an option that would
  // end the program with an error.
  for (int i = 1; i < argc; ++i) {
    if (IsHelpRequest(argv[i])) {
      PrintInfo();
      ExitProcessing(0);
    }
    if (IsVersionRequest(argv[i])) PrintVersionAndExit(argv[0]);
  }
  // Must precede ParseOptions, which writes just the rows the arguments address.
  SetDefaultValuesForParameters();
  const int names = ParseOptions(argc, argv);
  ParseNames(argc, argv, slotCount, names, slots);
  return names;
}

void PrintOptions() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    int count = 0;
    for (int i = FirstRow(); i <= LastRow(); ++i) {
      if (Row(i).Key == letter && Row(i).Number > 0) ++count;
    }
    PrintSyntax(letter, count);
    const bool hasFlagRow = FindRow(letter, 0) >= 0;
    for (int k = 1; k <= 10; ++k) {
      const int row = FindRow(letter, k);
      if (row < 0) continue;
      // With one numbered row the "n:" label is needed only when the flag's description already
      // filled the syntax line; otherwise the text continues that line.
      if (count == 1 && hasFlagRow) std::printf("                      n: ");
      if (count > 1) std::printf("                      n%1i: ", k);
      PrintDocumentAndDefault(row);
    }
  }
}

void PrintInfo() {
  const ParameterTable& t = Table();
  PrintBanner();
  std::printf("%s\n", t.Description);
  std::printf("Usage: %s [%coption] %s\n", t.ProgramName, '-', t.UsageNames);
  std::printf("For example: %s %s\n", t.ProgramName, t.Example);
  std::printf("\n  Options:\n");
  PrintOptions();
  PrintBanner();
  std::fflush(stdout);
}

void PrintSelectedOptions() {
  for (int i = FirstRow(); i <= LastRow(); ++i) {
    const ParameterRecord& r = Row(i);
    if (!r.ShallWePrint) continue;
    std::printf("%-25s = ", r.Document);
    PrintValue(r, r.Value);
    std::printf("\n");
  }
  std::fflush(stdout);
}

void WriteOptions(FILE* file) {
  for (int i = FirstRow(); i <= LastRow(); ++i) {
    // The block holds bare values without keys or a count, so reader and writer need the same
    // marked rows in the same order. Two marked rows take 4 bytes.
    if (Row(i).SaveToFile) WriteIntegerToFile(file, Row(i).Value, 2);
  }
}

void ReadOptions(FILE* file) {
  for (int i = FirstRow(); i <= LastRow(); ++i) {
    if (!Row(i).SaveToFile) continue;
    int32_t value = 0;
    // A short read leaves the row's present value in place.
    if (ReadIntegerFromFile(file, &value, 2) == 2) Row(i).Value = value;
  }
}

std::string CompleteFileName(const std::string& name, const char* extension) {
  if (extension == nullptr || extension[0] == '\0') return name;
  std::string ext(extension);
  std::vector<char> buffer(name.begin(), name.end());
  // The 2 extra characters are for the full stop and the terminator: "tmp" with "cb" needs 7 for
  // "tmp.cb". The zero fill also terminates a name that is left unchanged.
  buffer.resize(name.size() + ext.size() + 2, '\0');
  CheckFileName(buffer.data(), extension);
  return std::string(buffer.data());
}

std::string DerivedFileName(const std::string& name, const char* extension) {
  // The cut name is never longer than the original, so its length plus the terminator is enough.
  std::vector<char> base(name.size() + 1, '\0');
  PickFileName(name.c_str(), base.data());
  return CompleteFileName(base.data(), extension);
}

void CheckNameDiffersFromSlots(const std::string& name, int slotCount, const FileNameSlot* slots) {
  // Unlike the check in ParseNames, file roles play no part here: input and unchecked slots clash
  // too.
  for (int s = 0; s < slotCount; ++s) {
    if (slots[s].FileName.empty()) continue;
    if (EqualFileNames(name.c_str(), slots[s].FileName.c_str())) NameClash();
    if (SameFile(name.c_str(), slots[s].FileName.c_str())) NameClash();
  }
}

const char* Document_(int row) {
  return Row(row).Document;
}
char Key_(int row) {
  return Row(row).Key;
}
int32_t Number_(int row) {
  return Row(row).Number;
}
int32_t Type_(int row) {
  return Row(row).Type;
}
int32_t Value_(int row) {
  return Row(row).Value;
}
int32_t Min_(int row) {
  return Row(row).Min;
}
int32_t Max_(int row) {
  return Row(row).Max;
}
int32_t Default_(int row) {
  return Row(row).Default;
}
int32_t SaveToFile_(int row) {
  return Row(row).SaveToFile;
}
int32_t ShallWePrint_(int row) {
  return Row(row).ShallWePrint;
}
void SetValue_(int row, int32_t value) {
  // Stores the value as given; Min and Max are enforced by the option scan, not here.
  Row(row).Value = value;
}
const char* NameOfValue_(int row, int index) {
  assert(index >= 0 && index < kValueNameCount);
  const char* name = Row(row).NameOfValue[index];
  // Entries without a name are null, and the empty string lets a caller print the result without
  // testing it.
  return name != nullptr ? name : "";
}
