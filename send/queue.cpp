// The send queue: drops append groups, the Delete key removes an entry or a whole group.
#include "send/queue.h"

#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "ui/ui.h"

ui::WindowProc g_pfnQueueListProc = nullptr;

bool GetFolderPart(const char* path, char* out, std::size_t cap, const PathSyntax& syntax) {
  if (out == nullptr || cap == 0) return false;
  out[0] = '\0';
  if (path == nullptr) return false;
  std::size_t i = 0;
  std::size_t nCut = 0;
  bool bSeen = false;
  while (path[i] != '\0') {
    const std::size_t len = CharLength(syntax, path + i);
    if (len == 1 && path[i] == syntax.chSep) {
      bSeen = true;
      nCut = i + 1;
    }
    i += len;
  }
  if (!bSeen) nCut = i;
  if (nCut >= cap) return false;
  std::memcpy(out, path, nCut);
  out[nCut] = '\0';
  return true;
}

namespace {

// Splits a dropped path into its folder part and its name. A path that ends in a separator
// (a folder given as "/a/photos/") loses that separator first, so that the name is the folder's.
// False when nothing is left to name (a drive or the root).
bool SplitDropped(char* path, char* folder, std::size_t cap) {
  for (;;) {
    if (!GetFolderPart(path, folder, cap)) return false;
    const std::size_t nFolder = std::strlen(folder);
    if (path[nFolder] != '\0') return true;
    // The folder part is the whole path: it ends in a real separator, or has none at all.
    if (nFolder == 0 || path[nFolder - 1] != kOsPathSep) return false;
    path[nFolder - 1] = '\0';
  }
}

}  // namespace

bool CMyWnd::OnDropFiles(ui::WParam drop, ui::LParam) {
  char szPath[QUEUE_TEXT_BYTES];
  // A folder part leaves room for the '>' of its marker, which is an entry of QUEUE_TEXT_BYTES.
  char szItemFolder[QUEUE_TEXT_BYTES - 1];
  char szGroupFolder[QUEUE_TEXT_BYTES - 1] = "";  // folder of the group being appended to
  char szLine[QUEUE_TEXT_BYTES + 64];
  bool bGroup = false;
  bool bAdded = false;
  const int count = ui::DropCount(drop);
  for (int i = 0; i < count; ++i) {
    if (!ui::DropGetPath(drop, i, szPath, sizeof szPath)) {
      AddLog("パスが長すぎます");
      continue;
    }
    if (!SplitDropped(szPath, szItemFolder, sizeof szItemFolder)) {
      ui::DropGetPath(drop, i, szPath, sizeof szPath);  // the split shortened it
      std::snprintf(szLine, sizeof szLine, "送れない項目です [%s]", szPath);
      AddLog(szLine);
      continue;
    }
    // Items of one folder share one marker; an item of another folder opens a group of its own,
    // so that every entry stays relative to the marker above it.
    if (!bGroup || std::strcmp(szItemFolder, szGroupFolder) != 0) {
      std::memcpy(szGroupFolder, szItemFolder, std::strlen(szItemFolder) + 1);
      char szMarker[QUEUE_TEXT_BYTES];
      std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, szGroupFolder);
      ui::ListAdd(m_hQueue, szMarker);
      bGroup = true;
    }
    ui::ListAdd(m_hQueue, szPath + std::strlen(szGroupFolder));
    bAdded = true;
  }
  ui::DropFinish(drop);
  if (bAdded) m_evQueue.Set();
  return true;
}

bool CMyWnd::DeleteSelected() {
  int count = ui::ListCount(m_hQueue);
  if (count == 0) return true;
  const int sel = ui::ListGetSelection(m_hQueue);
  if (sel < 0 || sel >= count) return true;
  char szEntry[QUEUE_TEXT_BYTES];
  if (ui::ListGetText(m_hQueue, sel, szEntry, sizeof szEntry) < 0) szEntry[0] = '\0';
  if (szEntry[0] != QUEUE_MARKER) {
    ui::ListDelete(m_hQueue, sel);
    return true;
  }
  // A marker goes with its whole group, up to the next marker, which stays.
  for (;;) {
    ui::ListDelete(m_hQueue, sel);
    --count;
    if (sel >= count) break;
    if (ui::ListGetText(m_hQueue, sel, szEntry, sizeof szEntry) >= 0 && szEntry[0] == QUEUE_MARKER) break;
  }
  return true;
}

std::intptr_t QueueListProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  if (msg == ui::MSG_KEYDOWN && wParam == ui::KEY_DELETE) {
    g_wnd.DeleteSelected();
    return 0;
  }
  return ui::CallPrevious(g_pfnQueueListProc, hWnd, msg, wParam, lParam);
}
