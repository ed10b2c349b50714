// The greeting on a real connection: the window's first packet, before anything of either worker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/mywnd.h"
#include "link/greeting.h"
#include "link/protocol.h"
#include "platform/net.h"
#include "send/greet.h"
#include "tests/transfer/transfer_fixture.h"

namespace transfer_test {
namespace {

class GreetingWireTest : public TransferFixture {
 protected:
  void ExpectText(std::int32_t command, std::int32_t size, const std::string& text) {
    Packet p;
    ASSERT_TRUE(m_peer.Recv(&p)) << "waiting for command " << command;
    EXPECT_EQ(p.command, command);
    EXPECT_EQ(p.handle, 0);
    EXPECT_EQ(p.size, size);
    EXPECT_EQ(p.payload, text + std::string(1, '\0'));
  }
};

// A peer that says nothing (as one of the original protocol may) gets the greeting first, then,
// once the bounded wait for its own greeting has run out, the original packets unchanged.
TEST_F(GreetingWireTest, GreetingComesFirstAndASilentPeerGetsTheOriginalPackets) {
  WriteFile(Src("a.txt"), "hello");
  SetQueue({">" + Src(""), "a.txt"});
  g_bClassic = false;
  Connect();
  Packet p;
  ASSERT_TRUE(m_peer.Recv(&p));
  EXPECT_EQ(p.command, CMD_NOP);
  EXPECT_EQ(p.handle, 0);
  EXPECT_EQ(p.size, 0);
  char szHost[TEXT_BUFFER] = "";
  GetLocalHostName(szHost, sizeof szHost);
  unsigned char own[HEADER_SIZE + kGreetingMaxBytes];
  const std::size_t n = BuildOwnGreeting(kOwnFeatures, szHost, own, sizeof own);
  ASSERT_GT(n, static_cast<std::size_t>(HEADER_SIZE));
  EXPECT_EQ(p.payload, std::string(reinterpret_cast<char*>(own + HEADER_SIZE), n - HEADER_SIZE));
  Greeting g;
  ASSERT_TRUE(ParseGreeting(reinterpret_cast<const unsigned char*>(p.payload.data()), p.payload.size(), &g));
  EXPECT_EQ(g.features, kOwnFeatures);

  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, 5, "a.txt");
  ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, 3, 0));
  ASSERT_TRUE(m_peer.Recv(&p));
  EXPECT_EQ(p.command, CMD_FILE_DATA);
  EXPECT_EQ(p.payload, "hello");
  ASSERT_TRUE(m_peer.Recv(&p));
  EXPECT_EQ(p.command, CMD_FILE_CLOSE);
  ASSERT_TRUE(m_peer.Recv(&p));
  EXPECT_EQ(p.command, CMD_DONE);
  EXPECT_FALSE(m_peer.Recv(&p, 300)) << "nothing new toward a peer that did not greet: " << p.command;
  DisconnectAndWait();
}

// CORVANE_NO_VERIFY=1 takes "digest" out of this end's greeting, and nothing else.
TEST_F(GreetingWireTest, NoVerifyKnobLeavesVerifyOutOfTheGreeting) {
  SetQueue({});
  g_bClassic = false;
  struct Knob {
    Knob() { setenv("CORVANE_NO_VERIFY", "1", 1); }
    ~Knob() { unsetenv("CORVANE_NO_VERIFY"); }
  } knob;
  Connect();
  Packet p;
  ASSERT_TRUE(m_peer.Recv(&p));
  ASSERT_EQ(p.command, CMD_NOP);
  Greeting g;
  ASSERT_TRUE(ParseGreeting(reinterpret_cast<const unsigned char*>(p.payload.data()), p.payload.size(), &g));
  EXPECT_EQ(g.features, kOwnFeatures & ~kFeatVerify);
  DisconnectAndWait();
}

TEST_F(GreetingWireTest, ClassicModeSendsNoGreeting) {
  WriteFile(Src("a.txt"), "hello");
  SetQueue({">" + Src(""), "a.txt"});
  ASSERT_TRUE(g_bClassic);  // the fixture's mode
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, 5, "a.txt");
  DisconnectAndWait();
}

}  // namespace
}  // namespace transfer_test
