// What the Qt face's tests look at besides the ui operations themselves.
#pragma once
#include <QStringList>

#include "ui/ui.h"

class QWidget;

namespace uiqt {

// The Qt widget behind a window or control handle; null once the window is destroyed.
QWidget* ProbeWidget(ui::Handle h);
// The geometry a control was last moved to, negative sizes as they were given.
bool ProbeRect(ui::Handle ctrl, int* x, int* y, int* width, int* height);
// How many size messages the status bar has been handed.
int ProbeForwardedSizes(ui::Handle dlg);
// Answers the queue list's menu with fn(bFolder) in place of its file dialogs (null: the dialogs).
void ProbeChoosePathsWith(QStringList (*fn)(bool bFolder));

}  // namespace uiqt
