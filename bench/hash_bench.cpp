// Measures what verification costs the sender: SHA-256 over 32 KiB chunks as the data packets
// carry them (MB/s, 10^6 bytes), and reading a file in those chunks with and without hashing.
// Prints its figures; sets no pass/fail.
// Usage: hash_bench [seconds per figure, default 2] [file to read, default none]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/protocol.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads the whole file in data-packet chunks, hashing them when asked; MB/s, or -1.
double ReadRate(const char* path, bool bHash) {
  const int fd = FileOpenRead(path);
  if (fd == kNoFile) return -1;
  std::vector<unsigned char> buf(CHUNK_SIZE);
  Sha256Hasher h;
  double bytes = 0;
  const auto t0 = Clock::now();
  for (;;) {
    const int n = FileRead(fd, buf.data(), CHUNK_SIZE);
    if (n <= 0) break;
    if (bHash) h.Update(ConstBytes(buf.data(), static_cast<std::size_t>(n)));
    bytes += n;
  }
  std::uint8_t d[kSha256Size];
  h.Final(d);
  FileClose(fd);
  return bytes / Since(t0) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::printf("libgcrypt %s\n", CryptoLibraryVersion());
  std::vector<unsigned char> chunk(CHUNK_SIZE);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
  Sha256Hasher h;
  if (!h.Ok()) return 1;
  double bytes = 0;
  const auto t0 = Clock::now();
  while (Since(t0) < seconds) {
    for (int k = 0; k < 256; ++k) h.Update(ConstBytes(chunk.data(), chunk.size()));
    bytes += 256.0 * CHUNK_SIZE;
  }
  const double rate = bytes / Since(t0) / 1e6;
  std::uint8_t d[kSha256Size];
  h.Final(d);
  std::printf("SHA-256 over %d-byte chunks: %.0f MB/s\n", CHUNK_SIZE, rate);
  if (argc > 2) {
    ReadRate(argv[2], false);  // once to bring the file into the page cache
    const double plain = ReadRate(argv[2], false);
    const double hashed = ReadRate(argv[2], true);
    if (plain < 0 || hashed < 0) return 1;
    std::printf("read %s: %.0f MB/s plain, %.0f MB/s hashed (%.2f of plain)\n", argv[2], plain, hashed, hashed / plain);
  }
  return 0;
}
