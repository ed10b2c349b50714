// libFuzzer target: arbitrary byte streams, as a peer would send them, through the receiving side.
// Inputs are in wire form; they are mutated in plain form, so that the values the receiver
// compares with (commands, lengths, handles) reach the stream as they are meant.
// The box that keeps the sender's folders is checked for streams of even length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/protocol.h"
#include "tests/fuzz/replay.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {
fuzz_support::StreamReplay* g_replay = nullptr;

[[noreturn]] void Problem(const std::string& what) {
  std::fprintf(stderr, "corvane fuzz: %s\n", what.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_replay = new fuzz_support::StreamReplay;
  // A run that ends normally takes its temporary folders with it.
  std::atexit([] { delete g_replay; });
  if (!g_replay->Init()) Problem("the replay could not be set up");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::ReplayResult r = g_replay->Run(data, size, size % 2 == 0);
  if (!r.problem.empty()) Problem(r.problem);
  const std::string cleaned = g_replay->Clean();
  if (!cleaned.empty()) Problem(cleaned);
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int /*seed*/) {
  ScrambleBytes(data, static_cast<int>(size));
  const std::size_t n = LLVMFuzzerMutate(data, size, maxSize);
  ScrambleBytes(data, static_cast<int>(n));
  return n;
}
