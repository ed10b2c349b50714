// The send queue of a window backend (private to ui/win32 and ui/qt): its entries as the workers
// see them, under a lock of their own, with the list control as a view of them that the
// user-interface thread brings up to date when it is free. A worker takes and puts back entries
// without waiting for the window; the user's edits act on the view and on the entries in one
// step, by entry, so a worker never acts on a list that the user changed meanwhile, and an edit
// never hits another entry than the one the user saw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "ui/ui.h"

namespace ui {

class QueueModel {
 public:
  // The list control itself, changed only on the user-interface thread.
  class View {
   public:
    virtual void ViewInsert(int row, const char* text) = 0;
    virtual void ViewDelete(int row) = 0;

   protected:
    ~View() = default;
  };

  QueueModel() = default;
  QueueModel(const QueueModel&) = delete;
  QueueModel& operator=(const QueueModel&) = delete;

  // --- any thread ---
  // Takes the first entry, its text into buf: its length; -1 when it does not fit cap (taken all
  // the same, buf then empty); -2 when there is none.
  int TakeFirst(char* buf, std::size_t cap);
  // Puts count NUL-separated texts before the first entry, the first text first.
  void PutFirst(const char* texts, int count);
  int Count();
  // Copies entry index into buf: its length, or -1 when there is none or it does not fit.
  int GetText(int index, char* buf, std::size_t cap);
  // True when the view lags behind the entries (a worker took or put back one since the last Sync).
  bool Behind();

  // --- the user-interface thread: the view's rows, each changed in the view and the entries alike ---
  // Appends an entry; its row.
  int Append(View& view, const char* text);
  // Inserts an entry before row `row` of the view (row -1 or the view's count: at the end); its
  // row, or -1 when row is out of range.
  int Insert(View& view, int row, const char* text);
  // Deletes the row and its entry; false when a worker had taken that entry already (or there is
  // no such row).
  bool Delete(View& view, int row);
  // Brings the view to the entries: the worker's steps since the last Sync, in their order.
  // True when the view changed.
  bool Sync(View& view);
  // Starts over on a list that holds these rows (a new list: none).
  void Reset(const std::vector<std::string>& rows = {});
  // The rows the view holds now (user-interface thread).
  int ViewRows() const { return static_cast<int>(m_viewIds.size()); }

 private:
  struct Entry {
    std::uint64_t id;
    std::string text;
  };
  // A worker's step, for the view: an entry taken (by id) or put back at a row.
  struct Step {
    bool bPut;
    std::uint64_t id;
    int row;
    std::string text;
  };

  PlatLock m_lock;
  std::deque<Entry> m_entries;  // under m_lock, as are the two below
  std::vector<Step> m_steps;
  std::uint64_t m_nNextId = 1;
  std::deque<std::uint64_t> m_viewIds;  // the id of each row of the view (user-interface thread)
};

// The same two steps carried out whole on the user-interface thread, on the list itself (with
// RunOnUiThread): for a list that has no model.
int TakeFirstOnUi(Handle list, char* buf, std::size_t cap);
void PutFirstOnUi(Handle list, const char* texts, int count);

}  // namespace ui
