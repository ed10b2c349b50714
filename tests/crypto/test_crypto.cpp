// The crypto services against published known answers, and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "tests/crypto/hex.h"

namespace {

TEST(CryptoLibrary, StartsAndNamesItsVersion) {
  ASSERT_TRUE(CryptoStartup());
  // A second start in the same process must succeed as well, so callers need not know whether
  // another part has already started the library.
  EXPECT_TRUE(CryptoStartup());
  const std::string version = CryptoLibraryVersion();
  // Compares just the first two characters, so any 1.x version passes while 10.x does not; the
  // text is printed on failure.
  EXPECT_EQ(version.compare(0, 2, "1."), 0) << version;
}

// FIPS 180-2 appendix B and the empty message.
TEST(Sha256, KnownAnswersOneShotAndInParts) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kSha256Size];
    ASSERT_TRUE(Sha256(ConstBytes(c.message), out));
    EXPECT_EQ(Hex(out, sizeof out), c.digest) << c.message;

    // The same message in pieces of 1, 2, 3, ... bytes.
    Sha256Hasher h;
    ASSERT_TRUE(h.Ok());
    std::size_t at = 0;
    // The step grows by one and min cuts the last piece to what is left. The 56-byte message goes
    // in as 1 + 2 + ... + 10 = 55 bytes and then 1 more, "abc" as 1 + 2. The empty message never
    // enters the loop, so Final without any Update must give the digest of nothing.
    for (std::size_t step = 1; at < c.message.size(); ++step) {
      const std::size_t n = std::min(step, c.message.size() - at);
      h.Update(ConstBytes(c.message.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(h.Final(out));
    EXPECT_EQ(Hex(out, sizeof out), c.digest) << c.message;
  }
}

TEST(Sha256, HasherStartsOverAfterFinalAndTakesAMillionBytes) {
  Sha256Hasher h;
  std::uint8_t out[kSha256Size];
  // If Final left any state behind, these bytes would count towards the second digest, which is
  // that of the million letters alone.
  h.Update(ConstBytes(std::string("something else first")));
  ASSERT_TRUE(h.Final(out));
  const std::string thousand(1000, 'a');
  // 1000 updates of 1000 bytes. As 1000 is 15 blocks of 64 bytes and 40 over, the hasher has to
  // carry a part-filled block from one update to the next.
  for (int i = 0; i < 1000; ++i) h.Update(ConstBytes(thousand));
  ASSERT_TRUE(h.Final(out));
  EXPECT_EQ(Hex(out, sizeof out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Cases) {
  const struct {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kSha256Size];
    ASSERT_TRUE(HmacSha256(ConstBytes(c.key), ConstBytes(c.data), out));
    EXPECT_EQ(Hex(out, sizeof out), c.mac) << c.data;
  }
}

// HMAC fills a key shorter than its 64-byte block with zero bytes, so no key at all and 64 zero
// bytes become the same block and must give the same code.
TEST(HmacSha256, EmptyKeyIsTheZeroKey) {
  std::uint8_t a[kSha256Size], b[kSha256Size];
  const std::vector<std::uint8_t> zeros(64, 0);
  ASSERT_TRUE(HmacSha256(ConstBytes(), ConstBytes(std::string("data")), a));
  ASSERT_TRUE(HmacSha256(ConstBytes(zeros), ConstBytes(std::string("data")), b));
  EXPECT_EQ(Hex(a, sizeof a), Hex(b, sizeof b));
}

// RFC 5869 test cases 1 (salt and info) and 3 (neither); both expand over two blocks.
TEST(HkdfSha256, Rfc5869Cases) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const struct {
    std::vector<std::uint8_t> salt, info;
    const char* okm;
  } cases[] = {
      {Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // 42 bytes are the whole first 32-byte block and 10 bytes of the second, so both the chaining
    // of blocks and the cut of the last one are checked.
    std::uint8_t okm[42];
    ASSERT_TRUE(HkdfSha256(ConstBytes(c.salt), ConstBytes(ikm), ConstBytes(c.info), okm, sizeof okm));
    EXPECT_EQ(Hex(okm, sizeof okm), c.okm);
  }
}

TEST(HkdfSha256, OutputLengthBounds) {
  // One byte more than the longest output, so the length that must be refused is still backed by
  // real memory. The bounds are tested from both sides: 0 and the maximum plus one fail, the
  // maximum itself succeeds.
  std::vector<std::uint8_t> out(kHkdfSha256MaxOutput + 1);
  const std::vector<std::uint8_t> ikm(16, 1);
  EXPECT_FALSE(HkdfSha256(ConstBytes(), ConstBytes(ikm), ConstBytes(), out.data(), 0));
  EXPECT_FALSE(HkdfSha256(ConstBytes(), ConstBytes(ikm), ConstBytes(), out.data(), out.size()));
  ASSERT_TRUE(HkdfSha256(ConstBytes(), ConstBytes(ikm), ConstBytes(), out.data(), kHkdfSha256MaxOutput));
  // A shorter output is the start of a longer one.
  std::uint8_t head[40];
  ASSERT_TRUE(HkdfSha256(ConstBytes(), ConstBytes(ikm), ConstBytes(), head, sizeof head));
  EXPECT_EQ(std::memcmp(head, out.data(), sizeof head), 0);
}

// RFC 9106 section 5.3.
TEST(Argon2id, Rfc9106Vector) {
  std::uint8_t tag[32];
  // The inputs are password, salt, secret and associated data, then 3 passes, 32 KiB of memory and
  // 4 lanes. The temporary vectors live until the end of the full expression, so the views on them
  // stay valid during the call.
  ASSERT_TRUE(Argon2id(ConstBytes(std::vector<std::uint8_t>(32, 1)), ConstBytes(std::vector<std::uint8_t>(16, 2)),
                       ConstBytes(std::vector<std::uint8_t>(8, 3)), ConstBytes(std::vector<std::uint8_t>(12, 4)), 3,
                       32, 4, tag, sizeof tag));
  EXPECT_EQ(Hex(tag, sizeof tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // The five-byte salt is below Argon2's minimum of eight. The costs are within its bounds, 32 KiB
  // for one lane where 8 would do, so the salt is what gets refused.
  EXPECT_FALSE(Argon2id(ConstBytes(std::string("pw")), ConstBytes(std::string("short")), ConstBytes(), ConstBytes(),
                        1, 32, 1, tag, sizeof tag));
}

// RFC 8439 section 2.8.2.
struct Rfc8439Aead {
  std::vector<std::uint8_t> key = Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<std::uint8_t> nonce = Unhex("070000004041424344454647");
  std::vector<std::uint8_t> aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // Hexadecimal text of the ciphertext, as long as the plaintext, with the 16-byte tag behind it:
  // 114 + 16 = 130 bytes. Seal writes and Open expects this same order.
  std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2658"
      "6cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(AeadChaCha20Poly1305, Rfc8439SealAndOpen) {
  Rfc8439Aead v;
  Aead aead;
  // No cipher is named here; the known answer below holds only if the default is
  // ChaCha20-Poly1305.
  ASSERT_TRUE(aead.SetKey(v.key.data()));
  std::vector<std::uint8_t> out(v.plain.size() + kAeadTagSize);
  ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(v.plain), out.data()));
  EXPECT_EQ(Hex(out), v.sealed);

  std::vector<std::uint8_t> back(v.plain.size());
  ASSERT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(out), back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), v.plain);

  // In place, both ways.
  std::vector<std::uint8_t> buf(v.plain.begin(), v.plain.end());
  // Seal writes the tag behind the ciphertext, so the buffer needs 16 bytes more than the text.
  // The input view below still covers the text alone; otherwise the room for the tag would be
  // sealed too.
  buf.resize(v.plain.size() + kAeadTagSize);
  ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(buf.data(), v.plain.size()), buf.data()));
  EXPECT_EQ(Hex(buf), v.sealed);
  ASSERT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(buf), buf.data()));
  // The opened text covers only the front of the buffer. The last 16 bytes are left over from the
  // tag and stay out of the comparison.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + v.plain.size()), v.plain);
}

// The GCM specification's test case 16 (McGrew and Viega): AES-256, a 96-bit IV, associated data.
struct GcmCase16 {
  std::vector<std::uint8_t> key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::vector<std::uint8_t> nonce = Unhex("cafebabefacedbaddecaf888");
  std::vector<std::uint8_t> aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes, that is three AES blocks of 16 and a last one of 12, so the handling of a partly
  // filled block is covered.
  std::vector<std::uint8_t> plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  std::string sealed =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST(AeadAes256Gcm, GcmTestCase16SealAndOpen) {
  GcmCase16 v;
  Aead aead;
  ASSERT_TRUE(aead.SetKey(v.key.data(), AeadCipher::kAes256Gcm));
  std::vector<std::uint8_t> out(v.plain.size() + kAeadTagSize);
  ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(v.plain), out.data()));
  EXPECT_EQ(Hex(out), v.sealed);
  std::vector<std::uint8_t> back(v.plain.size());
  ASSERT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(out), back.data()));
  EXPECT_EQ(back, v.plain);
  // In place.
  std::vector<std::uint8_t> buf = v.plain;
  buf.resize(v.plain.size() + kAeadTagSize);
  ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(buf.data(), v.plain.size()), buf.data()));
  EXPECT_EQ(Hex(buf), v.sealed);
  ASSERT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(buf), buf.data()));
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(v.plain.size())), v.plain);
}

// A key set again with the other cipher seals with that one: a ChaCha20-Poly1305 message does not
// open as AES-256-GCM under the same key, nor the other way round.
TEST(Aead, KeyedAgainWithTheOtherCipherUsesIt) {
  // Both ciphers take a 32-byte key, a 12-byte nonce and a 16-byte tag, so the same vector can be
  // fed to either and only the choice of cipher differs.
  Rfc8439Aead v;
  Aead aead;
  ASSERT_TRUE(aead.SetKey(v.key.data(), AeadCipher::kAes256Gcm));
  std::vector<std::uint8_t> out(v.plain.size()), gcm(v.plain.size() + kAeadTagSize);
  EXPECT_FALSE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(Unhex(v.sealed)), out.data()));
  ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(v.plain), gcm.data()));
  EXPECT_NE(Hex(gcm), v.sealed);
  // The same object is keyed again on purpose: the new call has to replace the cipher as well as
  // the key, or the genuine message below would not open.
  ASSERT_TRUE(aead.SetKey(v.key.data(), AeadCipher::kChaCha20Poly1305));
  EXPECT_FALSE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(gcm), out.data()));
  EXPECT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(Unhex(v.sealed)), out.data()));
}

TEST(Aead, AnyChangeFailsToOpenAndLeavesZeros) {
  for (const AeadCipher cipher : {AeadCipher::kChaCha20Poly1305, AeadCipher::kAes256Gcm}) {
    SCOPED_TRACE(cipher == AeadCipher::kAes256Gcm ? "AES-256-GCM" : "ChaCha20-Poly1305");
    Rfc8439Aead v;
    Aead aead;
    ASSERT_TRUE(aead.SetKey(v.key.data(), cipher));
    std::vector<std::uint8_t> sealed(v.plain.size() + kAeadTagSize);
    ASSERT_TRUE(aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(v.plain), sealed.data()));
    // The published answer belongs to ChaCha20-Poly1305 alone; for AES-256-GCM the message just
    // sealed serves as the genuine one.
    if (cipher == AeadCipher::kChaCha20Poly1305) {
      ASSERT_EQ(Hex(sealed), v.sealed);
    }
    const std::size_t n = v.plain.size();
    // Each number is the index of the byte to change, and -1 leaves that input alone. With n = 114
    // the ciphertext is bytes 0 to 113 and the tag 114 to 129, so both ends of both parts are hit.
    const struct {
      const char* what;
      int sealedByte, aadByte, nonceByte;
    } cases[] = {
        {"first ciphertext byte", 0, -1, -1}, {"last ciphertext byte", static_cast<int>(n - 1), -1, -1},
        {"first tag byte", static_cast<int>(n), -1, -1}, {"last tag byte", static_cast<int>(n + 15), -1, -1},
        {"associated data", -1, 5, -1},       {"nonce", -1, -1, 11},
    };
    for (const auto& c : cases) {
      // Fresh copies for each case, so exactly one bit differs from the genuine message and a
      // refusal can be put down to that change.
      auto s = sealed;
      auto aad = v.aad;
      auto nonce = v.nonce;
      if (c.sealedByte >= 0) s[c.sealedByte] ^= 0x01;
      if (c.aadByte >= 0) aad[c.aadByte] ^= 0x80;
      if (c.nonceByte >= 0) nonce[c.nonceByte] ^= 0x01;
      // Filled with a value other than zero, so that zeros afterwards prove Open cleared the
      // buffer and did not just leave it as it was.
      std::vector<std::uint8_t> out(n, 0xEE);
      EXPECT_FALSE(aead.Open(nonce.data(), ConstBytes(aad), ConstBytes(s), out.data())) << c.what;
      EXPECT_EQ(out, std::vector<std::uint8_t>(n, 0)) << c.what;
    }
    std::uint8_t small[1];
    // 15 bytes cannot even hold a tag. The length must be checked before the tag size is taken
    // off, since 15 - 16 wraps round in an unsigned type.
    EXPECT_FALSE(aead.Open(v.nonce.data(), ConstBytes(), ConstBytes(sealed.data(), kAeadTagSize - 1), small));
    // After the failures the key still opens the genuine message.
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(sealed), out.data()));
  }
}

TEST(AeadChaCha20Poly1305, RefusesWithoutKey) {
  Aead aead;
  // The output has room for the one byte and its tag, 17 in all, so the missing key is the only
  // reason for Seal to refuse.
  std::uint8_t nonce[kAeadNonceSize] = {}, out[32];
  EXPECT_FALSE(aead.Seal(nonce, ConstBytes(), ConstBytes(std::string("x")), out));
}

TEST(RandomBytes, FillsAndDiffers) {
  // Both start as zeros, so a call that reported success without writing would be noticed. Two
  // real draws of 32 bytes are equal with a chance of 1 in 2^256.
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(Hex(a, sizeof a), Hex(b, sizeof b));
  EXPECT_NE(Hex(a, sizeof a), std::string(64, '0'));
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
  const std::uint8_t a[4] = {1, 2, 3, 4};
  // The differences sit at the two ends, which catches a comparison that looks at one end only or
  // stops a byte short.
  const std::uint8_t first[4] = {0, 2, 3, 4};
  const std::uint8_t last[4] = {1, 2, 3, 5};
  EXPECT_TRUE(ConstantTimeEqual(a, a, 4));
  EXPECT_FALSE(ConstantTimeEqual(a, first, 4));
  EXPECT_FALSE(ConstantTimeEqual(a, last, 4));
  // The length decides: the first three bytes agree and the differing fourth is not looked at.
  // With length 0 nothing is compared and the result is equal.
  EXPECT_TRUE(ConstantTimeEqual(a, last, 3));
  EXPECT_TRUE(ConstantTimeEqual(a, first, 0));
}

// --- P-256 ---

const char* const kG =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315e"
    "cecbb6406837bf51f5";
// Twice the generator in the same uncompressed form: the prefix 04, then x and y of 32 bytes each,
// 65 bytes in all.
const char* const kTwoG =
    "047cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc4766997807775510db8ed040293d9ac69f7430dbba7dade63ce982"
    "299e04b79d227873d1";
// The number n of points in the group: n times the generator is the identity, so scalars count
// modulo n.
const char* const kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// The identity has no x and y to write, so Encode returns false for it and the word stands in for
// the text. Any other failure of Encode gives the same word, which is why the tests also ask
// IsIdentity.
std::string Encoded(P256Group& group, const EcPoint& p) {
  std::uint8_t out[kP256PointSize];
  if (!group.Encode(p, out)) return "identity";
  return Hex(out, sizeof out);
}

TEST(P256, GeneratorAndItsDouble) {
  P256Group group;
  ASSERT_TRUE(group.Ok());
  EcPoint g, sum, product;
  ASSERT_TRUE(group.Generator(&g));
  EXPECT_EQ(Encoded(group, g), kG);
  // Adding a point to itself is a case of its own, because the usual formula divides by the
  // difference of the two x values, here zero. Mul must arrive at the same point by its own route.
  ASSERT_TRUE(group.Add(g, g, &sum));
  EXPECT_EQ(Encoded(group, sum), kTwoG);
  EcScalar two;
  ASSERT_TRUE(two.SetBytesModOrder(ConstBytes(Unhex("02"))));
  ASSERT_TRUE(group.Mul(two, g, &product));
  EXPECT_EQ(Encoded(group, product), kTwoG);
}

TEST(P256, OrderMinusOneTimesGIsMinusGAndAddingGGivesTheIdentity) {
  P256Group group;
  EcPoint g, p, minusG;
  ASSERT_TRUE(group.Generator(&g));
  std::vector<std::uint8_t> nMinus1 = Unhex(kOrder);
  // The order ends in the byte 51, so this gives 50 and needs no borrow from the byte before.
  nMinus1.back() -= 1;
  EcScalar k;
  ASSERT_TRUE(k.SetBytesModOrder(ConstBytes(nMinus1)));
  ASSERT_TRUE(group.Mul(k, g, &p));
  ASSERT_TRUE(group.Negate(g, &minusG));
  EXPECT_EQ(Encoded(group, p), Encoded(group, minusG));
  // Without this the line above would also pass if Mul and Negate both handed back G unchanged.
  EXPECT_NE(Encoded(group, p), kG);
  // The result goes into one of the operands, so Add must cope with an output that is also an
  // input. G and -G share their x, which is the other special case of addition.
  ASSERT_TRUE(group.Add(p, g, &p));
  EXPECT_TRUE(group.IsIdentity(p));
  EXPECT_EQ(Encoded(group, p), "identity");
  // The negation of the identity is the identity.
  ASSERT_TRUE(group.Negate(p, &p));
  EXPECT_TRUE(group.IsIdentity(p));
}

TEST(P256, ScalarsReduceModuloTheOrder) {
  EcScalar s;
  std::uint8_t out[kP256ScalarSize];
  // An empty input is accepted and counts as zero. The order itself also becomes zero, which shows
  // that large values are reduced and not refused.
  ASSERT_TRUE(s.SetBytesModOrder(ConstBytes()));
  EXPECT_TRUE(s.IsZero());
  ASSERT_TRUE(s.SetBytesModOrder(ConstBytes(Unhex(kOrder))));
  EXPECT_TRUE(s.IsZero());
  // This is n + 1, ending in 52 where n ends in 51, so the remainder is 1. GetBytes writes it at
  // full width, big-endian with leading zeros.
  ASSERT_TRUE(s.SetBytesModOrder(ConstBytes(Unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"))));
  ASSERT_TRUE(s.GetBytes(out));
  EXPECT_EQ(Hex(out, sizeof out), "0000000000000000000000000000000000000000000000000000000000000001");
  // 2^256 mod n = 2^256 - n, for an input longer than 32 bytes.
  ASSERT_TRUE(s.SetBytesModOrder(ConstBytes(Unhex("01" + std::string(64, '0')))));
  ASSERT_TRUE(s.GetBytes(out));
  EXPECT_EQ(Hex(out, sizeof out), "00000000ffffffff00000000000000004319055258e8617b0c46353d039cdaaf");
}

TEST(P256, RandomScalarsAreNonZeroAndDiffer) {
  EcScalar a, b;
  ASSERT_TRUE(a.SetRandom());
  ASSERT_TRUE(b.SetRandom());
  std::uint8_t ba[kP256ScalarSize], bb[kP256ScalarSize];
  ASSERT_TRUE(a.GetBytes(ba));
  ASSERT_TRUE(b.GetBytes(bb));
  // A zero scalar would turn every product into the identity, so SetRandom must not deliver one.
  EXPECT_FALSE(a.IsZero());
  EXPECT_NE(Hex(ba, sizeof ba), Hex(bb, sizeof bb));
}

TEST(P256, DecodeRefusesWhatIsNoPointOfTheCurve) {
  P256Group group;
  EcPoint p;
  const std::vector<std::uint8_t> g = Unhex(kG);
  ASSERT_TRUE(group.Decode(ConstBytes(g), &p));
  EXPECT_EQ(Encoded(group, p), kG);

  auto offCurve = g;
  // Turns the last byte of y from f5 to f4. For one x the curve holds only y and p - y, and this
  // is neither.
  offCurve[kP256PointSize - 1] ^= 1;
  auto badPrefix = g;
  badPrefix[0] = 0x05;
  // x = p (the field prime) is out of range even though x mod p might fit.
  auto xIsPrime = g;
  const auto prime = Unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Starts at byte 1 to keep the prefix 04, so only x is replaced and the refusal cannot come from
  // the prefix.
  std::copy(prime.begin(), prime.end(), xIsPrime.begin() + 1);
  const std::vector<std::uint8_t> zeros(kP256PointSize, 0);
  auto zeroPoint = zeros;
  // The prefix is valid here, but x = y = 0 does not satisfy the curve equation, whose constant
  // term is not zero.
  zeroPoint[0] = 0x04;
  const std::vector<std::uint8_t> cases[] = {
      offCurve, badPrefix, xIsPrime, zeroPoint,
      std::vector<std::uint8_t>(g.begin(), g.end() - 1),          // short
      [&] { auto v = g; v.push_back(0); return v; }(),           // long
      std::vector<std::uint8_t>(g.begin(), g.begin() + 33),      // compressed-length, not allowed here
      std::vector<std::uint8_t>{0x00},                            // the SEC1 identity
  };
  for (const auto& c : cases) {
    EcPoint q;
    EXPECT_FALSE(group.Decode(ConstBytes(c), &q)) << Hex(c);
    // After a refusal the output must be the identity and not a half-read point. q is new in each
    // turn, so nothing is carried over from the case before.
    EXPECT_TRUE(group.IsIdentity(q));
  }
}

TEST(P256, DecodesACompressedPointWhenAllowed) {
  P256Group group;
  // G compressed: y of G ends in ...f5, odd, so the prefix is 03.
  const auto compressed = Unhex("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EcPoint p;
  // Compressed points have to be asked for with the third argument; by default even a valid one is
  // refused.
  EXPECT_FALSE(group.Decode(ConstBytes(compressed), &p));
  ASSERT_TRUE(group.Decode(ConstBytes(compressed), &p, true));
  EXPECT_EQ(Encoded(group, p), kG);
  auto even = compressed;
  // Prefix 02 asks for the even root. The field prime p is odd and so is the y of G, so p - y is
  // even, and that is the y of -G.
  even[0] = 0x02;
  ASSERT_TRUE(group.Decode(ConstBytes(even), &p, true));
  EcPoint g, minusG;
  ASSERT_TRUE(group.Generator(&g));
  ASSERT_TRUE(group.Negate(g, &minusG));
  EXPECT_EQ(Encoded(group, p), Encoded(group, minusG));
}

}  // namespace

#include "platform/thread.h"

namespace {

// One worker's share of the concurrent test: its own hasher, cipher and group.
struct Worker {
  // Set after the last round; the test reads the three strings only after waiting for it, so they
  // are never read while the worker still writes.
  PlatEvent done;
  std::string digest, opened, point;
  static std::uint32_t Run(void* param) {
    auto* w = static_cast<Worker*>(param);
    for (int round = 0; round < 20; ++round) {
      // Hasher, cipher and group are built anew in each round, so setting them up and tearing them
      // down also runs side by side in the threads.
      Sha256Hasher h;
      h.Update(ConstBytes(std::string("abc")));
      std::uint8_t d[kSha256Size];
      w->digest = h.Final(d) ? Hex(d, sizeof d) : "fail";

      Rfc8439Aead v;
      Aead aead;
      std::vector<std::uint8_t> sealed(v.plain.size() + kAeadTagSize), back(v.plain.size());
      // The chain stops at the first call that fails, and the result becomes "fail", which matches
      // none of the expected texts.
      const bool ok = aead.SetKey(v.key.data()) &&
                      aead.Seal(v.nonce.data(), ConstBytes(v.aad), ConstBytes(v.plain), sealed.data()) &&
                      aead.Open(v.nonce.data(), ConstBytes(v.aad), ConstBytes(sealed), back.data());
      w->opened = ok ? std::string(back.begin(), back.end()) : "fail";

      P256Group group;
      EcPoint g, twoG;
      EcScalar two;
      w->point = two.SetBytesModOrder(ConstBytes(Unhex("02"))) && group.Generator(&g) && group.Mul(two, g, &twoG)
                     ? Encoded(group, twoG)
                     : "fail";
    }
    w->done.Set();
    return 0;
  }
};

TEST(CryptoThreads, ServicesGiveTheSameAnswersFromManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  Worker workers[kThreads];
  for (auto& w : workers) {
    ThreadHandle t = ThreadCreate(&Worker::Run, &w, kThreadPriorityNormal, nullptr);
    ASSERT_NE(t, nullptr);
    // The handle is given up at once because the end of the work is learnt from the done event,
    // not from the thread.
    ThreadRelease(t);
  }
  for (auto& w : workers) {
    // The wait must come before the comparisons below. The workers array belongs to this test, and
    // each thread writes into its own element until it sets the event.
    ASSERT_TRUE(w.done.Wait(60000));
    EXPECT_EQ(w.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(w.opened, Rfc8439Aead().plain);
    EXPECT_EQ(w.point, kTwoG);
  }
}

}  // namespace
