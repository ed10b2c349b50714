// Stream sockets over IPv4 and IPv6, host look-up and address texts.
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
// Receives up to n bytes that are there now, without ever waiting, whatever the socket's mode:
// the count (>0), 0 when the peer has closed, kSockWouldBlock when nothing is there yet (also
// where the system cannot tell the end of the stream apart from that), or kSockError.
int SockRecvNow(Socket s, void* buf, int n);
// SockRecv into two places in one call: up to n bytes into buf, and those that follow, up to n2,
// into buf2 (only once buf is full). The total count, or as SockRecv. Where the system has no such
// call, only buf is filled.
int SockRecvPair(Socket s, void* buf, int n, void* buf2, int n2);
// The same as SockRecvNow.
int SockRecvPairNow(Socket s, void* buf, int n, void* buf2, int n2);
// Waits at most timeoutMs for the socket to become readable (data, end of stream or an error).
// True when it is ready; false on time-out.
bool SockWaitReadable(Socket s, int timeoutMs);
// The same for writing.
bool SockWaitWritable(Socket s, int timeoutMs);
bool SockSetNonBlocking(Socket s, bool nonBlocking);
// Turns off Nagle's algorithm on a connected socket.
bool SockSetNoDelay(Socket s);
// Readies a connected socket for one thread that sends while another receives: neither call waits
// for the other inside the system (where the system makes them wait, each waits for its turn in
// this layer, and a call that has to wait for the peer waits outside its turn). Calls keep their
// promises and the socket its blocking mode. False where nothing is done for it (the calls work
// as before).
bool SockSetTakeTurns(Socket s);
// True once SockSetTakeTurns took effect on the socket (until it is closed).
bool SockTakesTurns(Socket s);
// Ends all traffic on the socket in both directions and wakes every call blocked on it.
// The handle stays allocated (so its number cannot be reused) until SockClose.
void SockShutdown(Socket s);
// Ends this end's sending: the peer reads what was sent, then the end of the stream. Reading goes
// on until the peer ends its side (a socket closed with bytes unread resets the connection, and a
// reset drops what the peer had not yet taken of this end's last bytes).
void SockShutdownSend(Socket s);
// The bytes this end sent on a connected socket that the peer's system has not yet acknowledged;
// -1 where the system does not tell.
int SockUnsentBytes(Socket s);
// Releases the handle; a blocked call on it is woken first. Ignores kNoSocket.
void SockClose(Socket s);
// A function that SockClose calls with the handle just before the handle is released, so that
// state kept for a socket by a layer above ends with it (before its number can be reused). It
// returns true when bytes that came from the peer were never taken by the program: the close then
// resets the connection, as the system does for bytes it holds unread. One hook at a time (the
// newest set); null for none.
using SockCloseHook = bool (*)(Socket s);
void SockSetCloseHook(SockCloseHook hook);
// The local address a socket is bound to (for a listener on port 0).
bool SockGetLocalAddr(Socket s, SockAddr4* addr);
// The OS's error code of the last failed socket call on this thread.
int SockLastError();
// True when the last failed socket call on this thread failed because the peer reset the
// connection (it went away with data of ours unread, for example because it was killed). A
// receive that finds the peer's orderly end clears it.
bool SockLastErrorWasReset();

// --- either family ---

// A socket address of either family, as the OS lays it out (the bytes of a sockaddr_in or
// sockaddr_in6), and the length that counts.
struct SockAddr {
  alignas(8) std::uint8_t bytes[128];
  std::uint32_t len;
};
enum class AddrFamily { kNone, kV4, kV6 };

// Room for any address text that FormatSockAddr writes, with its NUL.
constexpr std::size_t kAddrTextSize = 64;
// Room for an error text of SockErrorText or ResolveHost.
constexpr std::size_t kReasonSize = 256;

AddrFamily SockAddrFamily(const SockAddr& addr);
// The IPv4 address as a SockAddr.
SockAddr SockAddrFromV4(const SockAddr4& addr);
// The port (host byte order), 0 for an address of no known family.
std::uint16_t SockAddrPort(const SockAddr& addr);
// Sets the port (host byte order) of an address of a known family.
void SockAddrSetPort(SockAddr* addr, std::uint16_t port);
// Every address of a family (the wildcard) with a port.
SockAddr SockAddrAny(AddrFamily family, std::uint16_t port);
// An IPv4 literal (four dotted decimal numbers) or an IPv6 literal without brackets ("::1"),
// with a port. False when the text is neither; no name is looked up.
bool ParseAddrLiteral(const char* text, std::uint16_t port, SockAddr* out);
// The address as text: dotted IPv4, or IPv6 text; an IPv4 address mapped into IPv6
// (::ffff:a.b.c.d, the peer of a dual-stack listener) is shown as the IPv4 address.
void FormatSockAddr(const SockAddr& addr, char* out, std::size_t cap);

// Looks up a host name or literal for a stream connection to port: at most cap addresses, in the
// order the system prefers. The count (>0); 0 on failure, with the system's text in reason.
int ResolveHost(const char* host, std::uint16_t port, SockAddr* out, int cap, char* reason,
                std::size_t reasonCap);

// A new blocking TCP socket of the family, or kNoSocket (SockLastError says why).
Socket SockCreateStreamOf(AddrFamily family);
// On an IPv6 socket: true lets it take IPv4 peers too (dual stack), false only IPv6 ones.
bool SockSetDualStack(Socket s, bool dual);
bool SockBindAddr(Socket s, const SockAddr& addr);
// Takes one waiting connection; fills *peer (may be null). kNoSocket on failure or when none waits.
Socket SockAcceptAddr(Socket listening, SockAddr* peer);
bool SockGetLocalAddress(Socket s, SockAddr* addr);

// The outcome of starting or looking at a connect.
enum class ConnectState { kConnected, kPending, kFailed };
// Makes the socket non-blocking and starts a connect; kFailed leaves the reason in SockLastError.
ConnectState SockConnectStart(Socket s, const SockAddr& addr);
// Looks, without waiting, at a connect that SockConnectStart left pending; kFailed leaves the
// reason in SockLastError.
ConnectState SockConnectCheck(Socket s);

// The system's text for an error code of SockLastError.
void SockErrorText(int code, char* out, std::size_t cap);

// The IPv4 address of this computer that other computers reach it by: the first address of its
// host name, or, where that is a loopback address (127.x), the first non-loopback IPv4 address of
// its interfaces (POSIX; Windows keeps the host name's). False when there is none.
bool GetOwnIPv4(std::uint32_t* addrNet);

// The host name of this computer.
bool GetLocalHostName(char* buf, std::size_t cap);
// The first IPv4 address that a host name resolves to, in network byte order.
bool ResolveFirstIPv4(const char* name, std::uint32_t* addrNet);
// The classic dotted-decimal parser (inet_addr): kAddrNone on failure, so 255.255.255.255 fails too.
std::uint32_t ParseDottedIPv4(const char* text);
// Dotted-decimal text of an address in network byte order (inet_ntoa); out holds at least 16 bytes.
void FormatDottedIPv4(std::uint32_t addrNet, char* out);
