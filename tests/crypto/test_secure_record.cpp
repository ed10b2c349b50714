// The record layer: the keys of the two directions, the record format, and every way a record
// that was not sealed as the next one of this direction fails to open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/secure_record.h"
#include "tests/crypto/hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two keyed ends, as after an exchange with Ke = 0x11... and transcript hash 0x22...
struct Pair {
  SecureChannel a, b;  // the connecting end and the listening end
  Pair() {
    std::uint8_t ke[kSpake2KeySize], th[kSha256Size];
    std::memset(ke, 0x11, sizeof ke);
    std::memset(th, 0x22, sizeof th);
    EXPECT_TRUE(a.Init(Spake2Role::kA, ke, th));
    EXPECT_TRUE(b.Init(Spake2Role::kB, ke, th));
  }
};

Bytes Seal(RecordSealer& s, const Bytes& plain) {
  Bytes out(plain.size() + kRecordOverhead);
  EXPECT_TRUE(s.Seal(ConstBytes(plain), out.data()));
  return out;
}

bool Open(RecordOpener& o, const Bytes& record, Bytes* plain = nullptr) {
  Bytes out(record.size() > kRecordOverhead ? record.size() - kRecordOverhead : 1);
  const bool ok = o.Open(ConstBytes(record), out.data());
  if (plain) *plain = out;
  return ok;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

TEST(RecordKeys, TwoDistinctKeysThatDependOnKeAndTranscript) {
  std::uint8_t ke[kSpake2KeySize], th[kSha256Size], c2s[kAeadKeySize], s2c[kAeadKeySize];
  std::uint8_t c2s2[kAeadKeySize], s2c2[kAeadKeySize];
  std::memset(ke, 0x11, sizeof ke);
  std::memset(th, 0x22, sizeof th);
  ASSERT_TRUE(DeriveRecordKeys(ke, th, c2s, s2c));
  EXPECT_NE(Hex(c2s, sizeof c2s), Hex(s2c, sizeof s2c));
  // HKDF-SHA256(salt = th, ikm = Ke, info = "corvane c2s" / "corvane s2c"), as documented.
  std::uint8_t expect[kAeadKeySize];
  ASSERT_TRUE(HkdfSha256(ConstBytes(th, sizeof th), ConstBytes(ke, sizeof ke), ConstBytes(std::string("corvane c2s")),
                         expect, sizeof expect));
  EXPECT_EQ(Hex(c2s, sizeof c2s), Hex(expect, sizeof expect));
  ASSERT_TRUE(HkdfSha256(ConstBytes(th, sizeof th), ConstBytes(ke, sizeof ke), ConstBytes(std::string("corvane s2c")),
                         expect, sizeof expect));
  EXPECT_EQ(Hex(s2c, sizeof s2c), Hex(expect, sizeof expect));

  th[0] ^= 1;
  ASSERT_TRUE(DeriveRecordKeys(ke, th, c2s2, s2c2));
  EXPECT_NE(Hex(c2s, sizeof c2s), Hex(c2s2, sizeof c2s2));
  th[0] ^= 1;
  ke[15] ^= 1;
  ASSERT_TRUE(DeriveRecordKeys(ke, th, c2s2, s2c2));
  EXPECT_NE(Hex(s2c, sizeof s2c), Hex(s2c2, sizeof s2c2));
}

// The layout on the wire: length (LE) | ChaCha20-Poly1305(nonce = 0^4 | counter BE, aad = length).
TEST(Record, LayoutIsLengthThenAeadWithTheCounterAsNonce) {
  std::uint8_t key[kAeadKeySize];
  std::memset(key, 0x5c, sizeof key);
  RecordSealer sealer;
  ASSERT_TRUE(sealer.SetKey(key));
  sealer.SetCounterForTest(0x0102030405060708ull);
  const Bytes plain = Pattern(300, 3);
  const Bytes record = Seal(sealer, plain);
  EXPECT_EQ(sealer.Counter(), 0x0102030405060709ull);

  ASSERT_EQ(record.size(), 4 + 300 + 16u);
  EXPECT_EQ(Hex(record.data(), 4), "2c010000");
  EXPECT_EQ(RecordPlainLength(record.data()), 300u);
  Aead aead;
  ASSERT_TRUE(aead.SetKey(key));
  const Bytes nonce = Unhex("00000000 0102030405060708");
  Bytes expect(300 + kAeadTagSize);
  ASSERT_TRUE(aead.Seal(nonce.data(), ConstBytes(record.data(), 4), ConstBytes(plain), expect.data()));
  EXPECT_EQ(Hex(record.data() + 4, record.size() - 4), Hex(expect));
}

TEST(Record, RoundTripsBothWaysAtEverySizeAndInPlace) {
  Pair p;
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{32768 + 16}, kRecordMaxPlain}) {
    const Bytes plain = Pattern(n, static_cast<std::uint8_t>(n));
    Bytes got;
    ASSERT_TRUE(Open(p.b.Incoming(), Seal(p.a.Outgoing(), plain), &got)) << n;
    EXPECT_EQ(got, plain);
    ASSERT_TRUE(Open(p.a.Incoming(), Seal(p.b.Outgoing(), plain), &got)) << n;
    EXPECT_EQ(got, plain);
  }
  // In place: the plaintext already sits where the ciphertext goes.
  const Bytes plain = Pattern(1000, 9);
  Bytes buf(kRecordLengthSize + plain.size() + kAeadTagSize);
  std::memcpy(buf.data() + kRecordLengthSize, plain.data(), plain.size());
  ASSERT_TRUE(p.a.Outgoing().Seal(ConstBytes(buf.data() + kRecordLengthSize, plain.size()), buf.data()));
  EXPECT_NE(Bytes(buf.begin() + 4, buf.begin() + 4 + 1000), plain);
  ASSERT_TRUE(p.b.Incoming().Open(ConstBytes(buf), buf.data() + kRecordLengthSize));
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 4 + 1000), plain);
}

TEST(Record, RefusesLengthsOutOfRange) {
  Pair p;
  Bytes out(kRecordMaxSize + 1);
  const Bytes big(kRecordMaxPlain + 1, 1);
  EXPECT_FALSE(p.a.Outgoing().Seal(ConstBytes(), out.data()));
  EXPECT_FALSE(p.a.Outgoing().Seal(ConstBytes(big), out.data()));
  EXPECT_EQ(p.a.Outgoing().Counter(), 0u);  // nothing was used up
  const struct {
    const char* bytes;
    std::size_t length;
  } lengths[] = {{"00000000", 0}, {"01000000", 1}, {"00000100", 65536}, {"01000100", 0}, {"ffffffff", 0}};
  for (const auto& l : lengths) EXPECT_EQ(RecordPlainLength(Unhex(l.bytes).data()), l.length) << l.bytes;
  RecordSealer unkeyed;
  EXPECT_FALSE(unkeyed.Seal(ConstBytes(Bytes(4, 0)), out.data()));
}

// Each change to a record fails to open it, and the stream stays broken: the next genuine
// record fails too.
TEST(Record, AChangedRecordFailsAndBreaksTheStream) {
  const Bytes plain = Pattern(200, 1);
  const struct {
    const char* what;
    std::size_t byte;
    std::uint8_t flip;
    int truncate;
  } cases[] = {
      {"length", 0, 0x01, 0},      {"length high byte", 3, 0x80, 0}, {"first ciphertext byte", 4, 0x01, 0},
      {"last ciphertext byte", 203, 0x40, 0}, {"first tag byte", 204, 0x01, 0}, {"last tag byte", 219, 0x80, 0},
      {"cut short", 0, 0, 1},
  };
  for (const auto& c : cases) {
    Pair p;
    Bytes record = Seal(p.a.Outgoing(), plain);
    record[c.byte] ^= c.flip;
    if (c.truncate) record.pop_back();
    Bytes got;
    EXPECT_FALSE(Open(p.b.Incoming(), record, &got)) << c.what;
    EXPECT_TRUE(p.b.Incoming().Broken()) << c.what;
    EXPECT_FALSE(Open(p.b.Incoming(), Seal(p.a.Outgoing(), plain))) << c.what;
  }
}

TEST(Record, ReplayedReorderedDroppedOrReflectedRecordsFail) {
  const Bytes plain = Pattern(64, 2);
  {
    Pair p;
    const Bytes r0 = Seal(p.a.Outgoing(), plain);
    ASSERT_TRUE(Open(p.b.Incoming(), r0));
    EXPECT_FALSE(Open(p.b.Incoming(), r0)) << "replayed";
  }
  {
    Pair p;
    const Bytes r0 = Seal(p.a.Outgoing(), plain);
    const Bytes r1 = Seal(p.a.Outgoing(), plain);
    EXPECT_FALSE(Open(p.b.Incoming(), r1)) << "reordered";
    EXPECT_FALSE(Open(p.b.Incoming(), r0)) << "after a failure";
  }
  {
    Pair p;
    const Bytes r0 = Seal(p.a.Outgoing(), plain);
    Seal(p.a.Outgoing(), plain);
    const Bytes r2 = Seal(p.a.Outgoing(), plain);
    ASSERT_TRUE(Open(p.b.Incoming(), r0));
    EXPECT_FALSE(Open(p.b.Incoming(), r2)) << "one dropped";
  }
  {
    Pair p;
    // A's own record sent back to A: the directions have different keys.
    EXPECT_FALSE(Open(p.a.Incoming(), Seal(p.a.Outgoing(), plain))) << "reflected";
  }
  {
    // A channel keyed from another exchange opens nothing.
    Pair p;
    SecureChannel other;
    std::uint8_t ke[kSpake2KeySize], th[kSha256Size];
    std::memset(ke, 0x12, sizeof ke);
    std::memset(th, 0x22, sizeof th);
    ASSERT_TRUE(other.Init(Spake2Role::kB, ke, th));
    EXPECT_FALSE(Open(other.Incoming(), Seal(p.a.Outgoing(), plain))) << "other key";
  }
}

TEST(Record, TheCounterIsNeverUsedAtItsLimit) {
  Pair p;
  p.a.Outgoing().SetCounterForTest(kRecordCounterLimit - 1);
  p.b.Incoming().SetCounterForTest(kRecordCounterLimit - 1);
  const Bytes plain = Pattern(10, 4);
  const Bytes last = Seal(p.a.Outgoing(), plain);
  ASSERT_TRUE(Open(p.b.Incoming(), last));
  Bytes out(plain.size() + kRecordOverhead);
  EXPECT_FALSE(p.a.Outgoing().Seal(ConstBytes(plain), out.data()));
  EXPECT_EQ(p.a.Outgoing().Counter(), kRecordCounterLimit);
  // A record made with the limit as nonce would not be opened either.
  EXPECT_FALSE(Open(p.b.Incoming(), last));
}

// Several sealers keyed alike seal one direction's records, each with the number it was given,
// in any order of time: the peer opens them in the order of their numbers, and only so.
TEST(Record, NumberedRecordsOfSeveralLanesOpenInTheirNumbersOrder) {
  Pair p;
  RecordNumbers numbers;
  std::vector<Bytes> records(4);
  std::uint64_t n[4];
  for (std::uint64_t& k : n) ASSERT_TRUE(numbers.Take(&k));
  EXPECT_EQ((std::vector<std::uint64_t>{n[0], n[1], n[2], n[3]}), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  for (int i : {3, 1, 2, 0}) {  // sealed out of order, on lanes 1 and 2
    const Bytes plain = Pattern(100 + i, static_cast<std::uint8_t>(i));
    records[i].resize(plain.size() + kRecordOverhead);
    ASSERT_TRUE(p.a.Outgoing(1 + i % 2).SealNumbered(n[i], ConstBytes(plain), records[i].data()));
  }
  EXPECT_EQ(p.a.Outgoing(1).Counter(), 0u);  // the lanes' own counters are left alone
  // Out of place on another lane with the wrong number: refused, and that lane is not broken.
  Bytes out(200);
  EXPECT_FALSE(p.b.Incoming(3).OpenNumbered(n[1], ConstBytes(records[0]), out.data()));
  EXPECT_TRUE(p.b.Incoming(3).OpenNumbered(n[3], ConstBytes(records[3]), out.data()));
  for (int i = 0; i < 4; ++i) {
    Bytes plain;
    ASSERT_TRUE(Open(p.b.Incoming(), records[i], &plain)) << i;
    EXPECT_EQ(plain, Pattern(100 + i, static_cast<std::uint8_t>(i))) << i;
  }
  // The numbers run out one short of the limit, and the limit itself is never sealed.
  numbers.SetNextForTest(kRecordCounterLimit - 1);
  std::uint64_t last = 0;
  ASSERT_TRUE(numbers.Take(&last));
  EXPECT_EQ(last, kRecordCounterLimit - 1);
  EXPECT_FALSE(numbers.Take(&last));
  EXPECT_EQ(last, kRecordCounterLimit - 1);
  const Bytes plain = Pattern(10, 1);
  Bytes sealed(plain.size() + kRecordOverhead);
  EXPECT_FALSE(p.a.Outgoing(2).SealNumbered(kRecordCounterLimit, ConstBytes(plain), sealed.data()));
}

TEST(Record, ChannelFromAnUnconfirmedExchangeIsRefused) {
  Spake2 a(Spake2Role::kA, ConstBytes(std::string("a")), ConstBytes(std::string("b")));
  SecureChannel c;
  EXPECT_FALSE(c.Init(Spake2Role::kA, a));
}

}  // namespace
