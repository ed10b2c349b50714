// Stream sockets over IPv4, host look-up and address texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// A socket handle: an opaque number; kNoSocket stands for none.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Results of SockSend and SockRecv besides a byte count.
constexpr int kSockError = -1;       // the call failed; the connection is unusable
constexpr int kSockWouldBlock = -2;  // a non-blocking socket has nothing to give or take now

constexpr std::uint16_t kFamilyInet = 2;           // AF_INET on every supported OS
constexpr std::uint32_t kAddrAny = 0;               // INADDR_ANY
constexpr std::uint32_t kAddrNone = 0xFFFFFFFFu;    // the dotted-decimal parser's failure value

// An IPv4 socket address as the OS lays it out: 16 bytes, port and address in network byte order.
struct SockAddr4 {
  std::uint16_t family;
  std::uint16_t portNet;
  std::uint32_t addrNet;
  std::uint8_t zero[8];
};
static_assert(sizeof(SockAddr4) == 16, "SockAddr4 must match sockaddr_in");

// Byte order helpers that need no OS header.
inline std::uint16_t HostToNet16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint16_t r;
  std::memcpy(&r, b, 2);
  return r;
}
inline std::uint16_t NetToHost16(std::uint16_t v) {
  std::uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Starts and ends the socket layer (Windows Sockets 1.1); no-ops where none is needed.
bool NetStartup();
void NetCleanup();

// A new blocking TCP socket, or kNoSocket.
Socket SockCreateStream();
// Allows a listening port to be bound again while old connections linger (POSIX only; no-op elsewhere).
void SockSetReuseAddress(Socket s);
bool SockBind(Socket s, const SockAddr4& addr);
bool SockListen(Socket s, int backlog);
// Takes one waiting connection; fills *peer (may be null). kNoSocket on failure or when none waits.
Socket SockAccept(Socket listening, SockAddr4* peer);
// Blocking connect; true once the connection stands.
bool SockConnect(Socket s, const SockAddr4& addr);
// Sends up to n bytes: the count sent (>0), kSockWouldBlock or kSockError.
int SockSend(Socket s, const void* buf, int n);
// Receives up to n bytes: the count (>0), 0 when the peer has closed, kSockWouldBlock or kSockError.
int SockRecv(Socket s, void* buf, int n);
// Waits at most timeoutMs for the socket to become readable (data, end of stream or an error).
// True when it is ready; false on time-out.
bool SockWaitReadable(Socket s, int timeoutMs);
// The same for writing.
bool SockWaitWritable(Socket s, int timeoutMs);
bool SockSetNonBlocking(Socket s, bool nonBlocking);
// Turns off Nagle's algorithm on a connected socket.
bool SockSetNoDelay(Socket s);
// Ends all traffic on the socket in both directions and wakes every call blocked on it.
// The handle stays allocated (so its number cannot be reused) until SockClose.
void SockShutdown(Socket s);
// Releases the handle; a blocked call on it is woken first. Ignores kNoSocket.
void SockClose(Socket s);
// The local address a socket is bound to (for a listener on port 0).
bool SockGetLocalAddr(Socket s, SockAddr4* addr);
// The OS's error code of the last failed socket call on this thread.
int SockLastError();
// True when the last failed socket call on this thread failed because the peer reset the
// connection (it went away with data of ours unread, for example because it was killed). A
// receive that finds the peer's orderly end clears it.
bool SockLastErrorWasReset();

// The host name of this computer.
bool GetLocalHostName(char* buf, std::size_t cap);
// The first IPv4 address that a host name resolves to, in network byte order.
bool ResolveFirstIPv4(const char* name, std::uint32_t* addrNet);
// The classic dotted-decimal parser (inet_addr): kAddrNone on failure, so 255.255.255.255 fails too.
std::uint32_t ParseDottedIPv4(const char* text);
// Dotted-decimal text of an address in network byte order (inet_ntoa); out holds at least 16 bytes.
void FormatDottedIPv4(std::uint32_t addrNet, char* out);
