// The header lexer: text lines, "%i" integers with their fault texts, and the separator line.
#include "filehead.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "interfc.h"

namespace {

bool RegularFileIsEmpty(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipSpace(FILE* file) {
  int c;
  while ((c = std::getc(file)) != EOF && IsSpace(c)) {
  }
  if (c != EOF) std::ungetc(c, file);
}

int DigitValue(int c, int base) {
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The text of a rejected header value, for its message: at most 40 characters up to the next
// white space, with unprintable bytes shown as '?'.
struct Token {
  static constexpr int kShown = kHeaderFaultTextLength;
  char text[kShown + 4];
  int length = 0;
  void Add(int c) {
    if (length < kShown) text[length++] = (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  // Completes the token from the file (none: the token is complete).
  const char* Finish(FILE* file) {
    int c;
    while (file != nullptr && length < kShown && (c = std::getc(file)) != EOF && !IsSpace(c)) {
      Add(c);
    }
    if (length == kShown) {
      std::strcpy(text + length, "...");
    } else {
      text[length] = '\0';
    }
    return text;
  }
};

// The "%i" scan.  Returns 1, 0 or EOF as ScanInteger; *complete tells whether the number ends at
// white space or the end of the file, *exact whether it fits 32 bits.
int Scan(FILE* file, int32_t* value, Token& token, bool* complete, bool* exact) {
  SkipSpace(file);
  int c = std::getc(file);
  if (c == EOF) return EOF;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    token.Add(c);
    c = std::getc(file);
  }
  int base = 10;
  int digits = 0;
  int64_t magnitude = 0;
  auto take = [&](int digit) {
    magnitude = magnitude * base + digit;
    if (magnitude > int64_t{1} << 32) magnitude = int64_t{1} << 32;  // saturated
    ++digits;
  };
  if (c == '0') {
    token.Add(c);
    c = std::getc(file);
    if (c == 'x' || c == 'X') {
      token.Add(c);
      c = std::getc(file);
      base = 16;
    } else {
      base = 8;
      take(0);
    }
  }
  for (int digit; c != EOF && (digit = DigitValue(c, base)) >= 0; c = std::getc(file)) {
    token.Add(c);
    take(digit);
  }
  *complete = c == EOF || IsSpace(c);
  if (c != EOF) std::ungetc(c, file);
  const int64_t result = negative ? -magnitude : magnitude;
  *exact = result >= INT32_MIN && result <= INT32_MAX;
  *value = static_cast<int32_t>(result < INT32_MIN ? INT32_MIN
                                                   : (result > INT32_MAX ? INT32_MAX : result));
  return digits > 0 ? 1 : 0;
}

// After a carriage return: takes the line feed that follows it, if one does, and tells whether
// it did (a CRLF line end); any other character is left unread.
bool SkipLineFeedAfterReturn(FILE* file) {
  const int next = std::getc(file);
  if (next == '\n') return true;
  if (next != EOF) std::ungetc(next, file);
  return false;
}

}  // namespace

HeaderItem ParseHeaderLine(FILE* file, char* text) {
  HeaderItem item;
  int c = std::getc(file);
  if (c == EOF || c == 0) {
    item.fault = c == EOF ? HeaderFault::kEmptyAtEnd : HeaderFault::kEmptyZeroByte;
    return item;
  }
  int length = 0;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (c == '\r' && SkipLineFeedAfterReturn(file)) break;
    if (length < kHeaderLineLength) text[length++] = static_cast<char>(c);
  }
  text[length] = '\0';
  // A text that ends in carriage returns (before a zero byte or where the line was cut) would be
  // written back with the line feed after it and read as a CR LF line end: drop them now, so that a
  // text reads the same after it is written again.
  for (std::size_t kept = std::strlen(text); kept > 0 && text[kept - 1] == '\r'; --kept) {
    text[kept - 1] = '\0';
  }
  return item;
}

HeaderItem ParseOptionalHeaderLine(FILE* file, char* text) {
  const int next = std::getc(file);
  if (next != EOF) std::ungetc(next, file);
  if (next != '-') return ParseHeaderLine(file, text);
  text[0] = '\0';
  return HeaderItem{};
}

void ReportHeaderFault(const HeaderItem& item, const char* field, const char* path) {
  switch (item.fault) {
    case HeaderFault::kEmptyAtEnd:
      // The reader's own line, then the file it met (an empty file, or one cut in its header).
      if (path != nullptr) {
        ErrorMessage("ERROR: empty header (NULL)\n");
        FatalError("%s: the file ends before its header is complete%s.\n", path,
                   RegularFileIsEmpty(path) ? " (it is empty)" : "");
      }
      FatalError("ERROR: empty header (NULL)\n");
    case HeaderFault::kEmptyZeroByte:
      FatalError("ERROR: empty header (0x00)\n");
    case HeaderFault::kMissing:
      FatalError("ERROR: Header field %s is missing in %s (end of file).\n", field, path);
    case HeaderFault::kNotInteger:
    case HeaderFault::kNone:
      break;
  }
  FatalError("ERROR: Header field %s in %s is not a 32-bit integer: \"%s\".\n", field, path,
             item.text);
}

void ReadHeaderLine(FILE* file, char* text) {
  const HeaderItem item = ParseHeaderLine(file, text);
  if (item.fault != HeaderFault::kNone) ReportHeaderFault(item, nullptr, nullptr);
}

void ReadOptionalHeaderLine(FILE* file, char* text) {
  const HeaderItem item = ParseOptionalHeaderLine(file, text);
  if (item.fault != HeaderFault::kNone) ReportHeaderFault(item, nullptr, nullptr);
}

const char* OptionalHeaderLineText(const char* text) {
  while (*text == '-' || *text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' ||
         *text == '\v' || *text == '\f') {
    ++text;
  }
  return text;
}

void SkipSeparator(FILE* file) {
  int c;
  while ((c = std::getc(file)) == '-') {
  }
  if (c == '\r') SkipLineFeedAfterReturn(file);
}

HeaderItem ParseHeaderInteger(FILE* file) {
  HeaderItem item;
  Token token;
  bool complete = false;
  bool exact = false;
  const int scan = Scan(file, &item.value, token, &complete, &exact);
  if (scan == EOF) {
    item.fault = HeaderFault::kMissing;
  } else if (scan == 0 || !complete || !exact) {
    if (!complete) token.Add(std::getc(file));
    std::strcpy(item.text, token.Finish(complete ? nullptr : file));
    item.fault = HeaderFault::kNotInteger;
  } else {
    SkipSpace(file);
  }
  if (item.fault != HeaderFault::kNone) item.value = 0;
  return item;
}

int32_t ReadHeaderInteger(FILE* file, const char* field, const char* path) {
  const HeaderItem item = ParseHeaderInteger(file);
  if (item.fault != HeaderFault::kNone) ReportHeaderFault(item, field, path);
  return item.value;
}

int ScanInteger(FILE* file, int32_t* value) {
  Token token;
  bool complete = false;
  bool exact = false;
  return Scan(file, value, token, &complete, &exact);
}
