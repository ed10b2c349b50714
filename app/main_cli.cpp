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

// Runs one transfer session from the command line. main parses the arguments, checks the paths,
// hands them to the headless window as drops and then runs its message loop. Connection events and
// log lines are folded into the atomics of g_run, which the Supervisor thread polls about every 50
// ms to redraw the status line and decide when to end. Listening, connecting and disconnecting are
// posted, so they run on the user-interface thread. The save folder and the observers must be set
// before the window is created, and the exit code is read from g_run after the loop has ended.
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
    "  connect   connects to ADDRESS (dotted IPv4, optionally :PORT, default 10000); ends once\n"
    "            its own files are sent, no incoming file is open, and the peer has said it is\n"
    "            done or has been silent for the linger time.\n"
    "\n"
    "Options:\n"
    "  --save DIR        save folder (default: \"Received Files\" in the current folder)\n"
    "  --keep-folders    keep the sender's folder path below the save folder\n"
    "  --bind ADDRESS    listen: on this address only (default: all addresses)\n"
    "  --stay            listen: after a connection ends, listen again for the next one\n"
    "  --linger SECONDS  connect: how long a silent peer may keep it waiting (default 2)\n"
    "  --help            this text\n"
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

// An empty text does not count as digits, so an empty argument after listen is never taken for the
// port.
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
  // Options may stand before or after the command, so the other arguments are gathered here and
  // interpreted only after the loop.
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index on, so the value is not parsed again as an argument. The next
    // argument is taken whatever it looks like: "--save --stay" names a folder "--stay".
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
      // "2x" fails on *end and an empty text on end == v. strtod also reads "nan" and "inf": the
      // negated comparison refuses the first, the upper limit the second.
      if (end == v || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return UsageError("--linger takes a number of seconds");
      }
      // 0.5 becomes 500. The limit of 86400 seconds gives 86,400,000, which a 32-bit int still
      // holds.
      opt->lingerMs = static_cast<int>(seconds * 1000);
    } else if (a == "--") {
      // Takes everything after "--" as it stands, so a path may begin with a dash. The inner loop
      // uses up the arguments, which ends the outer one too.
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(("unknown option " + a).c_str());
    } else {
      // A lone "-" also ends up here, because an option needs more than one character.
      rest.push_back(a);
    }
  }
  if (rest.empty()) return UsageError("say listen or connect");
  // Index in rest of the first path. "listen 9000 a" moves it to 2 and leaves "a"; "listen a b"
  // keeps it at 1 and leaves both.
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
  // Can be tested only now, since the options may have come before the command.
  if (!opt->bListen && (!opt->bindAddress.empty() || opt->bStay)) {
    return UsageError("--bind and --stay belong to listen");
  }
  opt->paths.assign(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  return -1;
}

// An absolute path with "." and ".." resolved by name and no trailing separator.
std::string AbsolutePath(const std::string& path, const std::string& current) {
  // Works on the text alone and never asks the file system, so a ".." after a symbolic link
  // removes the link's name and does not follow it.
  std::string full = (!path.empty() && path[0] == kOsPathSep) ? path : current + kOsPathSep + path;
  std::vector<std::string> parts;
  std::size_t i = 0;
  // With current "/home/u", the path "../x/./y/" is split into home, u, .., x, ., y and an empty
  // last part, and comes out as "/home/x/y".
  while (i <= full.size()) {
    std::size_t j = full.find(kOsPathSep, i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to remove and stays at the root.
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

// Keeps the separator at the end: "/a/b" gives "/a/". main compares these texts to group its
// drops.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind(kOsPathSep) + 1); }

// --- what the run has seen, written by the workers' events and read by the supervisor ---
struct RunState {
  std::atomic<bool> bConnected{false};
  std::atomic<bool> bConnectFailed{false};
  std::atomic<bool> bDisconnected{false};
  std::atomic<bool> bWorkersEnded{false};
  std::atomic<bool> bEnding{false};       // this end asked for the end
  std::atomic<bool> bFileFailed{false};
  std::atomic<bool> bLost{false};
  // Stays set once the queue was found empty; only the Supervisor clears it, before listening
  // again.
  std::atomic<bool> bQueueIdle{false};
  std::atomic<bool> bSending{false};      // a file of ours is moving
  std::atomic<int> nIncomingOpen{0};      // incoming files open
  // Cleared when an incoming file is opened, so a "done" said before a later file does not end the
  // run.
  std::atomic<bool> bDoneSinceFile{false};
  std::atomic<std::uint32_t> lastPeerMs{0};
  std::atomic<bool> bStatusDirty{false};
};
RunState g_run;
Options g_opt;
std::atomic<int> g_signal{0};

bool QueueWorkedOff() {
  // One entry may remain in the list, as the marker of a folder can stay behind after its files
  // have gone.
  return g_run.bQueueIdle.load() && !g_run.bSending.load() && ui::ListCount(g_wnd.m_hQueue) <= 1;
}

// Work is left when files of ours are still queued (beyond a bare folder marker) or moving.
bool WorkLeft() {
  if (g_run.bSending.load() || g_run.nIncomingOpen.load() > 0) return true;
  std::vector<std::string> items = ui::headless::ListItems(ui::ID_QUEUE);
  for (const std::string& item : items) {
    // Entries beginning with '>' are folder markers and are no work in themselves.
    if (item.empty() || item[0] != '>') return true;
  }
  return false;
}

// Called on whichever thread the event happens, hence the atomics; it must not block. bLost and
// bFileFailed are never cleared, so under --stay the exit code covers every connection of the run.
void OnWndEvent(WndEvent event, void*) {
  switch (event) {
    case WndEvent::kConnected:
      g_run.bConnected = true;
      g_run.bWorkersEnded = false;
      g_run.bDisconnected = false;
      // Starts the linger time at the connection itself, so a peer that never sends a packet is
      // also timed.
      g_run.lastPeerMs = TimeMs();
      break;
    case WndEvent::kConnectFailed:
      g_run.bConnectFailed = true;
      break;
    case WndEvent::kDisconnected:
      // An end this side asked for is no loss. WorkLeft reads the counters that kWorkersEnded
      // resets.
      if (!g_run.bEnding.load() && WorkLeft()) g_run.bLost = true;
      g_run.bDisconnected = true;
      break;
    case WndEvent::kWorkersEnded:
      // The counters are cleared before bWorkersEnded is set, so a Supervisor that sees the flag
      // also sees them cleared.
      g_run.nIncomingOpen = 0;
      g_run.bSending = false;
      g_run.bWorkersEnded = true;
      break;
    case WndEvent::kFileSent:
    case WndEvent::kFilePresent:
      // The flag is raised in OnLogLine, from the text of the log line, and lowered by the events
      // here.
      g_run.bSending = false;
      break;
    case WndEvent::kFileNotSent:
      g_run.bSending = false;
      g_run.bFileFailed = true;
      break;
    case WndEvent::kFileOpenedIn:
      g_run.nIncomingOpen.fetch_add(1);
      g_run.bDoneSinceFile = false;
      break;
    case WndEvent::kFileReceived:
      if (g_run.nIncomingOpen.load() > 0) g_run.nIncomingOpen.fetch_sub(1);
      break;
    case WndEvent::kFileFailedIn:
      g_run.bFileFailed = true;
      break;
    case WndEvent::kDoneReceived:
      g_run.bDoneSinceFile = true;
      break;
    case WndEvent::kPeerActivity:
      g_run.lastPeerMs = TimeMs();
      break;
    case WndEvent::kQueueIdle:
      g_run.bQueueIdle = true;
      break;
  }
}

// --- the terminal: log lines on stdout, a live status line on stderr ---
PlatLock g_outLock;
bool g_bLiveStatus = false;
bool g_bStatusShown = false;
std::string g_sendingName;  // written on the user-interface thread, read under g_outLock
std::string g_receivingName;

// The caller must hold g_outLock. The escape sequence is written only when a status line stands,
// so a redirected stderr receives none.
void ClearStatusLocked() {
  if (g_bStatusShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_bStatusShown = false;
  }
}

std::string NameInBrackets(const char* line) {
  // First '[' to last ']', so a name with brackets of its own stays whole: "[a[1].txt]" gives
  // "a[1].txt".
  const char* open = std::strchr(line, '[');
  const char* close = std::strrchr(line, ']');
  if (open == nullptr || close == nullptr || close < open) return std::string();
  return std::string(open + 1, close);
}

void OnLogLine(const char* line, void*) {
  LockGuard guard(g_outLock);
  // Without this the log line would be written behind the status text on a shared terminal.
  ClearStatusLocked();
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The wording of the log decides here: if the text that announces a file is changed elsewhere,
  // bSending is no longer raised, and QueueWorkedOff and WorkLeft misjudge a file that is moving.
  if (std::strncmp(line, "送信中 [", std::strlen("送信中 [")) == 0) {
    g_sendingName = NameInBrackets(line);
    g_run.bSending = true;
  } else if (std::strncmp(line, "受信中 [", std::strlen("受信中 [")) == 0) {
    g_receivingName = NameInBrackets(line);
  }
  g_run.bStatusDirty = true;
}

void OnStatusChange(void*) { g_run.bStatusDirty = true; }

void DrawStatus() {
  // The mark is taken before the texts are read, so a change that arrives during the drawing sets
  // it again and is drawn on the next turn.
  if (!g_bLiveStatus || !g_run.bStatusDirty.exchange(false)) return;
  std::string text = ui::headless::ControlText(ui::ID_STATUS);
  LockGuard guard(g_outLock);
  std::string line = text + "  send " + std::to_string(ui::headless::ProgressPos(ui::ID_SEND_PROGRESS)) + "% " +
                     g_sendingName + "  recv " +
                     std::to_string(ui::headless::ProgressPos(ui::ID_RECV_PROGRESS)) + "% " + g_receivingName;
  if (line.size() > 150) line.resize(150);  // a long name is cut; only the terminal line shows it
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
  // SplitAddressText works on a writable text ending in NUL, and ConnectTo then reads the host
  // from the same buffer, so g_opt.address itself is left alone.
  std::vector<char> text(g_opt.address.begin(), g_opt.address.end());
  text.push_back('\0');
  std::uint32_t port = SplitAddressText(text.data(), DEFAULT_PORT);
  g_wnd.PrepareConnect();
  g_wnd.ConnectTo(text.data(), port);
}

void PressDisconnect(void*) { g_wnd.Disconnect(); }

std::atomic<bool> g_bSupervising{true};

// Watches the run: signals, the end rules of listen and connect, the status line.
std::uint32_t Supervisor(void*) {
  // Each flag makes its request go out once: bAskedEnd for the posted Disconnect, bClosing for
  // RequestClose.
  bool bAskedEnd = false;
  bool bClosing = false;
  while (g_bSupervising.load()) {
    SleepMs(50);
    DrawStatus();
    // Once closing, the thread only keeps the status line fresh until main clears g_bSupervising.
    if (bClosing) continue;
    if (g_signal.load() != 0) {
      g_run.bEnding = true;
      // Work left is judged here because bEnding, just set, makes the kDisconnected event skip its
      // own test.
      if (WorkLeft()) g_run.bLost = true;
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
      // The event alone is not enough: a new listen waits until both thread records are cleared as
      // well.
      if (g_run.bWorkersEnded.load() && !g_wnd.m_thProtocol.IsRecorded() && !g_wnd.m_thTransfer.IsRecorded()) {
        if (g_opt.bStay && !g_run.bLost.load()) {
          // Cleared before the post; otherwise the next turn could find the flag still set and
          // post a second StartListen.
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
    // connect
    if (!bAskedEnd && g_run.bConnected.load() && !g_run.bDisconnected.load() && QueueWorkedOff() &&
        g_run.nIncomingOpen.load() == 0 &&
        (g_run.bDoneSinceFile.load() ||
         static_cast<int>(TimeMs() - g_run.lastPeerMs.load()) >= g_opt.lingerMs)) {
      bAskedEnd = true;
      // Must be set before the posted Disconnect runs, or its event could count this wanted end as
      // a loss.
      g_run.bEnding = true;
      ui::headless::Post(PressDisconnect, nullptr);
    }
    // Does not ask for bAskedEnd, so a connection ended by the peer closes the program too.
    if (g_run.bConnected.load() && g_run.bWorkersEnded.load()) {
      bClosing = true;
      ui::headless::RequestClose();
    }
  }
  return 0;
}

// Only stores the number, since a signal handler may not take locks or print; the Supervisor acts
// on it at its next turn.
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
  // Left empty without --save, which makes BuildSaveDir choose the default: "/home/u" gives
  // "/home/u/Received Files/".
  if (!g_opt.saveDir.empty()) saveArg = AbsolutePath(g_opt.saveDir, szCurrent);
  g_szSaveDir = BuildSaveDir(saveArg.c_str(), szCurrent);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  g_bLiveStatus = StderrIsTerminal();
  // The observers are in place before Create because the window's set-up already logs the save
  // folder.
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
    // /a/x /a/y /b/z /a/w makes three drops: x with y, then z, then w.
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
  // Workers may still report events after the loop has ended, so they are awaited, for 5 seconds
  // at most, before the exit code is formed.
  g_wnd.WaitForWorkers(5000);
  SleepMs(60);  // the supervisor's last turn
  ThreadRelease(hSupervisor);
  {
    LockGuard guard(g_outLock);
    ClearStatusLocked();
  }
  std::fflush(stdout);

  // A connection failure outranks a failed file: when both happened, the code is 3.
  if (g_run.bConnectFailed.load() || g_run.bLost.load()) return kExitConnection;
  if (g_run.bFileFailed.load()) return kExitFileFailed;
  return kExitOk;
}
