// TransferThread: runs the sender for a connection, with the main window as its host.
#include <cstdint>
#include <cstring>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "link/secure_link.h"  // [secure]
#include "send/sender.h"
#include "ui/ui.h"

namespace {

// The sender's host on the main window: queue steps are carried out whole on the
// user-interface thread, packets go out on the connection's socket under its send lock.
class WindowHost : public SenderHost {
 public:
  explicit WindowHost(const LinkRef& link) : m_link(link) {}

  void Log(const char* line) override { g_wnd.AddLog(line); }
  void Notify(WndEvent event, const WndEventInfo& info) override { g_wnd.Notify(event, info); }
  void Progress(std::int32_t total, std::int32_t done, std::uint32_t startMs) override {
    g_wnd.ProgressStep(true, total, done, startMs);
  }

  TakeResult TakeHead(char* buf, std::size_t cap) override {
    TakeResult result = TakeResult::kEmpty;
    ui::RunOnUi([&] {
      ui::Handle hQueue = g_wnd.m_hQueue;
      if (ui::ListCount(hQueue) <= 0) return;
      result = ui::ListGetText(hQueue, 0, buf, cap) >= 0 ? TakeResult::kTaken : TakeResult::kTooLong;
      ui::ListDelete(hQueue, 0);
    });
    return result;
  }
  void InsertAtHead(const char* texts, int count) override {
    ui::RunOnUi([&] {
      const char* p = texts;
      for (int i = 0; i < count; ++i) {
        ui::ListInsert(g_wnd.m_hQueue, i, p);
        p += std::strlen(p) + 1;
      }
    });
  }
  bool QueueEmpty() override { return ui::ListCount(g_wnd.m_hQueue) <= 0; }
  void WaitForEntries(int timeoutMs) override { g_wnd.m_evQueue.Wait(timeoutMs); }

  bool Send(void* buf, std::int32_t n) override { return SendBlock(m_link.sock, buf, n, g_wnd.m_sendLock); }
  void ExpectReply() override { m_nRequest = g_wnd.m_reply.Expect(); }
  bool WaitReply(std::int32_t* handle, std::int32_t* size) override {
    // Woken by the reply's store or the connection's end; the poll bound covers a missed wake-up.
    for (;;) {
      const bool bIn = g_wnd.m_reply.Get(m_nRequest, handle, size);
      if (LinkEnded()) return false;
      if (bIn) return true;
      g_wnd.m_reply.Wait(kReplyPollMs);
    }
  }
  bool LinkEnded() override { return g_wnd.LinkEnded(m_link); }
  bool PeerReset() override { return g_wnd.PeerReset(m_link); }

 private:
  static constexpr int kReplyPollMs = 100;  // longest wait between two looks at the reply slot

  LinkRef m_link;
  std::uint32_t m_nRequest = 0;
};

}  // namespace

std::uint32_t TransferThread(void* param) {
  const LinkRef link = g_wnd.AttachLink(static_cast<const Socket*>(param));
  static_assert(sizeof(Sender) < 256 * 1024, "the sender's buffers live on the thread's stack");
  g_wnd.AddLog("-- 転送スレッド起動");
  {
    WindowHost host(link);
    Sender sender(host);
    // [secure] Nothing goes out before the exchange has authenticated the peer.
    auto ended = [](void* p) { return g_wnd.LinkEnded(*static_cast<const LinkRef*>(p)); };  // [secure]
    if (SecureLinkWaitReady(link.sock, ended, const_cast<LinkRef*>(&link))) sender.Run();  // [secure]
  }
  g_wnd.Disconnect(link);
  g_wnd.AddLog("-- 転送スレッド終了");
  g_wnd.ReleaseLink(link);
  g_wnd.m_thTransfer.Exit(0);
}
