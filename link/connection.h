// Texts of the address field, and the host look-up of ConnectTo.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"

// Reads a port number as the address field's rule says: leading white space skipped, one sign,
// decimal digits up to the first non-digit, none giving 0, accumulated in 32 bits without a range test.
std::uint32_t ParsePortNumber(const char* text);
// Splits an address text in place at its first ':' and returns the port after it, or defaultPort
// when there is no ':'.
std::uint32_t SplitAddressText(char* text, std::uint32_t defaultPort);

// The look-up that ConnectTo runs for a host name on a thread of its own (ResolveHost's contract).
using HostResolver = int (*)(const char* host, std::uint16_t port, SockAddr* out, int cap, char* reason,
                             std::size_t reasonCap);
// Replaces it (null: ResolveHost again); for tests that hold a look-up open.
void SetHostResolver(HostResolver resolver);
