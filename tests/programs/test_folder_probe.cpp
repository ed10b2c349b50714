// The save folder's check: made when missing, proved writable, refused with the system's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folder_probe.h"

namespace fs = std::filesystem;

namespace {

// Runs ProbeWritableFolder on real directories: every test gets a fresh folder under /tmp, probes
// paths inside it or in /proc, and checks the result together with what is on disk or in the
// failure text. SetUp makes the folder that the paths are built on, and TearDown removes it with
// everything below it. The failure text comes back through m_reason, which the tests hand over
// with its size.
class FolderProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-probe-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and is copied
    // to m_root only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  std::string m_root;
  char m_reason[1024] = "";
};

TEST_F(FolderProbe, MakesTheFoldersAlongThePathAndLeavesNoProbeBehind) {
  const std::string path = m_root + "/a/b/c/";
  ASSERT_TRUE(ProbeWritableFolder(path.c_str(), m_reason, sizeof m_reason)) << m_reason;
  EXPECT_TRUE(fs::is_directory(m_root + "/a/b/c"));
  EXPECT_TRUE(fs::is_empty(m_root + "/a/b/c"));
  // An existing folder with files in it passes and keeps them.
  std::ofstream(m_root + "/a/keep.txt") << "x";
  ASSERT_TRUE(ProbeWritableFolder((m_root + "/a").c_str(), m_reason, sizeof m_reason)) << m_reason;
  EXPECT_EQ(fs::file_size(m_root + "/a/keep.txt"), 1u);
  // The two entries are the folder b from the first call and keep.txt; a probe file left behind
  // would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "/a"), fs::directory_iterator()), 2);
}

TEST_F(FolderProbe, RefusesWithWhatFailedAndTheSystemsReason) {
  std::ofstream(m_root + "/file") << "a file where a folder should be";
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {m_root + "/file", "cannot make the folder " + m_root + "/file: Not a directory"},
      {m_root + "/file/in/", "cannot make the folder " + m_root + "/file: Not a directory"},
      {"", "cannot make the folder"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProbeWritableFolder(c.path.c_str(), m_reason, sizeof m_reason)) << c.path;
    // rfind from position 0 matches only at the start of the text, so a case may give just the
    // opening words, as the empty path does.
    EXPECT_EQ(std::string(m_reason).rfind(c.reason, 0), 0u) << c.path << ": " << m_reason;
  }
}

TEST_F(FolderProbe, AFolderThatTakesNoFileIsRefused) {
  // Permissions do not stop root; a folder of /proc takes no new file for anyone.
  EXPECT_FALSE(ProbeWritableFolder("/proc/self", m_reason, sizeof m_reason));
  EXPECT_EQ(std::string(m_reason).rfind("cannot create a file in /proc/self: ", 0), 0u) << m_reason;
  if (::geteuid() != 0) {
    const std::string ro = m_root + "/ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0555);
    EXPECT_FALSE(ProbeWritableFolder(ro.c_str(), m_reason, sizeof m_reason));
    EXPECT_NE(std::string(m_reason).find("Permission denied"), std::string::npos) << m_reason;
    ::chmod(ro.c_str(), 0755);
  }
}

}  // namespace
