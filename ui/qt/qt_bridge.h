// The hand-over from worker threads to the Qt user-interface thread.
#pragma once
#include <functional>

namespace uiqt {

// Makes the QApplication when there is none yet; false when this thread cannot own it.
bool EnsureApp();
// True on the thread that owns the QApplication.
bool IsUiThread();

// Lets calls from other threads be carried out (a window exists).
void OpenGate();
// Calls still queued are dropped and their callers released; later ones return at once.
void CloseGate();

// Carries out fn on the user-interface thread and returns when it is done (directly when called
// there). False when it was not carried out because the gate is closed.
bool RunOnUi(const std::function<void()>& fn);
// Schedules fn on the user-interface thread without waiting. False (fn dropped) while the gate
// is closed.
bool PostToUi(std::function<void()> fn);

}  // namespace uiqt
