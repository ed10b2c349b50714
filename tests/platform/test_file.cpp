// Files, folders and listings on a real temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

// Exercises the file layer against a real file system: descriptor calls, path queries, folder
// listings, folders held by descriptor and the comparison of stored times. This fixture gives a
// test a fresh folder of its own; the test usually plants entries there with the standard library
// or POSIX calls, acts through the layer, and often checks the result by another route.
// HeldFolderTest extends it with a held folder and a sibling folder that must stay untouched, and
// runs under both ways of lookup. The tests of the current folder and of matching times need no
// fixture.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_dir = fs::temp_directory_path() / ("corvane-platform-" + std::to_string(rd()) + "-" +
                                         std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so a name already taken
    // fails the test rather than letting it pass among entries left by another run.
    ASSERT_TRUE(fs::create_directory(m_dir));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not fail the
    // test. Symbolic links are deleted themselves and not followed.
    fs::remove_all(m_dir, ec);
  }
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
  static void MakeFile(const std::string& path, const std::string& content) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is there for whatever opens the path next. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path m_dir;
};

TEST_F(TempFolder, OpenForWriteKeepsTheContents) {
  const std::string p = Path("keep.bin");
  int fd = FileOpenWrite(p.c_str());
  ASSERT_NE(fd, kNoFile);
  EXPECT_EQ(FileWrite(fd, "0123456789", 10), 10);
  FileClose(fd);

  fd = FileOpenWrite(p.c_str());
  ASSERT_NE(fd, kNoFile);
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 10);  // the old contents are still there
  EXPECT_EQ(FileSeek(fd, 0, kSeekSet), 0);
  // Writing neither cuts nor appends: three bytes at offset 0 replace 012 and leave 3456789 behind
  // them, which gives the ten bytes expected below.
  EXPECT_EQ(FileWrite(fd, "abc", 3), 3);
  FileClose(fd);

  fd = FileOpenRead(p.c_str());
  ASSERT_NE(fd, kNoFile);
  char buf[32] = {};
  EXPECT_EQ(FileRead(fd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "abc3456789");
  EXPECT_EQ(FileRead(fd, buf, sizeof buf), 0);  // end of file
  FileClose(fd);
}

// A vectored read fills its parts in turn, as one read into their concatenation would.
TEST_F(TempFolder, VectoredReadFillsThePartsInTurn) {
  const std::string p = Path("parts.bin");
  std::string content;
  // The characters run from '0' through 'o' and repeat after 64, so neighbouring bytes differ and
  // a part filled from the wrong offset shows in the comparison.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('0' + i % 64);
  MakeFile(p, content);
  const int fd = FileOpenRead(p.c_str());
  ASSERT_NE(fd, kNoFile);
  char a[3], c[5], d[200] = {};
  // The empty part with a null pointer must be passed over without ending the read. The parts take
  // 3, 0 and 5 bytes, so 92 of the 100 are left for d, which has room for 200.
  FilePart parts[] = {{a, 3}, {nullptr, 0}, {c, 5}, {d, 200}};
  EXPECT_EQ(FileReadParts(fd, parts, 4), 100);  // the file ends inside the last part
  EXPECT_EQ(std::string(a, 3) + std::string(c, 5) + std::string(d, 92), content);
  EXPECT_EQ(FileReadParts(fd, parts, 4), 0);  // end of file

  char one[kMaxFileParts];
  // One entry more than the limit: the first kMaxFileParts serve the largest read allowed, and the
  // whole array serves the call that must be refused.
  FilePart many[kMaxFileParts + 1];
  for (int i = 0; i < kMaxFileParts; ++i) many[i] = FilePart{one + i, 1};
  many[kMaxFileParts] = FilePart{d, 1};
  ASSERT_EQ(FileSeek(fd, 10, kSeekSet), 10);
  EXPECT_EQ(FileReadParts(fd, many, kMaxFileParts), kMaxFileParts);
  EXPECT_EQ(std::string(one, kMaxFileParts), content.substr(10, kMaxFileParts));
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 10 + kMaxFileParts) << "the position moves past what was read";

  // The first part is valid and only the second is not, so a read that checked its parts one by
  // one while filling them would already have moved the position. The seek after the refused calls
  // would show it.
  FilePart negative[] = {{a, 3}, {c, -1}};
  EXPECT_LT(FileReadParts(fd, many, kMaxFileParts + 1), 0);
  EXPECT_LT(FileReadParts(fd, many, 0), 0);
  EXPECT_LT(FileReadParts(fd, negative, 2), 0);
  EXPECT_LT(FileReadParts(fd, nullptr, 1), 0);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 10 + kMaxFileParts) << "a refused call reads nothing";
  FileClose(fd);
  const int folder = FileOpenRead(m_dir.string().c_str());  // a folder opens, but cannot be read
  if (folder != kNoFile) {
    EXPECT_LT(FileReadParts(folder, parts, 4), 0);
    FileClose(folder);
  }
}

TEST_F(TempFolder, SeekAndTruncate) {
  const std::string p = Path("cut.bin");
  const int fd = FileOpenWrite(p.c_str());
  ASSERT_NE(fd, kNoFile);
  ASSERT_EQ(FileWrite(fd, "0123456789", 10), 10);
  // The origins are traced from a length of 10: four back from the end is 6, and two on from there
  // is 8. A target before the start is refused with -1.
  EXPECT_EQ(FileSeek(fd, -4, kSeekEnd), 6);
  EXPECT_EQ(FileSeek(fd, 2, kSeekCur), 8);
  EXPECT_EQ(FileSeek(fd, -1, kSeekSet), -1);
  EXPECT_EQ(FileSeek(fd, 0, 3), -1);  // no such origin
  // The position is still 8 when the file is cut to 4 bytes, so the next seek from the end
  // measures the new length and not the old position.
  ASSERT_TRUE(FileTruncate(fd, 4));
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 4);
  // Past 4 GiB the position still fits (a sparse file: nothing is written there).
  const std::int64_t big = (std::int64_t{1} << 32) + 5;
  // The value is 4294967301; a position kept in 32 bits would come back as 5.
  EXPECT_EQ(FileSeek(fd, big, kSeekSet), big);
  FileClose(fd);
  // Moving the position past the end does not lengthen a file; only a write there would. The
  // length is still that of the cut.
  EXPECT_EQ(fs::file_size(p), 4u);
}

TEST_F(TempFolder, ModificationTimeOfAnOpenFile) {
  const std::string p = Path("t.bin");
  MakeFile(p, "x");
  // The nanoseconds count forward from the second even before 1970: -2 with 500000000 is one and a
  // half seconds before the epoch, not two and a half.
  struct Case {
    time_t sec;
    long nsec;
  } cases[] = {{1700000000, 123456789}, {-2, 500000000}, {0, 0}};
  for (const Case& c : cases) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here, and the second is the one read back.
    struct timespec ts[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    const int fd = FileOpenRead(p.c_str());
    ASSERT_NE(fd, kNoFile);
    // Neither start value occurs in the cases, so an output left unwritten cannot pass for a
    // result, not even in the case of all zeros.
    std::int64_t sec = 1;
    std::uint32_t nsec = 1;
    EXPECT_TRUE(FileGetModTime(fd, &sec, &nsec));
    EXPECT_EQ(sec, static_cast<std::int64_t>(c.sec));
    EXPECT_EQ(nsec, static_cast<std::uint32_t>(c.nsec));
    // The same time with the length in one look, the position left where it was.
    char b;
    ASSERT_EQ(FileRead(fd, &b, 1), 1);
    std::int64_t size = -1;
    FileTime t;
    EXPECT_TRUE(FileGetInfo(fd, &size, &t));
    EXPECT_EQ(size, 1);
    EXPECT_EQ(t.sec, static_cast<std::int64_t>(c.sec));
    EXPECT_EQ(t.nsec, static_cast<std::uint32_t>(c.nsec));
    EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 1);
    FileClose(fd);
  }
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  EXPECT_FALSE(FileGetModTime(kNoFile, &sec, &nsec));
  std::int64_t size = 0;
  EXPECT_FALSE(FileGetInfo(kNoFile, &size, nullptr));
}

TEST_F(TempFolder, FailuresAreReported) {
  EXPECT_EQ(FileOpenRead(Path("missing").c_str()), kNoFile);
  EXPECT_EQ(FileOpenWrite(Path("no-folder/new.txt").c_str()), kNoFile);
  EXPECT_EQ(FileOpenWrite(m_dir.string().c_str()), kNoFile);  // a folder is no file
  const int fd = FileOpenRead(m_dir.string().c_str());  // a folder opens, but cannot be read
  if (fd != kNoFile) {
    char b[4];
    EXPECT_LT(FileRead(fd, b, sizeof b), 0);
    FileClose(fd);
  }
  // Nothing is asserted about this call: closing kNoFile only has to return.
  FileClose(kNoFile);
  // The null device accepts writes when opened for them, so the failure below comes from the mode
  // of the descriptor and not from the target.
  const int rd = FileOpenRead("/dev/null");
  ASSERT_NE(rd, kNoFile);
  EXPECT_LT(FileWrite(rd, "x", 1), 0);  // opened for reading only
  FileClose(rd);
}

TEST_F(TempFolder, MakeFolderOnceOnly) {
  const std::string p = Path("sub");
  EXPECT_FALSE(IsFolder(p.c_str()));
  EXPECT_TRUE(MakeFolder(p.c_str()));
  EXPECT_TRUE(IsFolder(p.c_str()));
  EXPECT_TRUE(IsFolder((p + "/").c_str()));
  // False also means that the folder is already there, so a caller that only needs it to exist has
  // to ask IsFolder as well.
  EXPECT_FALSE(MakeFolder(p.c_str()));
  // The parent is missing: only the last part of a path is made, unlike OpenFolder of a held
  // folder, which makes the levels between.
  EXPECT_FALSE(MakeFolder(Path("none/deeper").c_str()));
  MakeFile(Path("plain"), "x");
  EXPECT_FALSE(IsFolder(Path("plain").c_str()));
}

TEST_F(TempFolder, PathKinds) {
  MakeFile(Path("f.txt"), "data");
  fs::create_directory(m_dir / "dir");
  fs::create_directory_symlink(m_dir / "dir", m_dir / "dirlink");
  fs::create_symlink(m_dir / "f.txt", m_dir / "filelink");
  fs::create_symlink(m_dir / "gone", m_dir / "dangling");
  ASSERT_EQ(std::system(("mkfifo '" + Path("pipe") + "'").c_str()), 0);

  // Links are followed here: a link to a file counts as a file, and one that leads nowhere as
  // nothing at all. Only a link to a folder has a kind of its own. Examine of a held folder judges
  // the link itself instead.
  const struct {
    const char* name;
    PathKind kind;
  } cases[] = {
      {"f.txt", PathKind::kFile},         {"dir", PathKind::kFolder},
      {"dirlink", PathKind::kLinkedFolder}, {"filelink", PathKind::kFile},
      {"dangling", PathKind::kNone},      {"pipe", PathKind::kOther},
      {"missing", PathKind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPathKind(Path(c.name).c_str()), c.kind) << c.name;
  }
  EXPECT_TRUE(IsFolder(Path("dirlink").c_str()));
  EXPECT_EQ(GetPathKind("/dev/null"), PathKind::kOther);
}

TEST_F(TempFolder, ListingGivesEveryNameWithOrWithoutFinalSlash) {
  const std::set<std::string> names = {"a.txt", "表.txt", "ソフト", "能力テスト.dat", ".hidden",
                                       "é ü 😀"};
  for (const std::string& n : names) MakeFile(Path(n), "x");
  fs::create_directory(m_dir / "サブ");

  std::set<std::string> expected = names;
  // The listing passes on the two dot entries as well, so a caller that walks down a tree must
  // skip them itself.
  expected.insert({".", "..", "サブ"});
  for (const std::string& folder : {m_dir.string(), m_dir.string() + "/"}) {
    FolderListing list;
    ASSERT_TRUE(list.Open(folder.c_str())) << folder;
    std::set<std::string> got;
    char name[kMaxNameBytes];
    while (list.Next(name, sizeof name)) EXPECT_TRUE(got.insert(name).second) << name;
    EXPECT_EQ(got, expected) << folder;
    EXPECT_FALSE(list.Next(name, sizeof name));  // stays at the end
  }
}

TEST_F(TempFolder, ListingPassesOverNamesThatDoNotFit) {
  MakeFile(Path("short"), "x");
  MakeFile(Path("a-rather-long-name.txt"), "x");
  FolderListing list;
  ASSERT_TRUE(list.Open(m_dir.string().c_str()));
  std::set<std::string> got;
  // With its terminator "short" needs 6 bytes and fits, while the long name needs 23. That name
  // must be left out whole, neither cut to fit nor taken as the end of the listing.
  char name[8];
  // The filler makes a name stored without its terminator differ from the expected one.
  std::memset(name, '#', sizeof name);
  while (list.Next(name, sizeof name)) got.insert(name);
  EXPECT_EQ(got, (std::set<std::string>{".", "..", "short"}));
}

TEST_F(TempFolder, ListingOfWhatIsNoFolderFails) {
  MakeFile(Path("plain"), "x");
  FolderListing list;
  EXPECT_FALSE(list.Open(Path("plain").c_str()));
  EXPECT_FALSE(list.Open(Path("missing").c_str()));
  EXPECT_FALSE(list.Open(""));
  char name[kMaxNameBytes];
  // After failed opens there is nothing to list, and Next must say so rather than fail hard. The
  // same holds after Close at the end of this test.
  EXPECT_FALSE(list.Next(name, sizeof name));
  // A listing object may be opened again after a failure.
  EXPECT_TRUE(list.Open(m_dir.string().c_str()));
  EXPECT_TRUE(list.Next(name, sizeof name));
  list.Close();
  EXPECT_FALSE(list.Next(name, sizeof name));
}

// Folders held by descriptor. Parameter: true walks component by component, false lets the kernel
// resolve beneath (openat2) where it can.
class HeldFolderTest : public TempFolder, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    HeldFolderWalkOnly(GetParam());
    // The two folders are siblings: tests plant links in save that lead to outside, then check
    // that nothing there was made or changed.
    fs::create_directories(m_dir / "save");
    fs::create_directories(m_dir / "outside");
    // The folder is held from here on. Tests change the tree by path afterwards, while m_save
    // keeps to the folder it opened.
    ASSERT_TRUE(m_save.Open(Path("save").c_str(), &m_err)) << m_err.szText;
  }
  void TearDown() override {
    // The choice of lookup is set by a free function and outlasts the fixture object, so it is put
    // back for the tests that follow.
    HeldFolderWalkOnly(false);
    TempFolder::TearDown();
  }
  std::string InSave(const std::string& rel) const { return Path("save/" + rel); }
  // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
  // also proves that the file exists.
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // It lives on past TearDown, so the tree is removed while the folder may still be held; Linux
  // allows that for an open directory.
  HeldFolder m_save;
  FileError m_err;
};

INSTANTIATE_TEST_SUITE_P(Lookup, HeldFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Kernel"; });

TEST_P(HeldFolderTest, FoldersAreMadeAndOpenedBeneathOnly) {
  fs::create_directory_symlink(m_dir / "outside", m_dir / "save" / "link");
  MakeFile(InSave("plain"), "x");
  HeldFolder sub;
  // The dot and the doubled slash count as no component, and with creation allowed all three
  // missing levels are made in one call.
  EXPECT_TRUE(m_save.OpenFolder("a/./b//c", true, &sub, &m_err)) << m_err.szText;
  EXPECT_TRUE(fs::is_directory(InSave("a/b/c")));
  EXPECT_TRUE(sub.IsOpen());
  EXPECT_TRUE(m_save.OpenFolder("a/b", false, &sub, &m_err));
  EXPECT_FALSE(m_save.OpenFolder("missing", false, &sub, &m_err));
  // sub held a/b a moment ago. A failed open must leave it closed, so that a caller who misses the
  // failure does not go on working in the earlier folder.
  EXPECT_FALSE(sub.IsOpen());
  // A null reason asks only for some text, without fixing the words. The paths with dots are
  // refused even though the folder a exists and the target is a real folder.
  const struct {
    const char* rel;
    const char* reason;
  } refused[] = {
      {"link", "a link on the way"},
      {"link/new", "a link on the way"},
      {"a/../../outside", nullptr},
      {"..", nullptr},
      {"plain", "not a folder"},
      {"plain/x", "not a folder"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.rel);
    // Cleared for each case, since a reason left by the case before would otherwise satisfy the
    // check.
    m_err.szText[0] = '\0';
    // Creation is allowed, so "link/new" would appear in the outside folder if the link were
    // followed; the check for emptiness after the loop would catch it.
    EXPECT_FALSE(m_save.OpenFolder(r.rel, true, &sub, &m_err));
    EXPECT_NE(m_err.szText[0], '\0');
    if (r.reason != nullptr) {
      EXPECT_STREQ(m_err.szText, r.reason);
    }
  }
  EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
  // Empty: the folder itself again.
  ASSERT_TRUE(m_save.OpenFolder("", false, &sub, &m_err));
  EXPECT_EQ(sub.Examine("plain", nullptr, &m_err), EntryKind::kFile);
}

TEST_P(HeldFolderTest, EntriesAreExaminedWithoutFollowingLinks) {
  MakeFile(InSave("f"), "12345");
  fs::create_directory(m_dir / "save" / "d");
  fs::create_symlink(m_dir / "save" / "f", m_dir / "save" / "flink");
  fs::create_symlink(m_dir / "gone", m_dir / "save" / "dangling");
  ASSERT_EQ(mkfifo(InSave("fifo").c_str(), 0666), 0);
  // flink leads to a regular file in the very same folder and still counts as kOther: where a link
  // leads makes no difference.
  const struct {
    const char* name;
    EntryKind kind;
  } cases[] = {{"f", EntryKind::kFile},      {"d", EntryKind::kFolder},     {"flink", EntryKind::kOther},
               {"dangling", EntryKind::kOther}, {"fifo", EntryKind::kOther}, {"none", EntryKind::kNone}};
  for (const auto& c : cases) EXPECT_EQ(m_save.Examine(c.name, nullptr, &m_err), c.kind) << c.name;
  std::int64_t size = -1;
  EXPECT_EQ(m_save.Examine("f", &size, &m_err), EntryKind::kFile);
  EXPECT_EQ(size, 5);
}

TEST_P(HeldFolderTest, CreateForWriteTakesOnlyAPlainFileAndEmptiesIt) {
  MakeFile(InSave("old"), "old contents");
  int fd = m_save.CreateForWrite("old", &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  // The new text is shorter than the old on purpose: without the emptying, the file would read
  // "new contents".
  EXPECT_EQ(FileWrite(fd, "new", 3), 3);
  FileClose(fd);
  EXPECT_EQ(Read(InSave("old")), "new");

  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "link");
  fs::create_symlink(m_dir / "outside" / "made", m_dir / "save" / "dangling");
  // A hard link is a regular file by type, so the type alone does not reveal it. Emptying it would
  // also wipe the file outside, since both names share one content.
  fs::create_hard_link(m_dir / "outside" / "target", m_dir / "save" / "hard");
  ASSERT_EQ(mkfifo(InSave("fifo").c_str(), 0666), 0);
  for (const char* name : {"link", "dangling", "hard", "fifo"}) {
    SCOPED_TRACE(name);
    m_err.szText[0] = '\0';
    EXPECT_EQ(m_save.CreateForWrite(name, &m_err), kNoFile);  // the fifo: at once, no reader needed
    EXPECT_NE(m_err.szText[0], '\0');
  }
  EXPECT_EQ(Read(Path("outside/target")), "keep");
  // An ordinary open with creation follows a dangling link and makes its target, so the absence of
  // this file shows that the link was not followed.
  EXPECT_FALSE(fs::exists(m_dir / "outside" / "made"));
  // A device is refused too, also where opening it would not block.
  HeldFolder dev;
  ASSERT_TRUE(dev.Open("/dev", &m_err));
  EXPECT_EQ(dev.CreateForWrite("null", &m_err), kNoFile);
  EXPECT_STREQ(m_err.szText, "not a regular file");
}

// Only a name with nothing under it is made; whatever stands there (a file, a link, a pipe, a
// folder) is left exactly as it is and told apart from a failure.
TEST_P(HeldFolderTest, CreateFreshMakesOnlyANewFileAndTouchesNothingThere) {
  // The flag starts at the opposite of the expected answer here and before each later call, so a
  // call that leaves it unset fails the test.
  bool bExists = true;
  int fd = m_save.CreateFresh("new", &bExists, &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  EXPECT_FALSE(bExists);
  EXPECT_EQ(FileWrite(fd, "abc", 3), 3);
  FileClose(fd);
  EXPECT_EQ(Read(InSave("new")), "abc");

  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "link");
  fs::create_symlink(m_dir / "outside" / "made", m_dir / "save" / "dangling");
  ASSERT_EQ(mkfifo(InSave("fifo").c_str(), 0666), 0);
  fs::create_directory(m_dir / "save" / "dir");
  for (const char* name : {"new", "link", "dangling", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    bExists = false;
    EXPECT_EQ(m_save.CreateFresh(name, &bExists, &m_err), kNoFile);  // the fifo: at once, no reader needed
    EXPECT_TRUE(bExists);
  }
  EXPECT_EQ(Read(InSave("new")), "abc");
  EXPECT_EQ(Read(Path("outside/target")), "keep");
  EXPECT_FALSE(fs::exists(m_dir / "outside" / "made"));
  // A failure of another kind is no "exists".
  HeldFolder missing;
  ASSERT_TRUE(missing.Open((m_dir / "save" / "dir").c_str(), &m_err));
  // The held descriptor outlives the removal, but a removed folder takes no new entries. The
  // creation therefore fails although no entry of that name exists, which is the case the flag
  // must tell apart.
  fs::remove(m_dir / "save" / "dir");
  bExists = true;
  m_err.szText[0] = '\0';
  EXPECT_EQ(missing.CreateFresh("x", &bExists, &m_err), kNoFile);
  EXPECT_FALSE(bExists);
  EXPECT_NE(m_err.szText[0], '\0');
}

TEST_P(HeldFolderTest, OpenToContinueKeepsThePlainFileAndReadsAndWritesIt) {
  MakeFile(InSave(".part"), "01234");
  std::int64_t size = -1;
  const int fd = m_save.OpenToContinue(".part", &size, &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  EXPECT_EQ(size, 5);
  char buf[8] = {};
  EXPECT_EQ(FileRead(fd, buf, 3), 3);  // from its start
  EXPECT_EQ(std::string(buf, 3), "012");
  // Reading three bytes left the position at 3. A caller that continues must move to the reported
  // size first, or the write would replace 34 instead of following it.
  EXPECT_EQ(FileSeek(fd, 5, kSeekSet), 5);
  EXPECT_EQ(FileWrite(fd, "56", 2), 2);
  FileClose(fd);
  EXPECT_EQ(Read(InSave(".part")), "0123456");

  // Nothing is made, and what CreateForWrite refuses is refused here too, without blocking.
  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "link");
  fs::create_hard_link(m_dir / "outside" / "target", m_dir / "save" / "hard");
  ASSERT_EQ(mkfifo(InSave("fifo").c_str(), 0666), 0);
  fs::create_directory(m_dir / "save" / "dir");
  for (const char* name : {"missing", "link", "hard", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    m_err.szText[0] = '\0';
    // A refused open must set the length to 0, so that no old value can be taken for a point to
    // continue from; -1 shows whether it was really written.
    size = -1;
    EXPECT_EQ(m_save.OpenToContinue(name, &size, &m_err), kNoFile);
    EXPECT_NE(m_err.szText[0], '\0');
    EXPECT_EQ(size, 0);
  }
  EXPECT_FALSE(fs::exists(m_dir / "save" / "missing"));
  EXPECT_EQ(Read(Path("outside/target")), "keep");
}

TEST_P(HeldFolderTest, RemoveTakesTheNameAndNeverWhatALinkLeadsTo) {
  MakeFile(InSave("f"), "x");
  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "link");
  EXPECT_TRUE(m_save.Remove("f", &m_err)) << m_err.szText;
  EXPECT_TRUE(m_save.Remove("link", &m_err)) << m_err.szText;
  // The name is already gone: removing what is not there counts as a failure, not as success.
  EXPECT_FALSE(m_save.Remove("f", &m_err));
  EXPECT_NE(m_err.szText[0], '\0');
  EXPECT_TRUE(fs::is_empty(m_dir / "save"));
  EXPECT_EQ(Read(Path("outside/target")), "keep");
}

TEST_P(HeldFolderTest, ModificationTimesAreSetThroughTheFileAndReadBeneath) {
  const int fd = m_save.CreateForWrite("t", &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  EXPECT_EQ(FileWrite(fd, "abc", 3), 3);
  // The values cover a full nanosecond part, the epoch itself, a day before it, and a second count
  // beyond 32 bits. The exact comparison needs a temporary folder on a file system that stores all
  // of these.
  const FileTime cases[] = {{1600000000, 987654321}, {0, 0}, {-86400, 5}, {8000000000, 999999999}};
  for (const FileTime& t : cases) {
    SCOPED_TRACE(t.sec);
    ASSERT_TRUE(FileSetTime(fd, t, &m_err)) << m_err.szText;
    FileTime got{-1, 1};
    std::int64_t size = -1;
    EXPECT_EQ(m_save.Examine("t", &size, &got, &m_err), EntryKind::kFile);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(got.sec, t.sec);
    EXPECT_EQ(got.nsec, t.nsec);
    // A look by path through the system itself, so that setting and reading cannot agree on the
    // same wrong value.
    struct stat st;
    ASSERT_EQ(::stat(InSave("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, t.sec);
  }
  // A nanosecond part of 1000000000 is a whole second and out of range by one. The refusal must
  // leave the time of the last case in place, as the check after the rename relies on it.
  EXPECT_FALSE(FileSetTime(fd, FileTime{1, 1000000000u}, &m_err));
  FileClose(fd);
  // Kept by the rename into place.
  ASSERT_TRUE(m_save.Rename("t", "u", &m_err));
  FileTime got;
  EXPECT_EQ(m_save.Examine("u", nullptr, &got, &m_err), EntryKind::kFile);
  EXPECT_EQ(got.sec, 8000000000);
  // Only a regular file has a time to tell.
  fs::create_directory(m_dir / "save" / "d");
  // Values other than zero, so that the zeros below prove that Examine cleared the time for a
  // folder.
  got = FileTime{7, 7};
  EXPECT_EQ(m_save.Examine("d", nullptr, &got, &m_err), EntryKind::kFolder);
  EXPECT_EQ(got.sec, 0);
  EXPECT_EQ(got.nsec, 0u);
}

TEST_P(HeldFolderTest, RenameReplacesALinkAndTheHeldFolderStaysTheSame) {
  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "name");
  MakeFile(InSave(".name.part"), "arrived");
  // The rename replaces the entry called name, which is the link itself, so the file it led to
  // keeps its content.
  ASSERT_TRUE(m_save.Rename(".name.part", "name", &m_err)) << m_err.szText;
  EXPECT_FALSE(fs::is_symlink(m_dir / "save" / "name"));
  EXPECT_EQ(Read(InSave("name")), "arrived");
  EXPECT_EQ(Read(Path("outside/target")), "keep");
  EXPECT_FALSE(m_save.Rename("missing", "x", &m_err));

  // The folder's path now names a link elsewhere: the held folder is still the one it was.
  fs::rename(m_dir / "save", m_dir / "moved");
  fs::create_directory_symlink(m_dir / "outside", m_dir / "save");
  const int fd = m_save.CreateForWrite("later", &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  FileClose(fd);
  // The file lands in the renamed folder: m_save follows the folder it opened and does not look
  // the path up again.
  EXPECT_TRUE(fs::exists(m_dir / "moved" / "later"));
  EXPECT_FALSE(fs::exists(m_dir / "outside" / "later"));
}

// An open file closed and renamed in one call: the same outcome as Rename.
TEST_P(HeldFolderTest, AnOpenFileIsClosedAndTakesItsName) {
  MakeFile(Path("outside/target"), "keep");
  fs::create_symlink(m_dir / "outside" / "target", m_dir / "save" / "name");
  bool bExists = true;
  const int fd = m_save.CreateFresh(".name.part", &bExists, &m_err);
  ASSERT_NE(fd, kNoFile) << m_err.szText;
  ASSERT_EQ(FileWrite(fd, "arrived", 7), 7);
  ASSERT_TRUE(m_save.CloseAndRename(fd, ".name.part", "name", &m_err)) << m_err.szText;
  // A rename that fails still closes, and says why.
  const int fd2 = m_save.CreateFresh(".other.part", &bExists, &m_err);
  ASSERT_NE(fd2, kNoFile) << m_err.szText;
  // Removing the name while the file is open leaves the descriptor valid but gives the rename no
  // source, so only that second half of the call can fail.
  ASSERT_EQ(::unlink(InSave(".other.part").c_str()), 0);
  m_err.szText[0] = '\0';
  EXPECT_FALSE(m_save.CloseAndRename(fd2, ".other.part", "other", &m_err));
  EXPECT_NE(m_err.szText[0], '\0');
  // F_GETFD fails on a closed descriptor. This check must come before anything else opens a file,
  // because the system hands out the lowest free number and fd2 would look open again.
  EXPECT_EQ(::fcntl(fd2, F_GETFD), -1);
  EXPECT_FALSE(fs::is_symlink(m_dir / "save" / "name"));
  EXPECT_FALSE(fs::exists(m_dir / "save" / ".name.part"));
  EXPECT_EQ(Read(InSave("name")), "arrived");
  EXPECT_EQ(Read(Path("outside/target")), "keep");
}

TEST(CurrentFolder, MatchesTheProcessFolderAndRefusesASmallBuffer) {
  char buf[4096];
  ASSERT_TRUE(GetCurrentFolder(buf, sizeof buf));
  EXPECT_EQ(fs::path(buf), fs::current_path());
  // Two bytes hold one character and the terminator, enough for the root folder alone, so the test
  // must run with another current folder.
  char tiny[2];
  EXPECT_FALSE(GetCurrentFolder(tiny, sizeof tiny));
}

}  // namespace

// A time stored by a file system that keeps less than nanoseconds still matches the time it was
// set from; any other difference does not.
TEST(FileTimes, MatchAtThePrecisionTheStoredTimeShows) {
  // The trailing zeros of the stored time set the step, and a match needs a difference smaller
  // than that step. Stored .120000000 allows 10 ms: .123456789 is about 3.5 ms away and matches,
  // .133456789 is about 13.5 ms away and does not. With no nanoseconds, an even second allows two
  // seconds and an odd one only one, so 100 matches 101.999999999 while 101 does not match 102.
  const struct {
    std::int64_t storedSec;
    std::uint32_t storedNsec;
    std::int64_t sec;
    std::uint32_t nsec;
    bool match;
  } cases[] = {
      {100, 123456789, 100, 123456789, true},   // a nanosecond file system: equal only
      {100, 123456789, 100, 123456788, false},
      {100, 123456700, 100, 123456789, true},   // NTFS: 100 ns steps, cut
      {100, 123456800, 100, 123456789, true},   // or rounded up
      {100, 123456700, 100, 123456600, false},  // a step away
      {100, 120000000, 100, 123456789, true},   // exFAT: 10 ms steps
      {100, 120000000, 100, 133456789, false},
      {101, 0, 101, 999999999, true},           // whole seconds, cut
      {101, 0, 100, 1, true},                   // or rounded up
      {101, 0, 102, 0, false},
      {100, 0, 101, 999999999, true},           // FAT: two seconds, rounded up
      {100, 0, 98, 0, false},
      {-2, 0, -3, 500000000, true},             // before 1970
      {INT64_MAX, 0, INT64_MIN, 0, false},      // far apart: no overflow
  };
  for (const auto& c : cases) {
    FileTime stored;
    stored.sec = c.storedSec;
    stored.nsec = c.storedNsec;
    // The stored time must come first, as the two sides are not alike: its digits alone decide the
    // precision. With the sides exchanged, a full nanosecond value would ask for equality and the
    // cut times would no longer match.
    EXPECT_EQ(FileTimesMatch(stored, c.sec, c.nsec), c.match)
        << c.storedSec << "." << c.storedNsec << " against " << c.sec << "." << c.nsec;
  }
}
