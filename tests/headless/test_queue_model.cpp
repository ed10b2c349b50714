// The send queue's model of the window faces: a worker's steps against the user's edits of the
// list that shows them, with a list in memory as the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "ui/queue_model.h"

namespace {

// The list control: rows as texts, plus the selected row as a list box moves it.
class FakeList : public ui::QueueModel::View {
 public:
  void ViewInsert(int row, const char* text) override {
    rows.insert(rows.begin() + row, text);
    if (sel >= row) ++sel;
  }
  void ViewDelete(int row) override {
    rows.erase(rows.begin() + row);
    if (sel == row) {
      sel = -1;
    } else if (sel > row) {
      --sel;
    }
  }
  std::vector<std::string> rows;
  int sel = -1;
};

std::vector<std::string> Entries(ui::QueueModel& q) {
  std::vector<std::string> out;
  char buf[64];
  for (int i = 0; i < q.Count(); ++i) {
    EXPECT_GE(q.GetText(i, buf, sizeof buf), 0);
    out.push_back(buf);
  }
  return out;
}

std::string Take(ui::QueueModel& q) {
  char buf[64];
  return q.TakeFirst(buf, sizeof buf) >= 0 ? std::string(buf) : std::string("<none>");
}

using Rows = std::vector<std::string>;

TEST(QueueModel, ABurstOfWorkerStepsEndsWithTheListEqualToTheQueue) {
  ui::QueueModel q;
  FakeList list;
  for (const char* e : {">/a/", "1", "2", "3", ">/b/", "4"}) q.Append(list, e);
  // Takes, a put-back of an entry and its marker, more takes: none of it shown yet.
  EXPECT_EQ(Take(q), ">/a/");
  EXPECT_EQ(Take(q), "1");
  EXPECT_EQ(Take(q), "2");
  q.PutFirst(">/a/\0" "2\0", 2);
  EXPECT_EQ(Take(q), ">/a/");
  EXPECT_TRUE(q.Behind());
  EXPECT_EQ(list.rows, (Rows{">/a/", "1", "2", "3", ">/b/", "4"}));  // the view waits
  EXPECT_TRUE(q.Sync(list));
  EXPECT_FALSE(q.Behind());
  EXPECT_EQ(list.rows, (Rows{"2", "3", ">/b/", "4"}));
  EXPECT_EQ(list.rows, Entries(q));
  EXPECT_FALSE(q.Sync(list));  // nothing new
}

TEST(QueueModel, TheUsersEditsDuringABurstActOnTheEntryTheUserSaw) {
  ui::QueueModel q;
  FakeList list;
  for (const char* e : {">/a/", "1", "2", "3", "4"}) q.Append(list, e);
  EXPECT_EQ(Take(q), ">/a/");
  EXPECT_EQ(Take(q), "1");
  // The user still sees ">/a/" and "1" at rows 0 and 1; deleting row 3 deletes "3".
  list.sel = 3;
  q.Delete(list, 3);
  EXPECT_EQ(Entries(q), (Rows{"2", "4"}));
  // Row 1 is "1", which the worker took already: that deletion takes nothing else away.
  q.Delete(list, 1);
  EXPECT_EQ(Entries(q), (Rows{"2", "4"}));
  // A drop meanwhile goes to the end, and an insert before the row of "4" goes before "4".
  EXPECT_EQ(q.Append(list, "5"), 3);
  EXPECT_EQ(q.Insert(list, 2, "3b"), 2);  // rows: >/a/, 2, 3b, 4, 5
  EXPECT_EQ(Entries(q), (Rows{"2", "3b", "4", "5"}));
  EXPECT_EQ(Take(q), "2");
  // The selection stays on the entry it was on while the view catches up.
  list.sel = 3;  // "4"
  q.Sync(list);
  EXPECT_EQ(list.rows, (Rows{"3b", "4", "5"}));
  EXPECT_EQ(list.rows, Entries(q));
  EXPECT_EQ(list.sel, 1);
  // Deleting what the user selected after the catch-up: the worker never takes it.
  q.Delete(list, list.sel);
  EXPECT_EQ(Take(q), "3b");
  EXPECT_EQ(Take(q), "5");
  EXPECT_EQ(Take(q), "<none>");
}

TEST(QueueModel, TakeSaysEmptyAndTooLongAndTakesTheLongEntryAllTheSame) {
  ui::QueueModel q;
  FakeList list;
  char buf[4] = "xyz";
  EXPECT_EQ(q.TakeFirst(buf, sizeof buf), -2);
  q.Append(list, "long entry");
  q.Append(list, "abc");
  EXPECT_EQ(q.TakeFirst(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(q.TakeFirst(buf, sizeof buf), 3);  // exactly fits with its NUL
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.GetText(0, buf, sizeof buf), -1);
  q.Sync(list);
  EXPECT_TRUE(list.rows.empty());
}

// A worker that takes every entry while the user drops and deletes and the view catches up
// between: every entry is taken once or deleted once, none lost, none twice, and at the end the
// list shows the queue.
TEST(QueueModel, AWorkerAndTheUserAtOnceLoseNothingAndDoubleNothing) {
  struct Shared {
    ui::QueueModel q;
    std::atomic<bool> bStop{false};
    std::vector<std::string> taken;  // the worker's, read once it has ended
    PlatEvent evEnded;
  } s;
  auto worker = [](void* p) -> std::uint32_t {
    auto* sh = static_cast<Shared*>(p);
    char buf[32];
    int round = 0;
    for (;;) {
      const bool bLast = sh->bStop.load();
      while (sh->q.TakeFirst(buf, sizeof buf) >= 0) {
        // Now and then an entry goes back to the head and is taken again, as at a connection's end.
        if (++round % 7 == 0) {
          sh->q.PutFirst(buf, 1);
          continue;
        }
        sh->taken.push_back(buf);
      }
      if (bLast) break;
      SleepMs(0);
    }
    sh->evEnded.Set();
    return 0;
  };
  ThreadHandle t = ThreadCreate(worker, &s, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  FakeList list;
  std::vector<std::string> deleted;
  for (int i = 0; i < 20000; ++i) {
    s.q.Append(list, std::to_string(i).c_str());
    if (i % 3 == 0) {
      const int row = static_cast<int>(list.rows.size()) - 1;  // the newest row; a worker may have it
      const std::string text = list.rows[static_cast<std::size_t>(row)];
      if (s.q.Delete(list, row)) deleted.push_back(text);
    }
    if (i % 50 == 0) s.q.Sync(list);
  }
  s.bStop.store(true);
  ASSERT_TRUE(s.evEnded.Wait(20000));
  ThreadRelease(t);
  s.q.Sync(list);
  EXPECT_TRUE(list.rows.empty());
  EXPECT_EQ(s.q.Count(), 0);
  std::vector<std::string> all = s.taken;
  all.insert(all.end(), deleted.begin(), deleted.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an entry went twice";
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
