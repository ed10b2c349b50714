// The main window as the receiver's host: what ProtocolThread gives its Receiver.
#pragma once
#include "receive/receiver.h"

// The host on g_wnd: its log, its events, its check box, its progress and its reply slot, and
// g_szSaveDir. One object for the whole run.
ReceiverHost& MainWindowReceiverHost();
