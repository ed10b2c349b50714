// What a real disk holds and how it changes under the transfer thread: links, pipes, sockets and
// devices in a dropped folder, a folder removed after it was listed, a file that cannot be read,
// and files that grow or shrink while they are sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/transfer/transfer_fixture.h"

namespace transfer_test {
namespace {

namespace fs = std::filesystem;

class DiskTest : public TransferFixture {
 protected:
  // Answers every CMD_FILE_OPEN with a new handle and the given size, gathering each file's data,
  // until CMD_DONE. False when the stream stalls for 5 s or ends first.
  bool ReceiveAll(std::int32_t answerSize = 0) {
    std::int32_t next = 1;
    std::map<std::int32_t, std::string> names;
    for (;;) {
      Packet p;
      if (!m_peer.Recv(&p)) return false;
      if (p.command == CMD_DONE) return true;
      if (p.command == CMD_FILE_OPEN) {
        names[next] = p.payload.substr(0, p.payload.find('\0'));
        m_files[names[next]];
        if (!m_peer.Send(CMD_FILE_OPEN_REPLY, next, answerSize)) return false;
        ++next;
      } else if (p.command == CMD_FILE_DATA) {
        m_files[names[p.handle]] += p.payload;
      }
    }
  }
  // Reads data packets of one file until its close; the bytes.
  bool ReadData(std::string* data) {
    for (;;) {
      Packet p;
      if (!m_peer.Recv(&p)) return false;
      if (p.command == CMD_FILE_CLOSE) return true;
      if (p.command != CMD_FILE_DATA) return false;
      *data += p.payload;
    }
  }
  bool NextIs(std::int32_t command, Packet* out = nullptr) {
    Packet p;
    if (!m_peer.Recv(&p) || p.command != command) return false;
    if (out != nullptr) *out = p;
    return true;
  }
  std::map<std::string, std::string> m_files;  // wire name: data received
};

TEST_F(DiskTest, OnlyRegularFilesAreOpenedAndLinkedFoldersAreNotEntered) {
  WriteFile(Src("t/file.txt"), "f");
  WriteFile(Src("outside.txt"), "linked");
  fs::create_directory_symlink(Src("t"), Src("t/loop"));  // a folder that holds a link to itself
  fs::create_symlink(Src("outside.txt"), Src("t/flink"));
  fs::create_symlink("/dev/zero", Src("t/zero"));         // a device with no end
  ASSERT_EQ(mkfifo(Src("t/fifo").c_str(), 0600), 0);     // opening it would wait for a writer
  const int us = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = Src("t/sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(us, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  WriteFile(Src("last"), "z");  // the queue's last file, so that CMD_DONE follows
  SetQueue({">/dev/", "null", ">" + Src(""), "t", "last"});
  Connect();
  ASSERT_TRUE(ReceiveAll());
  close(us);
  EXPECT_EQ(m_files, (std::map<std::string, std::string>{{"t\\file.txt", "f"}, {"t\\flink", "linked"}, {"last", "z"}}));
  for (const char* line : {"フォルダへのリンクは送りません [t/loop]", "ファイルではないので送りません [t/zero]",
                           "ファイルではないので送りません [t/fifo]", "ファイルではないので送りません [t/sock]",
                           "ファイルではないので送りません [null]"}) {
    EXPECT_EQ(CountLog(line), 1) << line;
  }
  // A small file's line and events follow the send that carried it (and CMD_DONE after it).
  EXPECT_TRUE(WaitEvents(WndEvent::kFileSent, 3));
  EXPECT_EQ(Events(WndEvent::kFileSent), 3);
}

TEST_F(DiskTest, FolderRemovedAfterItWasListedReportsItsChildrenAndGoesOn) {
  for (const char* name : {"a", "b", "c"}) WriteFile(Src(std::string("d/") + name), name);
  WriteFile(Src("later"), "L");
  SetQueue({">" + Src(""), "d", "later"});
  Connect();
  Packet open;
  ASSERT_TRUE(NextIs(CMD_FOLDER));
  // The first child is open; while it waits for its answer the sender may have opened the next
  // one already (one entry ahead); the last is only queued.
  ASSERT_TRUE(NextIs(CMD_FILE_OPEN, &open));
  fs::remove_all(Src("d"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, 1, 0));
  std::string data;
  ASSERT_TRUE(ReadData(&data));
  EXPECT_EQ(data.size(), 1u);  // the open file is still read whole
  ASSERT_TRUE(ReceiveAll());
  EXPECT_EQ(m_files["later"], "L");
  m_files.erase("later");
  // Each sibling either went whole (it was open before its folder went) or is reported; the last
  // one was not open then.
  const int reported = CountLog("ファイルを開けません [d/a]") + CountLog("ファイルを開けません [d/b]") +
                       CountLog("ファイルを開けません [d/c]");
  EXPECT_EQ(static_cast<int>(m_files.size()) + reported, 2);
  EXPECT_GE(reported, 1);
  for (const auto& f : m_files) EXPECT_EQ("d\\" + f.second, f.first) << "sent whole under its own name";
}

TEST_F(DiskTest, FileThatCannotBeReadIsReportedNotSent) {
  // clear_refs opens for reading (root) or not at all, and never gives a byte either way.
  fs::create_symlink("/proc/self/clear_refs", Src("unreadable"));
  WriteFile(Src("ok"), "x");
  SetQueue({">" + Src(""), "unreadable", "ok"});
  Connect();
  ASSERT_TRUE(ReceiveAll(5));  // an answered size that differs, so the data is read
  EXPECT_EQ(m_files["ok"], "x");
  EXPECT_EQ(m_files.count("unreadable") == 0 ? "" : m_files["unreadable"], "");
  EXPECT_EQ(CountLog("ファイルを読めません [unreadable]") + CountLog("ファイルを開けません [unreadable]"), 1);
  EXPECT_EQ(Events(WndEvent::kFileNotSent), 1);
  EXPECT_TRUE(WaitEvents(WndEvent::kFileSent, 1));  // told after the send that carried the file
  EXPECT_EQ(Events(WndEvent::kFileSent), 1);
}

// More than the socket buffers of both ends hold, so the sender is still reading when the file changes.
constexpr std::size_t kBig = 24 * 1024 * 1024;

TEST_F(DiskTest, FileThatChangesWhileItIsSentGoesAsItIsRead) {
  struct Case {
    const char* name;
    std::size_t newSize;  // the file's size after the change
  } cases[] = {{"grows", kBig + 100000}, {"shrinks", 1024 * 1024}};
  WriteFile(Src("grows"), Pattern(kBig, 3));
  WriteFile(Src("shrinks"), Pattern(kBig, 4));
  SetQueue({">" + Src(""), "grows", "shrinks"});
  Connect();
  ASSERT_TRUE(NextIs(CMD_FOLDER));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet open;
    ASSERT_TRUE(NextIs(CMD_FILE_OPEN, &open));
    EXPECT_EQ(open.size, static_cast<std::int32_t>(kBig));
    ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, 1, 0));
    Packet first;
    ASSERT_TRUE(NextIs(CMD_FILE_DATA, &first));
    fs::resize_file(Src(c.name), c.newSize);  // growing: zero bytes appended
    std::string data = first.payload;
    ASSERT_TRUE(ReadData(&data));
    std::string now;
    ASSERT_TRUE(ReadFile(Src(c.name), &now));
    if (c.newSize > kBig) {
      EXPECT_EQ(data, now);  // every byte up to the end that the reads found
    } else {
      EXPECT_LT(data.size(), kBig);  // the reads end early; the receiver sees a short file
      EXPECT_EQ(data.substr(0, now.size()), now);
    }
  }
  ASSERT_TRUE(NextIs(CMD_DONE));
}

}  // namespace
}  // namespace transfer_test
