// corvane.exe under Wine and corvane-cli: a file beyond what a 32-bit size can describe, in both
// directions (sparse sources with marks around 2 GiB; the receiver writes every byte, under Wine
// through its file layer: slow, hence the label "big").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_ports.h"
#include "tests/e2e/cli_harness.h"
#include "tests/wine/wine_peer.h"

namespace {

constexpr int kWaitMs = 500000;
constexpr long long kSize = (1LL << 31) + 70000;  // past 2 GiB, a part of a data packet at the end
const std::vector<long long> kMarks{0, (1LL << 31) - 3, 1LL << 31, kSize - 20};

TEST(WineBig, AFileOver2GiBArrivesIdenticalInBothDirections) {
  e2e::TempDir tmp;
  e2e::MakeDirs(tmp / "c");
  e2e::MakeDirs(tmp / "w");
  ASSERT_TRUE(e2e::WriteSparse(tmp / "c/up.bin", kSize, kMarks));
  ASSERT_TRUE(e2e::WriteSparse(tmp / "w/down.bin", kSize, kMarks));
  wine_test::WinPeer win(tmp / "win");
  const std::uint16_t port = testing_support::ReservePort();
  win.Listen(tmp / "ws", port, {tmp / "w/down.bin"});
  ASSERT_TRUE(win.WaitListening(port, 60000)) << win.Describe();
  e2e::Cli cli;
  cli.Start({"connect", "127.0.0.1:" + std::to_string(port), tmp / "c/up.bin", "--save", tmp / "cs"}, tmp.Path(),
            "connect");
  const int cliCode = cli.Wait(kWaitMs);
  const int winCode = win.Wait(kWaitMs);
  std::string logs = win.Describe() + "--- corvane-cli:\n";
  for (const std::string& l : cli.LogLines()) logs += l + "\n";
  logs += cli.Err();
  ASSERT_EQ(cliCode, 0) << logs;
  ASSERT_EQ(winCode, 0) << logs;
  EXPECT_TRUE(win.HasLine("受信中 [up.bin] (" + std::to_string(kSize) + " bytes)")) << logs;
  EXPECT_EQ(e2e::CompareFiles(tmp / "c/up.bin", tmp / "ws/up.bin"), "") << logs;
  EXPECT_EQ(e2e::CompareFiles(tmp / "w/down.bin", tmp / "cs/down.bin"), "") << logs;
}

}  // namespace
