// The greeting's payload: what it says, and that nothing else is ever taken for one.
#include "link/greeting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/wire_fields.h"

namespace {

std::string Encode(std::uint32_t features, const char* host) {
  unsigned char buf[kGreetingMaxBytes];
  const std::size_t n = EncodeGreeting(features, host, buf, sizeof buf);
  return std::string(reinterpret_cast<const char*>(buf), n);
}

bool Parse(const std::string& payload, Greeting* g) {
  return ParseGreeting(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), g);
}

TEST(Greeting, TextNamesEveryFeatureOfferedAndTheHost) {
  EXPECT_EQ(Encode(kAllFeatures, "ann-pc"),
            std::string("CORVANE/1 features=u64,resume,digest,mtime,utf8,idle,pipeline,secure,aes-gcm host=ann-pc") +
                '\0');
  EXPECT_EQ(Encode(kFeatUtf8 | kFeatU64, "x"), std::string("CORVANE/1 features=u64,utf8 host=x") + '\0');
  EXPECT_EQ(Encode(0, ""), std::string("CORVANE/1 features= host=") + '\0');
  EXPECT_EQ(Encode(0x200u | kFeatIdle, "x"), std::string("CORVANE/1 features=idle host=x") + '\0')
      << "bits this program does not know are not written";
}

TEST(Greeting, HostNameInAnyScriptTravelsEscapedAndComesBackWhole) {
  const char* hosts[] = {"ann-pc", "表計算 PC", "café_1.local~", "a%b", "😀", ""};
  for (const char* host : hosts) {
    const std::string text = Encode(kFeatResume, host);
    ASSERT_FALSE(text.empty()) << host;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      ASSERT_TRUE(text[i] >= 0x20 && text[i] <= 0x7E) << host << " byte " << i;
    }
    Greeting g;
    ASSERT_TRUE(Parse(text, &g)) << text;
    EXPECT_STREQ(g.szHost, host);
    EXPECT_EQ(g.features, kFeatResume);
    EXPECT_EQ(g.nVersion, 1);
  }
  EXPECT_EQ(Encode(0, "表 a"), std::string("CORVANE/1 features= host=%E8%A1%A8%20a") + '\0');
}

TEST(Greeting, LaterVersionsUnknownFieldsAndFeaturesArePassedOver) {
  Greeting g;
  ASSERT_TRUE(Parse(std::string("CORVANE/7 zip=9 features=warp,utf8,x-2 host=b trail=%%% k9-x=") + '\0', &g));
  EXPECT_EQ(g.nVersion, 7);
  EXPECT_EQ(g.features, kFeatUtf8);
  EXPECT_STREQ(g.szHost, "b");
  // "verify" named the whole-file SHA-256 of earlier builds: no longer offered nor agreed, so two
  // builds that hash files in different ways never take each other's files for damaged ones.
  ASSERT_TRUE(Parse(std::string("CORVANE/1 features=u64,verify host=old") + '\0', &g));
  EXPECT_EQ(g.features, kFeatU64);
  ASSERT_TRUE(Parse(std::string("CORVANE/1") + '\0', &g)) << "every field may be left out";
  EXPECT_EQ(g.features, 0u);
  EXPECT_STREQ(g.szHost, "");
}

TEST(Greeting, MalformedPayloadsAreNoGreeting) {
  const std::string nul(1, '\0');
  const std::string cases[] = {
      "CORVANE/1 features=u64 host=a",                  // no NUL at the end
      "CORVANE/1 features=u64" + nul + " host=a" + nul,  // a NUL inside
      "CORVANE/1 features=u64 " + nul,                   // trailing blank
      "CORVANE/1  features=u64" + nul,                   // two blanks
      "CORVANE/ features=u64" + nul,                     // no version
      "CORVANE/01" + nul,                                // a zero in front
      "CORVANE/123456" + nul,                            // a version too long
      "CORVANE/1x" + nul,
      "corvane/1" + nul,
      "CORVANE/1 features=u64,,utf8" + nul,
      "CORVANE/1 features=u64," + nul,
      "CORVANE/1 features=,u64" + nul,
      "CORVANE/1 features=U64" + nul,
      "CORVANE/1 features=u64 features=utf8" + nul,  // a field twice
      "CORVANE/1 host=a host=b" + nul,
      "CORVANE/1 Key=1" + nul,                       // keys are lower case
      "CORVANE/1 key" + nul,                         // no '='
      "CORVANE/1 =v" + nul,
      "CORVANE/1 host=a%2" + nul,                   // a cut escape
      "CORVANE/1 host=a%2f" + nul,                  // lower-case hex
      "CORVANE/1 host=%41" + nul,                   // an escaped letter: two spellings of one name
      "CORVANE/1 host=a+b" + nul,                   // a byte that must be escaped
      "CORVANE/1 host=%C3" + nul,                   // not UTF-8
      "CORVANE/1 host=%C0%AF" + nul,                // an overlong form
      "CORVANE/1 host=a%0Ab" + nul,                 // a line break
      "CORVANE/1 host=a%1B%5B31m" + nul,            // a terminal escape
      "CORVANE/1 host=%E2%80%AEtxt.exe" + nul,      // a right-to-left override
      "CORVANE/1 host=%C2%85" + nul,                // C1 control
      "CORVANE/1 features=u64 host=\xE8\xA1\xA8" + nul,  // raw bytes beyond ASCII
      "CORVANE/1\t" + nul,
      nul,
      "",
      "CORVANE" + nul,
  };
  for (const std::string& c : cases) {
    Greeting g;
    g.nVersion = 42;
    EXPECT_FALSE(Parse(c, &g)) << c;
    EXPECT_EQ(g.nVersion, 42) << "left as it was: " << c;
  }
}

TEST(Greeting, SizeIsBounded) {
  const std::string host(kGreetingHostMaxBytes, 'h');
  const std::string text = Encode(kAllFeatures, host.c_str());
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), kGreetingMaxBytes);
  EXPECT_TRUE(Encode(0, (host + "h").c_str()).empty()) << "a host name too long is not sent";
  // Nor one that the peer would refuse, which would make the whole greeting none.
  for (const char* bad : {"\x95\x5C", "a\nb", "\xE2\x80\xAE", "\xC2\x85", "a\x7F"}) {
    EXPECT_TRUE(Encode(kAllFeatures, bad).empty()) << bad;
  }
  // The longest host, every byte escaped, still fits the bound.
  std::string wide;
  while (wide.size() + 3 <= kGreetingHostMaxBytes) wide += "表";
  const std::string escaped = Encode(kAllFeatures, wide.c_str());
  ASSERT_FALSE(escaped.empty());
  EXPECT_LE(escaped.size(), kGreetingMaxBytes);
  Greeting g;
  EXPECT_TRUE(Parse(escaped, &g));
  EXPECT_EQ(wide, g.szHost);

  std::string tooLongHost = std::string("CORVANE/1 host=") + std::string(kGreetingHostMaxBytes + 1, 'h') + '\0';
  EXPECT_FALSE(Parse(tooLongHost, &g));
  std::string longPayload = std::string("CORVANE/1 pad=") + std::string(kGreetingMaxBytes, 'p');
  longPayload.resize(kGreetingMaxBytes);
  longPayload.back() = '\0';
  EXPECT_TRUE(Parse(longPayload, &g)) << "exactly the bound";
  longPayload.back() = 'p';
  longPayload += '\0';
  EXPECT_FALSE(Parse(longPayload, &g)) << "one byte over";

  unsigned char small[20];
  EXPECT_EQ(EncodeGreeting(kAllFeatures, "a", small, sizeof small), 0u);
}

TEST(Greeting, PacketIsANopWithTheGreetingAsPayload) {
  unsigned char packet[HEADER_SIZE + kGreetingMaxBytes];
  const std::size_t n = PutGreetingPacket(kFeatIdle, "pc", packet, sizeof packet);
  const std::string text = std::string("CORVANE/1 features=idle host=pc") + '\0';
  ASSERT_EQ(n, HEADER_SIZE + text.size());
  const PacketHeader h = GetWireHeader(packet);
  EXPECT_EQ(h.command, CMD_NOP);
  EXPECT_EQ(h.handle, 0);
  EXPECT_EQ(h.size, 0);
  EXPECT_EQ(h.length, static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packet + HEADER_SIZE), text.size()), text);
  EXPECT_EQ(PutGreetingPacket(kFeatIdle, "pc", packet, HEADER_SIZE + text.size() - 1), 0u);
}

// Arbitrary CMD_NOP payloads of an original peer: none of them is a greeting.
TEST(Greeting, ArbitraryBytesAreNeverAGreeting) {
  std::uint32_t x = 12345;
  int nFound = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<unsigned char> p(1 + round % 64);
    for (unsigned char& b : p) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(x >> 24);
    }
    Greeting g;
    if (ParseGreeting(p.data(), p.size(), &g)) ++nFound;
  }
  EXPECT_EQ(nFound, 0);
}

TEST(Greeting, FeatureNames) {
  EXPECT_STREQ(FeatureName(kFeatPipeline), "pipeline");
  EXPECT_STREQ(FeatureName(kFeatSecure), "secure");
  EXPECT_STREQ(FeatureName(kFeatAesGcm), "aes-gcm");
  EXPECT_EQ(FeatureName(static_cast<Feature>(kFeatU64 | kFeatUtf8)), nullptr);
  EXPECT_EQ(FeatureName(static_cast<Feature>(1u << 20)), nullptr);
}

}  // namespace
