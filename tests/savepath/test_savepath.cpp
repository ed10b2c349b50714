// Save paths below the save folder, the folder walk, and the character rules they step by.
#include "receive/savepath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"

namespace {

// The table sits on both sides of every range edge: 0x80 and 0x81, 0x9F and 0xA0, 0xDF and 0xE0,
// 0xFC and 0xFD. A range off by one in either direction therefore fails on a named byte.
TEST(IsLeadByte, ShiftJisLeadRanges) {
  const struct {
    // Kept as a number and cast only for the call, so that a failure prints it in hex and not as a
    // raw character.
    unsigned b;
    bool lead;
  } cases[] = {{0x00, false}, {0x5C, false}, {0x7F, false}, {0x80, false}, {0x81, true}, {0x9F, true},
               {0xA0, false}, {0xDF, false}, {0xE0, true},  {0xFC, true},  {0xFD, false}, {0xFF, false}};
  for (const auto& c : cases) EXPECT_EQ(IsLeadByte(static_cast<unsigned char>(c.b)), c.lead) << std::hex << c.b;
  // An ASCII byte taken for a lead byte would swallow the byte after it, which could be a
  // separator, so the whole lower half is swept and not just sampled.
  for (unsigned b = 0; b < 0x80; ++b) EXPECT_FALSE(IsLeadByte(static_cast<unsigned char>(b))) << std::hex << b;
}

// A malformed or cut sequence counts as one byte. The walk then always moves on, and the byte
// after the bad one is still looked at for itself: in C3 2F the slash remains a separator.
TEST(CharLength, StepsOverWholeCharacters) {
  const struct {
    bool bShiftJis;
    const char* text;
    std::size_t len;
  } cases[] = {
      {true, "a", 1},
      {true, "\x95\x5C", 2},          // 表: its trail byte is a backslash
      {true, "\xE0\x41", 2},
      {true, "\x81", 1},              // a lead byte before the NUL stands alone
      {true, "\xA1\x5C", 1},          // half-width katakana is one byte
      {true, "\xFD\x5C", 1},
      {false, "a", 1},
      {false, "\xC3\xA9", 2},         // é
      {false, "\xE8\xA1\xA8", 3},     // 表
      {false, "\xF0\x9F\x98\x80", 4}, // an emoji
      {false, "\xC3/", 1},            // a sequence cut short does not swallow the slash
      {false, "\xE8\xA1", 1},
      {false, "\xF0\x9F\x98", 1},
      {false, "\xC0\xAF", 1},         // an overlong slash
      {false, "\xE0\x80\xAF", 1},
      {false, "\xED\xA0\x80", 1},     // a surrogate
      {false, "\xF4\x90\x80\x80", 1}, // above U+10FFFF
      {false, "\x80", 1},
      {false, "\xFF", 1},
  };
  for (const auto& c : cases) {
    // The separator follows the encoding here, as in the two fixed syntaxes: backslash with
    // Shift-JIS, slash with UTF-8.
    const PathSyntax syntax{c.bShiftJis, c.bShiftJis ? '\\' : '/'};
    EXPECT_EQ(CharLength(syntax, c.text), c.len) << c.text;
  }
}

// MakeFolders takes a plain function with no context argument, so the recorder can hand its
// findings back only through a global.
std::vector<std::string> g_asked;
bool RecordFolder(const char* path) {
  g_asked.emplace_back(path);
  // Reports failure for every folder, yet the tables below expect the deeper folders as well: a
  // folder that could not be made must not stop the walk.
  return false;
}

std::vector<std::string> FoldersAskedFor(const char* path, const PathSyntax& syntax) {
  // Drops what an earlier case recorded; without this each list would start with the folders of
  // the case before it.
  g_asked.clear();
  MakeFolders(path, syntax, RecordFolder);
  return g_asked;
}

using Folders = std::vector<std::string>;

TEST(MakeFolders, AsksForEveryFolderAlongThePath) {
  const struct {
    const char* what;
    PathSyntax syntax;
    const char* path;
    Folders folders;
  } cases[] = {
      {"save path with prefix", kShiftJisSyntax, "D:\\in\\Received Files\\D_\\data\\sub\\b.txt",
       {"D:\\", "D:\\in\\", "D:\\in\\Received Files\\", "D:\\in\\Received Files\\D_\\",
        "D:\\in\\Received Files\\D_\\data\\", "D:\\in\\Received Files\\D_\\data\\sub\\"}},
      {"trail byte 0x5C", kShiftJisSyntax, "D:\\in\\\x95\x5C\\a.txt", {"D:\\", "D:\\in\\", "D:\\in\\\x95\x5C\\"}},
      {"no separator", kShiftJisSyntax, "a.txt", {}},
      {"empty", kShiftJisSyntax, "", {}},
      {"ends in a separator", kShiftJisSyntax, "D:\\in\\out\\", {"D:\\", "D:\\in\\", "D:\\in\\out\\"}},
      {"lead byte last", kShiftJisSyntax, "D:\\in\\x\x81", {"D:\\", "D:\\in\\"}},
      {"lead byte before separator", kShiftJisSyntax, "A\\\x81\\B\\c", {"A\\", "A\\\x81\\B\\"}},
      {"0xFC is a lead byte", kShiftJisSyntax, "A\\\xFC\\B\\c", {"A\\", "A\\\xFC\\B\\"}},
      {"0xFD is not", kShiftJisSyntax, "A\\\xFD\\B\\c", {"A\\", "A\\\xFD\\", "A\\\xFD\\B\\"}},
      {"0xA0 is not", kShiftJisSyntax, "A\\\xA0\\B\\c", {"A\\", "A\\\xA0\\", "A\\\xA0\\B\\"}},
      {"slash is no separator here", kShiftJisSyntax, "A/B\\c", {"A/B\\"}},
      {"utf-8", kUtf8Syntax, "/tmp/\xC3\xA9/\xC3\xBC/x", {"/", "/tmp/", "/tmp/\xC3\xA9/", "/tmp/\xC3\xA9/\xC3\xBC/"}},
      {"utf-8 cut sequence", kUtf8Syntax, "/a\xC3/b", {"/", "/a\xC3/"}},
      {"backslash is no separator in utf-8", kUtf8Syntax, "/a\\b/c", {"/", "/a\\b/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FoldersAskedFor(c.path, c.syntax), c.folders);
  }
}

TEST(MakeFolders, APathTooLongForTheWalkMakesNothing) {
  std::string path;
  while (path.size() < 3000) path += "ab/";
  // 1000 rounds of three bytes give exactly 3000 bytes and 1000 slashes, hence 1000 folders: a
  // long path within the limit is walked to its end.
  EXPECT_EQ(FoldersAskedFor(path.c_str(), kUtf8Syntax).size(), 1000u);
  while (path.size() < 10000) path += "ab/";
  // The same text grown to 10002 bytes passes the limit. Not even the outer folders may be asked
  // for, since a walk over a shortened path would make folders for a path nobody can use.
  EXPECT_TRUE(FoldersAskedFor(path.c_str(), kUtf8Syntax).empty());
}

struct ComposeCase {
  const char* what;
  const char* prefix;
  const char* name;
  // When false, the prefix is neither joined nor examined, so a bad prefix does not refuse a good
  // name.
  bool usePrefix;
  // Given relative to the save folder; CheckCompose puts saveDir in front before comparing.
  const char* expect;  // null: refused
};

// Runs one case with the Windows name rule switched off (the last argument), so that the tables
// test only parents, colons and character stepping.
void CheckCompose(const char* saveDir, const PathSyntax& syntax, const ComposeCase& c) {
  SCOPED_TRACE(c.what);
  char out[1024];
  // With the buffer full of X, the empty string expected after a refusal can only come from the
  // call itself.
  std::memset(out, 'X', sizeof out);
  const bool ok = ComposeSavePath(out, sizeof out, saveDir, c.prefix, c.name, c.usePrefix, syntax, false);
  if (c.expect == nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_STREQ(out, "");
  } else {
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(out), std::string(saveDir) + c.expect);
  }
}

TEST(ComposeSavePath, ShiftJisNames) {
  // The save folder has a colon of its own, so the accepted cases also show that the colon rule
  // covers only the prefix and name, not the folder they are put below.
  const char* saveDir = "D:\\in\\Received Files\\";
  const ComposeCase cases[] = {
      {"unchecked", "D_\\data\\", "sub\\b.txt", false, "sub\\b.txt"},
      {"unchecked ignores a bad prefix", "..\\up\\", "sub\\b.txt", false, "sub\\b.txt"},
      {"checked", "D_\\data\\", "sub\\b.txt", true, "D_\\data\\sub\\b.txt"},
      {"prefix without separator runs into the name", "D_", "b.txt", true, "D_b.txt"},
      {"dots that are no parent", "", "...\\a..\\..b\\.\\b.txt", false, "...\\a..\\..b\\.\\b.txt"},
      {"parent first", "", "..\\b.txt", false, nullptr},
      {"parent inside", "", "sub\\..\\..\\b.txt", false, nullptr},
      {"parent alone", "", "..", false, nullptr},
      {"parent last", "", "sub\\..", false, nullptr},
      {"parent behind slashes", "", "a/../b", false, nullptr},
      {"drive letter", "", "D:\\b.txt", false, nullptr},
      {"stream name", "", "b.txt:s", false, nullptr},
      {"prefix with parent, checked", "..\\up\\", "b.txt", true, nullptr},
      {"prefix with parent inside, checked", "D_\\..\\..\\", "b.txt", true, nullptr},
      {"prefix with colon, checked", "D:\\data\\", "b.txt", true, nullptr},
      // 表 (95 5C): a split at its trail byte would see a ".." component that is not there.
      {"trail byte before dots", "", "\x95\x5C..\\x", false, "\x95\x5C..\\x"},
      {"trail byte then parent", "", "\x95\x5C\\..\\x", false, nullptr},
      // 0xFD and 0xA0 are characters of their own: taking them as lead bytes would hide the "..".
      {"0xFD then parent", "", "\xFD\\..\\x", false, nullptr},
      {"0xA0 then parent", "", "\xA0\\..\\x", false, nullptr},
      {"0xE0 5C is one character", "", "\xE0\\..\\x", false, "\xE0\\..\\x"},
      {"lead byte last", "", "b\x81", false, "b\x81"},
      // A lead byte paired with a byte no trail takes: the OS may read a separator or a colon there.
      {"lead byte before slash", "", "\x81/..\\..\\x", false, nullptr},
      {"lead byte before colon", "", "a\x81:b", false, nullptr},
      // The joined text is checked: each part passes alone, together they name the parent.
      {"dot prefix and dot name join into a parent", ".", ".\\x", true, nullptr},
      {"dot folders join into a parent", ".\\.", ".\\x", true, nullptr},
      {"unchecked, the dot prefix is not joined", ".", ".\\x", false, ".\\x"},
      {"prefix and name join into a colon-free name", "a", "b", true, "ab"},
      // A leading separator (a POSIX sender's folder) stays below the save folder.
      {"leading separator", "\\home\\", "x", true, "\\home\\x"},
      {"leading separator, then a parent", "\\..\\", "x", true, nullptr},
      // A prefix that ends in a lead byte takes the name's backslash as its trail byte: 表..\x.
      {"lead byte of the prefix joins the name's backslash", "\x95", "\\..\\x", true, "\x95\\..\\x"},
  };
  for (const ComposeCase& c : cases) CheckCompose(saveDir, kShiftJisSyntax, c);
}

// Both slash and backslash end a component in the parent check, whichever is the syntax's
// separator, so a\..\b is refused here just as a/../b is under Shift-JIS. The folder walk differs:
// it splits at the syntax's own separator alone.
TEST(ComposeSavePath, Utf8Names) {
  const char* saveDir = "/home/u/\xC3\xA9t\xC3\xA9/";
  const ComposeCase cases[] = {
      {"unchecked", "D_/data/", "sub/b.txt", false, "sub/b.txt"},
      {"checked", "D_/data/", "sub/\xC3\xBC.txt", true, "D_/data/sub/\xC3\xBC.txt"},
      {"dots after a character", "", "\xC3\xBC../x", false, "\xC3\xBC../x"},
      {"parent", "", "../b", false, nullptr},
      {"parent behind a character", "", "\xC3\xA9/../../x", false, nullptr},
      {"parent behind backslashes", "", "a\\..\\b", false, nullptr},
      {"cut sequence does not hide a parent", "", "\xC3/../x", false, nullptr},
      {"colon", "", "\xC3\xA9:x", false, nullptr},
      {"prefix with parent, checked", "../", "b", true, nullptr},
      {"dot prefix and dot name join into a parent", ".", "./x", true, nullptr},
      {"dot folders join into a parent", "./.", "./x", true, nullptr},
      {"dot name and dot prefix in backslashes", ".", ".\\x", true, nullptr},
      {"leading separator", "/home/ann/", "x", true, "/home/ann/x"},
      {"drive letter", "", "C:/x", false, nullptr},
  };
  for (const ComposeCase& c : cases) CheckCompose(saveDir, kUtf8Syntax, c);
}

// A device name is matched without regard to case, in any component, on the part before the first
// dot with trailing spaces ignored: "Nul.tar.gz" and "nul .txt" both count as nul. A component
// ending in a dot or space is refused too. Only the digits 1 to 9 make a port, so com0 and com10
// pass, and in "x.nul" the device name is merely an extension.
TEST(IsSafeRelative, WindowsNamesAreARuleOfTheirOwn) {
  const char* const windowsOnly[] = {
      "nul",  "NUL",      "nul.txt", "Nul.tar.gz", "com1.tar.gz", "COM9", "lpt1", "LPT9.x",  "con",
      "prn",  "aux.c",    "CONIN$",  "conout$.log", "nul .txt",   "a.",   "a ",   "sub.\\x", "sub\\con\\x.txt",
      "d/aux", "x\\lpt5.dat",
  };
  const char* const everywhere[] = {"null.txt", "com10", "com0", "comx", "lpt", "conin", "x.nul", "console",
                                    ".hidden",  "a.b",   "nul_", "\x95\x5c.txt", "sub\\a b"};
  for (const PathSyntax& syntax : {kShiftJisSyntax, kUtf8Syntax}) {
    for (const char* name : windowsOnly) {
      EXPECT_FALSE(IsSafeRelative(name, syntax, true)) << name;
      // The same name must pass with the flag off, which proves that the refusal above comes from
      // the Windows rule and from no other check.
      EXPECT_TRUE(IsSafeRelative(name, syntax, false)) << name;
    }
    for (const char* name : everywhere) {
      EXPECT_TRUE(IsSafeRelative(name, syntax, true)) << name;
      EXPECT_TRUE(IsSafeRelative(name, syntax, false)) << name;
    }
  }
  // In a joined path: the prefix's last folder and the name count alike.
  char out[256];
  EXPECT_FALSE(ComposeSavePath(out, sizeof out, "C:\\in\\", "data\\", "NUL.txt", true, kShiftJisSyntax, true));
  // Here the name is harmless and the prefix's folder alone causes the refusal.
  EXPECT_FALSE(ComposeSavePath(out, sizeof out, "C:\\in\\", "aux\\", "a.txt", true, kShiftJisSyntax, true));
  EXPECT_TRUE(ComposeSavePath(out, sizeof out, "/in/", "aux/", "nul.txt", true, kUtf8Syntax, false));
  EXPECT_EQ(kOsWindowsNames, kOsTextIsShiftJis);  // the Windows build applies them, the POSIX build not
}

TEST(ComposeSavePath, APathThatDoesNotFitIsRefusedWhole) {
  const char* saveDir = "/save/";
  const char* prefix = "p/";
  const char* name = "sub/b.txt";
  // 17 characters and the closing NUL make 18. The capacities tried are an exact fit, one byte
  // short, just enough for "/save/" with its NUL, and room for the NUL only.
  const std::size_t need = std::strlen("/save/p/sub/b.txt") + 1;
  for (std::size_t cap : {need, need - 1, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(cap);
    char out[64];
    std::memset(out, 'X', sizeof out);
    out[0] = 'Y';
    const bool ok = ComposeSavePath(out, cap, saveDir, prefix, name, true, kUtf8Syntax);
    if (cap >= need) {
      EXPECT_TRUE(ok);
      EXPECT_STREQ(out, "/save/p/sub/b.txt");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out[0], '\0');
      // Bytes inside the capacity must be untouched as well, so the length has to be settled
      // before anything is copied. With 7 bytes, "/save/" would fit, but writing it would already
      // fail here.
      for (std::size_t i = 1; i < sizeof out; ++i) ASSERT_EQ(out[i], 'X') << i;  // no cut path left behind
    }
  }
}

// Lists files and folders alike, so a stray empty folder shows too. Names are relative with
// forward slashes on every platform, and sorted because directory iteration has no fixed order.
std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(e.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveFolder, HostileNamesCreateNothingOutsideIt) {
  namespace fs = std::filesystem;
  // The save folder lies one level below this one, so a name that climbs out of it by one step
  // lands where Listing sees it. The random suffix keeps runs at the same time apart.
  const fs::path parent = fs::temp_directory_path() / ("corvane-savepath-" + std::to_string(std::random_device{}()));
  fs::remove_all(parent);
  ASSERT_TRUE(fs::create_directory(parent));
  // Only the text is built; the folder itself is not created. The closing separator is needed
  // because ComposeSavePath puts the relative part directly behind it.
  const std::string saveDir = (parent / "save").string() + kOsPathSep;
  ASSERT_TRUE(Listing(parent).empty());

  const struct {
    const char* prefix;
    const char* name;
    bool usePrefix;
  } hostile[] = {
      {"", "../evil1.txt", false},
      {"", "sub/../../evil2/x.txt", false},
      {"", "a\\..\\..\\evil3.txt", false},
      {"../evil4/", "x.txt", true},
      {"D_/../../", "evil5.txt", true},
      {"", "C:evil6.txt", false},
      {".", "./evil7.txt", true},
  };
  for (const auto& h : hostile) {
    char path[4096];
    // A name that gets through is really written, as a received file would be, so the test judges
    // by what appears on disk and not by the return value alone.
    if (ComposeSavePath(path, sizeof path, saveDir.c_str(), h.prefix, h.name, h.usePrefix, kOsSyntax)) {
      MakeFolders(path);
      FileClose(FileOpenWrite(path));
    }
  }
  // Not even "save" may exist yet, so a name accepted by mistake shows up even if its file ends
  // inside the save folder.
  EXPECT_TRUE(Listing(parent).empty()) << "a hostile name left something behind";

  char path[4096];
  // The counterpart: an ordinary name takes the same route and must leave its file, which shows
  // that the empty listing above was not due to a route that writes nothing.
  ASSERT_TRUE(ComposeSavePath(path, sizeof path, saveDir.c_str(), "D_/data/", "sub/b.txt", true, kOsSyntax));
  MakeFolders(path);
  const int fd = FileOpenWrite(path);
  EXPECT_NE(fd, kNoFile);
  FileClose(fd);
  MakeFolders(path);  // folders that exist already are no trouble
  // The exact list proves that the walk also made the missing save folder, that nothing else
  // appeared, and that the file outlived the second walk.
  EXPECT_EQ(Listing(parent),
            (std::vector<std::string>{"save", "save/D_", "save/D_/data", "save/D_/data/sub", "save/D_/data/sub/b.txt"}));
  fs::remove_all(parent);
}

}  // namespace
