// The terminal that a command-line front-end writes to.
#pragma once

// True when standard error is a terminal (not a pipe or a file).
bool StderrIsTerminal();
// True when standard output is a terminal.
bool StdoutIsTerminal();
