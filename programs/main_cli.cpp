// corvane-cli: the program without a window. Log lines go to stdout, a live status line to a
// terminal's stderr; the window's logic runs unchanged on the headless window layer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "link/passphrase.h"
#include "link/secure_link.h"
#include "platform/crypto.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/folder_probe.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "programs/account.h"
#include "programs/cli_options.h"
#include "programs/log_gather.h"
#include "programs/status_line.h"
#include "ui/headless/headless.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

int UsageError(const std::string& what) {
  std::fprintf(stderr, "corvane-cli: %s\nTry 'corvane-cli --help'.\n", what.c_str());
  return kExitUsage;
}

// An absolute path with "." and ".." resolved by name and no trailing separator.
std::string AbsolutePath(const std::string& path, const std::string& current) {
  std::string full = (!path.empty() && path[0] == kOsPathSep) ? path : current + kOsPathSep + path;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= full.size()) {
    std::size_t j = full.find(kOsPathSep, i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += kOsPathSep + p;
  return out.empty() ? std::string(1, kOsPathSep) : out;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind(kOsPathSep) + 1); }

// The passphrase of a secure connection, from the option given or else CORVANE_SECRET. False
// (with *error) when the option's passphrase cannot be had.
bool TakePassphrase(const CliOptions& opt, std::string* error) {
  char secret[1024];
  bool bOk = true;
  if (!opt.secretFile.empty()) {
    std::FILE* f = std::fopen(opt.secretFile.c_str(), "rb");
    std::size_t n = 0;
    if (f != nullptr) {
      n = std::fread(secret, 1, sizeof secret - 1, f);
      std::fclose(f);
    }
    secret[n] = '\0';
    secret[std::strcspn(secret, "\r\n")] = '\0';  // the first line
    if (f == nullptr) {
      *error = "--secret-file " + opt.secretFile + ": cannot be read";
      bOk = false;
    } else if (NormalizePassphrase(secret).empty()) {
      *error = "--secret-file " + opt.secretFile + ": holds no passphrase on its first line";
      bOk = false;
    }
  } else if (opt.bAskSecret) {
    if (!ReadSecretFromTerminal("Passphrase: ", secret, sizeof secret)) {
      *error = "--ask-secret: no passphrase could be read from a terminal";
      bOk = false;
    } else if (NormalizePassphrase(secret).empty()) {
      *error = "--ask-secret: an empty passphrase";
      bOk = false;
    }
  } else if (opt.bNewSecret) {
    std::string fresh = NewPassphrase();
    if (fresh.empty() || fresh.size() >= sizeof secret) {
      *error = "--new-secret: no random passphrase could be made";
      return false;
    }
    std::memcpy(secret, fresh.c_str(), fresh.size() + 1);
    SecureWipe(&fresh[0], fresh.size());
    std::fprintf(stderr, "Passphrase for the other end: %s\n", secret);
    std::fflush(stderr);
  } else {
    SetSecurePassphraseFromEnvironment();
    return true;
  }
  if (bOk) SetSecurePassphrase(secret);
  SecureWipe(secret, sizeof secret);
  return bOk;
}

// --- what the run has seen, written by the workers' events and read by the supervisor ---
struct RunState {
  std::atomic<bool> bEverConnected{false};
  std::atomic<bool> bConnected{false};     // the current connection has started its workers
  std::atomic<bool> bConnectFailed{false};
  std::atomic<bool> bDisconnected{false};
  std::atomic<bool> bWorkersEnded{false};
  std::atomic<bool> bFileFailed{false};
  std::atomic<bool> bLost{false};          // a connection ended while a file was coming in
  std::atomic<bool> bQueueIdle{false};     // the transfer thread has found the queue empty
  std::atomic<bool> bIncomingOpen{false};  // an incoming file is open (at most one at a time)
  std::atomic<bool> bDoneSinceFile{false}; // the peer said CMD_DONE after its last file open
  std::atomic<std::uint32_t> lastPeerMs{0};
  std::atomic<bool> bStatusDirty{false};
};
RunState g_run;
CliOptions g_opt;
PlatEvent g_evSupervise;  // set on the events after which the supervisor may end the run
std::atomic<int> g_nStopCode{0};  // the exit code of a stop request (Ctrl-C, SIGTERM); 0: none

// The entries of ours in the queue (files and folders; folder markers are not counted). After the
// workers have ended, a file that was stopped half-way is back in the queue, so this is also the
// test for "this end had work left".
int QueuedWork() {
  int n = 0;
  for (const std::string& item : ui::headless::ListItems(ui::ID_QUEUE)) {
    if (item.empty() || item[0] != '>') ++n;
  }
  return n;
}

// --- what the run did, from the events: the status line's figures and the account ---
PlatLock g_tallyLock;
RunTally g_tally;  // under g_tallyLock
// What a direction's bar and time left showed when its moving file began: while both still show
// that, the bar shows the file before and none of this one has moved (under g_tallyLock).
struct BarMark {
  int nPos = 0;
  std::int32_t nRemain = 0;
};
BarMark g_sendMark;
BarMark g_recvMark;

BarMark MarkOf(bool bSend) {
  return {ui::headless::ProgressPos(bSend ? ui::ID_SEND_PROGRESS : ui::ID_RECV_PROGRESS),
          (bSend ? g_wnd.m_nSendRemain : g_wnd.m_nRecvRemain).load()};
}

// The percent of the moving file that its bar shows; 0 while the bar still shows the file before.
int MovingPercent(bool bSend) {
  const BarMark now = MarkOf(bSend);
  const BarMark& start = bSend ? g_sendMark : g_recvMark;
  if (now.nPos == start.nPos && now.nRemain == start.nRemain) return 0;
  return now.nPos < 0 ? 0 : now.nPos > 100 ? 100 : now.nPos;
}

void TallyEvent(WndEvent event, const WndEventInfo& info) {
  LockGuard guard(g_tallyLock);
  if (event == WndEvent::kWorkersEnded) {
    g_tally.NoteCut(g_tally.SendMovingBytes() * MovingPercent(true) / 100,
                    g_tally.RecvMovingBytes() * MovingPercent(false) / 100);
  } else if (event == WndEvent::kFileSending) {
    g_sendMark = MarkOf(true);
  } else if (event == WndEvent::kFileOpenedIn) {
    g_recvMark = MarkOf(false);
  }
  g_tally.Note(event, info, TimeMs());
}

void OnWndEvent(WndEvent event, const WndEventInfo& info, void*) {
  TallyEvent(event, info);
  switch (event) {
    case WndEvent::kConnected:
      g_run.bEverConnected = true;
      g_run.bConnected = true;
      g_run.bWorkersEnded = false;
      g_run.bDisconnected = false;
      g_run.bDoneSinceFile = false;
      g_run.lastPeerMs = TimeMs();
      break;
    case WndEvent::kConnectFailed:
      g_run.bConnectFailed = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kDisconnected:
      g_run.bDisconnected = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kWorkersEnded:
      // The protocol thread has ended: a file still open then was cut off by the connection's end.
      if (g_run.bIncomingOpen.exchange(false)) g_run.bLost = true;
      g_run.bWorkersEnded = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kFileSending:
    case WndEvent::kFileSent:
    case WndEvent::kFilePresent:
      break;
    case WndEvent::kFileNotSent:
      g_run.bFileFailed = true;
      break;
    case WndEvent::kFileOpenedIn:
      g_run.bIncomingOpen = true;
      g_run.bDoneSinceFile = false;
      break;
    case WndEvent::kFileReceived:
      g_run.bIncomingOpen = false;
      break;
    case WndEvent::kFileFailedIn:
      // Either the open failed (no file is open then) or the file was closed not whole.
      g_run.bFileFailed = true;
      g_run.bIncomingOpen = false;
      g_run.bDoneSinceFile = false;
      break;
    case WndEvent::kDoneReceived:
      g_run.bDoneSinceFile = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kPeerActivity:
      g_run.lastPeerMs = TimeMs();
      return;  // a packet changes nothing that the status line shows
    case WndEvent::kQueueIdle:
      if (!g_run.bQueueIdle.exchange(true)) g_evSupervise.Set();
      return;
  }
  g_run.bStatusDirty = true;
}

// Called on the console layer's thread for the first Ctrl-C or SIGTERM.
void OnStopRequest(ConsoleRequest request, void*) {
  g_nStopCode = ConsoleRequestExitCode(request);
  g_evSupervise.Set();
}

// --- the terminal: log lines on stdout, a live status line on stderr ---
PlatLock g_outLock;
bool g_bLiveStatus = false;
bool g_bStatusShown = false;  // under g_outLock
int g_nDrawnWidth = 0;        // the width the line was drawn for (supervisor only)

void ClearStatusLocked() {
  if (g_bStatusShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_bStatusShown = false;
  }
}

LogGather g_log;  // under g_outLock

void FlushLogLocked() {
  if (g_log.Empty()) return;
  const std::string text = g_log.Take();
  ClearStatusLocked();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  g_run.bStatusDirty = true;  // the line was taken away: drawn again below the new log lines
}

// The lines that wait: written on each of the supervisor's turns (at most 50 ms late).
void FlushLog() {
  LockGuard guard(g_outLock);
  FlushLogLocked();
}

void OnLogLine(const char* line, void*) {
  LockGuard guard(g_outLock);
  if (g_log.Add(line, TimeMs())) FlushLogLocked();
}

void OnStatusChange(void*) { g_run.bStatusDirty = true; }

// The terminal's width now; COLUMNS or 80 when the terminal does not tell.
int StatusWidth() {
  const int n = TerminalColumns();
  if (n > 0) return n;
  const char* env = std::getenv("COLUMNS");
  const int c = env != nullptr ? std::atoi(env) : 0;
  return c > 0 && c <= 10000 ? c : 80;
}

StatusState CurrentStatus() {
  StatusState st;
  {
    LockGuard guard(g_tallyLock);
    st = g_tally.Status(MovingPercent(true), MovingPercent(false));
  }
  st.send.nRate = g_wnd.m_nSendRate.load();
  st.send.nRemain = g_wnd.m_nSendRemain.load();
  st.recv.nRate = g_wnd.m_nRecvRate.load();
  st.recv.nRemain = g_wnd.m_nRecvRemain.load();
  return st;
}

// Draws the status line when something it shows changed, or the terminal's width did.
void DrawStatus() {
  if (!g_bLiveStatus) return;
  const int width = StatusWidth();
  if (!g_run.bStatusDirty.exchange(false) && width == g_nDrawnWidth) return;
  g_nDrawnWidth = width;
  const std::string line = FormatStatusLine(CurrentStatus(), width);
  LockGuard guard(g_outLock);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  g_bStatusShown = true;
}

// --- actions carried out on the user-interface thread ---
void StartListen(void*) {
  g_wnd.PrepareConnect();
  g_wnd.Listen(g_opt.port);
}

void StartConnect(void*) {
  g_wnd.PrepareConnect();
  g_wnd.ConnectTo(g_opt.host.c_str(), g_opt.port);
}

void PressDisconnect(void*) { g_wnd.Disconnect(); }

std::atomic<bool> g_bSupervising{true};
std::atomic<bool> g_bSupervisorEnded{false};

// connect's end rule: its own queue worked off, no incoming file open, and the peer either said
// it is done since its last file or has been silent for the linger time.
bool ConnectMayEnd() {
  if (!g_run.bConnected.load() || g_run.bDisconnected.load()) return false;
  if (!g_run.bQueueIdle.load() || ui::ListCount(g_wnd.m_hQueue) != 0) return false;
  if (g_run.bIncomingOpen.load()) return false;
  if (g_run.bDoneSinceFile.load()) return true;
  return static_cast<std::int32_t>(TimeMs() - g_run.lastPeerMs.load()) >= g_opt.lingerMs;
}

// Watches the run: stop requests, the end rules of listen and connect, the status line.
std::uint32_t Supervisor(void*) {
  bool bAskedEnd = false;
  bool bClosing = false;
  std::uint32_t nRelistenAt = 0;  // listen --stay: when to listen again (0: at once)
  while (g_bSupervising.load()) {
    g_evSupervise.Wait(50);  // woken early by the events that can end the run
    FlushLog();
    DrawStatus();
    if (bClosing) continue;
    if (g_nStopCode.load() != 0 || g_run.bConnectFailed.load()) {
      // Closing the window disconnects as the Disconnect button does: the workers put back what
      // they had not finished and keep a file cut off as far as it came.
      bClosing = true;
      ui::headless::RequestClose();
      continue;
    }
    if (g_opt.bListen) {
      if (g_run.bWorkersEnded.load() && !g_wnd.m_thProtocol.IsRecorded() && !g_wnd.m_thTransfer.IsRecorded()) {
        // After failed secure attempts the next peer is taken only after a growing pause.
        if (g_opt.bStay && nRelistenAt == 0 && SecureRetryDelayMs() > 0) {
          nRelistenAt = TimeMs() + static_cast<std::uint32_t>(SecureRetryDelayMs());
          if (nRelistenAt == 0) nRelistenAt = 1;
        }
        if (g_opt.bStay && nRelistenAt != 0 && static_cast<std::int32_t>(TimeMs() - nRelistenAt) < 0) continue;
        nRelistenAt = 0;
        if (g_opt.bStay) {
          g_run.bConnected = false;
          g_run.bWorkersEnded = false;
          g_run.bQueueIdle = false;
          ui::headless::Post(StartListen, nullptr);
        } else {
          bClosing = true;
          ui::headless::RequestClose();
        }
      }
      continue;
    }
    if (!bAskedEnd && ConnectMayEnd()) {
      bAskedEnd = true;
      ui::headless::Post(PressDisconnect, nullptr);
    }
    if (g_run.bConnected.load() && g_run.bWorkersEnded.load()) {
      bClosing = true;
      ui::headless::RequestClose();
    }
  }
  g_bSupervisorEnded = true;
  return 0;
}

// The end of a run on stderr: how it was stopped, if it was, and the account.
void WriteAccount(int stopCode, int nQueued) {
  std::string text;
  if (stopCode != 0) {
    text = stopCode == ConsoleRequestExitCode(ConsoleRequest::kInterrupt) ? "Stopped by Ctrl-C." : "Stopped by SIGTERM.";
    text += " Files not sent stay for the next run.\n";
  }
  {
    LockGuard guard(g_tallyLock);
    AccountFigures fig = g_tally.Figures(TimeMs());
    fig.nQueued = nQueued;
    text += FormatAccount(fig);
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc), &g_opt, &error)) return UsageError(error);
  if (g_opt.action == CliOptions::Action::kHelp) {
    std::fputs(CliUsage(), stdout);
    return kExitOk;
  }
  if (g_opt.action == CliOptions::Action::kVersion) {
    std::printf("%s\n", CliVersionLine().c_str());
    return kExitOk;
  }
  // Before any thread starts: the stop requests are then taken by the console layer alone.
  if (!WatchConsoleRequests(OnStopRequest, nullptr)) {
    std::fprintf(stderr, "corvane-cli: Ctrl-C cannot be watched\n");
    return kExitConnection;
  }

  char szCurrent[4096] = "";
  if (!GetCurrentFolder(szCurrent, sizeof szCurrent)) return UsageError("the current folder cannot be read");
  if (!g_opt.bindAddress.empty() && !g_wnd.SetListenAddress(g_opt.bindAddress.c_str())) {
    return UsageError("--bind " + g_opt.bindAddress + ": not an IPv4 or IPv6 address");
  }
  // Every path is checked before anything happens on the network.
  std::vector<std::string> paths;
  for (const std::string& p : g_opt.paths) {
    std::string full = AbsolutePath(p, szCurrent);
    if (GetPathKind(full.c_str()) == PathKind::kNone) {
      std::fprintf(stderr, "corvane-cli: %s: no such file or folder\n", p.c_str());
      return kExitUsage;
    }
    paths.push_back(full);
  }
  // The passphrase is taken before anything happens on the network too.
  if (!TakePassphrase(g_opt, &error)) return UsageError(error);
  std::string saveArg;
  if (!g_opt.saveDir.empty()) saveArg = AbsolutePath(g_opt.saveDir, szCurrent);
  g_szSaveDir = BuildSaveDir(saveArg.c_str(), szCurrent);
  // So is the save folder: made now if missing, and able to take a new file.
  char szReason[2048] = "";
  if (!ProbeWritableFolder(g_szSaveDir, szReason, sizeof szReason)) {
    std::fprintf(stderr, "corvane-cli: the save folder cannot be used: %s\n", szReason);
    return kExitUsage;
  }

  g_bLiveStatus = StderrIsTerminal();
  g_wnd.m_pfnObserver = OnWndEvent;
  ui::headless::SetLogObserver(OnLogLine, nullptr);
  ui::headless::SetStatusObserver(OnStatusChange, nullptr);

  if (!g_wnd.Create(nullptr, "IDD_MAIN", DialogProc)) {
    std::fprintf(stderr, "corvane-cli: the window layer could not start\n");
    return kExitConnection;
  }
  if (g_opt.bKeepFolders) ui::headless::SetChecked(true);
  if (g_opt.bClassic) g_bClassic = true;

  // One drop for each run of consecutive paths that lie in the same folder, in the order given.
  for (std::size_t i = 0; i < paths.size();) {
    std::size_t j = i + 1;
    while (j < paths.size() && FolderOf(paths[j]) == FolderOf(paths[i])) ++j;
    ui::headless::Drop(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(i),
                                                paths.begin() + static_cast<std::ptrdiff_t>(j)));
    i = j;
  }
  ui::headless::Post(g_opt.bListen ? StartListen : StartConnect, nullptr);

  ThreadHandle hSupervisor = ThreadCreate(Supervisor, nullptr, kThreadPriorityNormal, nullptr);
  g_wnd.MessageLoop();
  g_bSupervising = false;
  g_evSupervise.Set();
  g_wnd.WaitForWorkers(5000);
  for (int waited = 0; !g_bSupervisorEnded.load() && waited < 1000; ++waited) SleepMs(1);  // its last turn
  ThreadRelease(hSupervisor);
  {
    LockGuard guard(g_outLock);
    FlushLogLocked();
    ClearStatusLocked();
  }
  std::fflush(stdout);
  const int stopCode = g_nStopCode.load();
  // Files of ours still queued (never sent, or put back half-way) mean the connection could not
  // be made or was lost while this end had work left.
  const int nQueued = QueuedWork();
  WriteAccount(stopCode, nQueued);

  if (stopCode != 0) return stopCode;
  if (g_run.bConnectFailed.load() || g_run.bLost.load() || nQueued > 0) return kExitConnection;
  // A peer that could not be authenticated, or a record of it that did not open.
  if (SecureFailedAttempts() > 0 || SecureBrokenConnections() > 0) return kExitConnection;
  if (g_run.bFileFailed.load()) return kExitFileFailed;
  return kExitOk;
}
