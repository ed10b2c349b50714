// The whole main window on the Qt face: the program's logic behind real Qt controls.
#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/common/test_ports.h"
#include "tests/qt/qt_test_support.h"
#include "tests/qt/window_harness.h"
#include "ui/qt/qt_probe.h"
#include "ui/secret_menu.h"

namespace fs = std::filesystem;

namespace qttest {
namespace {

struct Rect {
  int x, y, w, h;
  bool operator==(const Rect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

Rect RectOf(int id) {
  Rect r{};
  uiqt::ProbeRect(ui::GetControl(g_wnd.m_hWnd, id), &r.x, &r.y, &r.w, &r.h);
  return r;
}

// Where the layout puts each control for a client size, negative sizes included.
std::vector<std::pair<int, Rect>> Expected(int w, int h) {
  const int L = (h - 50) / 2;
  return {{ui::ID_KEEP_FOLDERS, {0, 0, 18, 18}},
          {ui::ID_ADDRESS, {18, 0, w - 98, 18}},
          {ui::ID_CONNECT, {w - 80, 0, 40, 18}},
          {ui::ID_DISCONNECT, {w - 40, 0, 40, 18}},
          {ui::ID_SEND_PROGRESS, {0, 19, w / 2, 11}},
          {ui::ID_RECV_PROGRESS, {w / 2, 19, w - w / 2, 11}},
          {ui::ID_LOG, {0, 30, w, L}},
          {ui::ID_QUEUE, {0, 30 + L, w, (h - 50) - L}},
          {ui::ID_STATUS, {0, h - 20, w, 20}}};
}

using QtWindow = QtWindowTest;

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST_F(QtWindow, FirstLogLineIsTheSaveFolderAndTheFieldHoldsTheOwnAddress) {
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "保存先 [" + m_saveDir + "]");
  EXPECT_EQ(ui::ListGetSelection(g_wnd.m_hLog), static_cast<int>(log.size()) - 1);
  char szOwn[64] = "";
  std::uint32_t addr = 0;
  if (GetOwnIPv4(&addr)) FormatDottedIPv4(addr, szOwn);
  EXPECT_EQ(qobject_cast<QLineEdit*>(Widget(ui::ID_ADDRESS))->text().toStdString(), szOwn);
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_EQ(Window()->pos(), QPoint(100, 100));
}

TEST_F(QtWindow, ControlsGoWhereTheLayoutPutsThemForEverySize) {
  // The window's first size comes from set-up; others from the window system or the program.
  struct Size {
    int w, h;
  } sizes[] = {{300, 200}, {640, 480}, {97, 49}, {51, 51}, {1000, 101}};
  for (const Size& s : sizes) {
    if (s.w != 300 || s.h != 200) Window()->resize(s.w, s.h);
    ASSERT_TRUE(PumpUntil([&] { return RectOf(ui::ID_STATUS) == (Rect{0, s.h - 20, s.w, 20}); }, 2000))
        << s.w << "x" << s.h;
    for (const auto& [id, rect] : Expected(s.w, s.h)) EXPECT_EQ(RectOf(id), rect) << "control " << id << " at " << s.w << "x" << s.h;
  }
  // Minimized: nothing moves, nothing is handed to the status bar; restored: laid out again.
  const int forwarded = uiqt::ProbeForwardedSizes(g_wnd.m_hWnd);
  Window()->showMinimized();
  PumpFor(50);
  EXPECT_EQ(uiqt::ProbeForwardedSizes(g_wnd.m_hWnd), forwarded);
  EXPECT_EQ(RectOf(ui::ID_QUEUE), (Rect{0, 30 + 25, 1000, 26}));
  Window()->showNormal();
  ASSERT_TRUE(PumpUntil([&] { return uiqt::ProbeForwardedSizes(g_wnd.m_hWnd) > forwarded; }, 2000));
}

TEST_F(QtWindow, DroppedFilesAndFoldersAreQueuedAndDeleteRemovesAGroup) {
  const std::string src = m_tmp.Path() + "/src";
  ASSERT_TRUE(WriteFile(src + "/a.txt", 10, 1));
  ASSERT_TRUE(WriteFile(src + "/photos/b.jpg", 10, 2));
  ASSERT_TRUE(DropUrls(Window(), {FileUrl(src + "/a.txt"), FileUrl(src + "/photos/")}));
  auto* queue = qobject_cast<QListWidget*>(Widget(ui::ID_QUEUE));
  ASSERT_TRUE(DropUrls(queue->viewport(), {FileUrl(src + "/a.txt")}));
  const std::string marker = ">" + src + "/";
  EXPECT_EQ(Queue(), (std::vector<std::string>{marker, "a.txt", "photos", marker, "a.txt"}));

  ui::ListSetSelection(g_wnd.m_hQueue, 0);  // the first group's marker
  queue->setFocus();
  PressKey(queue, Qt::Key_Delete);
  EXPECT_EQ(Queue(), (std::vector<std::string>{marker, "a.txt"}));
  ui::ListSetSelection(g_wnd.m_hQueue, 1);  // an entry alone
  PressKey(queue, Qt::Key_Delete);
  EXPECT_EQ(Queue(), (std::vector<std::string>{marker}));
  PressKey(queue, Qt::Key_Delete);  // nothing selected now
  EXPECT_EQ(Queue(), (std::vector<std::string>{marker}));
}

// The controls without a label of their own say what they are when the pointer rests on them.
TEST_F(QtWindow, CheckBoxAndBarsHaveTooltips) {
  for (int id : {ui::ID_KEEP_FOLDERS, ui::ID_SEND_PROGRESS, ui::ID_RECV_PROGRESS}) {
    EXPECT_FALSE(Widget(id)->toolTip().isEmpty()) << "control " << id;
  }
  EXPECT_NE(Widget(ui::ID_SEND_PROGRESS)->toolTip(), Widget(ui::ID_RECV_PROGRESS)->toolTip());
}

// What the queue list's menu hands over in place of its file dialogs.
QStringList g_chosenFiles;
QStringList g_chosenFolder;
std::vector<bool> g_asked;  // bFolder of each question
QStringList ChooseForTest(bool bFolder) {
  g_asked.push_back(bFolder);
  return bFolder ? g_chosenFolder : g_chosenFiles;
}

QAction* MenuAction(QWidget* list, const char* text) {
  for (QAction* action : list->actions()) {
    if (action->text() == QString::fromUtf8(text)) return action;
  }
  return nullptr;
}

TEST_F(QtWindow, QueueMenuAddsFilesAndAFolderAsADropOfThemDoes) {
  const std::string src = m_tmp.Path() + "/src";
  ASSERT_TRUE(WriteFile(src + "/a.txt", 10, 1));
  ASSERT_TRUE(WriteFile(src + "/表 b.txt", 10, 2));
  ASSERT_TRUE(WriteFile(src + "/photos/c.jpg", 10, 3));
  auto* queue = qobject_cast<QListWidget*>(Widget(ui::ID_QUEUE));
  EXPECT_EQ(queue->contextMenuPolicy(), Qt::ActionsContextMenu);
  QAction* addFiles = MenuAction(queue, "Add files...");
  QAction* addFolder = MenuAction(queue, "Add folder...");
  ASSERT_NE(addFiles, nullptr);
  ASSERT_NE(addFolder, nullptr);

  g_asked.clear();
  g_chosenFiles = {QString::fromStdString(src + "/a.txt"), QString::fromUtf8((src + "/表 b.txt").c_str())};
  g_chosenFolder = {QString::fromStdString(src + "/photos/")};  // as a dialog may give it
  uiqt::ProbeChoosePathsWith(ChooseForTest);
  addFiles->trigger();
  addFolder->trigger();
  const std::vector<std::string> fromMenu = Queue();
  EXPECT_EQ(g_asked, (std::vector<bool>{false, true}));
  const std::string marker = ">" + src + "/";
  EXPECT_EQ(fromMenu, (std::vector<std::string>{marker, "a.txt", "表 b.txt", marker, "photos"}));

  // A cancelled choice adds nothing.
  g_chosenFiles.clear();
  g_chosenFolder.clear();
  addFiles->trigger();
  addFolder->trigger();
  EXPECT_EQ(Queue(), fromMenu);
  uiqt::ProbeChoosePathsWith(nullptr);

  // The same paths dropped give the same queue.
  queue->clear();
  ASSERT_TRUE(DropUrls(queue->viewport(), {FileUrl(src + "/a.txt"), FileUrl(src + "/表 b.txt")}));
  ASSERT_TRUE(DropUrls(queue->viewport(), {FileUrl(src + "/photos/")}));
  EXPECT_EQ(Queue(), fromMenu);
}

// The passphrase item: the window's own menu asks for a text without showing it and hands it to
// the handler given before the window was made; the controls stay as they are.
std::vector<std::string> g_secrets;
class QtWindowWithPassphrase : public QtWindowTest {
 protected:
  void SetUp() override {
    g_secrets.clear();
    ui::SetPassphraseHandler([](const char* text, void*) { g_secrets.push_back(text); }, nullptr);
    QtWindowTest::SetUp();
  }
  void TearDown() override {
    QtWindowTest::TearDown();
    ui::SetPassphraseHandler(nullptr, nullptr);
  }
};

TEST_F(QtWindowWithPassphrase, MenuItemAsksWithoutShowingAndHandsTheTextOn) {
  QWidget* window = Window();
  EXPECT_EQ(window->contextMenuPolicy(), Qt::ActionsContextMenu);
  QAction* item = MenuAction(window, "Passphrase...");
  ASSERT_NE(item, nullptr);
  const int controls = static_cast<int>(window->findChildren<QWidget*>().size());
  auto answer = [](const char* text, bool bAccept, bool* pHidden) {
    QTimer::singleShot(0, [=] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      *pHidden = dialog->textEchoMode() == QLineEdit::Password;
      dialog->setTextValue(QString::fromUtf8(text));
      if (bAccept) {
        dialog->accept();
      } else {
        dialog->reject();
      }
    });
  };
  bool bHidden = false;
  answer("Maple harbor", true, &bHidden);
  item->trigger();
  EXPECT_TRUE(bHidden);
  answer("ignored", false, &bHidden);
  item->trigger();
  answer("", true, &bHidden);
  item->trigger();
  EXPECT_EQ(g_secrets, (std::vector<std::string>{"Maple harbor", ""}));  // a cancel hands nothing on
  EXPECT_EQ(static_cast<int>(window->findChildren<QWidget*>().size()), controls);
}

TEST_F(QtWindow, WithoutAPassphraseHandlerTheWindowHasNoSuchItem) {
  EXPECT_EQ(MenuAction(Window(), "Passphrase..."), nullptr);
}

TEST_F(QtWindow, EnterInTheAddressFieldListensAndALoopbackPeerIsAccepted) {
  auto* address = qobject_cast<QLineEdit*>(Widget(ui::ID_ADDRESS));
  if (address->text().isEmpty()) GTEST_SKIP() << "this computer's own address is not known";
  address->setText(address->text() + ":0");  // the own address: listen, on a port the OS picks
  address->setFocus();
  PressKey(address, Qt::Key_Return);
  ASSERT_TRUE(WaitForLog("接続を待っています... (port 0)"));
  EXPECT_FALSE(Widget(ui::ID_CONNECT)->isEnabled());
  SockAddr4 local{};
  ASSERT_TRUE(SockGetLocalAddr(g_wnd.m_sockListen, &local));

  Socket peer = SockCreateStream();
  SockAddr4 to{};
  to.family = kFamilyInet;
  to.portNet = local.portNet;
  to.addrNet = ParseDottedIPv4("127.0.0.1");
  ASSERT_TRUE(SockConnect(peer, to));
  EXPECT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
  SockClose(peer);
  EXPECT_TRUE(WaitForLog("切断しました"));
  EXPECT_TRUE(PumpUntil([] { return g_wnd.WaitForWorkers(0); }, 5000));
  EXPECT_TRUE(Widget(ui::ID_CONNECT)->isEnabled());
}

// Two trees, one for each direction, with names that travel as Shift-JIS.
void MakeTrees(const std::string& root) {
  WriteFile(root + "/win/tree/a.bin", 300000, 11);
  WriteFile(root + "/win/tree/表/ソ能.txt", 5000, 12);
  WriteFile(root + "/win/tree/empty.dat", 0, 13);
  WriteFile(root + "/cli/tree2/big.bin", 2500000, 21);
  WriteFile(root + "/cli/tree2/sub/x.txt", 77, 22);
}

// Drops the window's tree and checks that both trees arrived byte for byte.
void ExpectTreesCrossed(const std::string& root, const std::string& windowSave) {
  EXPECT_TRUE(SameTree(root + "/win/tree", root + "/cli-save/tree"));
  EXPECT_TRUE(SameTree(root + "/cli/tree2", windowSave + "tree2"));
}

TEST_F(QtWindow, TransfersBothWaysWithCorvaneCliThatConnects) {
  auto* address = qobject_cast<QLineEdit*>(Widget(ui::ID_ADDRESS));
  if (address->text().isEmpty()) GTEST_SKIP() << "this computer's own address is not known";
  const std::string root = m_tmp.Path();
  MakeTrees(root);
  ASSERT_TRUE(DropUrls(Window(), {FileUrl(root + "/win/tree")}));
  address->setText(address->text() + ":0");
  PressKey(address, Qt::Key_Return);
  ASSERT_TRUE(WaitForLog("接続を待っています... (port 0)"));
  SockAddr4 local{};
  ASSERT_TRUE(SockGetLocalAddr(g_wnd.m_sockListen, &local));

  CliPeer cli({"connect", "127.0.0.1:" + std::to_string(NetToHost16(local.portNet)), root + "/cli/tree2", "--save",
               root + "/cli-save"});
  ASSERT_TRUE(PumpUntil([&] { return cli.Finished(); }, 60000)) << cli.Output();
  EXPECT_EQ(cli.ExitCode(), 0) << cli.Output();
  EXPECT_TRUE(WaitForLog("受信完了")) << Joined(Log()) << cli.Output();
  EXPECT_TRUE(WaitForLog("送信完了"));
  ExpectTreesCrossed(root, m_saveDir);
  // Nothing is left to send: at most the marker of the group that was worked is put back (the
  // list shows the worker's last steps soon after they were taken).
  EXPECT_TRUE(PumpUntil([&] { return Queue().size() <= 1u; }, 2000)) << Joined(Queue());
}

TEST_F(QtWindow, TransfersBothWaysWithCorvaneCliThatListens) {
  auto* address = qobject_cast<QLineEdit*>(Widget(ui::ID_ADDRESS));
  // Typing the own address listens, so the peer waits on a loopback address that is not it.
  const std::string peer = address->text() == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
  const std::string root = m_tmp.Path();
  MakeTrees(root);
  ASSERT_TRUE(DropUrls(Window(), {FileUrl(root + "/win/tree")}));
  // A port no other test is handed; the peer says when it waits on it.
  const std::string port = std::to_string(testing_support::ReservePort());
  CliPeer cli({"listen", port, root + "/cli/tree2", "--save", root + "/cli-save", "--bind", peer});
  ASSERT_TRUE(PumpUntil([&] { return cli.HasLine("(port " + port + ")") || cli.Finished(); }, 10000));
  ASSERT_FALSE(cli.Finished()) << cli.Output();
  ASSERT_TRUE(PumpUntil([&] { return qttest::ListensOn(peer, port) || cli.Finished(); }, 10000)) << cli.Output();

  address->setText(QString::fromStdString(peer + ":" + port));
  qobject_cast<QPushButton*>(Widget(ui::ID_CONNECT))->click();
  ASSERT_TRUE(WaitForLog("接続しました [" + peer + "]")) << Joined(Log()) << cli.Output();
  EXPECT_TRUE(WaitForLog("受信完了", 60000));
  EXPECT_TRUE(WaitForLog("送信完了", 60000));
  ASSERT_TRUE(PumpUntil([&] { return cli.HasLine("受信完了"); }, 10000)) << cli.Output();
  // The listening peer ends with the connection, which the user ends here.
  qobject_cast<QPushButton*>(Widget(ui::ID_DISCONNECT))->click();
  ASSERT_TRUE(PumpUntil([&] { return cli.Finished(); }, 10000)) << cli.Output();
  EXPECT_EQ(cli.ExitCode(), 0) << cli.Output();
  ExpectTreesCrossed(root, m_saveDir);
}

}  // namespace
}  // namespace qttest

namespace qttest {
namespace {

TEST_F(QtWindowTest, ClosingTheWindowWhileAFileArrivesEndsEverythingWithoutWaitingForever) {
  auto* address = qobject_cast<QLineEdit*>(Widget(ui::ID_ADDRESS));
  if (address->text().isEmpty()) GTEST_SKIP() << "this computer's own address is not known";
  const std::string root = m_tmp.Path();
  ASSERT_TRUE(WriteFile(root + "/cli/big.bin", 400u << 20, 5));
  address->setText(address->text() + ":0");
  PressKey(address, Qt::Key_Return);
  ASSERT_TRUE(WaitForLog("接続を待っています... (port 0)"));
  SockAddr4 local{};
  ASSERT_TRUE(SockGetLocalAddr(g_wnd.m_sockListen, &local));
  CliPeer cli({"connect", "127.0.0.1:" + std::to_string(NetToHost16(local.portNet)), root + "/cli/big.bin", "--save",
               root + "/cli-save"});
  ASSERT_TRUE(WaitForLog("受信中 [big.bin] (419430400 bytes)", 10000)) << cli.Output();
  Window()->close();  // mid-file: the close box asks nothing
  EXPECT_EQ(g_wnd.m_hWnd, nullptr);
  EXPECT_EQ(g_wnd.MessageLoop(), 0);
  // The workers' last log lines find the loop gone and return at once.
  EXPECT_TRUE(g_wnd.WaitForWorkers(10000));
  EXPECT_TRUE(PumpUntil([&] { return cli.Finished(); }, 10000));
  EXPECT_NE(cli.ExitCode(), 0);  // the connection was lost while a file was moving
}

// corvane --help and --version answer and end without a window (were the window opened, the
// command would not end, and the bound of `timeout` would give 124).
struct Ran {
  int code;
  std::string out;
};
Ran RunCorvane(const std::string& args, const std::string& cwd) {
  const std::string cmd = "cd '" + cwd + "' && QT_QPA_PLATFORM=offscreen timeout 30 '" +
                          std::string(CORVANE_BINARY_DIR) + "/corvane' " + args + " 2>&1";
  Ran ran{-1, ""};
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) ran.out += buf;
  const int status = ::pclose(pipe);
  ran.code = status >= 0 ? (status >> 8) & 0xFF : -1;
  return ran;
}

TEST(QtProgram, HelpAndVersionPrintAndEndWithZero) {
  qttest::TempDir dir;
  const Ran help = RunCorvane("--help", dir.Path());
  EXPECT_EQ(help.code, 0) << help.out;
  EXPECT_EQ(help.out.rfind("Usage: corvane [SAVE-FOLDER]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  const Ran version = RunCorvane("--version", dir.Path());
  EXPECT_EQ(version.code, 0) << version.out;
  EXPECT_EQ(version.out, "corvane 0.5\n");
  const Ran unknown = RunCorvane("--hepl", dir.Path());
  EXPECT_EQ(unknown.code, 2) << unknown.out;
  EXPECT_EQ(unknown.out, "corvane: unknown option --hepl\nTry 'corvane --help'.\n");
  // Nothing was made where it ran: no folder named after an option.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir.Path(), ec));
}

}  // namespace
}  // namespace qttest
