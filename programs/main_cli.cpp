// corvane-cli: the program without a window. Log lines go to stdout, a live status line to a
// terminal's stderr; the window's logic runs unchanged on the headless window layer.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "link/connection.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "ui/headless/headless.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

const char kUsage[] =
    "Usage:\n"
    "  corvane-cli listen [PORT] [PATH...] [options]\n"
    "  corvane-cli connect ADDRESS[:PORT] [PATH...] [options]\n"
    "\n"
    "Sends the files and folders named by PATH to the peer and, at the same time, saves\n"
    "whatever the peer sends into the save folder. One end listens, the other connects.\n"
    "\n"
    "  listen    waits on PORT (default 10000) for one peer; ends when that connection ends.\n"
    "            A first argument of digits only is the port (write ./1234 for a file 1234).\n"
    "  connect   connects to ADDRESS (dotted IPv4, optionally :PORT, default 10000). It ends\n"
    "            the connection once its own files are sent, no incoming file is open, and the\n"
    "            peer has said it is done since its last file or has sent nothing for the\n"
    "            linger time. With no PATH it just pulls what the peer sends.\n"
    "\n"
    "PATHs are taken in the order given, relative ones from the current folder. Consecutive\n"
    "PATHs that lie in the same folder go as one group. A folder goes with everything in it\n"
    "except names that begin with a dot; a folder without files leaves no trace. A file that\n"
    "the peer already has with the same size is skipped.\n"
    "\n"
    "Options:\n"
    "  --save DIR        save folder (default: \"Received Files\" in the current folder)\n"
    "  --keep-folders    save below the save folder under the sender's folder path too\n"
    "                    (its colons made '_'), not only under the names it sends\n"
    "  --bind ADDRESS    listen: on this address only (default: all addresses)\n"
    "  --stay            listen: after a connection ends, listen again for the next one\n"
    "  --linger SECONDS  connect: how long a silent peer may keep it waiting (default 2)\n"
    "  --help            this text\n"
    "\n"
    "The log goes to standard output (UTF-8); on a terminal, standard error shows a live\n"
    "status line: rates, time left and the files moving.\n"
    "\n"
    "Exit codes: 0 every file was sent, already present or received whole; 1 some file could\n"
    "not be opened, was refused, could not be created or was not written whole; 2 bad usage;\n"
    "3 the connection could not be made, or was lost while a file was moving or this end had\n"
    "work left.\n"
    "\n"
    "Traffic is scrambled, not encrypted, and the listening port accepts any peer: use it on\n"
    "networks you trust.\n";

struct Options {
  bool bListen = false;
  std::string address;  // connect: the address text, port included
  std::uint32_t port = DEFAULT_PORT;
  std::vector<std::string> paths;
  std::string saveDir;
  bool bKeepFolders = false;
  std::string bindAddress;
  bool bStay = false;
  int lingerMs = 2000;
};

bool IsDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

int UsageError(const char* what) {
  std::fprintf(stderr, "corvane-cli: %s\nTry 'corvane-cli --help'.\n", what);
  return kExitUsage;
}

// Parses the command line; returns -1 when the program is to go on, else the exit code.
int ParseArgs(int argc, char** argv, Options* opt) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corvane-cli: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--save") {
      const char* v = value("--save");
      if (v == nullptr) return kExitUsage;
      opt->saveDir = v;
    } else if (a == "--keep-folders") {
      opt->bKeepFolders = true;
    } else if (a == "--bind") {
      const char* v = value("--bind");
      if (v == nullptr) return kExitUsage;
      opt->bindAddress = v;
    } else if (a == "--stay") {
      opt->bStay = true;
    } else if (a == "--linger") {
      const char* v = value("--linger");
      if (v == nullptr) return kExitUsage;
      char* end = nullptr;
      double seconds = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return UsageError("--linger takes a number of seconds");
      }
      opt->lingerMs = static_cast<int>(seconds * 1000);
    } else if (a == "--") {
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(("unknown option " + a).c_str());
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return UsageError("say listen or connect");
  std::size_t next = 1;
  if (rest[0] == "listen") {
    opt->bListen = true;
    if (rest.size() > 1 && IsDigits(rest[1].c_str())) {
      opt->port = ParsePortNumber(rest[1].c_str());
      next = 2;
    }
  } else if (rest[0] == "connect") {
    if (rest.size() < 2) return UsageError("connect needs an ADDRESS");
    opt->address = rest[1];
    next = 2;
  } else {
    return UsageError(("unknown command " + rest[0]).c_str());
  }
  if (!opt->bListen && (!opt->bindAddress.empty() || opt->bStay)) {
    return UsageError("--bind and --stay belong to listen");
  }
  opt->paths.assign(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  return -1;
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
Options g_opt;
PlatEvent g_evSupervise;  // set on the events after which the supervisor may end the run
std::atomic<int> g_signal{0};

// True when the queue holds a file or folder of ours, not only folder markers. After the workers
// have ended, a file that was stopped half-way is back in the queue, so this is also the test for
// "this end had work left".
bool QueueHoldsWork() {
  for (const std::string& item : ui::headless::ListItems(ui::ID_QUEUE)) {
    if (item.empty() || item[0] != '>') return true;
  }
  return false;
}

// --- the terminal: log lines on stdout, a live status line on stderr ---
PlatLock g_outLock;
bool g_bLiveStatus = false;
bool g_bStatusShown = false;
std::string g_sendingName;  // the file moving in each direction; empty when none (under g_outLock)
std::string g_receivingName;

void SetMovingName(std::string* pName, const std::string& name) {
  LockGuard guard(g_outLock);
  *pName = name;
  g_run.bStatusDirty = true;
}

void OnWndEvent(WndEvent event, const WndEventInfo&, void*) {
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
      SetMovingName(&g_sendingName, std::string());
      SetMovingName(&g_receivingName, std::string());
      g_run.bWorkersEnded = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kFileSending:
      break;
    case WndEvent::kFileSent:
    case WndEvent::kFilePresent:
      SetMovingName(&g_sendingName, std::string());
      break;
    case WndEvent::kFileNotSent:
      g_run.bFileFailed = true;
      SetMovingName(&g_sendingName, std::string());
      break;
    case WndEvent::kFileOpenedIn:
      g_run.bIncomingOpen = true;
      g_run.bDoneSinceFile = false;
      break;
    case WndEvent::kFileReceived:
      g_run.bIncomingOpen = false;
      SetMovingName(&g_receivingName, std::string());
      break;
    case WndEvent::kFileFailedIn:
      // Either the open failed (no file is open then) or the file was closed not whole.
      g_run.bFileFailed = true;
      g_run.bIncomingOpen = false;
      g_run.bDoneSinceFile = false;
      SetMovingName(&g_receivingName, std::string());
      break;
    case WndEvent::kDoneReceived:
      g_run.bDoneSinceFile = true;
      g_evSupervise.Set();
      break;
    case WndEvent::kPeerActivity:
      g_run.lastPeerMs = TimeMs();
      break;
    case WndEvent::kQueueIdle:
      if (!g_run.bQueueIdle.exchange(true)) g_evSupervise.Set();
      break;
  }
}

void ClearStatusLocked() {
  if (g_bStatusShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_bStatusShown = false;
  }
}

std::string NameInBrackets(const char* line) {
  const char* open = std::strchr(line, '[');
  const char* close = std::strrchr(line, ']');
  if (open == nullptr || close == nullptr || close < open) return std::string();
  return std::string(open + 1, close);
}

bool StartsWith(const char* line, const char* head) { return std::strncmp(line, head, std::strlen(head)) == 0; }

void OnLogLine(const char* line, void*) {
  LockGuard guard(g_outLock);
  ClearStatusLocked();
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (StartsWith(line, "送信中 [")) {
    g_sendingName = NameInBrackets(line);
  } else if (StartsWith(line, "受信中 [")) {
    g_receivingName = NameInBrackets(line);
  }
  g_run.bStatusDirty = true;
}

void OnStatusChange(void*) { g_run.bStatusDirty = true; }

// The columns that one UTF-8 character takes on a terminal: East Asian wide forms take two.
int CharColumns(std::uint32_t cp) {
  if (cp < 0x1100) return 1;
  if (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Cuts a UTF-8 text at a whole character so that it takes at most maxColumns on a terminal.
std::string FitColumns(const std::string& text, int maxColumns) {
  int columns = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = text.size() - i;
    std::uint32_t cp = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const int w = b < 0x20 ? 0 : CharColumns(cp);
    if (columns + w > maxColumns) break;
    columns += w;
    i += len;
  }
  return text.substr(0, i);
}

int TerminalColumns() {
  const char* env = std::getenv("COLUMNS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n >= 20 && n <= 1000 ? n : 80;
}

void DrawStatus() {
  if (!g_bLiveStatus || !g_run.bStatusDirty.exchange(false)) return;
  std::string line = ui::headless::ControlText(ui::ID_STATUS);
  LockGuard guard(g_outLock);
  if (!g_sendingName.empty()) {
    line += "  send " + std::to_string(ui::headless::ProgressPos(ui::ID_SEND_PROGRESS)) + "% " + g_sendingName;
  }
  if (!g_receivingName.empty()) {
    line += "  recv " + std::to_string(ui::headless::ProgressPos(ui::ID_RECV_PROGRESS)) + "% " + g_receivingName;
  }
  // One line less than the terminal is wide, so that it never wraps and "\r" always finds its start.
  line = FitColumns(line, TerminalColumns() - 1);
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
  std::vector<char> text(g_opt.address.begin(), g_opt.address.end());
  text.push_back('\0');
  std::uint32_t port = SplitAddressText(text.data(), DEFAULT_PORT);
  g_wnd.PrepareConnect();
  g_wnd.ConnectTo(text.data(), port);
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

// Watches the run: signals, the end rules of listen and connect, the status line.
std::uint32_t Supervisor(void*) {
  bool bAskedEnd = false;
  bool bClosing = false;
  while (g_bSupervising.load()) {
    g_evSupervise.Wait(50);  // woken early by the events that can end the run
    DrawStatus();
    if (bClosing) continue;
    if (g_signal.load() != 0) {
      if (!g_run.bEverConnected.load()) g_run.bLost = true;  // no connection was made
      bClosing = true;
      ui::headless::RequestClose();
      continue;
    }
    if (g_run.bConnectFailed.load()) {
      bClosing = true;
      ui::headless::RequestClose();
      continue;
    }
    if (g_opt.bListen) {
      if (g_run.bWorkersEnded.load() && !g_wnd.m_thProtocol.IsRecorded() && !g_wnd.m_thTransfer.IsRecorded()) {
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

extern "C" void OnSignal(int sig) { g_signal.store(sig); }

}  // namespace

int main(int argc, char** argv) {
  int parsed = ParseArgs(argc, argv, &g_opt);
  if (parsed >= 0) return parsed;

  char szCurrent[4096] = "";
  if (!GetCurrentFolder(szCurrent, sizeof szCurrent)) return UsageError("the current folder cannot be read");
  if (!g_opt.bindAddress.empty()) {
    g_wnd.m_nListenAddr = ParseDottedIPv4(g_opt.bindAddress.c_str());
    if (g_wnd.m_nListenAddr == kAddrNone) return UsageError("--bind needs a dotted IPv4 address");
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
  std::string saveArg;
  if (!g_opt.saveDir.empty()) saveArg = AbsolutePath(g_opt.saveDir, szCurrent);
  g_szSaveDir = BuildSaveDir(saveArg.c_str(), szCurrent);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  g_bLiveStatus = StderrIsTerminal();
  g_wnd.m_pfnObserver = OnWndEvent;
  ui::headless::SetLogObserver(OnLogLine, nullptr);
  ui::headless::SetStatusObserver(OnStatusChange, nullptr);

  if (!g_wnd.Create(nullptr, "IDD_MAIN", DialogProc)) {
    std::fprintf(stderr, "corvane-cli: the window layer could not start\n");
    return kExitConnection;
  }
  if (g_opt.bKeepFolders) ui::headless::SetChecked(true);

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
    ClearStatusLocked();
  }
  std::fflush(stdout);

  // Files of ours still queued (never sent, or put back half-way) mean the connection could not
  // be made or was lost while this end had work left.
  if (g_run.bConnectFailed.load() || g_run.bLost.load() || QueueHoldsWork()) return kExitConnection;
  if (g_run.bFileFailed.load()) return kExitFileFailed;
  return kExitOk;
}
