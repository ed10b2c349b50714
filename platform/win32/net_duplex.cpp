// The calls of platform/net.h for a socket that carries both directions at once, on Windows.
#include <winsock2.h>

#include "platform/net.h"

bool SockSetTakeTurns(Socket) { return false; }

bool SockTakesTurns(Socket) { return false; }

// SockRecvPair and SockRecvPairNow are in net.cpp, with the receive buffer they share.
