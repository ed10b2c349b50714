// corvane-cli's command line: what each form of argument list gives, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/cli_options.h"

namespace {

using Args = std::vector<std::string>;

// Runs tables of argument lists through ParseCliOptions and compares the filled CliOptions, or a
// part of the error text, with what each row expects; the address checks and the usage text are
// tested directly. Nothing here opens a socket or looks up a name, so hosts and folders need not
// exist. Shown puts quotes around each argument for the failure messages, which keeps empty
// arguments and blanks visible.
std::string Shown(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += "'" + a + "' ";
  return s;
}

TEST(CliOptions, RunsAreReadWithTheirHostPortAndPaths) {
  // One accepted command line and the options it must give. bListen false means connect, and an
  // empty host is what listen leaves.
  struct Case {
    Args args;
    bool bListen;
    std::string host;
    std::uint16_t port;
    Args paths;
  };
  // Rows without a port expect the default, 10000. A leading ./ makes a numeric file name a path,
  // and after -- even words that look like options are paths. An IPv6 address needs brackets to
  // carry a port, because its own groups are parted by colons too.
  const Case cases[] = {
      {{"listen"}, true, "", 10000, {}},
      {{"listen", "1"}, true, "", 1, {}},
      {{"listen", "65535", "a", "b"}, true, "", 65535, {"a", "b"}},
      {{"listen", "./1234"}, true, "", 10000, {"./1234"}},
      {{"listen", "a", "1234"}, true, "", 10000, {"a", "1234"}},  // only the first may be the port
      {{"connect", "127.0.0.1"}, false, "127.0.0.1", 10000, {}},
      {{"connect", "127.0.0.1:2000", "x"}, false, "127.0.0.1", 2000, {"x"}},
      {{"connect", "peer.example:80"}, false, "peer.example", 80, {}},
      {{"connect", "localhost"}, false, "localhost", 10000, {}},
      {{"connect", "[::1]:10001"}, false, "::1", 10001, {}},
      {{"connect", "[::1]"}, false, "::1", 10000, {}},
      {{"connect", "::1"}, false, "::1", 10000, {}},
      {{"connect", "fe80::1:2"}, false, "fe80::1:2", 10000, {}},  // bare IPv6: the last group is no port
      {{"connect", "[2001:db8::192.0.2.1]:9"}, false, "2001:db8::192.0.2.1", 9, {}},
      {{"connect", "h", "--", "--save", "-x"}, false, "h", 10000, {"--save", "-x"}},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so that a value left by the row before cannot pass for a
    // default.
    CliOptions opt;
    std::string error;
    // The fields mean nothing after a refused parse, so a failure here ends the whole test, later
    // rows included.
    ASSERT_TRUE(ParseCliOptions(c.args, &opt, &error)) << Shown(c.args) << error;
    EXPECT_EQ(opt.action, CliOptions::Action::kRun) << Shown(c.args);
    EXPECT_EQ(opt.bListen, c.bListen) << Shown(c.args);
    EXPECT_EQ(opt.host, c.host) << Shown(c.args);
    EXPECT_EQ(opt.port, c.port) << Shown(c.args);
    EXPECT_EQ(opt.paths, c.paths) << Shown(c.args);
  }
}

TEST(CliOptions, OptionsTakeTheirValues) {
  CliOptions opt;
  std::string error;
  // Options and paths may mix. --keep-folders and --stay take no value, so the b after --stay is a
  // path, while the words after --save and --bind are not.
  ASSERT_TRUE(ParseCliOptions({"listen", "--save", "in", "a", "--keep-folders", "--bind", "::", "--stay", "b"},
                              &opt, &error))
      << error;
  EXPECT_EQ(opt.saveDir, "in");
  EXPECT_TRUE(opt.bKeepFolders);
  EXPECT_EQ(opt.bindAddress, "::");
  EXPECT_TRUE(opt.bStay);
  EXPECT_EQ(opt.paths, (Args{"a", "b"}));

  ASSERT_TRUE(ParseCliOptions({"connect", "h", "--linger", "0.25"}, &opt, &error)) << error;
  // The value is given in seconds and kept in milliseconds: 0.25 becomes 250.
  EXPECT_EQ(opt.lingerMs, 250);
  ASSERT_TRUE(ParseCliOptions({"listen", "--bind", "127.0.0.2"}, &opt, &error)) << error;
  EXPECT_EQ(opt.bindAddress, "127.0.0.2");
}

TEST(CliOptions, HelpAndVersionNeedNothingElse) {
  // Port 99999 would be refused in a run, yet the --help after it wins. Each element names its
  // type because the loop cannot deduce one from nested bare braces.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"listen", "99999", "--help"}}) {
    CliOptions opt;
    std::string error;
    ASSERT_TRUE(ParseCliOptions(args, &opt, &error)) << Shown(args) << error;
    EXPECT_EQ(opt.action, CliOptions::Action::kHelp) << Shown(args);
  }
  CliOptions opt;
  std::string error;
  ASSERT_TRUE(ParseCliOptions({"--version"}, &opt, &error));
  EXPECT_EQ(opt.action, CliOptions::Action::kVersion);
  // rfind from position 0 can match only at the start, so this is a prefix test. The next check
  // asks for some text after the prefix without pinning the version.
  EXPECT_EQ(CliVersionLine().rfind("corvane-cli ", 0), 0u);
  EXPECT_GT(CliVersionLine().size(), std::string("corvane-cli ").size());
  // An unknown option before them is still an error.
  EXPECT_FALSE(ParseCliOptions({"--bogus", "--help"}, &opt, &error));
}

TEST(CliOptions, BadUsageIsRefusedWithTheReason) {
  struct Case {
    Args args;
    const char* said;  // a part of the message
  };
  // Each row breaks one rule, and the fragment names the offending text where there is one, so
  // that a refusal for another reason does not pass. An empty port leaves nothing to quote, hence
  // the bare "port " in that row. Signs and trailing letters are refused as well: a port is digits
  // only, from 1 to 65535.
  const Case cases[] = {
      {{}, "listen or connect"},
      {{"fly"}, "unknown command fly"},
      {{"listen", "--frob"}, "unknown option --frob"},
      {{"listen", "0"}, "port 0"},
      {{"listen", "65536"}, "port 65536"},
      {{"listen", "99999"}, "port 99999"},
      {{"listen", "4294967297"}, "port 4294967297"},  // would wrap to 1 in 32 bits
      {{"connect"}, "needs an ADDRESS"},
      {{"connect", "127.0.0.1:abc"}, "port abc"},
      {{"connect", "127.0.0.1:"}, "port "},
      {{"connect", "127.0.0.1:0"}, "port 0"},
      {{"connect", "127.0.0.1:70000"}, "port 70000"},
      {{"connect", "127.0.0.1:+80"}, "port +80"},
      {{"connect", "127.0.0.1:80x"}, "port 80x"},
      {{"connect", ":80"}, "no host"},
      {{"connect", "[::1]:0"}, "port 0"},
      {{"connect", "[::1"}, "without its ']'"},
      {{"connect", "[::1]x"}, "after ']'"},
      {{"connect", "[host]:80"}, "IPv6"},
      {{"connect", "::1::2"}, "not an IPv6 address"},
      {{"connect", "a:b:c"}, "not an IPv6 address"},
      {{"connect", "a b"}, "no host"},
      {{"listen", "--save"}, "--save needs a value"},
      {{"listen", "--save", ""}, "--save needs a folder"},
      {{"listen", "--bind", "localhost"}, "IPv4 or IPv6"},
      {{"listen", "--bind", "1.2.3"}, "IPv4 or IPv6"},
      {{"connect", "h", "--linger", "soon"}, "--linger"},
      {{"connect", "h", "--linger", "-1"}, "--linger"},
      {{"connect", "h", "--stay"}, "belong to listen"},
      {{"connect", "h", "--bind", "127.0.0.1"}, "belong to listen"},
  };
  for (const Case& c : cases) {
    CliOptions opt;
    std::string error;
    // Unlike the table of accepted runs, a row that fails here does not stop the rows after it.
    EXPECT_FALSE(ParseCliOptions(c.args, &opt, &error)) << Shown(c.args);
    EXPECT_NE(error.find(c.said), std::string::npos) << Shown(c.args) << "said: " << error;
  }
}

TEST(CliOptions, AddressLiteralsBySyntax) {
  // Four decimal parts from 0 to 255, with nothing before, between or after them but the three
  // dots.
  const char* const v4[] = {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.0.0"};
  const char* const notV4[] = {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1..2.3", "1.2.3.", "a.b.c.d", "1.2.3.4 ",
                               "+1.2.3.4", "1234.1.1.1",
                               "10.0.0.010"};  // a leading zero reads as octal to some parsers
  for (const char* s : v4) EXPECT_TRUE(IsIPv4Literal(s)) << s;
  for (const char* s : notV4) EXPECT_FALSE(IsIPv4Literal(s)) << s;
  const char* const v6[] = {"::", "::1", "1::", "fe80::1", "2001:db8:0:0:0:0:0:1", "2001:DB8::8:800:200C:417A",
                            "::ffff:192.0.2.1", "64:ff9b::192.0.2.33", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:1.2.3.4"};
  // The tail must be a whole IPv4 address and come last. Brackets belong to the ADDRESS argument,
  // not to the literal.
  const char* const notV6[] = {"", ":", ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "::1::", "12345::",
                               "g::1", "1:2:3:4:5:6:7:8::", "::1.2.3", "1.2.3.4::", "::1.2.3.4:5", "[::1]",
                               "1:2:3:4:5:6:7:1.2.3.4"};
  for (const char* s : v6) EXPECT_TRUE(IsIPv6Literal(s)) << s;
  for (const char* s : notV6) EXPECT_FALSE(IsIPv6Literal(s)) << s;
}

TEST(CliOptions, UsageNamesEveryOptionAndExitCode) {
  const std::string usage = CliUsage();
  // The list is kept by hand: a new option or exit code is checked only once it is added here.
  for (const char* s : {"listen [PORT]", "connect ADDRESS[:PORT]", "--save", "--keep-folders", "--bind", "--stay",
                        "--linger", "--version", "--help", "[::1]:10000", "130", "143"}) {
    EXPECT_NE(usage.find(s), std::string::npos) << s;
  }
}

}  // namespace
