// Texts of the address field.
#pragma once
#include <cstdint>

// Reads a port number as the address field's rule says: leading white space skipped, one sign,
// decimal digits up to the first non-digit, none giving 0, accumulated in 32 bits without a range test.
std::uint32_t ParsePortNumber(const char* text);
// Splits an address text in place at its first ':' and returns the port after it, or defaultPort
// when there is no ':'.
std::uint32_t SplitAddressText(char* text, std::uint32_t defaultPort);
