// Measures the secure channel's costs: sealing and opening 64 KiB records (MB/s, 10^6 bytes),
// deriving w from a passphrase, and one whole SPAKE2 exchange between two ends in this process.
// Prints its figures; sets no pass/fail.   Usage: crypto_bench [seconds per figure, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/passphrase.h"
#include "link/secure_record.h"
#include "link/spake2.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times one derivation of w on its own through *derive, then runs the whole exchange, in which
// each end starts from the passphrase again. The w made here serves only the timing. False means
// some step failed, and main then stops.
bool Exchange(double* derive) {
  const std::string pass = NewPassphrase();
  Spake2 a(Spake2Role::kA, ConstBytes(std::string("a")), ConstBytes(std::string("b")));
  Spake2 b(Spake2Role::kB, ConstBytes(std::string("a")), ConstBytes(std::string("b")));
  std::uint8_t pA[kSpake2ShareSize], pB[kSpake2ShareSize], cA[kSpake2ConfirmSize], cB[kSpake2ConfirmSize];
  const auto t0 = Clock::now();
  EcScalar w;
  if (!Spake2DeriveW(pass, &w)) return false;
  *derive = Since(t0);
  // The && chain fixes the order: both Starts must fill pA and pB before either Finish reads the
  // other end's share, and both confirmations must exist before they are checked crosswise.
  return a.Start(pass, pA) && b.Start(pass, pB) && a.Finish(ConstBytes(pB, sizeof pB), cA) &&
         b.Finish(ConstBytes(pA, sizeof pA), cB) && b.VerifyPeer(ConstBytes(cA, sizeof cA)) &&
         a.VerifyPeer(ConstBytes(cB, sizeof cB));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 from atof; the record loops then end at once, while the
  // exchange loop still makes its three runs.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::printf("libgcrypt %s\n", CryptoLibraryVersion());

  SecureChannel a, b;
  std::uint8_t ke[kSpake2KeySize], th[kSha256Size];
  RandomBytes(ke, sizeof ke);
  RandomBytes(th, sizeof th);
  // Same key and transcript hash but opposite roles, so that what a seals as outgoing b can open
  // as incoming.
  if (!a.Init(Spake2Role::kA, ke, th) || !b.Init(Spake2Role::kB, ke, th)) return 1;
  std::vector<std::uint8_t> plain(kRecordMaxPlain, 0x37), record(kRecordMaxSize), back(kRecordMaxPlain);

  long records = 0;
  auto t0 = Clock::now();
  while (Since(t0) < seconds) {
    if (!a.Outgoing().Seal(ConstBytes(plain), record.data())) return 1;
    ++records;
  }
  const double sealRate = records * double(kRecordMaxPlain) / Since(t0) / 1e6;

  // Both ends keyed afresh, so that the opener's counter meets the sealer's.
  if (!a.Init(Spake2Role::kA, ke, th) || !b.Init(Spake2Role::kB, ke, th)) return 1;
  records = 0;
  t0 = Clock::now();
  while (Since(t0) < seconds) {
    // Each record is opened before the next is sealed, since both share one buffer and the two
    // counters must advance together.
    if (!a.Outgoing().Seal(ConstBytes(plain), record.data()) ||
        !b.Incoming().Open(ConstBytes(record.data(), kRecordMaxPlain + kRecordOverhead), back.data()))
      return 1;
    ++records;
  }
  const double bothRate = records * double(kRecordMaxPlain) / Since(t0) / 1e6;
  std::printf("seal, 64 KiB records:          %8.1f MB/s\n", sealRate);
  std::printf("seal then open, 64 KiB records: %8.1f MB/s (%ld records)\n", bothRate, records);

  int runs = 0;
  double derive = 0, deriveSum = 0;
  t0 = Clock::now();
  // At least three runs, however short the time asked for, which also keeps the divisors below
  // from being zero.
  while (runs < 3 || Since(t0) < seconds) {
    if (!Exchange(&derive)) return 1;
    deriveSum += derive;
    ++runs;
  }
  // With 3 runs in 930 ms and derivations timed at 100 ms each, this gives 310 - 100 = 210 ms;
  // taking off both ends' own derivations below leaves 10 ms.
  const double perExchange = Since(t0) / runs - deriveSum / runs;  // the extra derivation left out
  std::printf("w from a passphrase (Argon2id, 3 passes, 64 MiB, 4 lanes): %6.1f ms\n", 1e3 * deriveSum / runs);
  std::printf("one SPAKE2 exchange, both ends, w derived by each:          %6.1f ms (%d runs)\n", 1e3 * perExchange,
              runs);
  std::printf("  of which the P-256 and key schedule work (without the two derivations): %6.2f ms\n",
              1e3 * (perExchange - 2 * deriveSum / runs));
  return 0;
}
