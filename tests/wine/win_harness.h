// Helpers of the Windows window tests: the real main window of the program, made in the test
// process, and a bounded message pump.
#pragma once
#include "app/mywnd.h"  // before windows.h (SIZE_MINIMIZED)

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// Makes the main window as corvane.exe does, on the save folder built from argText.
bool StartMainWindow(const char* argText);
// Closes the window as the close box does, serves the loop to its end; the loop's code, or -1.
int CloseMainWindow(int timeoutMs);
// Serves messages (through the dialog manager, as the program's loop does) until pred() holds
// or timeoutMs has passed; false on time-out.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);
void PumpFor(int ms);
// Every entry of a list box.
std::vector<std::string> ListLines(ui::Handle list);
// Posts a WM_DROPFILES, as the shell makes it with ANSI paths, to a window.
void PostDrop(HWND target, const std::vector<std::string>& paths);
// A fresh empty folder under the temporary folder, ending in a backslash.
std::string MakeTempFolder(const char* tag);

}  // namespace harness
