// The header lexer of the codebook and partitioning files: text lines, "%i" integers and the
// separator line of hyphens.
//
// Main invariant: every reader consumes exactly the bytes of the item it reads (and, for an
// integer, the white space after it), so the next item starts at the next character.  The Parse
// routines are pure: they report what they found and print nothing; the Read routines are their
// fatal wrappers, which print the fault and end the program with status -1.
#pragma once

#include <cstdint>
#include <cstdio>

// Characters kept of a header text line; a text field holds them and a terminating zero.
inline constexpr int kHeaderLineLength = 79;

// Characters shown of a rejected header value (then "..." when it is longer).
inline constexpr int kHeaderFaultTextLength = 40;

// What a header reader found wrong, if anything.
enum class HeaderFault {
  kNone,
  kEmptyAtEnd,     // a text line was expected at the end of the file
  kEmptyZeroByte,  // a text line begins with a zero byte
  kMissing,        // an integer was expected at the end of the file
  kNotInteger,     // the text there is no "%i" integer of 32 bits followed by white space
};

// The result of reading one header item.
struct HeaderItem {
  HeaderFault fault = HeaderFault::kNone;
  int32_t value = 0;                           // the integer read (0 after a fault)
  char text[kHeaderFaultTextLength + 4] = {};  // kNotInteger: the rejected text as shown
};

// Pure: reads one text line as ReadHeaderLine does (text holds kHeaderLineLength + 1 bytes) and
// returns kNone, kEmptyAtEnd or kEmptyZeroByte instead of stopping; prints nothing.
HeaderItem ParseHeaderLine(FILE* file, char* text);

// Pure: ReadOptionalHeaderLine without the stop.
HeaderItem ParseOptionalHeaderLine(FILE* file, char* text);

// Pure: reads a header integer as ReadHeaderInteger does and returns it in value, or kMissing or
// kNotInteger with the text of the rejected value (at most kHeaderFaultTextLength characters up
// to the next white space, unprintable bytes shown as '?', "..." when cut); prints nothing.
HeaderItem ParseHeaderInteger(FILE* file);

// The fatal wrapper of the Parse routines: prints the message of the fault and ends the program
// with status -1:
//   kEmptyAtEnd     "ERROR: empty header (NULL)\n", and with a path the line
//                   "%s: the file ends before its header is complete.\n" (path; " (it is
//                   empty)" before the full stop for a file of no bytes)
//   kEmptyZeroByte  "ERROR: empty header (0x00)\n"
//   kMissing        "ERROR: Header field %s is missing in %s (end of file).\n"   (field, path)
//   kNotInteger     "ERROR: Header field %s in %s is not a 32-bit integer: \"%s\".\n"
// field is only used by the integer faults.  item.fault must not be kNone.
[[noreturn]] void ReportHeaderFault(const HeaderItem& item, const char* field, const char* path);

// The Read routines are the Parse routines with ReportHeaderFault on a fault.

// Reads one text line into text (kHeaderLineLength + 1 bytes).  At most kHeaderLineLength
// characters are kept; the rest of the line, up to and including its line feed, is dropped.  A
// line ends at a line feed or at a carriage return and line feed (CRLF), which is not kept.
// Stops with "ERROR: empty header (NULL)\n" at the end of the file and with
// "ERROR: empty header (0x00)\n" when the line begins with a zero byte.
void ReadHeaderLine(FILE* file, char* text);

// Reads a text line as ReadHeaderLine does, unless the next character is a hyphen (the start of
// the separator line): then the text is made empty and nothing is read.
void ReadOptionalHeaderLine(FILE* file, char* text);

// Skips the separator line: every hyphen and the one character after them (two for a CRLF).
void SkipSeparator(FILE* file);

// The part of an optional header text that a writer puts in the file: leading hyphens and white
// space are left out.  A reader skips the white space anyway, and ReadOptionalHeaderLine takes a
// line that then begins with a hyphen for the separator and misreads every record after it.  (The
// line of an old-layout codebook is always present and may begin with hyphens.)
const char* OptionalHeaderLineText(const char* text);

// Reads a header integer with the rules of the "%i" conversion (white space, a sign, then decimal
// digits, hexadecimal digits after 0x or 0X, or octal digits after a leading 0), followed by white
// space or the end of the file; the white space after it is skipped.  A missing value, anything
// else after the digits, or a value beyond 32 bits stops the program with a message that names
// the field and the file (see ReportHeaderFault).
int32_t ReadHeaderInteger(FILE* file, const char* field, const char* path);

// Reads a "%i" integer after any white space, leaving the character after it unread.  Returns 1
// with the value (saturated to 32 bits), 0 when the text is not a number, EOF at the end of the
// file.
int ScanInteger(FILE* file, int32_t* value);
