// The passphrase item of the main window's system menu and its prompt: a small modal dialog,
// built in memory, with a password field (its text is never shown).
#include "ui/win32/secret_prompt.h"

#include <cstring>
#include <vector>

#include "ui/secret_menu.h"

namespace ui {
namespace {

SecretHandler g_pfnSecret = nullptr;
void* g_pSecretCtx = nullptr;

constexpr int kIdField = 1001;
constexpr WORD kClassButton = 0x0080;
constexpr WORD kClassEdit = 0x0081;
constexpr WORD kClassStatic = 0x0082;

// A dialog template in memory: DLGTEMPLATE and its items, each item DWORD-aligned.
class TemplateBuilder {
 public:
  void Word(WORD w) { m_words.push_back(w); }
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  void Text(const wchar_t* s) {
    do {
      Word(static_cast<WORD>(*s));
    } while (*s++ != L'\0');
  }
  void AlignDword() {
    if (m_words.size() % 2 != 0) Word(0);
  }
  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls, const wchar_t* text) {
    AlignDword();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);  // extended style
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(cx));
    Word(static_cast<WORD>(cy));
    Word(id);
    Word(0xFFFF);
    Word(cls);
    Text(text);
    Word(0);  // no creation data
  }
  LPCDLGTEMPLATEA Get() const { return reinterpret_cast<LPCDLGTEMPLATEA>(m_words.data()); }

 private:
  std::vector<WORD> m_words;
};

struct PromptState {
  char szText[1024];
  bool bOk;
};

INT_PTR CALLBACK PromptProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtrA(hDlg, DWLP_USER, lParam);
    SendDlgItemMessageA(hDlg, kIdField, EM_LIMITTEXT, 1000, 0);
    SetFocus(GetDlgItem(hDlg, kIdField));
    return FALSE;  // the focus was set here
  }
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    auto* state = reinterpret_cast<PromptState*>(GetWindowLongPtrA(hDlg, DWLP_USER));
    state->bOk = LOWORD(wParam) == IDOK;
    if (state->bOk) GetDlgItemTextA(hDlg, kIdField, state->szText, sizeof state->szText);
    SetDlgItemTextA(hDlg, kIdField, "");  // the field's own copy goes too
    EndDialog(hDlg, state->bOk ? IDOK : IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void SetPassphraseHandler(SecretHandler fn, void* ctx) {
  g_pfnSecret = fn;
  g_pSecretCtx = ctx;
}

namespace win32 {

void AddPassphraseMenuItem(HWND hDlg) {
  if (g_pfnSecret == nullptr) return;
  HMENU hMenu = GetSystemMenu(hDlg, FALSE);
  if (hMenu == nullptr) return;
  AppendMenuA(hMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(hMenu, MF_STRING, kSysPassphrase, "パスワード...");
}

void AskPassphrase(HWND hDlg) {
  if (g_pfnSecret == nullptr) return;
  TemplateBuilder t;
  t.Dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  t.Word(4);  // items
  t.Word(0);
  t.Word(0);
  t.Word(190);
  t.Word(62);
  t.Word(0);  // no menu
  t.Word(0);  // the standard class
  t.Text(L"パスワード");
  t.Word(9);
  t.Text(L"MS Shell Dlg");
  t.Item(SS_LEFT, 7, 7, 176, 18, 0xFFFF, kClassStatic,
         L"暗号化する接続のパスワード (相手と同じもの、空なら暗号化しません):");
  t.Item(ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 26, 176, 12, kIdField, kClassEdit, L"");
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 79, 43, 50, 14, IDOK, kClassButton, L"OK");
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, 133, 43, 50, 14, IDCANCEL, kClassButton, L"キャンセル");
  PromptState state{};
  DialogBoxIndirectParamA(GetModuleHandleA(nullptr), t.Get(), hDlg, PromptProc, reinterpret_cast<LPARAM>(&state));
  if (state.bOk) g_pfnSecret(state.szText, g_pSecretCtx);
  SecureZeroMemory(state.szText, sizeof state.szText);
}

}  // namespace win32
}  // namespace ui
