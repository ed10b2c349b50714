// The log line of the backends that add it at once (headless, Qt): the line added and selected
// in one step on the user-interface thread, so the selection is always the newest line.
#include "ui/ui.h"

namespace ui {

void LogAppend(Handle log, const char* text) {
  RunOnUi([&] {
    ListAdd(log, text);
    ListSetSelection(log, ListCount(log) - 1);
  });
}

}  // namespace ui
