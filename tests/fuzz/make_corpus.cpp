// Writes the fuzzer's starting inputs, in wire form, one file each, into the folder given:
//   make_corpus FOLDER                the seed streams, and the streams below that aim at the
//                                     joined save path, seeks and handles;
//   make_corpus --regressions FOLDER  the inputs kept in tests/fuzz/regressions (made again by
//                                     this, byte for byte).
// The fuzzer checks the box that keeps the sender's folders for inputs of even length, so each
// stream here that depends on the box goes out twice: "NAME-kept" (even) and "NAME-plain" (odd),
// one CMD_NOP behind it making the difference.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/fuzz/replay.h"

namespace {

using fuzz_support::AddPacket;
using fuzz_support::AddText;
using fuzz_support::Scramble;
using fuzz_support::Seed;

const std::int32_t h = fuzz_support::kFirstFileHandle;

// A file of one data packet, opened, written and closed.
void AddFile(std::string* s, const std::string& name, const std::string& bytes) {
  AddText(s, CMD_FILE_OPEN, name, static_cast<std::int32_t>(bytes.size()));
  AddPacket(s, CMD_FILE_DATA, h, 0, bytes);
  AddPacket(s, CMD_FILE_CLOSE, h, 0, "");
}

// The stream with the box checked (even length) or not (odd length).
std::string WithBox(std::string plain, bool bKeep) {
  const bool bEven = plain.size() % 2 == 0;
  AddPacket(&plain, CMD_NOP, 0, 0, bEven == bKeep ? "" : "!");
  return Scramble(plain);
}

void AddBoth(std::vector<Seed>* out, const std::string& name, const std::string& plain) {
  out->push_back({name + "-kept", WithBox(plain, true)});
  out->push_back({name + "-plain", WithBox(plain, false)});
}

// Folder texts joined with file names: a "." folder and a name that begins ".\" make "..\" when
// joined as they stand; folder texts without a separator at their end; "." components.
std::string DotFolderJoin() {
  std::string s;
  AddText(&s, CMD_FOLDER, ".");
  AddFile(&s, ".\\x", "x");
  return s;
}
std::string DotDotFolderJoin() {
  std::string s;
  AddText(&s, CMD_FOLDER, ".\\.");
  AddFile(&s, ".\\x", "y");
  return s;
}
std::string FoldersWithoutSeparator() {
  std::string s;
  AddText(&s, CMD_FOLDER, "a");
  AddFile(&s, "b", "ab");
  AddText(&s, CMD_FOLDER, "sub\\dir");
  AddFile(&s, "c", "dirc");
  AddText(&s, CMD_FOLDER, "");
  AddFile(&s, "d", "d");
  return s;
}
std::string DotComponents() {
  std::string s;
  AddText(&s, CMD_FOLDER, ".\\d\\.\\");
  AddFile(&s, ".\\.\\e", "e");
  AddFile(&s, "f\\.", "f");
  AddFile(&s, ".", "g");
  AddText(&s, CMD_FOLDER, "\\");
  AddFile(&s, "h", "h");
  return s;
}

// Seeks from every origin far past the size that the open announced, with data behind each.
std::string SeekPastSize() {
  std::string s;
  AddText(&s, CMD_FILE_OPEN, "past", 4);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "ab");
  AddPacket(&s, CMD_FILE_SEEK, h, 1 << 30, std::string(0, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "cd");
  AddPacket(&s, CMD_FILE_SEEK, h, 0x7FFFFFFF, std::string(1, '\0'));
  AddPacket(&s, CMD_FILE_SEEK, h, 0x7FFFFFFF, std::string(1, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "e");
  AddPacket(&s, CMD_FILE_SEEK, h, 1 << 20, std::string(2, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "f");
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  return s;
}

// Data, a seek and a close for the handle of a file that was closed, after the next open (which
// a receiver that hands out descriptors as handles answers with the same number).
std::string StaleHandle() {
  std::string s;
  AddFile(&s, "first", "123");
  AddText(&s, CMD_FILE_OPEN, "second", 3);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "zzz");
  AddPacket(&s, CMD_FILE_SEEK, h, 0, std::string(0, '\0'));
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  AddPacket(&s, CMD_FILE_DATA, h, 0, "late");
  return s;
}

// Folder texts at and past the length a path may have, each with a file behind it; with
// bPastPacket also one longer than a packet's buffer.
std::string LongFolder(bool bPastPacket) {
  std::string s;
  AddText(&s, CMD_FOLDER, std::string(4090, 'l') + "\\");
  AddFile(&s, "x", "x");
  AddText(&s, CMD_FOLDER, std::string(2000, 'm') + "\\" + std::string(2000, 'n') + "\\");
  AddFile(&s, "y", "y");
  if (bPastPacket) {
    AddText(&s, CMD_FOLDER, std::string(70000, 'o') + "\\");
    AddFile(&s, "z", "z");
  }
  return s;
}

std::vector<Seed> MoreSeeds() {
  std::vector<Seed> seeds;
  AddBoth(&seeds, "dot-folder-join", DotFolderJoin());
  AddBoth(&seeds, "dotdot-folder-join", DotDotFolderJoin());
  AddBoth(&seeds, "folders-without-separator", FoldersWithoutSeparator());
  AddBoth(&seeds, "dot-components", DotComponents());
  seeds.push_back({"seek-past-size", Scramble(SeekPastSize())});
  seeds.push_back({"stale-handle", Scramble(StaleHandle())});
  AddBoth(&seeds, "long-folder", LongFolder(true));
  return seeds;
}

// The kept inputs: the box checked where it matters (the replay test runs each both ways).
std::vector<Seed> Regressions() {
  return {
      {"dot-folder-join", WithBox(DotFolderJoin(), true)},
      {"dotdot-folder-join", WithBox(DotDotFolderJoin(), true)},
      {"seek-past-size", Scramble(SeekPastSize())},
      {"stale-handle", Scramble(StaleHandle())},
      {"long-folder", WithBox(LongFolder(false), true)},
  };
}

bool WriteAll(const std::string& folder, const std::vector<Seed>& seeds) {
  for (const Seed& seed : seeds) {
    const std::string path = folder + "/" + seed.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool bOk = f != nullptr && std::fwrite(seed.wire.data(), 1, seed.wire.size(), f) == seed.wire.size();
    if (f != nullptr && std::fclose(f) != 0) return false;
    if (!bOk) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--regressions") == 0) return WriteAll(argv[2], Regressions()) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus [--regressions] FOLDER\n");
    return 2;
  }
  return WriteAll(argv[1], fuzz_support::SeedStreams()) && WriteAll(argv[1], MoreSeeds()) ? 0 : 1;
}
