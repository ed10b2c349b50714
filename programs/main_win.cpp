// The entry of corvane.exe: the main window on the save folder named by the argument text.
#include "app/mywnd.h"

// The windowed program's entry point as the run-time calls it (instance, previous instance,
// argument text, show state); only the argument text is used.
struct HINSTANCE__;
extern "C" int __stdcall WinMain(HINSTANCE__*, HINSTANCE__*, char* lpCmdLine, int) {
  return RunMainWindow(lpCmdLine ? lpCmdLine : "");
}
