// Measures the receiving side's file writer alone: 1 GiB in data-packet chunks (32 KiB) through
// FileWriter into a file, with no digest and with a digest on 1 to 4 hasher threads (MB/s, 10^6
// bytes). Shows whether hashing keeps pace with the stream apart from the network.
// Prints its figures; sets no pass/fail.
// Usage: writer_bench [file to write, default /dev/null] [MiB, default 1024]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/file_digest.h"
#include "link/protocol.h"
#include "platform/file.h"
#include "receive/file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Run(const char* path, long long bytes, int hashers, bool bHash) {
  const int fd = FileOpenWrite(path);
  if (fd == kNoFile) return -1;
  FileWriter w(FileWriter::kBuffers, FileWriter::kBufferBytes, hashers);
  FileDigest digest;
  const auto t0 = Clock::now();
  unsigned char seed = 1;
  for (long long done = 0; done < bytes; done += CHUNK_SIZE) {
    unsigned char* room = w.Room(CHUNK_SIZE);
    if (room == nullptr) return -1;
    room[0] = seed++;  // the bytes as a socket read leaves them: written by this thread
    room[CHUNK_SIZE - 1] = seed;
    w.Take(room, CHUNK_SIZE, fd, bHash ? &digest : nullptr);
  }
  FileError err;
  const bool bOk = w.Drain(&err);
  std::uint8_t d[kSha256Size];
  if (bHash) digest.Final(d);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  FileClose(fd);
  return bOk ? static_cast<double>(bytes) / s / 1e6 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/dev/null";
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const long long bytes = mib * 1024 * 1024;
  std::printf("FileWriter, %lld MiB into %s:\n", mib, path);
  for (int round = 0; round < 3; ++round) {
    std::printf("  no digest %.0f MB/s", Run(path, bytes, 1, false));
    for (int h = 1; h <= FileDigest::kLanes; ++h) std::printf(" | %d hashers %.0f MB/s", h, Run(path, bytes, h, true));
    std::printf("\n");
  }
  return 0;
}
