// The Windows end of the feature tests between corvane.exe under Wine and corvane-cli
// (test_wine_peers on the Linux side starts it): the real main window of the program, made in this
// process, driven as a user drives it, for one connection.
//   win_peer.exe WORKDIR\ SAVE\ listen PORT [PATH...]      waits on 127.0.0.1:PORT for one peer
//   win_peer.exe WORKDIR\ SAVE\ connect ADDR:PORT [PATH...] connects to the peer
// The PATHs are dropped on the queue before the connection begins. Every log line goes at once
// to WORKDIR\log.txt in UTF-8; when WORKDIR\stop.txt appears, Disconnect is pressed. Once the
// connection's workers have ended (or the connect failed) the window is closed, and
// WORKDIR\result.txt gets the account of the window's events and what is left in the queue.
// Exit code 0 when the run came to that end, 1 when something of the driving failed.
#include "tests/wine/win_harness.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_nReceived{0};
std::atomic<int> g_nFailedIn{0};
std::atomic<int> g_nSent{0};
std::atomic<int> g_nPresent{0};
std::atomic<int> g_nNotSent{0};
std::atomic<bool> g_bConnected{false};
std::atomic<bool> g_bOver{false};  // the workers of the connection ended, or it never stood

void Observe(WndEvent event, const WndEventInfo&, void*) {
  switch (event) {
    case WndEvent::kConnected: g_bConnected = true; break;
    case WndEvent::kConnectFailed: g_bOver = true; break;
    case WndEvent::kWorkersEnded: g_bOver = true; break;
    case WndEvent::kFileReceived: ++g_nReceived; break;
    case WndEvent::kFileFailedIn: ++g_nFailedIn; break;
    case WndEvent::kFileSent: ++g_nSent; break;
    case WndEvent::kFilePresent: ++g_nPresent; break;
    case WndEvent::kFileNotSent: ++g_nNotSent; break;
    default: break;
  }
}

// A CP932 text in UTF-8, for the Linux side.
std::string Utf8(const std::string& cp932) {
  std::vector<wchar_t> w(cp932.size() + 1);
  const int n = MultiByteToWideChar(932, 0, cp932.c_str(), -1, w.data(), static_cast<int>(w.size()));
  if (n <= 0) return cp932;
  std::vector<char> out(4 * w.size() + 1);
  if (WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr) <= 0)
    return cp932;
  return out.data();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Appends the log lines not written yet (the log keeps its newest lines, so the count only grows
// here: a run of these tests stays far below the cut).
void WriteNewLines(std::FILE* f, std::size_t* pWritten) {
  const std::vector<std::string> lines = harness::ListLines(g_wnd.m_hLog);
  for (; *pWritten < lines.size(); ++*pWritten) std::fprintf(f, "%s\n", Utf8(lines[*pWritten]).c_str());
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: win_peer WORKDIR\\ SAVE\\ listen PORT|connect ADDR:PORT [PATH...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string save = argv[2];
  const std::string mode = argv[3];
  const std::string where = argv[4];
  std::vector<std::string> drops(argv + 5, argv + argc);
  std::FILE* log = std::fopen((dir + "log.txt").c_str(), "wb");
  if (log == nullptr) return 1;
  if (!harness::StartMainWindow(save.c_str())) return 1;
  HWND dlg = static_cast<HWND>(g_wnd.m_hWnd);
  g_wnd.m_pfnObserver = Observe;
  if (!drops.empty()) {
    harness::PostDrop(dlg, drops);
    if (!harness::PumpUntil([] { return !harness::ListLines(g_wnd.m_hQueue).empty(); }, 10000)) {
      std::fprintf(stderr, "win_peer: the drop queued nothing\n");
      return 1;
    }
  }
  if (mode == "listen") {
    // The address field holding this computer's own address means "wait"; only loopback is bound.
    if (!g_wnd.SetListenAddress("127.0.0.1")) return 1;
    char own[64];
    GetDlgItemTextA(dlg, ui::ID_ADDRESS, own, sizeof own);
    SetDlgItemTextA(dlg, ui::ID_ADDRESS, (std::string(own) + ":" + where).c_str());
  } else if (mode == "connect") {
    SetDlgItemTextA(dlg, ui::ID_ADDRESS, where.c_str());
  } else {
    return 2;
  }
  SendMessageA(dlg, WM_COMMAND, ui::ID_CONNECT, 0);
  if (mode == "listen" && g_wnd.m_sockListen == kNoSocket) g_bOver = true;

  std::size_t nWritten = 0;
  bool bStopped = false;
  const bool bOver = harness::PumpUntil(
      [&] {
        WriteNewLines(log, &nWritten);
        if (!bStopped && Exists(dir + "stop.txt")) {
          bStopped = true;
          SendMessageA(dlg, WM_COMMAND, ui::ID_DISCONNECT, 0);
        }
        return g_bOver.load();
      },
      280000);
  // Workers' lines reach the log list in batches (every 30 ms): let the last batch be shown.
  harness::PumpFor(300);
  WriteNewLines(log, &nWritten);
  const std::vector<std::string> queue = harness::ListLines(g_wnd.m_hQueue);
  const int code = harness::CloseMainWindow(20000);
  std::fclose(log);

  std::FILE* f = std::fopen((dir + "result.tmp").c_str(), "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "connected %d\nreceived %d\nfailed-in %d\nsent %d\npresent %d\nnot-sent %d\n",
               g_bConnected.load() ? 1 : 0, g_nReceived.load(), g_nFailedIn.load(), g_nSent.load(),
               g_nPresent.load(), g_nNotSent.load());
  for (const std::string& e : queue) std::fprintf(f, "queue %s\n", Utf8(e).c_str());
  std::fclose(f);
  MoveFileA((dir + "result.tmp").c_str(), (dir + "result.txt").c_str());
  if (!bOver) std::fprintf(stderr, "win_peer: the connection did not end in time\n");
  return bOver && code == 0 ? 0 : 1;
}
