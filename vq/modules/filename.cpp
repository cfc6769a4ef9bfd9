// File names: the last path component, the extension rule, and case-blind comparison.
#include "filename.h"

#include <cstring>

const char* LastPathComponent(const char* name) {
  const char* start = name;
  for (const char* p = name; *p != '\0'; ++p) {
    // Each separator moves the start behind it, so "a/b\c" gives "c", and "dir/" gives the empty
    // string at the terminator.
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  return start;
}

bool OnlyAnExtension(const char* path) {
  const char* name = LastPathComponent(path);
  return name[0] == '\0' || name[0] == '.';
}

void PickFileName(const char* source, char* dest) {
  const std::size_t length = std::strlen(source);
  // memmove allows dest to be source itself, and length + 1 carries the terminator along.
  std::memmove(dest, source, length + 1);
  char* stop = std::strchr(const_cast<char*>(LastPathComponent(dest)), '.');
  if (stop != nullptr) *stop = '\0';
}

void CheckFileName(char* name, const char* extension) {
  for (std::size_t i = std::strlen(name); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return;
    // A separator ends the backward search, so "v1.2/book" still gets an extension despite the
    // full stop in its folder.
    if (c == '/' || c == '\\') break;
  }
  std::strcat(name, ".");
  std::strcat(name, extension);
}

int EqualFileNames(const char* a, const char* b) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (;; ++a, ++b) {
    // Equal characters are compared before the end test, so "ab" and "abc" differ at '\0' against
    // 'c'.
    if (upper(*a) != upper(*b)) return 0;
    if (*a == '\0') return 1;
  }
}
