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

// Every byte on the wire is the plain byte exclusive-or this value.
constexpr std::uint8_t WIRE_MASK = 0x5A;

constexpr int HEADER_SIZE = 16;
constexpr int PACKET_BUFFER_SIZE = 65536;
constexpr int PAYLOAD_ROOM = PACKET_BUFFER_SIZE - HEADER_SIZE;  // 65520
constexpr int CHUNK_SIZE = 32768;                                // file bytes per data packet
constexpr std::int32_t REPLY_PENDING = -9999;

// Combines n bytes with WIRE_MASK in place (its own inverse).
void ScrambleBytes(void* buf, int n);

// Receives exactly n bytes into buf and unscrambles them. True when all arrived; false when the
// peer closed the stream or the socket failed. n <= 0 touches nothing and returns true.
bool ReceiveBlock(Socket sock, void* buf, std::int32_t n);

// Scrambles the first n bytes of buf in place and sends them as one unbroken run under sendLock.
// True when every byte was handed to the socket. buf stays scrambled. n <= 0 touches nothing.
bool SendBlock(Socket sock, void* buf, std::int32_t n, PlatLock& sendLock);
