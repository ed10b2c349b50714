// The receiver driven from memory: packets from a byte buffer, the answers recorded, a fake host,
// files in a real temporary folder. No window, thread or socket.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/features.h"
#include "link/frames.h"
#include "link/protocol.h"
#include "link/wire_fields.h"
#include "platform/file.h"
#include "receive/receiver.h"

namespace receiver_test {

namespace fs = std::filesystem;

// Packets in plain form, appended as the test goes; Receive fails once they are used up.
class BufferSource : public PacketSource {
 public:
  bool Receive(void* buf, std::int32_t n) override {
    if (n <= 0) return true;
    const auto want = static_cast<std::size_t>(n);
    if (m_bytes.size() - m_pos < want) return false;
    std::memcpy(buf, m_bytes.data() + m_pos, want);
    m_pos += want;
    return true;
  }
  void Add(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload,
           std::int32_t length = -2) {
    unsigned char h[HEADER_SIZE];
    PutWireHeader(h, command, handle, size, length == -2 ? static_cast<std::int32_t>(payload.size()) : length);
    m_bytes.append(reinterpret_cast<const char*>(h), HEADER_SIZE);
    m_bytes.append(payload);
  }
  void AddText(std::int32_t command, const std::string& text, std::int32_t size = 0) {
    Add(command, 0, size, text + std::string(1, '\0'));
  }
  // With bTellMore, MoreComing says whether bytes are left, as a socket whose peer sent them all.
  bool MoreComing() override { return bTellMore && m_pos < m_bytes.size(); }
  bool bTellMore = false;

 private:
  std::string m_bytes;
  std::size_t m_pos = 0;
};

struct Reply {
  std::int32_t handle;
  std::int32_t size;
  bool operator==(const Reply& o) const { return handle == o.handle && size == o.size; }
};

// One answer as it went out: its header and its payload bytes.
struct Sent {
  std::int32_t command;
  std::int32_t handle;
  std::int32_t size;
  std::string payload;
};

// CMD_FILE_OPEN_REPLY answers go to replies (they carry no payload); every answer to sent.
class RecordingSink : public PacketSink {
 public:
  // A block may hold several whole answers; each is recorded, and sends counts the blocks.
  bool Send(void* buf, std::int32_t n) override {
    EXPECT_GE(n, HEADER_SIZE);
    const auto* p = static_cast<unsigned char*>(buf);
    const std::size_t first = sent.size();
    for (std::int32_t at = 0; at + HEADER_SIZE <= n;) {
      const PacketHeader h = GetWireHeader(p + at);
      EXPECT_GE(h.length, 0);
      EXPECT_LE(h.length, n - at - HEADER_SIZE) << "an answer cut off";
      if (h.length < 0 || h.length > n - at - HEADER_SIZE) break;
      sent.push_back({h.command, h.handle, h.size, std::string(reinterpret_cast<const char*>(p) + at + HEADER_SIZE,
                                                                static_cast<std::size_t>(h.length))});
      if (h.command == CMD_FILE_OPEN_REPLY) {
        EXPECT_EQ(h.length, 0);
        replies.push_back({h.handle, h.size});
      }
      at += HEADER_SIZE + h.length;
      if (at == n) break;
    }
    ++sends;
    if (onSend) onSend(first);
    ScrambleBytes(buf, n);
    return true;
  }
  std::vector<Reply> replies;
  std::vector<Sent> sent;
  int sends = 0;
  // Called at each send with the index in sent of its first answer.
  std::function<void(std::size_t)> onSend;
};

struct Event {
  ReceiveEvent event;
  std::string name;
  std::int64_t bytes;
  std::string reason;
};

class FakeHost : public ReceiverHost {
 public:
  void Log(const char* line) override { log.emplace_back(line); }
  void Notify(ReceiveEvent event, const ReceiveEventInfo& info) override {
    if (event == ReceiveEvent::kPeerActivity) return;
    events.push_back({event, info.pszName != nullptr ? info.pszName : "", info.nBytes,
                      info.pszReason != nullptr ? info.pszReason : ""});
    if (onNotify) onNotify(events.back());
  }
  bool KeepFolders() override { return bKeep; }
  void Progress(std::int64_t total, std::int64_t done, std::uint32_t) override {
    progress.push_back({total, done});
  }
  void StoreReply(std::int32_t handle, std::int32_t size) override { stored.push_back({handle, size}); }
  void StoreReply64(std::int32_t handle, const FileReply64& reply) override { stored64.push_back({handle, reply}); }
  void StoreResumeReply(std::int32_t handle, std::uint64_t offset) override {
    storedResume.push_back({handle, offset});
  }
  FeatureAgreement* Features() override { return features; }
  const char* SaveFolder() override { return saveDir.c_str(); }

  std::string saveDir;
  bool bKeep = false;
  FeatureAgreement* features = nullptr;
  std::vector<std::string> log;
  std::vector<Event> events;
  std::function<void(const Event&)> onNotify;  // called with each event as it is told
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;  // total, done
  std::vector<Reply> stored;
  std::vector<std::pair<std::int32_t, FileReply64>> stored64;
  std::vector<std::pair<std::int32_t, std::uint64_t>> storedResume;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "<none>";
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every path below dir (links not followed), sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// A receiver on a temporary folder: m_save below m_root, beside m_root/outside.
class ReceiverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_root = fs::temp_directory_path() / ("corvane-receiver-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(m_root / "outside"));
    m_save = m_root / "save";
    m_host.saveDir = m_save.string() + "/";
  }
  void TearDown() override {
    HeldFolderWalkOnly(false);
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  Receiver& Rx() {
    if (!m_rx) m_rx.reset(new Receiver(m_source, m_sink, m_host));
    return *m_rx;
  }
  // Handles every packet added so far.
  void Pump() {
    while (Rx().Step()) {
    }
  }
  // Sends CMD_FILE_OPEN and returns the answer.
  Reply Open(const std::string& wireName, std::int32_t size) {
    m_source.AddText(CMD_FILE_OPEN, wireName, size);
    const std::size_t before = m_sink.replies.size();
    Pump();
    if (m_sink.replies.size() != before + 1) {
      ADD_FAILURE() << "no answer for " << wireName;
      return {-99, -99};
    }
    return m_sink.replies.back();
  }
  void Data(std::int32_t handle, const std::string& bytes) { m_source.Add(CMD_FILE_DATA, handle, 0, bytes); }
  void Close(std::int32_t handle) { m_source.Add(CMD_FILE_CLOSE, handle, 0, ""); }
  void Seek(std::int32_t handle, std::int32_t offset, std::int32_t origin) {
    m_source.Add(CMD_FILE_SEEK, handle, offset, std::string(static_cast<std::size_t>(origin < 0 ? 0 : origin), '\0'), origin);
  }
  // Receives a whole file: open, data, close; returns the open's answer.
  Reply Receive(const std::string& wireName, const std::string& bytes) {
    const Reply r = Open(wireName, static_cast<std::int32_t>(bytes.size()));
    if (r.handle >= 0) {
      if (!bytes.empty()) Data(r.handle, bytes);
      Close(r.handle);
      Pump();
    }
    return r;
  }
  int CountLog(const std::string& line) const {
    return static_cast<int>(std::count(m_host.log.begin(), m_host.log.end(), line));
  }
  const Event* LastEvent() const { return m_host.events.empty() ? nullptr : &m_host.events.back(); }

  fs::path m_root;
  fs::path m_save;
  FakeHost m_host;
  BufferSource m_source;
  RecordingSink m_sink;
  std::unique_ptr<Receiver> m_rx;
};


// Parameter: true walks component by component, false lets the kernel resolve beneath (openat2)
// where it can.
class ReceiverTest : public ReceiverFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HeldFolderWalkOnly(GetParam());
    ReceiverFixture::SetUp();
  }
};

}  // namespace receiver_test
