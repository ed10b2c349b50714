// The send queue: drops append groups; the Delete key removes an entry or a whole group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "send/queue.h"
#include "tests/transfer/transfer_fixture.h"
#include "ui/headless/headless.h"

namespace transfer_test {
namespace {

using Texts = std::vector<std::string>;

TEST(GetFolderPart, CutsAfterTheLastRealSeparator) {
  struct Case {
    const char* path;
    PathSyntax syntax;
    const char* folder;
  } cases[] = {
      {"D:\\work\\photos\\a.jpg", kShiftJisSyntax, "D:\\work\\photos\\"},
      // 表 is 95 5C: its trail byte is no separator, so the folder keeps it whole.
      {"D:\\in\\\x95\x5c\\a.txt", kShiftJisSyntax, "D:\\in\\\x95\x5c\\"},
      {"D:\\in\\\x95\x5c", kShiftJisSyntax, "D:\\in\\"},
      {"D:\\\x95\x5c\x95\x5c", kShiftJisSyntax, "D:\\"},
      {"a.txt", kShiftJisSyntax, "a.txt"},  // no separator: the whole path
      {"D:\\a\\\x95", kShiftJisSyntax, "D:\\a\\"},  // a lead byte at the end stands alone
      {"/home/\xC3\xA9t\xC3\xA9/b.txt", kUtf8Syntax, "/home/\xC3\xA9t\xC3\xA9/"},
      {"/a\\b/c", kUtf8Syntax, "/a\\b/"},  // on POSIX a backslash is part of a name
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_TRUE(GetFolderPart(c.path, out, sizeof out, c.syntax)) << c.path;
    EXPECT_STREQ(out, c.folder) << c.path;
  }
}

TEST(GetFolderPart, RefusesAResultThatDoesNotFit) {
  char out[8] = "x";
  EXPECT_FALSE(GetFolderPart("/abcdefgh/i", out, sizeof out, kUtf8Syntax));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(GetFolderPart("/abcde/i", out, sizeof out, kUtf8Syntax));  // 7 bytes and the NUL
  EXPECT_STREQ(out, "/abcde/");
}

class QueueTest : public TransferFixture {
 protected:
  void DropAndWait(const Texts& paths) {
    ASSERT_TRUE(ui::headless::Drop(paths));
    ASSERT_TRUE(ui::headless::Flush(5000));
  }
  void DeleteKey() {
    ASSERT_TRUE(ui::headless::KeyDown(ui::KEY_DELETE));
    ASSERT_TRUE(ui::headless::Flush(5000));
  }
};

TEST_F(QueueTest, DropsAppendOneMarkerAndTheNamesOfEachGroup) {
  struct Case {
    std::vector<Texts> drops;
    Texts queue;
  } cases[] = {
      {{{"/d/a/b.txt"}}, {">/d/a/", "b.txt"}},
      {{{"/d/a/photos"}}, {">/d/a/", "photos"}},  // a folder: its contents are not looked at
      {{{"/d/a/photos/"}}, {">/d/a/", "photos"}},
      {{{"/d/a/x", "/d/a/y", "/d/a/z"}}, {">/d/a/", "x", "y", "z"}},
      {{{"/d/a/b.txt"}, {"/d/a/b.txt"}}, {">/d/a/", "b.txt", ">/d/a/", "b.txt"}},
      // Items of another folder in one drop get a marker of their own.
      {{{"/d/a/x", "/d/e/y", "/d/e/z"}}, {">/d/a/", "x", ">/d/e/", "y", "z"}},
  };
  for (const Case& c : cases) {
    SetQueue({});
    for (const Texts& drop : c.drops) DropAndWait(drop);
    EXPECT_EQ(Queue(), c.queue) << c.queue.size();
  }
  EXPECT_EQ(ui::headless::OpenDropCount(), 0);
}

TEST_F(QueueTest, RootDropQueuesNothing) {
  DropAndWait({"/"});
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(CountLog("送れない項目です [/]"), 1);
}

TEST_F(QueueTest, DeleteKeyRemovesAnEntryOrAWholeGroup) {
  const Texts start = {">/A/", "a1", "a2", ">/B/", "b1", ">/C/", ">/D/", "d1"};
  struct Case {
    int sel;
    Texts after;
  } cases[] = {
      {1, {">/A/", "a2", ">/B/", "b1", ">/C/", ">/D/", "d1"}},         // a relative entry alone
      {0, {">/B/", "b1", ">/C/", ">/D/", "d1"}},                       // a group, up to the next marker
      {3, {">/A/", "a1", "a2", ">/C/", ">/D/", "d1"}},
      {5, {">/A/", "a1", "a2", ">/B/", "b1", ">/D/", "d1"}},          // an empty group
      {6, {">/A/", "a1", "a2", ">/B/", "b1", ">/C/"}},                // the last group, to the end
      {-1, start},                                                    // no selection
  };
  for (const Case& c : cases) {
    SetQueue(start, c.sel);
    DeleteKey();
    EXPECT_EQ(Queue(), c.after) << "selection " << c.sel;
  }
  SetQueue({});
  DeleteKey();
  EXPECT_TRUE(Queue().empty());
}

TEST_F(QueueTest, OtherKeysGoToTheList) {
  const Texts start = {">/A/", "a1"};
  SetQueue(start, 1);
  for (ui::WParam key : {ui::WParam{0x26}, ui::WParam{0x24}, ui::WParam{0x41}}) {  // up, Home, 'A'
    ASSERT_TRUE(ui::headless::KeyDown(key));
  }
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_EQ(Queue(), start);
}

}  // namespace
}  // namespace transfer_test
