#include "platform/console.h"

#include <io.h>

bool StderrIsTerminal() { return _isatty(2) != 0; }
bool StdoutIsTerminal() { return _isatty(1) != 0; }
