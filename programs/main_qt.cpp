// Entry of the Linux desktop window: the first argument, when given, is the save folder.
// The Qt face makes its application object when the window is created.
#include "app/mywnd.h"

int main(int argc, char** argv) { return RunMainWindow(argc > 1 ? argv[1] : ""); }
