// CopyMasked with 16-byte words; the streaming stores of CopyMaskedPastCache (SSE2).
#include "platform/bytes_copy.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CORVANE_SSE2 1
#endif

void CopyMasked(void* dst, const void* src, std::size_t n, std::uint8_t mask) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (mask == 0) {
    std::memcpy(d, s, n);
    return;
  }
  std::size_t i = 0;
#ifdef CORVANE_SSE2
  const __m128i m = _mm_set1_epi8(static_cast<char>(mask));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_xor_si128(v, m));
  }
#endif
  const std::uint64_t mask8 = 0x0101010101010101ull * mask;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, sizeof w);
    w ^= mask8;
    std::memcpy(d + i, &w, sizeof w);
  }
  for (; i < n; ++i) d[i] = static_cast<std::uint8_t>(s[i] ^ mask);
}

void CopyMaskedPastCache(void* dst, const void* src, std::size_t n, std::uint8_t mask) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
#ifdef CORVANE_SSE2
  if (n >= kStreamingCopyBytes) {
    // Up to a 16-byte boundary of the destination as usual, then whole 64-byte runs (a cache line
    // each when the destination is so aligned; the processor joins the stores of a line either way).
    const std::size_t head = (0u - reinterpret_cast<std::uintptr_t>(d)) & 15u;
    CopyMasked(d, s, head, mask);
    d += head;
    s += head;
    n -= head;
    const __m128i m = _mm_set1_epi8(static_cast<char>(mask));
    for (; n >= 64; n -= 64, d += 64, s += 64) {
      const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), m);
      const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), m);
      const __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), m);
      const __m128i e = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), m);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    // Streaming stores are not ordered with the stores after them: the fence orders them again.
    _mm_sfence();
  }
#endif
  CopyMasked(d, s, n, mask);
}
