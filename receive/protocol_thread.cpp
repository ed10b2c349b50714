// ProtocolThread: runs the connection's Receiver on its socket, with the main window as its host.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/mywnd.h"
#include "link/features.h"
#include "link/frames.h"
#include "link/protocol.h"
#include "link/secure_link.h"
#include "receive/receiver.h"
#include "receive/wnd_host.h"
#include "ui/ui.h"

namespace {

// The connection's socket as the receiver's source and sink.
class SocketSource : public PacketSource {
 public:
  explicit SocketSource(Socket sock) : m_sock(sock) {}
  bool Receive(void* buf, std::int32_t n) override { return ReceiveBlock(m_sock, buf, n); }
  bool MoreComing() override { return WaitForPeerBytes(m_sock, 0); }

 private:
  Socket m_sock;
};

class SocketSink : public PacketSink {
 public:
  explicit SocketSink(Socket sock) : m_sock(sock) {}
  bool Send(void* buf, std::int32_t n) override { return SendBlock(m_sock, buf, n, g_wnd.m_sendLock); }

 private:
  Socket m_sock;
};

// A receive progress step on the window's 32-bit one. Beyond 2 GiB both values are scaled alike,
// so that the bar and the time left stay right; the rate is then set again from the unscaled bytes.
void RecvProgress(std::int64_t total, std::int64_t done, std::uint32_t start) {
  std::int32_t total32 = 0;
  std::int32_t done32 = 0;
  int shift = 0;
  ProgressIn32Bits(total, done, &total32, &done32, &shift);
  g_wnd.ProgressStep(false, total32, done32, start);
  if (shift == 0) return;
  std::uint32_t elapsed = TimeMs() - start;
  if (elapsed == 0) elapsed = 1;
  std::int64_t rate = done / elapsed;
  if (rate > 0x7FFFFFFF) rate = 0x7FFFFFFF;
  if (rate == 0) rate = 1;
  g_wnd.m_nRecvRate.store(static_cast<std::int32_t>(rate));
  g_wnd.UpdateStatus();
}

WndEvent ToWndEvent(ReceiveEvent event) {
  switch (event) {
    case ReceiveEvent::kPeerActivity: return WndEvent::kPeerActivity;
    case ReceiveEvent::kFileOpened: return WndEvent::kFileOpenedIn;
    case ReceiveEvent::kFileReceived: return WndEvent::kFileReceived;
    case ReceiveEvent::kFileFailed: return WndEvent::kFileFailedIn;
    case ReceiveEvent::kDoneReceived: return WndEvent::kDoneReceived;
    // The window has no event of its own for the peer's idle notice yet; for its end rules it
    // means what the peer's CMD_DONE means: nothing more is coming from that side for now.
    case ReceiveEvent::kPeerIdle: return WndEvent::kDoneReceived;
  }
  return WndEvent::kPeerActivity;
}

// The exchange's log lines go to the window's log.
class WndSecureHost : public SecureHandshakeHost {
 public:
  void Log(const char* line) override { g_wnd.AddLog(line); }
};

class WndHost : public ReceiverHost {
 public:
  void Log(const char* line) override { g_wnd.AddLog(line); }
  void Notify(ReceiveEvent event, const ReceiveEventInfo& info) override {
    WndEventInfo wi;
    wi.pszName = info.pszName;
    wi.nBytes = info.nBytes;
    wi.pszReason = info.pszReason;
    g_wnd.Notify(ToWndEvent(event), wi);
  }
  // The box's handle is kept from the window's set-up; m_hWnd itself is cleared when it is destroyed.
  bool KeepFolders() override { return ui::IsChecked(g_wnd.m_hKeepFolders); }
  void Progress(std::int64_t total, std::int64_t done, std::uint32_t start) override {
    RecvProgress(total, done, start);
  }
  // An answer that a pipelined open waits for goes to the answer queue, in the order it came;
  // any other goes to the reply slot.
  void StoreReply(std::int32_t handle, std::int32_t size) override {
    SlotReply r;
    r.handle = handle;
    r.size = size;
    if (!g_wnd.m_replies.Offer(r)) g_wnd.m_reply.Store(handle, size);
  }
  // The answers between Corvane programs go to the sending side in their wire layout.
  void StoreReply64(std::int32_t handle, const FileReply64& reply) override {
    unsigned char payload[kFileReply64Bytes];
    const std::size_t n = PackFileReply64(reply, payload, sizeof payload);
    StorePayload(CMD_FILE_OPEN64_REPLY, handle, payload, n);
  }
  void StoreResumeReply(std::int32_t handle, std::uint64_t offset) override {
    unsigned char payload[kOffset64Bytes];
    const std::size_t n = PackOffset64(offset, payload, sizeof payload);
    StorePayload(CMD_RESUME_REPLY, handle, payload, n);
  }
  FeatureAgreement* Features() override { return &g_wnd.m_agreement; }
  const char* SaveFolder() override { return g_szSaveDir != nullptr ? g_szSaveDir : ""; }

 private:
  static void StorePayload(std::int32_t command, std::int32_t handle, const unsigned char* payload, std::size_t n) {
    SlotReply r;
    r.command = command;
    r.handle = handle;
    r.length = n;
    for (std::size_t i = 0; i < n && i < kReplyPayloadBytes; ++i) r.payload[i] = payload[i];
    if (!g_wnd.m_replies.Offer(r)) g_wnd.m_reply.StorePayload(command, handle, payload, n);
  }
};

}  // namespace

ReceiverHost& MainWindowReceiverHost() {
  static WndHost s_host;
  return s_host;
}

std::uint32_t ProtocolThread(void* param) {
  const LinkRef link = g_wnd.AttachLink(static_cast<const Socket*>(param));
  static_assert(sizeof(Receiver) < 128 * 1024, "the receiver's buffers live on the thread's stack");
  g_wnd.AddLog("-- プロトコルスレッド起動");
  {
    SocketSource source(link.sock);
    SocketSink sink(link.sock);
    Receiver receiver(source, sink, MainWindowReceiverHost());
    // A secure connection's exchange comes first: its greetings decide the connection's agreement.
    WndSecureHost secureHost;
    SecureHandshakeOptions options;
    options.offer = kOwnFeatures;
    // CORVANE_NO_AES_GCM=1: "aes-gcm" is not offered (a knob to measure and test the other cipher).
    const char* noAes = std::getenv("CORVANE_NO_AES_GCM");
    options.bNoAesGcm = noAes != nullptr && std::strcmp(noAes, "1") == 0;
    options.agreement = &g_wnd.m_agreement;
    const bool bGoOn = SecureOutcomeGoesOn(SecureLinkHandshake(link.sock, g_wnd.m_sendLock, secureHost, options));
    while (bGoOn && !g_wnd.LinkEnded(link) && receiver.Step()) {
    }
    // This end ended the connection: what still comes is passed over until the peer ends its
    // side (or Disconnect's wait for it runs out), so that the socket closes with nothing unread.
    if (g_wnd.LinkEnded(link)) {
      receiver.TakeWaitingSteps();  // a whole file takes its name now, not after the wait below
      unsigned char scratch[4096];
      while (ReceiveBlock(link.sock, scratch, sizeof scratch)) {
      }
    }
    if (SecureLinkBroken(link.sock)) g_wnd.AddLog("暗号化されたデータが壊れています");
    if (SockLastErrorWasReset() || SecureLinkPeerReset(link.sock)) g_wnd.NotePeerReset(link);
    receiver.Finish();
    // A waiter for the decision learns that none is coming (unless a newer connection has begun).
    if (g_wnd.m_nConn.load() == link.nConn) g_wnd.m_agreement.EndOfConnection();
  }
  g_wnd.Disconnect(link);
  g_wnd.AddLog("-- プロトコルスレッド終了");
  g_wnd.ReleaseLink(link);
  g_wnd.m_thProtocol.Exit(0);
}
