#pragma once

// The console: standard output for the log, and in server mode the key press
// that stops the server.

// Direct mode: standard output goes out line by line, also to a pipe or the
// journal, so that its lines keep their place among the frames and the
// messages on standard error.
void ConsoleStartDirectMode();

// Server mode: standard output is written as the server's log hands it over
// (see server_log.h), and the keyboard is made ready to be polled. The
// console is put back as it was at every exit, Ctrl-C and termination
// included, and while the server is stopped by Ctrl-Z.
void ConsoleStartServer();

// Whether a key press is waiting; never blocks. Keys typed while the server
// runs in the background of a shell are the shell's, not the server's.
bool ConsoleKeyWaiting();

// This process's id, as the system's tools show it (ps, the journal's
// lampsrv[pid], the Task Manager).
unsigned long ConsoleProcessId();
