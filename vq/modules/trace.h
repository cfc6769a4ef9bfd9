// The convergence record of a search: one row per iteration (the initial solution as iteration 0),
// with the time since the search started, the best error per element after the iteration as the
// iteration lines print it, and whether the iteration's trial was kept; written and read as CSV
// with the header line kTraceHeader.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

struct TraceRow {
  int32_t Iteration;
  double Seconds;    // since BeginTrace
  double Error;      // as printed: "%.4f"
  int32_t Accepted;  // 1: the trial was kept; 0 otherwise and for iteration 0
};

struct ConvergenceTrace {
  std::vector<TraceRow> Rows;
  std::chrono::steady_clock::time_point Start;
};

inline constexpr char kTraceHeader[] = "iteration,seconds,error,accepted";

// Empties the record and starts its clock.
void BeginTrace(ConvergenceTrace& trace);

// Appends the row of an iteration, timed now.  The error is kept as "%.4f" prints it, so that the
// record and the iteration lines agree.
void AddTraceRow(ConvergenceTrace& trace, int32_t iteration, double error, bool accepted);

// Writes the header line and one line "%d,%.6f,%.4f,%d" per row.
void WriteTraceCsv(FILE* stream, const ConvergenceTrace& trace);

// Reads a file written by WriteTraceCsv into rows (replacing them).  A file that is not such a
// record ends the program with "ERROR: %s, line %d: ...\n" (the name and the line) or
// "ERROR: %s is not a convergence record (its first line is not \"iteration,seconds,error,
// accepted\").\n"; one without rows is refused with "ERROR: %s holds no rows.\n".
void ReadTraceCsv(const char* path, std::vector<TraceRow>& rows);
