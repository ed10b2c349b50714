// The agreement of one connection: the peer's first packet decides, and both workers see it.
#include "link/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "platform/thread.h"

namespace {

// Encodes into a buffer of the largest size, then cuts it to the length EncodeGreeting returns.
// That length includes the closing NUL, which a test below removes to spoil a greeting.
std::vector<unsigned char> GreetingOf(std::uint32_t features, const char* host = "peer") {
  std::vector<unsigned char> p(kGreetingMaxBytes);
  p.resize(EncodeGreeting(features, host, p.data(), p.size()));
  return p;
}

// Hands over a payload as if it had just arrived. An empty vector goes in as length 0, with a
// pointer that may be null.
FeatureAgreement::Packet Take(FeatureAgreement& fa, std::int32_t command, const std::vector<unsigned char>& p) {
  return fa.TakePeerPacket(command, p.data(), static_cast<std::int32_t>(p.size()));
}

// An undecided agreement and one decided for nothing both answer 0 and false to questions about
// features. Decided and WaitDecided tell the two apart.
TEST(Features, NothingIsAgreedBeforeThePeerSpeaks) {
  FeatureAgreement fa(kAllFeatures);
  EXPECT_TRUE(fa.Greets());
  EXPECT_FALSE(fa.Decided());
  EXPECT_FALSE(fa.Agreed(kFeatU64));
  EXPECT_EQ(fa.AgreedSet(), 0u);
  // A null pointer asks just whether there is a peer greeting, without copying it out.
  EXPECT_FALSE(fa.PeerGreeting(nullptr));
  EXPECT_FALSE(fa.WaitDecided(0));
  EXPECT_FALSE(fa.WaitDecided(30)) << "a wait without a decision ends at its time-out";
}

// The result is the intersection of both offers: u64, resume and utf8 here against utf8, resume
// and secure there leaves resume and utf8.
TEST(Features, AGreetingAsFirstPacketAgreesOnWhatBothOffered) {
  FeatureAgreement fa(kFeatU64 | kFeatResume | kFeatUtf8);
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kFeatUtf8 | kFeatResume | kFeatSecure, "ann")),
            FeatureAgreement::Packet::kGreeting);
  EXPECT_TRUE(fa.Decided());
  EXPECT_TRUE(fa.WaitDecided(0));
  EXPECT_EQ(fa.AgreedSet(), kFeatResume | kFeatUtf8);
  EXPECT_TRUE(fa.Agreed(kFeatUtf8));
  EXPECT_TRUE(fa.Agreed(kFeatUtf8 | kFeatResume));
  EXPECT_FALSE(fa.Agreed(kFeatU64)) << "offered by this end only";
  EXPECT_FALSE(fa.Agreed(kFeatSecure)) << "offered by the peer only";
  EXPECT_FALSE(fa.Agreed(kFeatUtf8 | kFeatU64)) << "every feature of the mask";
  // An empty mask is refused on purpose: a bare test that all bits of the mask are set would
  // answer true for 0.
  EXPECT_FALSE(fa.Agreed(0));
  Greeting g;
  ASSERT_TRUE(fa.PeerGreeting(&g));
  EXPECT_STREQ(g.szHost, "ann");

  // The decision stands: a second greeting is a plain NOP, and changes nothing.
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures, "eve")), FeatureAgreement::Packet::kLater);
  EXPECT_EQ(fa.AgreedSet(), kFeatResume | kFeatUtf8);
  ASSERT_TRUE(fa.PeerGreeting(&g));
  EXPECT_STREQ(g.szHost, "ann");
  // The end of the connection decides only where nothing was decided yet. After a greeting, the
  // agreed set stays readable.
  fa.EndOfConnection();
  EXPECT_EQ(fa.AgreedSet(), kFeatResume | kFeatUtf8);
}

// Any other first packet means an original peer for the whole connection.
TEST(Features, AnyOtherFirstPacketMeansTheOriginalProtocol) {
  const std::vector<unsigned char> none;
  const std::vector<unsigned char> name = {'a', '.', 't', 'x', 't', 0};
  // A well-formed greeting without its last byte has the right text and still must not count,
  // whether it comes as CMD_NOP or as CMD_NAME.
  std::vector<unsigned char> notAGreeting = GreetingOf(kAllFeatures);
  notAGreeting.pop_back();  // without its NUL
  const struct {
    std::int32_t command;
    const std::vector<unsigned char>* payload;
  } firsts[] = {
      {CMD_FILE_OPEN, &name}, {CMD_DONE, &none},       {CMD_NOP, &none},
      {CMD_NOP, &notAGreeting}, {CMD_NAME, &notAGreeting}, {CMD_FILE_OPEN_REPLY, &none},
  };
  for (const auto& first : firsts) {
    // The first packet settles an agreement for good, so each case needs a fresh object.
    FeatureAgreement fa(kAllFeatures);
    EXPECT_EQ(Take(fa, first.command, *first.payload), FeatureAgreement::Packet::kFirst) << first.command;
    EXPECT_TRUE(fa.Decided());
    EXPECT_EQ(fa.AgreedSet(), 0u);
    EXPECT_FALSE(fa.PeerGreeting(nullptr));
    // A greeting that comes too late is passed over like any NOP.
    EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures)), FeatureAgreement::Packet::kLater);
    EXPECT_EQ(fa.AgreedSet(), 0u);
    EXPECT_FALSE(fa.Agreed(kFeatU64));
  }
}

// With false as second argument the features passed in are dropped: the offer is 0, so the
// intersection is empty whatever the peer names. The peer's packet is still recognised and kept as
// a greeting.
TEST(Features, AnEndThatSendsNoGreetingAgreesOnNothing) {
  FeatureAgreement fa(kAllFeatures, false);
  EXPECT_FALSE(fa.Greets());
  EXPECT_EQ(fa.Offer(), 0u);
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures, "pc")), FeatureAgreement::Packet::kGreeting);
  EXPECT_EQ(fa.AgreedSet(), 0u);
  Greeting g;
  EXPECT_TRUE(fa.PeerGreeting(&g)) << "what the peer said can still be logged";
  EXPECT_STREQ(g.szHost, "pc");
}

// Ending before any packet counts as a decision with an empty set. Waiters get true from
// WaitDecided, and a greeting that follows is merely a later packet.
TEST(Features, EndOfConnectionDecidesForNothing) {
  FeatureAgreement fa(kAllFeatures);
  fa.EndOfConnection();
  EXPECT_TRUE(fa.WaitDecided(0));
  EXPECT_EQ(fa.AgreedSet(), 0u);
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures)), FeatureAgreement::Packet::kLater);
  EXPECT_EQ(fa.AgreedSet(), 0u);
}

// The transfer thread (and any other) waits while the protocol thread takes the peer's greeting.
TEST(Features, EveryWaiterWakesAtTheDecisionAndSeesTheAgreement) {
  for (int round = 0; round < 50; ++round) {
    FeatureAgreement fa(kFeatU64 | kFeatIdle);
    std::atomic<int> nStarted{0}, nSawAgreement{0};
    PlatEvent evStarted;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        // The last of the three to start releases the main thread. A waiter may then be blocked
        // already or just about to call WaitDecided, and must see the decision in both cases.
        if (++nStarted == 3) evStarted.Set();
        // This end offers u64 and idle, the peer idle and mtime, so idle must be agreed and u64
        // must not. A waiter that woke before the set was stored would fail here.
        if (fa.WaitDecided(30000) && fa.Agreed(kFeatIdle) && !fa.Agreed(kFeatU64)) ++nSawAgreement;
      });
    }
    ASSERT_TRUE(evStarted.Wait(30000));
    const std::vector<unsigned char> g = GreetingOf(kFeatIdle | kFeatMtime);
    EXPECT_EQ(Take(fa, CMD_NOP, g), FeatureAgreement::Packet::kGreeting);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(nSawAgreement.load(), 3) << "round " << round;
  }
}

TEST(Features, EndOfConnectionWakesAWaiter) {
  FeatureAgreement fa(kAllFeatures);
  PlatEvent evStarted;
  std::atomic<bool> bDecided{false};
  std::thread waiter([&] {
    evStarted.Set();
    // The true result has to come from the decision, since the main thread takes no packet and
    // calls just EndOfConnection.
    bDecided = fa.WaitDecided(-1);
  });
  ASSERT_TRUE(evStarted.Wait(30000));
  fa.EndOfConnection();
  waiter.join();
  EXPECT_TRUE(bDecided.load());
  EXPECT_EQ(fa.AgreedSet(), 0u);
}

// Readers that ask while the decision is made see either nothing or the whole agreement.
TEST(Features, AskedFromAnotherThreadDuringTheDecision) {
  for (int round = 0; round < 200; ++round) {
    FeatureAgreement fa(kFeatU64 | kFeatVerify);
    std::atomic<bool> bStop{false};
    std::atomic<int> nTorn{0};
    std::thread reader([&] {
      while (!bStop.load()) {
        const std::uint32_t set = fa.AgreedSet();
        // Both features are offered by both ends, so 0 and the two bits together are the only
        // values allowed. One bit alone would be half an agreement.
        if (set != 0 && set != (kFeatU64 | kFeatVerify)) ++nTorn;
        // Once Decided answers true the set must already be visible, so the agreement has to
        // publish the set no later than the decision.
        if (fa.Decided() && fa.AgreedSet() != (kFeatU64 | kFeatVerify)) ++nTorn;
      }
    });
    Take(fa, CMD_NOP, GreetingOf(kAllFeatures));
    // The reader loops until it is told to stop, so the flag must be set before the join.
    bStop = true;
    reader.join();
    EXPECT_EQ(nTorn.load(), 0);
  }
}

// A new connection starts undecided with its own offer: nothing of the last decision is left,
// neither its features nor its peer.
TEST(Features, ResetStartsANewConnectionUndecided) {
  FeatureAgreement fa(kAllFeatures);
  ASSERT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures, "ann")), FeatureAgreement::Packet::kGreeting);
  ASSERT_TRUE(fa.WaitDecided(0));
  // Reset replaces the offer as well as clearing the decision, so the next greeting is matched
  // against u64 and idle, not against the full set of the first connection.
  fa.Reset(kFeatU64 | kFeatIdle);
  EXPECT_TRUE(fa.Greets());
  EXPECT_EQ(fa.Offer(), kFeatU64 | kFeatIdle);
  EXPECT_FALSE(fa.Decided());
  EXPECT_EQ(fa.AgreedSet(), 0u);
  EXPECT_FALSE(fa.PeerGreeting(nullptr));
  EXPECT_FALSE(fa.WaitDecided(0));
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kFeatIdle, "bob")), FeatureAgreement::Packet::kGreeting);
  EXPECT_EQ(fa.AgreedSet(), kFeatIdle);
  Greeting g;
  ASSERT_TRUE(fa.PeerGreeting(&g));
  EXPECT_STREQ(g.szHost, "bob");

  fa.Reset(kAllFeatures, false);  // classic: no greeting, nothing offered or agreed
  EXPECT_FALSE(fa.Greets());
  EXPECT_EQ(fa.Offer(), 0u);
  EXPECT_EQ(Take(fa, CMD_NOP, GreetingOf(kAllFeatures)), FeatureAgreement::Packet::kGreeting);
  EXPECT_EQ(fa.AgreedSet(), 0u);
}

}  // namespace
