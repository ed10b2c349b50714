// corvane-cli's command line: the options, their rules and the usage text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint16_t kCliDefaultPort = 10000;

struct CliOptions {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  bool bListen = false;
  std::string host;  // connect: a host name, an IPv4 literal or an IPv6 literal (no brackets)
  std::uint16_t port = kCliDefaultPort;
  std::vector<std::string> paths;
  std::string saveDir;
  bool bKeepFolders = false;
  std::string bindAddress;  // listen --bind: an IPv4 or IPv6 literal; empty: every address
  bool bStay = false;
  bool bClassic = false;  // the original protocol only
  int lingerMs = 2000;
  // The passphrase of a secure connection (at most one of these; none: CORVANE_SECRET, if set).
  std::string secretFile;   // --secret-file FILE: the file's first line
  bool bAskSecret = false;  // --ask-secret: typed on the terminal without echo
  bool bNewSecret = false;  // listen --new-secret: a fresh one, printed on stderr
};

// Reads the arguments after the program's name. True when they make a run, a --help or a
// --version (opt->action says which); false on bad usage, with *error saying what is wrong.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* opt, std::string* error);

// A port number: decimal digits only, 1 to 65535.
bool ParsePort(const std::string& text, std::uint16_t* port);
// connect's ADDRESS[:PORT]: HOST, HOST:PORT, an IPv4 literal with or without :PORT, [IPv6] or
// [IPv6]:PORT, or an IPv6 literal alone (without a port). The port is left alone when none is given.
bool ParseConnectAddress(const std::string& text, std::string* host, std::uint16_t* port, std::string* error);
// Literal address texts, by syntax alone (no look-up): dotted-decimal IPv4 with four parts of
// 0 to 255, and IPv6 in the text forms of RFC 4291 (with "::" and a dotted IPv4 tail).
bool IsIPv4Literal(const std::string& text);
bool IsIPv6Literal(const std::string& text);

// The whole --help text, and the one line of --version.
const char* CliUsage();
std::string CliVersionLine();
