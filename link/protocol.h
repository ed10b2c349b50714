// The packet format between two ends and the whole-block send and receive.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "platform/thread.h"

// 16 bytes, four signed 32-bit little-endian fields, followed at once by `length` payload bytes.
struct PacketHeader {
  std::int32_t command;
  std::int32_t handle;
  std::int32_t size;
  std::int32_t length;
};
static_assert(sizeof(PacketHeader) == 16, "PacketHeader is 16 bytes on the wire");

constexpr std::int32_t CMD_NOP = 0;
constexpr std::int32_t CMD_NAME = 1;
constexpr std::int32_t CMD_MSG = 2;
constexpr std::int32_t CMD_FILE_OPEN = 16;
constexpr std::int32_t CMD_FILE_SEEK = 17;
constexpr std::int32_t CMD_FILE_DATA = 18;
constexpr std::int32_t CMD_FILE_CLOSE = 19;
constexpr std::int32_t CMD_FOLDER = 20;
constexpr std::int32_t CMD_DONE = 21;
constexpr std::int32_t CMD_FILE_OPEN_REPLY = static_cast<std::int32_t>(0x80000010u);

// Commands between two Corvane programs only: sent when both greetings offered the feature named,
// never toward a peer that did not greet. Same frame and mask; payload fields are little-endian,
// laid out in link/frames.h. An answer carries its request's code with bit 31 set.
// Opens a file with a 64-bit length (kFeatU64); handle 0, size 0; payload FileOpen64 + name text.
constexpr std::int32_t CMD_FILE_OPEN64 = 48;
// The answer to CMD_FILE_OPEN64: handle as for CMD_FILE_OPEN_REPLY, size 0; payload FileReply64
// (the present file's 64-bit length and mtime, the unfinished file's length for resume).
constexpr std::int32_t CMD_FILE_OPEN64_REPLY = static_cast<std::int32_t>(0x80000030u);
// Moves the receiver's file position to a 64-bit offset from the start; handle the receiver's
// file, size 0; payload 8 bytes (kFeatU64).
constexpr std::int32_t CMD_FILE_SEEK64 = 49;
// Proves the unfinished file: the SHA-256 of the sender's first N bytes (kFeatResume); handle
// the receiver's file, size 0; payload ResumeProof.
constexpr std::int32_t CMD_RESUME_PROOF = 50;
// The answer to CMD_RESUME_PROOF: handle the receiver's file, size 0; payload 8 bytes, the offset
// at which the data continues (N when the first N bytes matched, 0 when not).
constexpr std::int32_t CMD_RESUME_REPLY = static_cast<std::int32_t>(0x80000032u);
// After a file's last CMD_FILE_DATA and before its CMD_FILE_CLOSE: the number of bytes and the
// SHA-256 of the whole content sent (kFeatVerify); handle the receiver's file, size 0; payload FileHash.
constexpr std::int32_t CMD_FILE_HASH = 51;
// This end has nothing to send and no file of the peer open (kFeatIdle); handle 0, size 0, no payload.
// Any later packet of the sender's own (a CMD_FOLDER or an open) takes the notice back.
constexpr std::int32_t CMD_IDLE = 52;

// Every byte on the wire is the plain byte exclusive-or this value.
constexpr std::uint8_t WIRE_MASK = 0x5A;

constexpr int HEADER_SIZE = 16;
constexpr int PACKET_BUFFER_SIZE = 65536;
constexpr int PAYLOAD_ROOM = PACKET_BUFFER_SIZE - HEADER_SIZE;  // 65520
constexpr int CHUNK_SIZE = 32768;                                // file bytes per data packet
constexpr std::int32_t REPLY_PENDING = -9999;

// The secure channel's codes (kFeatSecure): the key exchange right after the two greetings,
// before any other packet. Both ends send each once, in this order; handle 0, size 0.
// This end's SPAKE2 share: payload 65 bytes, an uncompressed P-256 point (pA from the connecting
// end, pB from the listening end).
constexpr std::int32_t CMD_KEY_SHARE = 53;
// This end's key confirmation: payload 32 bytes, the HMAC-SHA256 confirmation of the exchange
// (cA from the connecting end, cB from the listening end). After it every byte that this end
// sends travels in sealed records (link/secure_record.h).
constexpr std::int32_t CMD_KEY_CONFIRM = 54;

// Combines n bytes with WIRE_MASK in place (its own inverse).
void ScrambleBytes(void* buf, int n);

// Sends n bytes exactly as they are (no mask, no lock, no channel). False on a socket failure.
bool SendAllBytes(Socket sock, const void* buf, std::int32_t n);
// Receives up to cap bytes as they come (at least 1): the count, or 0 when the stream ended or failed.
// Every reader of a socket's stream reads through here (one thread at a time): bytes that came
// beyond cap are kept for the socket's next read, until SockClose ends them with the socket.
std::int32_t ReceiveSomeBytes(Socket sock, void* buf, std::int32_t cap);
// Waits at most timeoutMs for the peer's bytes as ReceiveSomeBytes gives them: true at once when
// some came already, else when the socket becomes readable (data, end of stream or an error).
bool WaitForPeerBytes(Socket sock, int timeoutMs);
// How long a read that finds nothing polls for the peer's bytes before it sleeps (microseconds),
// when this end has just sent on the socket; negative: the default for this machine (none on one
// processor). For tests and measurements.
void SetReceiveSpin(int micros);

// What carries one socket's blocks in place of the plain byte stream: the secure channel's
// sealed records (link/secure_link.h). While a channel is attached to a socket, SendBlock and
// ReceiveBlock on that socket hand their (scrambled) bytes to it instead of to the socket.
class BlockChannel {
 public:
  virtual ~BlockChannel() = default;
  // Sends the n bytes as one unbroken run, in order after every earlier run; called with the send
  // lock held. False ends the link.
  virtual bool SendRun(Socket sock, const std::uint8_t* bytes, std::int32_t n) = 0;
  // Fills buf with exactly the next n bytes of the peer's stream, each combined with mask (see
  // CopyMaskedPastCache: buf is for other threads to read next); only the receiving thread calls it.
  virtual bool ReceiveRun(Socket sock, std::uint8_t* buf, std::int32_t n, std::uint8_t mask) = 0;
};
// Attaches a channel to a socket (at most 8 sockets at a time; false when full), and takes it off.
bool AttachBlockChannel(Socket sock, BlockChannel* channel);
void DetachBlockChannel(Socket sock);

// Receives exactly n bytes into buf and unscrambles them. True when all arrived; false when the
// peer closed the stream or the socket failed: the bytes that came are in buf then, unscrambled,
// and the rest of buf is as it was. n <= 0 touches nothing and returns true.
bool ReceiveBlock(Socket sock, void* buf, std::int32_t n);

// Scrambles the first n bytes of buf in place and sends them as one unbroken run under sendLock.
// True when every byte was handed to the socket. buf stays scrambled. n <= 0 touches nothing.
// On a socket with a channel attached both go through it (the bytes then travel sealed). There a
// block of bulk data (16 KiB or more) may still be on its way out when SendBlock returns true
// (a failure to send it shows at the next call); a smaller block returns only once it and every
// block before it were handed to the socket.
bool SendBlock(Socket sock, void* buf, std::int32_t n, PlatLock& sendLock);
// SendBlock for a block that is scrambled already (by the thread that made it, whose cache still
// holds it); buf is left as it is.
bool SendScrambledBlock(Socket sock, const void* buf, std::int32_t n, PlatLock& sendLock);
