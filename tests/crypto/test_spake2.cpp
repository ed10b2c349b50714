// SPAKE2 against the test vectors of RFC 9382, Appendix B (P256-SHA256-HKDF-HMAC-SHA256, no
// AAD), copied from the RFC; and runs of two ends with passphrases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/spake2.h"
#include "tests/crypto/hex.h"

namespace {

// Drives both roles of the SPAKE2 exchange in one process, first with fixed scalars against the
// published vectors, then with passphrases and random scalars. An end is started to yield its
// share, finished with the peer's share to yield its own confirmation, and then checks the peer's
// confirmation; only after that are the session keys compared. The later tests break one input or
// one step at a time. A refused step ends that Spake2 object, so each case builds new ones.
struct Vector {
  // Identities are plain text, not hex, and may be empty. An empty one still takes its place in tt
  // as eight zero length bytes.
  const char* idA;
  const char* idB;
  // The passphrase scalar both ends share, as 64 hex digits (32 bytes). The vectors give it
  // directly, so passphrase normalisation and derivation play no part in them.
  const char* w;
  const char* x;
  // Uncompressed point: 04, then 32 bytes of X and 32 of Y, so 65 bytes or 130 hex digits. The
  // same form is used for pB.
  const char* pA;
  const char* y;
  const char* pB;
  // Six fields in fixed order: idA, idB, pA, pB, the shared point and w, each behind an 8-byte
  // little-endian length. In the first vector 0600000000000000 precedes "server", 4100000000000000
  // (65) precedes each point and 2000000000000000 (32) precedes w.
  const char* tt;
  // SHA-256 of tt. Its 32 bytes are also the two 16-byte keys ke and ka laid end to end, which is
  // why the struct has no separate fields for them.
  const char* hashTT;
  // Each direction confirms with its own key: kcA goes with confA, kcB with confB.
  const char* kcA;
  const char* kcB;
  const char* confA;
  const char* confB;
};

// RFC 9382, Appendix B.
const Vector kVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470"
     "f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676"
     "d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "06000000000000007365727665720600000000000000636c69656e744100000"
     "00000000004a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751"
     "470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c4"
     "1000000000000000406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf43"
     "67a420676d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a"
     "1e0b741000000000000000412af7e89717850671913e6b469ace67bd90a4df8ce45c2a"
     "f19010175e37eed69f75897996d539356e2fa6a406d528501f907e04d97515fbe83db2"
     "77b715d332520000000000000002ee57912099d31560b3a44b1184b9b4866e904c49d1"
     "2ac5042c97dca461b1a5f",
     "0e0672dc86f8e45565d338b0540abe6915bdf72e2b35b5c9e5663168e960a91b", "00c12546835755c86d8c0db7851ae86f",
     "a9fa3406c3b781b93d804485430ca27a", "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd8"
     "5f44fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974"
     "a61b881a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc",
     "00000000000000000600000000000000636c69656e74410000000000000004a"
     "897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba9"
     "66578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a4100000000000"
     "00004e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b8"
     "81a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc4100000"
     "000000000048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a7"
     "35ebda82eac03e00112fd6a5710682767cff5361f7e819e53d8d3c3a2922e0d837aa62"
     "0000000000000000548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e"
     "883e2efae",
     "642f05c473c2cd79909f9a841e2f30a70bf89b18180af97353ba198789c2b963", "c6be376fc7cd1301fd0a13adf3e7bffd",
     "b7243f4ae60440a49b3f8cab3c1fba07", "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2"
     "e15a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b0",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101"
     "e7cca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db",
     "06000000000000007365727665720000000000000000410000000000000004f"
     "88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b2"
     "98503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b04100000000000"
     "000040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7c"
     "ca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db4100000"
     "0000000000445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986"
     "afaf3ec8a988dc9c626fa3b99f58a7ca7c9b844bb3e8dd9554aafc5b53813504c1cbe2"
     "000000000000000626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b1"
     "4eae8c254",
     "005184ff460da2ce59062c87733c299c3521297d736598fc0a1127600efa1afb", "f3da53604f0aeecea5a33be7bddf6edf",
     "9e3f86848736f159bd92b6e107ec6799", "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f4"
     "6ca1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494"
     "662eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d",
     "00000000000000000000000000000000410000000000000004a65b367a3f613"
     "cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28"
     "de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66410000000000000004589f132"
     "18822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b6469"
     "2dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d4100000000000000041"
     "a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477"
     "f93c64d928edbbcd3e85a7c709b7ea73ee97986ce3d1438e1355437722000000000000"
     "0007bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "fc6374762ba5cf11f4b2caa08b2cd1b9907ae0e26e8d6234318d91583cd74c86", "5dbd2f477166b7fb6d61febbd77a5563",
     "7689b4654407a5faeffdc8f18359d8a3", "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

// Makes a std::string from a table entry so that its length travels with it. Used inline, the
// string is a temporary that lives only to the end of the full expression.
std::string Str(const char* s) { return std::string(s); }

TEST(Spake2, Rfc9382VectorsBothRoles) {
  for (const Vector& v : kVectors) {
    // Names the failing vector by its identities, which tell the four apart: both set, A empty, B
    // empty, both empty.
    SCOPED_TRACE(std::string("A='") + v.idA + "', B='" + v.idB + "'");
    Spake2 a(Spake2Role::kA, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    // Both ends get the identities in the same order, A's first, whichever role they play. Passing
    // "own, peer" instead would give the two ends different transcripts.
    Spake2 b(Spake2Role::kB, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    std::uint8_t pA[kSpake2ShareSize], pB[kSpake2ShareSize];
    // Both ends take the same w, but A uses x and B uses y. Fixing these scalars makes the shares
    // reproducible, so they can be compared with the vector.
    ASSERT_TRUE(a.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.x)), pA));
    ASSERT_TRUE(b.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.y)), pB));
    EXPECT_EQ(Hex(pA, sizeof pA), v.pA);
    EXPECT_EQ(Hex(pB, sizeof pB), v.pB);

    std::uint8_t confA[kSpake2ConfirmSize], confB[kSpake2ConfirmSize];
    // Each end is finished with the other's share and writes its own confirmation, so confA comes
    // from a and confB from b.
    ASSERT_TRUE(a.Finish(ConstBytes(pB, sizeof pB), confA));
    ASSERT_TRUE(b.Finish(ConstBytes(pA, sizeof pA), confB));
    // Both ends must reach the same transcript and key schedule although each computed the shared
    // point from its own scalar and the other's share.
    for (const Spake2* end : {&a, &b}) {
      EXPECT_EQ(Hex(end->Transcript()), v.tt);
      EXPECT_EQ(Hex(end->TranscriptHash(), kSha256Size), v.hashTT);
      const Spake2Schedule& s = end->ScheduleForTest();
      // For the first vector, ke is 0e0672dc...540abe69 and ka is 15bdf72e...e960a91b; joined they
      // give hashTT again.
      EXPECT_EQ(Hex(s.ke, kSpake2KeySize) + Hex(s.ka, kSpake2KeySize), v.hashTT);
      EXPECT_EQ(Hex(s.kcA, kSpake2KeySize), v.kcA);
      EXPECT_EQ(Hex(s.kcB, kSpake2KeySize), v.kcB);
    }
    EXPECT_EQ(Hex(confA, sizeof confA), v.confA);
    EXPECT_EQ(Hex(confB, sizeof confB), v.confB);

    // The confirmations cross over: B checks A's and A checks B's. Confirmed() is expected to be
    // true only after this step.
    EXPECT_TRUE(b.VerifyPeer(ConstBytes(confA, sizeof confA)));
    EXPECT_TRUE(a.VerifyPeer(ConstBytes(confB, sizeof confB)));
    EXPECT_TRUE(a.Confirmed());
    EXPECT_TRUE(b.Confirmed());
    // 32 hex digits are 16 bytes, so the session key is the first half of hashTT, the same bytes
    // as ke.
    EXPECT_EQ(Hex(a.SessionKey(), kSpake2KeySize), std::string(v.hashTT).substr(0, 32));
  }
}

// One whole run between two ends: true when both confirmed; the keys are compared too.
bool RunExchange(const std::string& passA, const std::string& passB, const std::string& idA = "a", const std::string& idB = "b",
         const std::string& idA2 = "a") {
  // idA2 is the name B believes A has. With its default both ends agree; a different value makes
  // the transcripts differ while the passphrases may still match.
  Spake2 a(Spake2Role::kA, ConstBytes(idA), ConstBytes(idB));
  Spake2 b(Spake2Role::kB, ConstBytes(idA2), ConstBytes(idB));
  std::uint8_t pA[kSpake2ShareSize], pB[kSpake2ShareSize], cA[kSpake2ConfirmSize], cB[kSpake2ConfirmSize];
  // A refused start or finish gives false, the same result as a failed confirmation.
  if (!a.Start(passA, pA) || !b.Start(passB, pB)) return false;
  if (!a.Finish(ConstBytes(pB, sizeof pB), cA) || !b.Finish(ConstBytes(pA, sizeof pA), cB)) return false;
  // Both checks run before either result is looked at, so a failure at B does not skip the check
  // at A.
  const bool bOk = b.VerifyPeer(ConstBytes(cA, sizeof cA));
  const bool aOk = a.VerifyPeer(ConstBytes(cB, sizeof cB));
  // Confirmation must succeed or fail on both sides together; one end accepting alone fails the
  // calling test, even when that test expects false.
  EXPECT_EQ(aOk, bOk);
  if (aOk && bOk) {
    EXPECT_EQ(Hex(a.SessionKey(), kSpake2KeySize), Hex(b.SessionKey(), kSpake2KeySize));
    EXPECT_EQ(Hex(a.TranscriptHash(), kSha256Size), Hex(b.TranscriptHash(), kSha256Size));
  }
  return aOk && bOk;
}

// The second run differs in outer blanks, case, a tab, a double space and a newline, which
// normalisation removes, leaving the same five words.
TEST(Spake2, EndsWithTheSamePassphraseAgree) {
  EXPECT_TRUE(RunExchange("amber cactus lobby tulip river", "amber cactus lobby tulip river"));
  // The passphrase is normalised before w is derived.
  EXPECT_TRUE(RunExchange("  Amber CACTUS\tlobby  tulip river\n", "amber cactus lobby tulip river"));
}

TEST(Spake2, DifferentPassphrasesOrIdentitiesFailBothConfirmations) {
  // One letter differs (river, rivet). That changes w, so the ends arrive at different shared
  // points and neither confirmation matches.
  EXPECT_FALSE(RunExchange("amber cactus lobby tulip river", "amber cactus lobby tulip rivet"));
  // Here w is the same at both ends, since it is derived from the passphrase alone. The mismatch
  // comes from the transcript, which holds "a" at one end and "another a" at the other.
  EXPECT_FALSE(RunExchange("same words here", "same words here", "a", "b", "another a"));
}

// With the passphrase, and so w, held constant, only the random scalar can make the two shares
// differ. Equal shares would mean that the scalar was repeated.
TEST(Spake2, EveryRunDrawsAFreshShare) {
  std::string shares[2];
  for (auto& share : shares) {
    Spake2 a(Spake2Role::kA, ConstBytes(std::string("a")), ConstBytes(std::string("b")));
    std::uint8_t pA[kSpake2ShareSize];
    ASSERT_TRUE(a.Start("one passphrase", pA));
    share = Hex(pA, sizeof pA);
  }
  EXPECT_NE(shares[0], shares[1]);
}

TEST(Spake2, RefusesAZeroScalar) {
  Spake2 a(Spake2Role::kA, ConstBytes(std::string("a")), ConstBytes(std::string("b")));
  std::uint8_t pA[kSpake2ShareSize];
  // The empty byte string stands for the scalar zero, while w is a valid one, so the refusal is
  // down to x alone.
  EXPECT_FALSE(a.StartWithScalarsForTest(ConstBytes(Unhex(kVectors[0].w)), ConstBytes(), pA));
  // The failed start used the object up: even a good passphrase is refused now, and a new attempt
  // needs a new Spake2.
  EXPECT_FALSE(a.Start("a passphrase after a failed start", pA));
}

// "Tiger  Piano" with two spaces and capitals normalises to "tiger piano" and must give the same
// scalar; one added letter must give another.
TEST(Spake2, DerivedWDependsOnlyOnTheNormalisedPassphrase) {
  std::uint8_t w1[kP256ScalarSize], w2[kP256ScalarSize], w3[kP256ScalarSize];
  EcScalar a, b, c, empty;
  ASSERT_TRUE(Spake2DeriveW("Tiger  Piano", &a));
  ASSERT_TRUE(Spake2DeriveW("tiger piano", &b));
  ASSERT_TRUE(Spake2DeriveW("tiger pianos", &c));
  ASSERT_TRUE(a.GetBytes(w1) && b.GetBytes(w2) && c.GetBytes(w3));
  EXPECT_EQ(Hex(w1, sizeof w1), Hex(w2, sizeof w2));
  EXPECT_NE(Hex(w1, sizeof w1), Hex(w3, sizeof w3));
  // Blanks alone normalise to the empty string, for which no scalar is derived.
  EXPECT_FALSE(Spake2DeriveW(" \t ", &empty));
}

// A's peer share must be a point of the curve, uncompressed, and must not cancel the mask
// (peer = w*N would make K the identity, the same for every passphrase).
TEST(Spake2, RefusesABadPeerShare) {
  // Builds the peer share w*N from the vector's own w. N is stored compressed, so it is decoded,
  // multiplied and encoded again uncompressed; the result then has a valid form and lies on the
  // curve, and can be refused only for its value.
  const Vector& v = kVectors[0];
  P256Group group;
  EcScalar w;
  ASSERT_TRUE(w.SetBytesModOrder(ConstBytes(Unhex(v.w))));
  EcPoint n, wN;
  ASSERT_TRUE(group.Decode(ConstBytes(kSpake2N, sizeof kSpake2N), &n, true));
  ASSERT_TRUE(group.Mul(w, n, &wN));
  std::uint8_t wNBytes[kP256PointSize];
  ASSERT_TRUE(group.Encode(wN, wNBytes));

  auto offCurve = Unhex(v.pB);
  // Byte 40 lies in Y, which fills bytes 33 to 64. For a given X only Y and p - Y are on the
  // curve, and they differ in parity because p is odd; this flip keeps the parity, so the point is
  // surely off the curve.
  offCurve[40] ^= 1;
  const std::vector<std::uint8_t> shares[] = {
      offCurve,
      std::vector<std::uint8_t>(wNBytes, wNBytes + sizeof wNBytes),
      std::vector<std::uint8_t>(kSpake2N, kSpake2N + sizeof kSpake2N),  // compressed
      {},
  };
  // A new end for each share, since a refused one cannot be used again. The start uses valid
  // scalars and must succeed, which leaves the share as the only reason for Finish to fail.
  for (const auto& share : shares) {
    Spake2 a(Spake2Role::kA, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    std::uint8_t pA[kSpake2ShareSize], confA[kSpake2ConfirmSize];
    ASSERT_TRUE(a.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.x)), pA));
    EXPECT_FALSE(a.Finish(ConstBytes(share), confA)) << Hex(share);
    EXPECT_FALSE(a.Confirmed());
    // The refusal must come before a transcript is kept, so nothing derived from the bad share can
    // be read afterwards.
    EXPECT_TRUE(a.Transcript().empty());
  }
}

// Each block uses genuine vector values for the step that follows the mistake. That step would
// succeed on a healthy object, so its refusal shows that the earlier failure is remembered.
TEST(Spake2, StepsOutOfOrderOrAfterAFailureAreRefused) {
  const Vector& v = kVectors[0];
  std::uint8_t pA[kSpake2ShareSize], pB[kSpake2ShareSize], confA[kSpake2ConfirmSize], confB[kSpake2ConfirmSize];
  {
    Spake2 a(Spake2Role::kA, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    EXPECT_FALSE(a.Finish(ConstBytes(Unhex(v.pB)), confA));  // before Start
    // Starting is normally the right first step, but the early Finish has already ended this run.
    EXPECT_FALSE(a.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.x)), pA));
  }
  {
    Spake2 a(Spake2Role::kA, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    ASSERT_TRUE(a.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.x)), pA));
    // The confirmation is the correct one, only too early; even so the Finish after it is refused.
    EXPECT_FALSE(a.VerifyPeer(ConstBytes(Unhex(v.confB))));  // before Finish
    EXPECT_FALSE(a.Finish(ConstBytes(Unhex(v.pB)), confA));
  }
  {
    // A wrong confirmation ends the run: the right one is not taken after it.
    Spake2 b(Spake2Role::kB, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    ASSERT_TRUE(b.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.y)), pB));
    ASSERT_TRUE(b.Finish(ConstBytes(Unhex(v.pA)), confB));
    auto wrong = Unhex(v.confA);
    // Changes one bit in the last of the 32 bytes, so a comparison that stopped short of the end
    // would wrongly accept it.
    wrong[31] ^= 1;
    EXPECT_FALSE(b.VerifyPeer(ConstBytes(wrong)));
    EXPECT_FALSE(b.VerifyPeer(ConstBytes(Unhex(v.confA))));
    EXPECT_FALSE(b.Confirmed());
    // B must not take its own confirmation back from a reflecting peer either.
    Spake2 b2(Spake2Role::kB, ConstBytes(Str(v.idA)), ConstBytes(Str(v.idB)));
    ASSERT_TRUE(b2.StartWithScalarsForTest(ConstBytes(Unhex(v.w)), ConstBytes(Unhex(v.y)), pB));
    ASSERT_TRUE(b2.Finish(ConstBytes(Unhex(v.pA)), confB));
    // B's own confirmation is made with kcB, while B expects one made with kcA, so echoing it back
    // cannot match.
    EXPECT_FALSE(b2.VerifyPeer(ConstBytes(confB, sizeof confB)));
  }
}

}  // namespace
