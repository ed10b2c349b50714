// Copies of bytes combined with a mask on their way. Pure: no OS service, the same on every build
// (with the processor's vector and streaming stores where it has them).
#pragma once
#include <cstddef>
#include <cstdint>

// From this many bytes up CopyMaskedPastCache stores past the caches.
constexpr std::size_t kStreamingCopyBytes = 4096;

// Copies n bytes from src to dst, each combined with mask (exclusive or; 0 copies them as they
// are). The two are the same (a change in place) or do not overlap.
void CopyMasked(void* dst, const void* src, std::size_t n, std::uint8_t mask);

// The same (the two may not overlap) for a destination that other threads read next (a file writer's buffer, a hasher's):
// from kStreamingCopyBytes up the bytes are stored past the caches where the processor can. Their
// caches hold its lines from the last time round, and an ordinary store to such a line costs
// several times a store to memory. On return the bytes are visible to other threads as a memcpy's
// are: a lock or an atomic release after it publishes them.
void CopyMaskedPastCache(void* dst, const void* src, std::size_t n, std::uint8_t mask);
