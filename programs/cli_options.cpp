// corvane-cli's command line.
#include "programs/cli_options.h"

#include <cstdlib>

#ifndef CORVANE_VERSION
// Used when the build defines no version; --version then prints "corvane-cli unknown".
#define CORVANE_VERSION "unknown"
#endif

namespace {

// The defaults, ranges and exit codes in this text are typed by hand. A change to kCliDefaultPort,
// to lingerMs, to the limits checked in ParseCliOptions or to the exit codes in main_cli.cpp has
// to be repeated here.
const char kUsage[] =
    "Usage:\n"
    "  corvane-cli listen [PORT] [PATH...] [options]\n"
    "  corvane-cli connect ADDRESS[:PORT] [PATH...] [options]\n"
    "\n"
    "Sends the files and folders named by PATH to the peer and, at the same time, saves\n"
    "whatever the peer sends into the save folder. One end listens, the other connects.\n"
    "\n"
    "  listen    waits on PORT (1-65535, default 10000) for one peer; ends when that\n"
    "            connection ends. A first argument of digits only is the port (write ./1234\n"
    "            for a file named 1234).\n"
    "  connect   connects to ADDRESS: a host name, an IPv4 address, or an IPv6 address in\n"
    "            brackets when a port follows ([::1]:10000; alone ::1 or [::1]); the port is\n"
    "            10000 unless :PORT is given. It ends the connection once its own files are\n"
    "            sent, no incoming file is open, and the peer has said it is done since its\n"
    "            last file or has sent nothing for the linger time. With no PATH it just pulls\n"
    "            what the peer sends.\n"
    "\n"
    "PATHs are taken in the order given, relative ones from the current folder. Consecutive\n"
    "PATHs that lie in the same folder go as one group. A folder goes with everything in it\n"
    "except names that begin with a dot; a folder without files leaves no trace. A file that\n"
    "the peer already has with the same size is skipped (between Corvane programs: with the\n"
    "same size and modification time).\n"
    "\n"
    "Options:\n"
    "  --save DIR        save folder (default: \"Received Files\" in the current folder); it is\n"
    "                    made if missing and must take new files, else the run does not start\n"
    "  --keep-folders    save below the save folder under the sender's folder path too\n"
    "                    (its colons made '_'), not only under the names it sends\n"
    "  --bind ADDRESS    listen: on this IPv4 or IPv6 address only (default: every address)\n"
    "  --stay            listen: after a connection ends, listen again for the next one\n"
    "  --linger SECONDS  connect: how long a silent peer may keep it waiting (default 2)\n"
    "  --classic         speak only the original protocol: no greeting, none of the features\n"
    "                    between Corvane programs (the same as CORVANE_CLASSIC=1)\n"
    "  --secret-file FILE  a secure connection with the passphrase in FILE (its first line)\n"
    "  --ask-secret      a secure connection with a passphrase typed now (not shown)\n"
    "  --new-secret      listen: a secure connection with a fresh passphrase, printed on\n"
    "                    standard error for the other end to type\n"
    "  --version         the program's version\n"
    "  --help            this text\n"
    "\n"
    "The log goes to standard output (UTF-8). On a terminal, standard error shows a live\n"
    "status line: for each direction the files and bytes done of those known so far, the\n"
    "rate and time left, and the file moving. At the end standard error gets an account of\n"
    "the run: files sent, already there and failed, files received and failed, bytes, time\n"
    "and rate, and the failures by name with their reasons.\n"
    "\n"
    "Ctrl-C (or SIGTERM) ends the connection as Disconnect does: files not sent stay queued\n"
    "for the next run, and a file cut off stays in its temporary file (between Corvane\n"
    "programs the next run continues it). A second Ctrl-C ends the program at once.\n"
    "\n"
    "Exit codes: 0 every file was sent, already present or received whole; 1 some file could\n"
    "not be opened, was refused, could not be created or was not written whole; 2 bad usage,\n"
    "or the save folder cannot be made or written; 3 the connection could not be made, or\n"
    "was lost while a file was moving or this end had work left, or a secure connection\n"
    "could not authenticate the peer; 130 ended by Ctrl-C; 143 ended by SIGTERM.\n"
    "\n"
    "Without a passphrase traffic is scrambled, not encrypted, and the listening port accepts\n"
    "any peer: use it on networks you trust. With one (--secret-file, --ask-secret,\n"
    "--new-secret or the environment variable CORVANE_SECRET, the same on both ends) the two\n"
    "ends prove to each other that they know it, without sending it, and everything after\n"
    "that travels encrypted and authenticated; a peer without it gets nothing and can write\n"
    "nothing, and a listener with --stay waits longer after each failed attempt.\n";

// Plain range tests keep the answer independent of the locale. Empty text is not a number, which
// lets ParsePort and IsIPv4Literal reject an empty port or address part without a test of their
// own.
bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The groups of one side of "::" (or of the whole text): count of 16-bit groups, or -1 when bad.
// bTailMayBeIPv4: the last group may be a dotted IPv4 address (which counts as two).
int CountIPv6Groups(const std::string& side, bool bTailMayBeIPv4) {
  // Nothing on one side of "::" is legal, as on the left of "::1". Wholly empty text also gives 0
  // here, and IsIPv6Literal then refuses it because 0 is not 8.
  if (side.empty()) return 0;
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = side.find(':', i);
    const std::string group = side.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (j == std::string::npos && bTailMayBeIPv4 && group.find('.') != std::string::npos) {
      return IsIPv4Literal(group) ? groups + 2 : -1;
    }
    // An empty group comes from a stray single colon at either end, as in "1:2:" or ":1:2".
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!IsHexDigit(c)) return -1;
    }
    ++groups;
    if (j == std::string::npos) return groups;
    i = j + 1;
  }
}

bool HasSpace(const std::string& s) {
  for (char c : s) {
    // The cast matters where char is signed: without it the bytes of a UTF-8 name would be
    // negative and pass for spaces. Control characters count as space too.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

const char* CliUsage() { return kUsage; }

std::string CliVersionLine() { return std::string("corvane-cli ") + CORVANE_VERSION; }

bool ParsePort(const std::string& text, std::uint16_t* port) {
  if (!IsDigits(text)) return false;
  // A run of digits too long for a long comes back as LONG_MAX, so the range test below still
  // refuses it. Leading zeros are harmless in base 10: "0080" is port 80.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsIPv4Literal(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = text.find('.', i);
    const std::string part = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // No leading zero: some parsers read such a part as octal.
    if (!IsDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') || std::atoi(part.c_str()) > 255) {
      return false;
    }
    // Stops at a fifth part, so "1.2.3.4.5" fails here, while "1.2.3" leaves the loop with three
    // parts and fails at the end.
    if (++parts > 4) return false;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts == 4;
}

bool IsIPv6Literal(const std::string& text) {
  const std::size_t gap = text.find("::");
  // Without "::" all eight groups must be written out, or six and a dotted IPv4 tail, which counts
  // as two.
  if (gap == std::string::npos) return CountIPv6Groups(text, true) == 8;
  // Searching from gap + 1 rather than gap + 2 also catches three colons in a row, as in "1:::2",
  // where the second "::" overlaps the first.
  if (text.find("::", gap + 1) != std::string::npos) return false;
  const std::string left = text.substr(0, gap);
  const std::string right = text.substr(gap + 2);
  // A dotted part can only end the whole address, so the left side may not have one.
  const int nLeft = CountIPv6Groups(left, false);
  const int nRight = CountIPv6Groups(right, true);
  // At most 7, because "::" has to stand for at least one group: "::1" gives 0 + 1 and passes,
  // while eight written groups plus "::" fail.
  return nLeft >= 0 && nRight >= 0 && nLeft + nRight <= 7;
}

// Tells the forms apart by a leading '[' and then by the number of colons: none is a host alone,
// one is HOST:PORT, more are a bare IPv6 address. *host may already be changed when this returns
// false; *port is written only once a given port has proved valid.
bool ParseConnectAddress(const std::string& text, std::string* host, std::uint16_t* port, std::string* error) {
  std::string portText;
  bool bHasPort = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "ADDRESS " + text + ": a '[' without its ']'";
      return false;
    }
    *host = text.substr(1, close - 1);
    if (!IsIPv6Literal(*host)) {
      *error = "ADDRESS " + text + ": brackets hold an IPv6 address";
      return false;
    }
    // In "[::1]:10000" the bracket closes at index 4, the colon is at 5 and the port text starts
    // at 6.
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *error = "ADDRESS " + text + ": after ']' comes :PORT or nothing";
        return false;
      }
      bHasPort = true;
      portText = text.substr(close + 2);
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
      // Two colons or more: an IPv6 address, which takes no port without brackets.
      if (!IsIPv6Literal(text)) {
        *error = "ADDRESS " + text + ": not an IPv6 address (with a port write [ADDRESS]:PORT)";
        return false;
      }
      *host = text;
    } else if (colon != std::string::npos) {
      *host = text.substr(0, colon);
      // Kept apart from portText so that "host:" is refused for its empty port instead of quietly
      // getting the default one.
      bHasPort = true;
      portText = text.substr(colon + 1);
    } else {
      *host = text;
    }
  }
  // Every form comes through here. An empty host arises from empty text or from ":80".
  if (host->empty() || HasSpace(*host)) {
    *error = "ADDRESS " + text + ": no host name or address";
    return false;
  }
  if (bHasPort && !ParsePort(portText, port)) {
    *error = "port " + portText + ": a number from 1 to 65535";
    return false;
  }
  return true;
}

// Works in two stages: the loop reads options wherever they stand and collects the other arguments
// in rest, then rest is split into command, port or address, and paths. *opt is filled along the
// way, so after a false return it may be partly set. When an option with a value is repeated, the
// last one wins.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* opt, std::string* error) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* pValue = nullptr;
    // Takes the next argument whatever it looks like, so "--save --stay" names a folder "--stay".
    // Advancing i keeps the loop from reading the value again as an option or path.
    auto takeValue = [&]() -> bool {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      pValue = &args[++i];
      return true;
    };
    // Returns at once, so neither a command nor valid later arguments are needed; a bad argument
    // before it is still reported first.
    if (a == "--help" || a == "-h") {
      opt->action = CliOptions::Action::kHelp;
      return true;
    } else if (a == "--version") {
      opt->action = CliOptions::Action::kVersion;
      return true;
    } else if (a == "--save") {
      if (!takeValue()) return false;
      if (pValue->empty()) {
        *error = "--save needs a folder";
        return false;
      }
      opt->saveDir = *pValue;
    } else if (a == "--keep-folders") {
      opt->bKeepFolders = true;
    } else if (a == "--bind") {
      if (!takeValue()) return false;
      if (!IsIPv4Literal(*pValue) && !IsIPv6Literal(*pValue)) {
        *error = "--bind " + *pValue + ": an IPv4 or IPv6 address";
        return false;
      }
      opt->bindAddress = *pValue;
    } else if (a == "--stay") {
      opt->bStay = true;
    } else if (a == "--classic") {
      opt->bClassic = true;
    } else if (a == "--linger") {
      if (!takeValue()) return false;
      char* end = nullptr;
      const double seconds = std::strtod(pValue->c_str(), &end);
      // Written as !(seconds >= 0) so that "nan", which strtod accepts, is refused as well. The
      // upper limit keeps the product below within an int: 86400 * 1000 is 86,400,000.
      if (pValue->empty() || end == pValue->c_str() || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        *error = "--linger takes a number of seconds (0 to 86400)";
        return false;
      }
      // Fractions work down to a millisecond and the rest is cut off: 1.5 gives 1500, 0.0005 gives
      // 0.
      opt->lingerMs = static_cast<int>(seconds * 1000);
    } else if (a == "--secret-file") {
      if (!takeValue()) return false;
      if (pValue->empty()) {
        *error = "--secret-file needs a file";
        return false;
      }
      opt->secretFile = *pValue;
    } else if (a == "--ask-secret") {
      opt->bAskSecret = true;
    } else if (a == "--new-secret") {
      opt->bNewSecret = true;
    } else if (a == "--") {
      // Everything after "--" is taken as it stands, which is how a path that begins with '-' can
      // be given.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      // A lone "-" also lands here, since the test for unknown options wants more than one
      // character.
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    *error = "say listen or connect";
    return false;
  }
  // Index in rest of the first PATH: 1 after a bare "listen", 2 once a port or an address has been
  // taken.
  std::size_t next = 1;
  if (rest[0] == "listen") {
    opt->bListen = true;
    // Digits alone always mean a port here, so "listen 70000" is an error and not a path.
    if (rest.size() > 1 && IsDigits(rest[1])) {
      if (!ParsePort(rest[1], &opt->port)) {
        *error = "port " + rest[1] + ": a number from 1 to 65535";
        return false;
      }
      next = 2;
    }
  } else if (rest[0] == "connect") {
    if (rest.size() < 2) {
      *error = "connect needs an ADDRESS";
      return false;
    }
    if (!ParseConnectAddress(rest[1], &opt->host, &opt->port, error)) return false;
    next = 2;
  } else {
    *error = "unknown command " + rest[0];
    return false;
  }
  // Checked only now because options may come before the command, so the loop cannot yet know
  // which end this is.
  if (!opt->bListen && (!opt->bindAddress.empty() || opt->bStay)) {
    *error = "--bind and --stay belong to listen";
    return false;
  }
  if (!opt->bListen && opt->bNewSecret) {
    *error = "--new-secret belongs to listen: the connecting end types the listener's";
    return false;
  }
  // Counts the passphrase sources that were given; none is fine, and TakePassphrase then turns to
  // the environment.
  if ((opt->secretFile.empty() ? 0 : 1) + (opt->bAskSecret ? 1 : 0) + (opt->bNewSecret ? 1 : 0) > 1) {
    *error = "--secret-file, --ask-secret and --new-secret: one passphrase, one of them";
    return false;
  }
  // May be empty. The paths are passed on as typed; main makes them absolute and checks that they
  // exist.
  opt->paths.assign(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  return true;
}
