#pragma once

// The program entry: usage text, argument parsing, mode choice and direct
// mode. Returns the process exit code.
int LampsrvMain(int argc, char** argv);

void PrintUsage();

// Sends argv[2], argv[3], ... through COM port `commport` in order; reports
// invalid commands on standard output and stops at the first port that
// cannot be opened, saying why on standard error. The exit code: 0 when
// every valid command was sent, 1 when the port failed.
int RunDirectMode(int commport, char** argv);
