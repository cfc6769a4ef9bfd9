// The frame around a command-line program's entry routine: what every program needs from the
// process before it starts and after it ends, whatever its algorithm.
#pragma once

// The entry routine of a program: the arguments of main; returns the exit status.
using ProgramEntry = int (*)(int argc, char** argv);

// Runs the entry routine as the whole program and returns the status for main to return:
//  - a standard stream that the caller left closed is opened on /dev/null first, read-only, so
//    that no file the program opens takes its place (output to a closed standard output then
//    fails like any failed write);
//  - memory that runs out in the standard library (operator new, or a std::bad_alloc that reaches
//    this frame) ends the program as exhausted memory does in the counted allocator, without an
//    abort;
//  - standard output is checked at the end (CheckStandardOutput), so that a result that could not
//    be written is an error with status -1.
int RunProgram(int argc, char** argv, ProgramEntry entry);
