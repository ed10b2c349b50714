/*
 * Plays the remote end of a connection by hand and drives the window under test, so that tests can
 * read the packets it sends and choose the answers. SetUp hooks the event counter, then Connect
 * has the window dial a loopback listener and hands the accepted socket to the peer. Packets pass
 * through Recv and SendRaw as four little-endian 32-bit fields and a payload. Results are read
 * back from the log, the queue list and the event counts.
 */
#include "tests/transfer/transfer_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/net.h"
#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace transfer_test {

namespace {

// The bytes are widened to unsigned before the shifts, so a top byte of 0x80 or more cannot
// overflow a signed int; FF FF FF FF comes out as -1.
std::int32_t GetLE(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLE(unsigned char* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Receives exactly n bytes and unscrambles them, taking from the socket no more than that: like the
// original program, the test's peer leaves everything after them with the system, unread.
bool ReceiveExactly(Socket s, void* buf, int n) {
  auto* p = static_cast<unsigned char*>(buf);
  for (int got = 0; got < n;) {
    const int r = SockRecv(s, p + got, n - got);
    if (r == kSockWouldBlock) {
      SockWaitReadable(s, 40);
      continue;
    }
    // Zero is the end of the stream; bytes of a packet cut off here are given up.
    if (r <= 0) return false;
    got += r;
  }
  ScrambleBytes(p, n);
  return true;
}

}  // namespace

Peer::~Peer() { Close(); }

void Peer::Adopt(Socket s) {
  Close();
  m_sock = s;
}

void Peer::Close() {
  if (m_sock != kNoSocket) SockClose(m_sock);
  m_sock = kNoSocket;
}

// Skips SockClose on purpose: if received bytes are still unread, the system resets the
// connection, otherwise the stream ends in order.
void Peer::CloseAsIfKilled() {
  if (m_sock != kNoSocket) ::close(static_cast<int>(m_sock));
  m_sock = kNoSocket;
}

// The timeout covers the wait for the header to begin and, separately, for the payload to begin,
// so one call can wait about twice that long.
bool Peer::Recv(Packet* p, int timeoutMs) {
  unsigned char h[HEADER_SIZE];
  if (m_sock == kNoSocket || !SockWaitReadable(m_sock, timeoutMs)) return false;
  if (!ReceiveExactly(m_sock, h, HEADER_SIZE)) return false;
  p->command = GetLE(h);
  p->handle = GetLE(h + 4);
  p->size = GetLE(h + 8);
  p->length = GetLE(h + 12);
  // Checked before the length sizes the payload: a negative value would turn into a huge size_t.
  if (p->length < 0 || p->length > PAYLOAD_ROOM) return false;
  p->payload.assign(static_cast<std::size_t>(p->length), '\0');
  if (p->length > 0 && !SockWaitReadable(m_sock, timeoutMs)) return false;
  return p->length == 0 || ReceiveExactly(m_sock, &p->payload[0], p->length);
}

// The length field is independent of the payload's real size, so a test can announce -1 with no
// bytes, or announce 3 and append whole further packets to the same block.
bool Peer::SendRaw(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length,
                   const std::string& payload) {
  std::vector<unsigned char> buf(HEADER_SIZE + payload.size());
  PutLE(&buf[0], command);
  PutLE(&buf[4], handle);
  PutLE(&buf[8], size);
  PutLE(&buf[12], length);
  std::copy(payload.begin(), payload.end(), buf.begin() + HEADER_SIZE);
  return SendBlock(m_sock, buf.data(), static_cast<std::int32_t>(buf.size()), m_lock);
}

bool Peer::Send(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload) {
  return SendRaw(command, handle, size, static_cast<std::int32_t>(payload.size()), payload);
}

// The closing NUL counts in the length: "abc" travels as 4 bytes.
bool Peer::SendText(std::int32_t command, const std::string& text, std::int32_t size) {
  return Send(command, 0, size, text + std::string(1, '\0'));
}

// Data that still arrives is read and thrown away, and a reset counts as an end just like an
// orderly close. Each pass is charged 50 ms even if it returned at once, so a limit of 1000 allows
// 20 passes.
bool Peer::WaitForEnd(int timeoutMs) {
  char buf[4096];
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (!SockWaitReadable(m_sock, 50)) continue;
    int r = SockRecv(m_sock, buf, sizeof buf);
    if (r == 0 || r == kSockError) return true;
  }
  return false;
}

// Static because the observer is a plain function without a context; indexed by the event's
// numeric value, which must stay below 32.
std::atomic<int> TransferFixture::s_events[32];

void TransferFixture::OnEvent(WndEvent e, const WndEventInfo&, void*) { ++s_events[static_cast<int>(e)]; }

int TransferFixture::Events(WndEvent e) { return s_events[static_cast<int>(e)].load(); }

// The count is looked at before the first sleep, so even a limit of 0 checks once. Counts run from
// SetUp on, so a test that waits for one more event passes the earlier count plus one.
bool TransferFixture::WaitEvents(WndEvent e, int n, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 5) {
    if (Events(e) >= n) return true;
    SleepMs(5);
  }
  return false;
}

void TransferFixture::SetUp() {
  for (auto& n : s_events) n = 0;
  // Set before the base SetUp, so that events raised while the window starts are counted too.
  g_wnd.m_pfnObserver = OnEvent;
  g_wnd.m_pObserverCtx = nullptr;
  WindowFixture::SetUp();
  std::filesystem::create_directories(m_tmp.Path() + "/src");
}

void TransferFixture::TearDown() {
  // The peer goes first, so the base TearDown does not run with this end of the connection still
  // open; the observer stays until that is over.
  m_peer.Close();
  WindowFixture::TearDown();
  g_wnd.m_pfnObserver = nullptr;
}

void TransferFixture::Connect() {
  Socket listener = SockCreateStream();
  ASSERT_NE(listener, kNoSocket);
  // The port stays 0, so the system picks a free one, which SockGetLocalAddr then reads back.
  SockAddr4 addr{};
  addr.family = kFamilyInet;
  addr.addrNet = ParseDottedIPv4("127.0.0.1");
  ASSERT_TRUE(SockBind(listener, addr));
  ASSERT_TRUE(SockListen(listener, 1));
  ASSERT_TRUE(SockGetLocalAddr(listener, &addr));
  std::uint32_t port = NetToHost16(addr.portNet);
  // The context is a local variable here and in SetQueue, which relies on the callback having run
  // by the time OnUi returns.
  OnUi(
      [](void* ctx) {
        g_wnd.PrepareConnect();
        g_wnd.ConnectTo("127.0.0.1", *static_cast<std::uint32_t*>(ctx));
      },
      &port);
  ASSERT_TRUE(SockWaitReadable(listener, 5000));
  Socket s = SockAccept(listener, nullptr);
  SockClose(listener);
  ASSERT_NE(s, kNoSocket);
  m_peer.Adopt(s);
}

void TransferFixture::DisconnectAndWait() {
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(WaitWorkersEnded(10000));
}

std::vector<std::string> TransferFixture::Queue() { return ui::headless::ListItems(ui::ID_QUEUE); }

namespace {
struct SetQueueCall {
  const std::vector<std::string>* entries;
  int selection;
};
}  // namespace

void TransferFixture::SetQueue(const std::vector<std::string>& entries, int selection) {
  SetQueueCall call{&entries, selection};
  OnUi(
      [](void* ctx) {
        auto* c = static_cast<SetQueueCall*>(ctx);
        while (ui::ListCount(g_wnd.m_hQueue) > 0) ui::ListDelete(g_wnd.m_hQueue, 0);
        for (const std::string& e : *c->entries) ui::ListAdd(g_wnd.m_hQueue, e.c_str());
        // Set last, since the index refers to the entries just added; -1 selects nothing.
        ui::ListSetSelection(g_wnd.m_hQueue, c->selection);
      },
      &call);
}

void TransferFixture::SetKeepFolders(bool checked) {
  ui::headless::SetChecked(checked);
  ASSERT_EQ(ui::headless::IsControlChecked(ui::ID_KEEP_FOLDERS), checked);
}

// Waits for the line, then searches a copy of the log for the first line equal to the whole text.
// Comparing two results therefore tells which line was logged first.
int TransferFixture::IndexOfLog(const std::string& text, int timeoutMs) {
  if (!WaitForLog(text, timeoutMs)) return -1;
  std::vector<std::string> log = Log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == text) return static_cast<int>(i);
  }
  return -1;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool Exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling link counts as existing; with ec an error
  // gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Only the separators change, "/d_x/a/" to "\d_x\a\"; colons and the encoding are left alone, so
// callers pass ASCII text with '_' already in place.
std::string Wire(const std::string& osText) {
  std::string w = osText;
  for (char& c : w) {
    if (c == '/') c = '\\';
  }
  return w;
}

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace transfer_test
