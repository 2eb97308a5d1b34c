#pragma once

// The console of a running server: its log on standard output, and the key
// press that stops it.

// Makes the log reach a pipe or the journal line by line, and gets the
// keyboard ready to be polled. The console is put back as it was at every
// exit, Ctrl-C and termination included.
void ConsoleStartServer();

// Whether a key press is waiting; never blocks.
bool ConsoleKeyWaiting();
