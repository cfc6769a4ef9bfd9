// File names: the last path component, the extension rule of the programs, and comparisons.
//
// Main invariant: these routines only look at and edit text; none of them touches the file
// system, allocates or stops the program.
#pragma once

// Copies the name and cuts the copy at the first full stop of its last path component (after the
// last '/' or '\\').  dest must have room for the source.
void PickFileName(const char* source, char* dest);

// Appends "." and the extension when the name has no extension of its own (no full stop after the
// last '/' or '\\').  The buffer must have room for them.
void CheckFileName(char* name, const char* extension);

// The start of the last path component of a name: just behind its last '/' or '\\', or the name
// itself.
const char* LastPathComponent(const char* name);

// True when the last component of the name is empty or has nothing before its first full stop
// (".cb", "dir/.pa", "dir/"): such a name is only an extension.
bool OnlyAnExtension(const char* path);

// 1 if the names are equal without regard to the letter case of a..z, else 0.
int EqualFileNames(const char* a, const char* b);
