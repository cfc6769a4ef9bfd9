// The progress line of a long run on a terminal: when standard error is a terminal, one line on it
// kept up to date with a carriage return: the iterations done (of the total), the best error, the
// elapsed time and an estimate of the time left, or of the time budget left.  Every message of the
// message module (interfc.h) first clears the line, so the designed output stays exactly as it is;
// the line is drawn again at the next update.  When standard error is not a terminal (a file, a
// pipe), or while the messages go to a sink, nothing at all is written, so stored outputs are the
// same bytes with and without it.
//
// The record belongs to the run that shows it; one line at a time stands on the terminal.
#pragma once

#include <chrono>
#include <cstdint>

struct ProgressLine {
  bool Enabled;        // standard error is a terminal: the line is drawn
  bool Shown;          // the line stands on the terminal now
  const char* Label;   // what the iterations are ("iteration", "GLA iteration")
  const char* Prefix;  // text that stands before the line on the terminal's row, or null
  int64_t Total;       // the iterations of the run; kProgressNoTotal or more: not shown
  bool TotalIsLimit;   // the run may end before Total (GLA stops at its fixed point)
  double Budget;       // seconds from BudgetStart after which the run stops; 0: none
  std::chrono::steady_clock::time_point Start;
  std::chrono::steady_clock::time_point BudgetStart;
  std::chrono::steady_clock::time_point LastDrawn;
};

// A total this large is no real count (a time budget is the limit): only the done count shows.
inline constexpr int64_t kProgressNoTotal = 1000000000;

// Starts the line of a run: Enabled when standard error is a terminal and no message sink is set;
// Start is now; no total and no budget.  label names the iterations; prefix, when not null and
// standard output is a terminal too, is the text the run has printed on the current row of
// standard output, which the line keeps before itself.  Draws nothing yet.
void BeginProgressLine(ProgressLine& line, const char* label, const char* prefix);

// The run's limits: its number of iterations (totalIsLimit: the run may end before), and a time
// budget of budgetSeconds counted from budgetStart (0: none).
void SetProgressLimits(ProgressLine& line, int64_t total, bool totalIsLimit, double budgetSeconds,
                       std::chrono::steady_clock::time_point budgetStart);

// After iteration `done`: draws the line again when it is not shown or a tenth of a second has
// passed since it was drawn, cut to the terminal's width less one column (so that it never
// wraps).  Nothing when not Enabled.
void UpdateProgressLine(ProgressLine& line, int64_t done, double bestError);

// Removes the line from the terminal (when shown); it comes back at the next update.
void ClearProgressLine(ProgressLine& line);

// The text of the line, without the carriage return, into text (size bytes):
//   "<label> <done> of <total>, best error <error %.4f>, <time> elapsed, <estimate>"
// where " of <total>" is left out when total is kProgressNoTotal or more, and the estimate is
// "<time> of the time budget left" with a budget, otherwise "about <time> left" (with "at most"
// in place of "about" when the total is only a limit), from the mean time of the iterations done;
// none before the first iteration.  A time is "12.3 s" below a minute, else "h:mm:ss".
void FormatProgressText(char* text, std::size_t size, const char* label, int64_t done,
                        int64_t total, bool totalIsLimit, double bestError, double elapsedSeconds,
                        double budgetLeftSeconds, bool haveBudget);
