// Writes the seed streams, in wire form, one file each, into the folder given as argument.
#include <cstdio>
#include <string>

#include "tests/fuzz/replay.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus FOLDER\n");
    return 2;
  }
  for (const fuzz_support::Seed& seed : fuzz_support::SeedStreams()) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seed.wire.data(), 1, seed.wire.size(), f) != seed.wire.size()) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
