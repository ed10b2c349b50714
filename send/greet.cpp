// The start of a connection's agreement: this end's greeting goes out before either worker runs.
#include "send/greet.h"

#include <cstdlib>
#include <cstring>

#include "app/mywnd.h"
#include "link/greeting.h"
#include "link/protocol.h"
#include "link/secure_link.h"
#include "platform/net.h"
#include "platform/text.h"

namespace {
// CORVANE_CLASSIC=1 in the environment: every face speaks the original protocol only.
bool ClassicFromEnvironment() {
  const char* v = std::getenv("CORVANE_CLASSIC");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
// CORVANE_NO_VERIFY=1 in the environment when a connection begins: this end does not offer
// "digest" on it (a knob for measuring what verification costs).
bool NoVerifyFromEnvironment() {
  const char* v = std::getenv("CORVANE_NO_VERIFY");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

bool g_bClassic = ClassicFromEnvironment();

std::size_t BuildOwnGreeting(std::uint32_t features, const char* osHostName, unsigned char* packet, std::size_t cap) {
  // The name's UTF-8 form; on POSIX the OS's text is UTF-8 already and goes as it is.
  char szHost[4 * kGreetingHostMaxBytes];
  if (osHostName == nullptr || !TextToWireUtf8(osHostName, szHost, sizeof szHost)) szHost[0] = '\0';
  const std::size_t n = PutGreetingPacket(features, szHost, packet, cap);
  return n != 0 ? n : PutGreetingPacket(features, "", packet, cap);
}

void CMyWnd::BeginAgreement(Socket sock) {
  // A secure connection greets in its exchange, on the protocol thread (with "secure" offered);
  // its agreement is decided from the peer's greeting there.
  // The knob leaves a secure connection alone: its greeting is built with the exchange.
  const bool bSecure = SecureLinkIsSecure(sock);
  const std::uint32_t offer = NoVerifyFromEnvironment() ? kOwnFeatures & ~kFeatVerify : kOwnFeatures;
  m_agreement.Reset(bSecure ? kOwnFeatures | kFeatSecure : offer, bSecure || !g_bClassic);
  if (bSecure || g_bClassic) return;
  char szHost[TEXT_BUFFER];
  if (!GetLocalHostName(szHost, sizeof szHost)) szHost[0] = '\0';
  unsigned char packet[HEADER_SIZE + kGreetingMaxBytes];
  const std::size_t n = BuildOwnGreeting(offer, szHost, packet, sizeof packet);
  if (n == 0) {  // nothing went out: this end has offered nothing
    m_agreement.Reset(offer, false);
    return;
  }
  // A failed send is a broken connection, which both workers find at their first step.
  SendBlock(sock, packet, static_cast<std::int32_t>(n), m_sendLock);
}
