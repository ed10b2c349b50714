// Files beyond every 32-bit size between Corvane programs, end to end: gigabytes through loopback
// and onto the disk, so the normal build runs it and the sanitized runs leave its label out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cli_harness.h"

namespace {

constexpr int kWaitMs = 280000;

// 3 GiB and 5 GiB arrive identical (sparse sources with marks spread over them, around 2 GiB and
// 4 GiB too; the receiver writes every byte).
TEST(PeersBig, FilesOfThreeAndFiveGiBArriveIdentical) {
  e2e::TempDir tmp;
  const long long k3 = 3LL << 30, k5 = 5LL << 30;
  e2e::MakeDirs(tmp / "c/t");
  ASSERT_TRUE(e2e::WriteSparse(tmp / "c/t/three.bin", k3, {0, (1LL << 31) - 1, (1LL << 32) + 5, k3 - 20}));
  ASSERT_TRUE(e2e::WriteSparse(tmp / "c/t/five.bin", k5, {0, 1LL << 32, k5 - 20}));
  e2e::Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", tmp / "ls"}, tmp.Path());
  e2e::Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(port), tmp / "c/t", "--save", tmp / "cs"}, tmp.Path(),
                "connect");
  ASSERT_EQ(connect.Wait(kWaitMs), 0) << connect.Err();
  ASSERT_EQ(listen.Wait(kWaitMs), 0) << listen.Err();
  EXPECT_EQ(e2e::CompareFiles(tmp / "c/t/three.bin", tmp / "ls/t/three.bin"), "");
  EXPECT_EQ(e2e::CompareFiles(tmp / "c/t/five.bin", tmp / "ls/t/five.bin"), "");
}

}  // namespace
