// The convergence record of a search and its CSV form.
#include "trace.h"

#include <cstdlib>
#include <cstring>

#include "fileopen.h"
#include "interfc.h"

// Times iterations against a steady clock, collects their rows in memory, and converts them to and
// from CSV text. BeginTrace must come before the first AddTraceRow, because it sets the start time
// that every row is measured from. The reader closes the file before it refuses a record.
void BeginTrace(ConvergenceTrace& trace) {
  trace.Rows.clear();
  trace.Start = std::chrono::steady_clock::now();
}

void AddTraceRow(ConvergenceTrace& trace, int32_t iteration, double error, bool accepted) {
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - trace.Start;
  char text[64];
  // The value goes through its printed text: 1.23456 becomes "1.2346" and is stored as 1.2346, so
  // WriteTraceCsv prints the same digits again.
  std::snprintf(text, sizeof text, "%.4f", error);
  trace.Rows.push_back({iteration, seconds.count(), std::strtod(text, nullptr), accepted ? 1 : 0});
}

void WriteTraceCsv(FILE* stream, const ConvergenceTrace& trace) {
  std::fprintf(stream, "%s\n", kTraceHeader);
  for (const TraceRow& row : trace.Rows) {
    std::fprintf(stream, "%d,%.6f,%.4f,%d\n", row.Iteration, row.Seconds, row.Error, row.Accepted);
  }
}

void ReadTraceCsv(const char* path, std::vector<TraceRow>& rows) {
  rows.clear();
  FILE* file = OpenFile(path, kFileModeRead, 0);
  char line[256];
  int32_t lineNumber = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    ++lineNumber;
    std::size_t length = std::strlen(line);
    // Strips '\r' as well, or a file with CRLF line ends would fail the header comparison.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
      line[--length] = '\0';
    }
    if (lineNumber == 1) {
      if (std::strcmp(line, kTraceHeader) != 0) {
        FileClose(file);
        FatalError("ERROR: %s is not a convergence record (its first line is not \"%s\").\n", path,
                   kTraceHeader);
      }
      continue;
    }
    // Blank lines are skipped but still counted, so a reported line number matches the file.
    if (length == 0) continue;
    TraceRow row{};
    char* end = nullptr;
    row.Iteration = static_cast<int32_t>(std::strtol(line, &end, 10));
    // strtol leaves end at line when it finds no number, so an empty field fails.
    bool valid = end != line && *end == ',';
    if (valid) {
      const char* next = end + 1;
      row.Seconds = std::strtod(next, &end);
      // A NaN fails too, since comparing it with 0 is false.
      valid = end != next && *end == ',' && row.Seconds >= 0;
    }
    if (valid) {
      const char* next = end + 1;
      row.Error = std::strtod(next, &end);
      valid = end != next && *end == ',';
    }
    if (valid) {
      const char* next = end + 1;
      row.Accepted = static_cast<int32_t>(std::strtol(next, &end, 10));
      valid = end != next && *end == '\0' && (row.Accepted == 0 || row.Accepted == 1);
    }
    if (!valid) {
      FileClose(file);
      FatalError("ERROR: %s, line %d: not \"iteration,seconds,error,accepted\" numbers.\n", path,
                 lineNumber);
    }
    rows.push_back(row);
  }
  FileClose(file);
  // A file of zero bytes also ends here, as the loop never ran.
  if (rows.empty()) FatalError("ERROR: %s holds no rows.\n", path);
}
