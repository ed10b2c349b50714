// ProtocolThread: runs the connection's Receiver on its socket, with the main window as its host.
#include <cstdint>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "link/secure_link.h"  // [secure]
#include "receive/receiver.h"
#include "receive/wnd_host.h"
#include "ui/ui.h"

namespace {

// The connection's socket as the receiver's source and sink.
class SocketSource : public PacketSource {
 public:
  explicit SocketSource(Socket sock) : m_sock(sock) {}
  bool Receive(void* buf, std::int32_t n) override { return ReceiveBlock(m_sock, buf, n); }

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

WndEvent ToWndEvent(ReceiveEvent event) {
  switch (event) {
    case ReceiveEvent::kPeerActivity: return WndEvent::kPeerActivity;
    case ReceiveEvent::kFileOpened: return WndEvent::kFileOpenedIn;
    case ReceiveEvent::kFileReceived: return WndEvent::kFileReceived;
    case ReceiveEvent::kFileFailed: return WndEvent::kFileFailedIn;
    case ReceiveEvent::kDoneReceived: return WndEvent::kDoneReceived;
  }
  return WndEvent::kPeerActivity;
}

// [secure] The exchange's log lines go to the window's log.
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
  void Progress(std::int32_t total, std::int32_t done, std::uint32_t start) override {
    g_wnd.ProgressStep(false, total, done, start);
  }
  void StoreReply(std::int32_t handle, std::int32_t size) override {
    g_wnd.m_reply.Store(handle, size);
  }
  const char* SaveFolder() override { return g_szSaveDir != nullptr ? g_szSaveDir : ""; }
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
    WndSecureHost secureHost;                                                                   // [secure]
    const bool bGoOn = SecureOutcomeGoesOn(SecureLinkHandshake(link.sock, g_wnd.m_sendLock, secureHost));  // [secure]
    while (bGoOn && receiver.Step()) {
    }
    if (SecureLinkBroken(link.sock)) g_wnd.AddLog("暗号化されたデータが壊れています");  // [secure]
    if (SockLastErrorWasReset() || SecureLinkPeerReset(link.sock)) g_wnd.NotePeerReset(link);  // [secure]
    receiver.Finish();
  }
  g_wnd.Disconnect(link);
  g_wnd.AddLog("-- プロトコルスレッド終了");
  g_wnd.ReleaseLink(link);
  g_wnd.m_thProtocol.Exit(0);
}
