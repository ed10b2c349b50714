// This end's greeting as it goes out first thing on a connection.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the greeting packet (header and payload, not yet scrambled) for the features offered
// and this computer's name in the OS's form. A name that cannot travel in a greeting (not
// convertible to UTF-8, too long, holding a control or hidden character) is sent empty.
// Returns the packet's length, or 0 when it does not fit cap.
std::size_t BuildOwnGreeting(std::uint32_t features, const char* osHostName, unsigned char* packet, std::size_t cap);
