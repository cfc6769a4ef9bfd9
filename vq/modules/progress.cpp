// The progress line of a long run on a terminal.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interfc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Redraws of the line are at least this far apart, unless the line was cleared meanwhile.
constexpr double kRedrawSeconds = 0.1;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A count of seconds (negative counts as 0): "%.1f s" below a minute, else "h:mm:ss" (rounded
// down), so that short runs and budgets show more than whole seconds.
void FormatDuration(char* text, std::size_t size, double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds < 59.95) {
    std::snprintf(text, size, "%.1f s", seconds);
    return;
  }
  const long whole = static_cast<long>(seconds);
  std::snprintf(text, size, "%li:%02li:%02li", whole / 3600, (whole / 60) % 60, whole % 60);
}

// The columns of the terminal on standard error, or 0 when it does not say.
int32_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// The clear routine the message module calls before it writes anything.
void ClearRegisteredLine(void* context) {
  ClearProgressLine(*static_cast<ProgressLine*>(context));
}

}  // namespace

void FormatProgressText(char* text, std::size_t size, const char* label, int64_t done,
                        int64_t total, bool totalIsLimit, double bestError, double elapsedSeconds,
                        double budgetLeftSeconds, bool haveBudget) {
  char elapsed[32];
  FormatDuration(elapsed, sizeof elapsed, elapsedSeconds);
  char of[48] = "";
  if (total < kProgressNoTotal) {
    std::snprintf(of, sizeof of, " of %s%lld", totalIsLimit ? "at most " : "",
                  static_cast<long long>(total));
  }
  char estimate[64] = "";
  if (haveBudget) {
    char left[32];
    FormatDuration(left, sizeof left, budgetLeftSeconds);
    std::snprintf(estimate, sizeof estimate, ", %s of the time budget left", left);
  } else if (done > 0 && total < kProgressNoTotal && total >= done) {
    char left[32];
    FormatDuration(left, sizeof left,
                   elapsedSeconds / static_cast<double>(done) * static_cast<double>(total - done));
    std::snprintf(estimate, sizeof estimate, ", %s %s left", totalIsLimit ? "at most" : "about",
                  left);
  }
  std::snprintf(text, size, "%s %lld%s, best error %.4f, %s elapsed%s", label,
                static_cast<long long>(done), of, bestError, elapsed, estimate);
}

void BeginProgressLine(ProgressLine& line, const char* label, const char* prefix) {
  line = ProgressLine{};
  line.Enabled = isatty(STDERR_FILENO) == 1 && !MessageSinkIsSet();
  line.Label = label;
  line.Prefix = prefix != nullptr && isatty(STDOUT_FILENO) == 1 ? prefix : nullptr;
  line.Total = kProgressNoTotal;
  line.Start = Clock::now();
  line.BudgetStart = line.Start;
  line.LastDrawn = line.Start;
}

void SetProgressLimits(ProgressLine& line, int64_t total, bool totalIsLimit, double budgetSeconds,
                       Clock::time_point budgetStart) {
  line.Total = total;
  line.TotalIsLimit = totalIsLimit;
  line.Budget = budgetSeconds;
  line.BudgetStart = budgetStart;
}

void UpdateProgressLine(ProgressLine& line, int64_t done, double bestError) {
  if (!line.Enabled) return;
  const Clock::time_point now = Clock::now();
  if (line.Shown && SecondsBetween(line.LastDrawn, now) < kRedrawSeconds) return;
  char text[256];
  const double budgetLeft = line.Budget - SecondsBetween(line.BudgetStart, now);
  FormatProgressText(text, sizeof text, line.Label, done, line.Total, line.TotalIsLimit, bestError,
                     SecondsBetween(line.Start, now), std::max(budgetLeft, 0.0), line.Budget > 0);
  // The line must not wrap, or clearing its row would leave the row above: it is cut to the
  // terminal's width less one column.
  const int32_t columns = TerminalColumns();
  const std::size_t prefixLength = line.Prefix != nullptr ? std::strlen(line.Prefix) : 0;
  if (columns > 0) {
    const std::size_t room = static_cast<std::size_t>(columns - 1);
    const std::size_t keep = prefixLength < room ? room - prefixLength : 0;
    if (keep < std::strlen(text)) text[keep] = '\0';
  }
  // Standard output first: what the run printed there must stand on the terminal before the line.
  std::fflush(stdout);
  std::fprintf(stderr, "\r\033[K%s%s", line.Prefix != nullptr ? line.Prefix : "", text);
  std::fflush(stderr);
  line.Shown = true;
  line.LastDrawn = now;
  SetTerminalLine(ClearRegisteredLine, &line);
}

void ClearProgressLine(ProgressLine& line) {
  if (!line.Shown) return;
  line.Shown = false;
  SetTerminalLine(nullptr, nullptr);
  std::fprintf(stderr, "\r\033[K%s", line.Prefix != nullptr ? line.Prefix : "");
  std::fflush(stderr);
}
