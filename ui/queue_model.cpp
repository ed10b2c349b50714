/*
 * Keeps a queue of texts that workers change under a lock, while the list view of it is updated
 * outside that lock. Each entry has an id, and m_viewIds holds the ids of the rows shown, so
 * entries and rows can differ for a while and still be matched. TakeFirst and PutFirst log a step
 * for each entry they move, and Sync replays those steps on the view. Append, Insert and Delete
 * change both sides themselves and log nothing.
 */
#include "ui/queue_model.h"

#include <algorithm>
#include <cstring>

namespace ui {

int QueueModel::TakeFirst(char* buf, std::size_t cap) {
  if (buf != nullptr && cap > 0) buf[0] = '\0';
  LockGuard hold(m_lock);
  if (m_entries.empty()) return -2;
  Entry e = std::move(m_entries.front());
  m_entries.pop_front();
  // Logged before the size check, so an entry that does not fit still leaves the view at the next
  // Sync.
  m_steps.push_back(Step{false, e.id, 0, std::string()});
  if (buf == nullptr || e.text.size() + 1 > cap) return -1;
  std::memcpy(buf, e.text.c_str(), e.text.size() + 1);
  return static_cast<int>(e.text.size());
}

void QueueModel::PutFirst(const char* texts, int count) {
  if (texts == nullptr) return;
  LockGuard hold(m_lock);
  const char* p = texts;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = m_nNextId++;
    // The offset i keeps the order given: "a", "b" put before x become a, b, x, where inserting at
    // begin() each time would give b, a, x.
    m_entries.insert(m_entries.begin() + i, Entry{id, p});
    m_steps.push_back(Step{true, id, i, p});
    p += std::strlen(p) + 1;
  }
}

int QueueModel::Count() {
  LockGuard hold(m_lock);
  return static_cast<int>(m_entries.size());
}

int QueueModel::GetText(int index, char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0 || index < 0) return -1;
  buf[0] = '\0';
  LockGuard hold(m_lock);
  if (static_cast<std::size_t>(index) >= m_entries.size()) return -1;
  const std::string& text = m_entries[static_cast<std::size_t>(index)].text;
  if (text.size() + 1 > cap) return -1;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

bool QueueModel::Behind() {
  LockGuard hold(m_lock);
  return !m_steps.empty();
}

int QueueModel::Append(View& view, const char* text) {
  const char* t = text != nullptr ? text : "";
  std::uint64_t id;
  {
    LockGuard hold(m_lock);
    id = m_nNextId++;
    m_entries.push_back(Entry{id, t});
  }
  // A worker may take the new entry before its row exists; that step waits in m_steps until Sync,
  // by when the id is in m_viewIds.
  const int row = ViewRows();
  view.ViewInsert(row, t);
  m_viewIds.push_back(id);
  return row;
}

int QueueModel::Insert(View& view, int row, const char* text) {
  const int rows = ViewRows();
  if (row == -1) row = rows;
  if (row < 0 || row > rows) return -1;
  const char* t = text != nullptr ? text : "";
  std::uint64_t id;
  {
    LockGuard hold(m_lock);
    id = m_nNextId++;
    // Before the entry of the first row from `row` on that a worker has not taken; else at the end.
    auto at = m_entries.end();
    // With rows 5, 6, 7 and 5 already taken, an insert at row 0 finds no entry 5 and goes before
    // 6.
    for (int r = row; r < rows && at == m_entries.end(); ++r) {
      const std::uint64_t next = m_viewIds[static_cast<std::size_t>(r)];
      at = std::find_if(m_entries.begin(), m_entries.end(), [next](const Entry& e) { return e.id == next; });
    }
    m_entries.insert(at, Entry{id, t});
  }
  view.ViewInsert(row, t);
  m_viewIds.insert(m_viewIds.begin() + row, id);
  return row;
}

bool QueueModel::Delete(View& view, int row) {
  if (row < 0 || row >= ViewRows()) return false;
  const std::uint64_t id = m_viewIds[static_cast<std::size_t>(row)];
  bool bQueued = false;
  {
    LockGuard hold(m_lock);
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; });
    bQueued = it != m_entries.end();
    if (bQueued) m_entries.erase(it);
  }
  // The row goes even when the entry was already taken; Sync then finds no row for that take and
  // skips it.
  view.ViewDelete(row);
  m_viewIds.erase(m_viewIds.begin() + row);
  return bQueued;
}

bool QueueModel::Sync(View& view) {
  std::vector<Step> steps;
  {
    LockGuard hold(m_lock);
    // Swapping empties the log in one short hold, so workers are not blocked during the view calls
    // below.
    steps.swap(m_steps);
  }
  bool bChanged = false;
  for (const Step& s : steps) {
    if (s.bPut) {
      const int row = std::min(s.row, ViewRows());
      view.ViewInsert(row, s.text.c_str());
      m_viewIds.insert(m_viewIds.begin() + row, s.id);
      bChanged = true;
      continue;
    }
    // A taken entry's row is the first but for rows the user added before it meanwhile; none when
    // the user deleted it.
    auto it = std::find(m_viewIds.begin(), m_viewIds.end(), s.id);
    if (it == m_viewIds.end()) continue;
    const int row = static_cast<int>(it - m_viewIds.begin());
    view.ViewDelete(row);
    m_viewIds.erase(it);
    bChanged = true;
  }
  return bChanged;
}

void QueueModel::Reset(const std::vector<std::string>& rows) {
  LockGuard hold(m_lock);
  m_entries.clear();
  // Pending steps refer to the old rows. Ids keep counting on, so an old id never matches a new
  // entry.
  m_steps.clear();
  m_viewIds.clear();
  for (const std::string& text : rows) {
    const std::uint64_t id = m_nNextId++;
    m_entries.push_back(Entry{id, text});
    m_viewIds.push_back(id);
  }
}

int TakeFirstOnUi(Handle list, char* buf, std::size_t cap) {
  int result = -2;
  RunOnUi([&] {
    if (ListCount(list) <= 0) return;
    result = ListGetText(list, 0, buf, cap);
    if (result < 0) {
      result = -1;
      if (buf != nullptr && cap > 0) buf[0] = '\0';
    }
    // Runs after a failed read too: the entry is taken although the result is -1.
    ListDelete(list, 0);
  });
  return result;
}

void PutFirstOnUi(Handle list, const char* texts, int count) {
  if (texts == nullptr) return;
  RunOnUi([&] {
    const char* p = texts;
    for (int i = 0; i < count; ++i) {
      ListInsert(list, i, p);
      p += std::strlen(p) + 1;
    }
  });
}

}  // namespace ui
