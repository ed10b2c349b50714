#include "tests/fuzz/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/mywnd.h"
#include "link/features.h"
#include "link/frames.h"
#include "link/greeting.h"
#include "link/protocol.h"
#include "link/file_digest.h"
#include "platform/crypto.h"
#include "receive/receiver.h"
#include "receive/wnd_host.h"
#include "link/wire_fields.h"
#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace fuzz_support {

namespace {

// The stream as ReceiveBlock would deliver it: exactly n bytes, unscrambled, all n combined with
// WIRE_MASK also when the stream ends first.
class BytesSource : public PacketSource {
 public:
  BytesSource(const std::uint8_t* p, std::size_t n) : m_p(p), m_left(n) {}
  bool Receive(void* buf, std::int32_t n) override {
    if (n <= 0) return true;
    const std::size_t want = static_cast<std::size_t>(n);
    const std::size_t take = want < m_left ? want : m_left;
    std::memcpy(buf, m_p, take);
    m_p += take;
    m_left -= take;
    ScrambleBytes(buf, n);
    return take == want;
  }

 private:
  const std::uint8_t* m_p;
  std::size_t m_left;
};

// Takes the answers as SendBlock does (scrambled in place, all handed on) after checking them.
class ReplySink : public PacketSink {
 public:
  explicit ReplySink(ReplayResult* result, std::vector<std::pair<std::int32_t, std::int32_t>>* replies)
      : m_result(result), m_replies(replies) {}
  bool Send(void* buf, std::int32_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    const PacketHeader h = n >= HEADER_SIZE ? GetWireHeader(p) : PacketHeader{0, 0, 0, 0};
    if (n < HEADER_SIZE || h.length != n - HEADER_SIZE) {
      Fail("an answer of " + std::to_string(n) + " bytes");
    } else if (h.command == CMD_FILE_OPEN_REPLY) {
      if (h.length != 0) Fail("a CMD_FILE_OPEN_REPLY with a payload");
      if (h.handle == -1 ? h.size != -1 : (h.handle < 0 || h.size < -1)) {
        Fail("an answer with handle " + std::to_string(h.handle) + " and size " + std::to_string(h.size));
      }
      m_replies->emplace_back(h.handle, h.size);
    } else if (h.command == CMD_FILE_OPEN64_REPLY) {
      FileReply64 r;
      if (h.size != 0 || h.handle < -1 || !UnpackFileReply64(p + HEADER_SIZE, static_cast<std::size_t>(h.length), &r)) {
        Fail("a CMD_FILE_OPEN64_REPLY that breaks its layout");
      } else if (h.handle == -1 && (r.bPresent || r.partialSize != 0)) {
        Fail("a refusal that tells of a file");
      }
      ++m_result->nReplies64;
    } else if (h.command == CMD_RESUME_REPLY) {
      std::uint64_t offset = 0;
      if (h.size != 0 || h.handle < 1 || !UnpackOffset64(p + HEADER_SIZE, static_cast<std::size_t>(h.length), &offset)) {
        Fail("a CMD_RESUME_REPLY that breaks its layout");
      }
      ++m_result->nReplies64;
    } else {
      Fail("an answer of command " + std::to_string(h.command));
    }
    ++m_result->nReplies;
    ScrambleBytes(p, n);
    return true;
  }

 private:
  void Fail(const std::string& what) {
    if (m_result->problem.empty()) m_result->problem = what;
  }
  ReplayResult* m_result;
  std::vector<std::pair<std::int32_t, std::int32_t>>* m_replies;
};

// The window's host with an agreement of its own for one stream, in which this end offered every
// feature: a stream that begins with a greeting reaches the commands between Corvane programs.
class StreamHost : public ReceiverHost {
 public:
  StreamHost() : m_host(MainWindowReceiverHost()), m_features(kAllFeatures) {}
  void Log(const char* line) override { m_host.Log(line); }
  void Notify(ReceiveEvent event, const ReceiveEventInfo& info) override { m_host.Notify(event, info); }
  bool KeepFolders() override { return m_host.KeepFolders(); }
  void Progress(std::int64_t total, std::int64_t done, std::uint32_t start) override {
    m_host.Progress(total, done, start);
  }
  void StoreReply(std::int32_t handle, std::int32_t size) override { m_host.StoreReply(handle, size); }
  void StoreReply64(std::int32_t handle, const FileReply64& reply) override { m_host.StoreReply64(handle, reply); }
  void StoreResumeReply(std::int32_t handle, std::uint64_t offset) override {
    m_host.StoreResumeReply(handle, offset);
  }
  FeatureAgreement* Features() override { return &m_features; }
  const char* SaveFolder() override { return m_host.SaveFolder(); }

 private:
  ReceiverHost& m_host;
  FeatureAgreement m_features;
};

bool IsUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                              : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if (t < 0x80 || t > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// The names in a folder, "." and ".." left out; false when it cannot be listed.
bool Names(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

StreamReplay::~StreamReplay() {
  if (m_bWindow) g_wnd.Destroy();
  if (!m_root.empty()) nftw(m_root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

bool StreamReplay::Init() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/dev/shm";
  if (access(base.c_str(), W_OK) != 0) base = "/tmp";
  std::string tmpl = base + "/corvane-replay-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return false;
  m_root = tmpl;
  const std::string ab = m_root + "/a/b";
  if (mkdir((m_root + "/a").c_str(), 0700) != 0 || mkdir(ab.c_str(), 0700) != 0) return false;
  m_saveDir = ab + "/save/";

  delete[] g_szSaveDir;
  g_szSaveDir = BuildSaveDir(m_saveDir.c_str(), "/");
  ui::headless::Reset();
  m_bWindow = g_wnd.Create(nullptr, "IDD_MAIN", DialogProc);
  if (!m_bWindow) return false;
  // Once, so that the text converters are open before the descriptors are counted.
  char wire[8];
  char os[8];
  TextToWire("a", wire, sizeof wire);
  TextFromWire("a", os, sizeof os);
  CryptoStartup();

  return true;
}

ReplayResult StreamReplay::Run(const std::uint8_t* data, std::size_t size, bool bKeepFolders) {
  ReplayResult result;
  m_nLowestFd = LowestFreeFd();
  m_log.clear();
  m_replies.clear();
  ui::headless::SetChecked(bKeepFolders);
  ui::Handle hLog = g_wnd.m_hLog;
  for (int n = ui::ListCount(hLog); n > 0; --n) ui::ListDelete(hLog, n - 1);
  {
    BytesSource source(data, size);
    ReplySink sink(&result, &m_replies);
    StreamHost host;
    Receiver receiver(source, sink, host);
    while (receiver.Step()) ++result.nPackets;
    receiver.Finish();
    if (receiver.HasOpenFile() && result.problem.empty()) result.problem = "a file left open";
  }
  const int n = ui::ListCount(hLog);
  char line[2 * Receiver::kLineBytes];
  for (int i = 0; i < n; ++i) {
    if (ui::ListGetText(hLog, i, line, sizeof line) < 0) {
      if (result.problem.empty()) result.problem = "a log line too long to read";
      continue;
    }
    m_log.push_back(line);
    if (!IsUtf8(m_log.back()) && result.problem.empty()) result.problem = "a log line that is no UTF-8: " + m_log.back();
  }
  result.nLogLines = n;
  return result;
}

std::string StreamReplay::Clean() {
  std::string problem;
  std::vector<std::string> names;
  const std::string a = m_root + "/a";
  const std::string b = a + "/b";
  if (!Names(m_root, &names) || names != std::vector<std::string>{"a"} || !Names(a, &names) ||
      names != std::vector<std::string>{"b"} || !Names(b, &names) ||
      !(names.empty() || names == std::vector<std::string>{"save"})) {
    problem = "something was made outside the save folder";
  }
  const int fd = LowestFreeFd();
  if (fd != m_nLowestFd && problem.empty()) {
    problem = "a descriptor stayed open (lowest free " + std::to_string(fd) + ", was " + std::to_string(m_nLowestFd) + ")";
  }
  // Everything below the three folders goes, whatever the checks found.
  for (const std::string& folder : {m_root, a, b}) {
    if (!Names(folder, &names)) continue;
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      if (path == a || path == b) continue;
      nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  return problem;
}

// --- streams ---

void AddPacket(std::string* stream, std::int32_t command, std::int32_t handle, std::int32_t size,
               const std::string& payload) {
  unsigned char h[HEADER_SIZE];
  PutWireHeader(h, command, handle, size, static_cast<std::int32_t>(payload.size()));
  stream->append(reinterpret_cast<const char*>(h), HEADER_SIZE);
  stream->append(payload);
}

void AddText(std::string* stream, std::int32_t command, const std::string& text, std::int32_t size) {
  AddPacket(stream, command, 0, size, text + std::string(1, '\0'));
}

std::string Scramble(std::string plain) {
  ScrambleBytes(&plain[0], static_cast<int>(plain.size()));
  return plain;
}

std::vector<Seed> SeedStreams() {
  const std::int32_t h = kFirstFileHandle;
  std::vector<Seed> seeds;
  auto add = [&](const char* name, const std::string& plain) { seeds.push_back({name, Scramble(plain)}); };
  std::string s;

  // A folder and two files, the second in a subfolder with a Japanese name (表 ends in 0x5C).
  AddText(&s, CMD_FOLDER, "D_\\data\\");
  AddText(&s, CMD_FILE_OPEN, "a.txt", 5);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "hello");
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  AddText(&s, CMD_FILE_OPEN, "sub\\\x95\x5c\\b.txt", 40000);
  AddPacket(&s, CMD_FILE_DATA, h + 1, 0, std::string(32768, 'b'));
  AddPacket(&s, CMD_FILE_DATA, h + 1, 0, std::string(40000 - 32768, 'c'));
  AddPacket(&s, CMD_FILE_CLOSE, h + 1, 0, "");
  AddPacket(&s, CMD_DONE, 0, 0, "");
  add("folder-and-files", s);

  // Seeks from each origin, with the payload bytes that a seek carries; an unknown origin.
  s.clear();
  AddText(&s, CMD_FILE_OPEN, "seek.bin", 8);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "abcdefgh");
  AddPacket(&s, CMD_FILE_SEEK, h, 2, std::string(0, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "XY");
  AddPacket(&s, CMD_FILE_SEEK, h, 1, std::string(1, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "Z");
  AddPacket(&s, CMD_FILE_SEEK, h, -3, std::string(2, '\0'));
  AddPacket(&s, CMD_FILE_DATA, h, 0, "!");
  AddPacket(&s, CMD_FILE_SEEK, h, 0, std::string(7, '\0'));
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  add("seeks", s);

  // Texts, no-ops, answers to this end's own requests and an unknown command.
  s.clear();
  AddText(&s, CMD_NAME, "peer");
  AddText(&s, CMD_MSG, "\x95\x5c\x8e\xa6");
  AddPacket(&s, CMD_MSG, 0, 0, "no terminator");
  AddPacket(&s, CMD_NOP, 0, 0, "ignored");
  AddPacket(&s, CMD_FILE_OPEN_REPLY, 3, 10, "");
  AddPacket(&s, CMD_FILE_OPEN_REPLY, -1, -1, "");
  AddPacket(&s, 3, 0, 0, "12345");
  AddPacket(&s, CMD_DONE, 0, 0, "");
  add("texts", s);

  // Names that are refused, a prefix that is refused while the box is checked, and the close
  // of a refused file.
  s.clear();
  AddText(&s, CMD_FILE_OPEN, "..\\up.txt", 1);
  AddPacket(&s, CMD_FILE_CLOSE, -1, 0, "");
  AddText(&s, CMD_FILE_OPEN, "C:\\abs.txt", 1);
  AddText(&s, CMD_FOLDER, "..\\..\\");
  AddText(&s, CMD_FILE_OPEN, "x.txt", 1);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "x");
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  AddText(&s, CMD_FILE_OPEN, "\x81\x20.txt", 0);
  add("refused-names", s);

  // A file opened while another is open, data for another handle, an empty file, and a second
  // transfer of a file that leaves it shorter.
  s.clear();
  AddText(&s, CMD_FILE_OPEN, "first", 3);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "123");
  AddText(&s, CMD_FILE_OPEN, "second", 3);
  AddPacket(&s, CMD_FILE_DATA, h + 2, 0, "zzz");
  AddPacket(&s, CMD_FILE_DATA, h + 1, 0, "456");
  AddPacket(&s, CMD_FILE_CLOSE, h + 1, 0, "");
  AddText(&s, CMD_FILE_OPEN, "empty", 0);
  AddPacket(&s, CMD_FILE_CLOSE, h + 2, 0, "");
  AddText(&s, CMD_FILE_OPEN, "second", 1);
  AddPacket(&s, CMD_FILE_DATA, h + 3, 0, "7");
  AddPacket(&s, CMD_FILE_CLOSE, h + 3, 0, "");
  add("reopen-and-shorten", s);

  // A payload longer than the buffer, then a packet in step behind it.
  s.clear();
  AddPacket(&s, CMD_MSG, 0, 0, "long" + std::string(1, '\0') + std::string(70000, 'q'));
  AddText(&s, CMD_FILE_OPEN, "big", 70000);
  AddPacket(&s, CMD_FILE_DATA, h, 0, std::string(70000, 'd'));
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  AddText(&s, CMD_NAME, "after");
  add("oversized", s);

  // The stream ends in the middle of a file's data, and a negative length.
  s.clear();
  AddText(&s, CMD_FILE_OPEN, "cut.bin", 100);
  AddPacket(&s, CMD_FILE_DATA, h, 0, std::string(60, 'k'));
  s.resize(s.size() - 20);
  add("cut-mid-data", s);
  s.clear();
  AddText(&s, CMD_NAME, "before");
  AddPacket(&s, CMD_MSG, 0, 0, "");
  s[s.size() - 1] = static_cast<char>(0xFF);  // length -1
  s[s.size() - 2] = static_cast<char>(0xFF);
  s[s.size() - 3] = static_cast<char>(0xFF);
  s[s.size() - 4] = static_cast<char>(0xFF);
  add("negative-length", s);

  // Between two Corvane programs: the greeting, a 64-bit open with a time and a verified file, an
  // unfinished file resumed after its proof, a UTF-8 name, a seek, the answers to this end's
  // requests and the idle notice.
  s.clear();
  {
    unsigned char g[kGreetingMaxBytes];
    const std::size_t n = EncodeGreeting(kAllFeatures, "fuzz-pc", g, sizeof g);
    AddPacket(&s, CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(g), n));
  }
  auto open64 = [&](std::uint64_t size, const std::string& name, bool bTime) {
    unsigned char buf[256];
    FileOpen64 o;
    o.size = size;
    o.mtime.bKnown = bTime;
    o.mtime.sec = 1600000000;
    o.mtime.nsec = 5;
    o.pszName = name.c_str();
    AddPacket(&s, CMD_FILE_OPEN64, 0, 0, std::string(reinterpret_cast<const char*>(buf), PackFileOpen64(o, buf, sizeof buf)));
  };
  auto withHash = [&](std::int32_t command, std::int32_t handle, const std::string& bytes) {
    unsigned char buf[kFileHashBytes];
    FileHash fh;
    fh.length = bytes.size();
    // The proof is a SHA-256 of the bytes; the hash after the data is their file digest.
    if (command == CMD_RESUME_PROOF) {
      Sha256(ConstBytes(bytes), fh.sha256);
    } else {
      FileDigestOf(ConstBytes(bytes), fh.sha256);
    }
    AddPacket(&s, command, handle, 0, std::string(reinterpret_cast<const char*>(buf), PackFileHash(fh, buf, sizeof buf)));
  };
  auto offset = [&](std::int32_t command, std::int32_t handle, std::uint64_t v) {
    unsigned char buf[kOffset64Bytes];
    AddPacket(&s, command, handle, 0, std::string(reinterpret_cast<const char*>(buf), PackOffset64(v, buf, sizeof buf)));
  };
  AddText(&s, CMD_FOLDER, "caf\xC3\xA9\\");
  open64(5, "v.txt", true);
  AddPacket(&s, CMD_FILE_DATA, h, 0, "hello");
  withHash(CMD_FILE_HASH, h, "hello");
  AddPacket(&s, CMD_FILE_CLOSE, h, 0, "");
  open64(6, "\xE8\xA1\xA8\\r.bin", false);  // 表/r.bin: cut after three bytes by the next open
  AddPacket(&s, CMD_FILE_DATA, h + 1, 0, "abc");
  open64(6, "\xE8\xA1\xA8\\r.bin", false);
  withHash(CMD_RESUME_PROOF, h + 2, "abc");
  AddPacket(&s, CMD_FILE_DATA, h + 2, 0, "def");
  withHash(CMD_FILE_HASH, h + 2, "abcdef");
  AddPacket(&s, CMD_FILE_CLOSE, h + 2, 0, "");
  open64(4, "s.bin", false);
  offset(CMD_FILE_SEEK64, h + 3, 2);
  AddPacket(&s, CMD_FILE_DATA, h + 3, 0, "cd");
  offset(CMD_FILE_SEEK64, h + 3, 0);
  AddPacket(&s, CMD_FILE_DATA, h + 3, 0, "ab");
  AddPacket(&s, CMD_FILE_CLOSE, h + 3, 0, "");
  {
    unsigned char buf[kFileReply64Bytes];
    FileReply64 r;
    r.bPresent = true;
    r.presentSize = 7;
    AddPacket(&s, CMD_FILE_OPEN64_REPLY, 9, 0, std::string(reinterpret_cast<const char*>(buf), PackFileReply64(r, buf, sizeof buf)));
  }
  offset(CMD_RESUME_REPLY, 9, 3);
  AddPacket(&s, CMD_IDLE, 0, 0, "");
  add("corvane-features", s);

  // Pipelined opens: every open takes the next handle, and each file's data, hash and close come
  // before its answer. A refused name and a file already there (the same length and time) are
  // passed over; the next file's data goes to that file only.
  s.clear();
  {
    unsigned char g[kGreetingMaxBytes];
    const std::size_t n = EncodeGreeting(kAllFeatures, "fuzz-pc", g, sizeof g);
    AddPacket(&s, CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(g), n));
  }
  auto piped = [&](std::int32_t handle, const std::string& name, const std::string& bytes) {
    open64(bytes.size(), name, true);
    AddPacket(&s, CMD_FILE_DATA, handle, 0, bytes);
    withHash(CMD_FILE_HASH, handle, bytes);
    AddPacket(&s, CMD_FILE_CLOSE, handle, 0, "");
  };
  piped(h, "a", "aaa");
  piped(h + 1, "..\\x", "xxx");
  piped(h + 2, "a", "zzz");  // already there: the same length and time
  piped(h + 3, "b", "bbb");
  add("corvane-pipelined", s);
  return seeds;
}

}  // namespace fuzz_support
