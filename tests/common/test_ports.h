// Loopback ports for tests that run side by side in many processes.
#pragma once

#include <cstdint>

namespace testing_support {

// A TCP port that no other test process on this machine is handed while this process lives, and
// that nothing listens on right now. The ports lie below the range the system hands out for
// outgoing connections, so a client socket of another test cannot take one either. A port the
// system picked (bind to port 0) and released again can be handed to the next process that asks,
// which then listens on it first: never do that in a test.
std::uint16_t ReservePort();

}  // namespace testing_support
