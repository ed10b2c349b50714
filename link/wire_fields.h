// The four PacketHeader fields at the front of a packet buffer, in little-endian byte order
// whatever the host's order. Used by both workers.
#pragma once
#include <cstdint>

#include "link/protocol.h"

// Writes command, handle, size and length into the first HEADER_SIZE bytes of packet.
inline void PutWireHeader(unsigned char* packet, std::int32_t command, std::int32_t handle, std::int32_t size,
                          std::int32_t length) {
  const std::int32_t fields[4] = {command, handle, size, length};
  for (int f = 0; f < 4; ++f) {
    const auto v = static_cast<std::uint32_t>(fields[f]);
    for (int b = 0; b < 4; ++b) packet[f * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
}

// Reads the header in the first HEADER_SIZE bytes of packet.
inline PacketHeader GetWireHeader(const unsigned char* packet) {
  std::int32_t fields[4];
  for (int f = 0; f < 4; ++f) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(packet[f * 4 + b]) << (8 * b);
    fields[f] = static_cast<std::int32_t>(v);
  }
  return PacketHeader{fields[0], fields[1], fields[2], fields[3]};
}
