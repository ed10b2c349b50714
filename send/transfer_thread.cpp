// TransferThread: runs the sender for a connection, with the main window as its host.
#include <cstdint>
#include <cstring>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "platform/thread.h"
#include "link/secure_link.h"
#include "send/sender.h"
#include "ui/ui.h"

namespace {

// The sender's host on the main window: queue steps are each one step of the ui layer against the
// user's edits, packets go out on the connection's socket under its send lock.
class WindowHost : public SenderHost {
 public:
  explicit WindowHost(const LinkRef& link) : m_link(link) {}

  void Log(const char* line) override { g_wnd.AddLog(line); }
  void Notify(WndEvent event, const WndEventInfo& info) override { g_wnd.Notify(event, info); }
  void Progress(std::int64_t total, std::int64_t done, std::uint32_t startMs) override {
    // The status line counts in 32 bits: a larger file is shown in units of 2^k bytes, which
    // keeps the bar's percentage (the rate and the time left are then in those units too).
    while (total > 0x7FFFFFFF || done > 0x7FFFFFFF) {
      total >>= 1;
      done >>= 1;
    }
    g_wnd.ProgressStep(true, static_cast<std::int32_t>(total), static_cast<std::int32_t>(done), startMs);
  }

  TakeResult TakeHead(char* buf, std::size_t cap) override {
    const int n = ui::QueueTakeFirst(g_wnd.m_hQueue, buf, cap);
    return n >= 0 ? TakeResult::kTaken : n == -1 ? TakeResult::kTooLong : TakeResult::kEmpty;
  }
  void InsertAtHead(const char* texts, int count) override { ui::QueuePutFirst(g_wnd.m_hQueue, texts, count); }
  bool QueueEmpty() override { return ui::ListCount(g_wnd.m_hQueue) <= 0; }
  void WaitForEntries(int timeoutMs) override { g_wnd.m_evQueue.Wait(timeoutMs); }

  bool Send(void* buf, std::int32_t n) override { return SendBlock(m_link.sock, buf, n, g_wnd.m_sendLock); }
  bool SendScrambled(void* buf, std::int32_t n) override {
    return SendScrambledBlock(m_link.sock, buf, n, g_wnd.m_sendLock);
  }
  void ExpectReply() override { m_nRequest = g_wnd.m_reply.Expect(); }
  bool WaitReply(SlotReply* reply) override {
    // Woken by the reply's store or the connection's end; the poll bound covers a missed wake-up.
    for (;;) {
      const bool bIn = g_wnd.m_reply.Get(m_nRequest, reply);
      if (LinkEnded()) return false;
      if (bIn) return true;
      g_wnd.m_reply.Wait(kReplyPollMs);
    }
  }
  bool HasReplyQueue() override { return true; }
  void ExpectQueuedReply() override { g_wnd.m_replies.Expect(); }
  bool TakeQueuedReply(SlotReply* reply, bool bWait) override {
    // Woken by the answer's hand-over or the connection's end; the poll bound covers a missed wake-up.
    for (;;) {
      if (g_wnd.m_replies.Take(reply)) return true;
      if (!bWait || LinkEnded()) return false;
      g_wnd.m_replies.Wait(kReplyPollMs);
    }
  }
  FeatureAgreement& Agreement() override { return g_wnd.m_agreement; }
  bool WaitDecided(int timeoutMs) override {
    // The agreement's own wait, cut short by the connection's end.
    const std::uint32_t start = TimeMs();
    for (;;) {
      if (g_wnd.m_agreement.Decided()) return true;
      const auto spent = static_cast<int>(TimeMs() - start);
      if (LinkEnded() || spent >= timeoutMs) return false;
      const int left = timeoutMs - spent;
      g_wnd.m_agreement.WaitDecided(left < kReplyPollMs ? left : kReplyPollMs);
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
    g_wnd.m_replies.Reset();  // nothing due yet on this connection
    Sender sender(host);
    // Nothing goes out before the exchange has authenticated the peer.
    auto ended = [](void* p) { return g_wnd.LinkEnded(*static_cast<const LinkRef*>(p)); };
    if (SecureLinkWaitReady(link.sock, ended, const_cast<LinkRef*>(&link))) sender.Run();
  }
  g_wnd.Disconnect(link);
  g_wnd.AddLog("-- 転送スレッド終了");
  g_wnd.ReleaseLink(link);
  g_wnd.m_thTransfer.Exit(0);
}
