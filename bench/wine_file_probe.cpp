// What the Win32 file calls that any program needs for a small file cost under Wine, without any
// program around them: the floor under corvane.exe's small-file rate there.
// Standalone: Win32 and the standard library only. bench/wine_file_probe.sh cross-builds it and runs
// it under Wine; by hand:
//   x86_64-w64-mingw32-g++ -O2 -std=c++17 -static bench/wine_file_probe.cpp -o /tmp/probe.exe
//   wine /tmp/probe.exe --dir 'Z:\tmp\probe' --way make --threads 4
// Options:
//   --dir D          where the folders are made (a Windows path; emptied before each run)
//   --files N        files in all (default 1000)
//   --folders N      folders they are spread over (default 10)
//   --size N         bytes a file (default 1024)
//   --threads N      threads; each takes whole folders, in turn (default 1)
//   --way make|plain|read
//                    make:  CreateFile of a temporary name (CREATE_NEW), WriteFile, SetFileTime,
//                           a rename by the handle to the final name, CloseHandle: a file that
//                           appears under its name only once it is complete, as a receiver needs
//                    plain: CreateFile of the final name, WriteFile, CloseHandle (the least that
//                           makes a file at all)
//                    read:  CreateFile of an existing file, ReadFile, CloseHandle (a sender's part;
//                           the files are made once before the timed runs)
//   --repeat R       runs; prints each and the median
// Prints one line: the settings, each run's files a second and the median.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Options {
  std::wstring dir = L"Z:\\tmp\\wine-file-probe";
  int files = 1000;
  int folders = 10;
  int size = 1024;
  int threads = 1;
  std::string way = "make";
  int repeat = 3;
};

[[noreturn]] void Fail(const char* what, const std::wstring& name) {
  std::fprintf(stderr, "%s failed (%lu): %ls\n", what, GetLastError(), name.c_str());
  std::exit(1);
}

std::wstring Folder(const Options& o, int k) { return o.dir + L"\\d" + std::to_wstring(k); }
std::wstring Final(const Options& o, int k, int i) { return Folder(o, k) + L"\\f" + std::to_wstring(i) + L".bin"; }
std::wstring Temp(const Options& o, int k, int i) { return Folder(o, k) + L"\\.f" + std::to_wstring(i) + L".bin.part"; }

// Removes everything under the probe's folder and makes the empty folders again.
void Reset(const Options& o) {
  for (int k = 0; k < o.folders; ++k) {
    const std::wstring folder = Folder(o, k);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0) {
          DeleteFileW((folder + L"\\" + fd.cFileName).c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) Fail("CreateDirectory", folder);
  }
}

void Rename(HANDLE h, const std::wstring& to) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.c_str(), to.size() * sizeof(wchar_t));
  if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes))) Fail("rename", to);
}

// Folder k holds the k-th run of ceil(files / folders) files, numbered on from 0.
void DoFolder(const Options& o, int k, std::vector<char>& data) {
  const int per = (o.files + o.folders - 1) / o.folders;
  const int first = k * per;
  const int last = std::min(o.files, first + per);
  FILETIME ft;
  ft.dwLowDateTime = 0xD53E8000u;
  ft.dwHighDateTime = 0x01D9A2B3u;
  for (int i = first; i < last; ++i) {
    DWORD done = 0;
    if (o.way == "read") {
      const std::wstring name = Final(o, k, i);
      HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) Fail("CreateFile", name);
      if (!ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) Fail("ReadFile", name);
      CloseHandle(h);
      continue;
    }
    const bool bTemp = o.way == "make";
    const std::wstring name = bTemp ? Temp(o, k, i) : Final(o, k, i);
    const DWORD access = GENERIC_WRITE | (bTemp ? DELETE : 0);
    HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("CreateFile", name);
    if (!WriteFile(h, data.data(), static_cast<DWORD>(o.size), &done, nullptr) || done != static_cast<DWORD>(o.size)) {
      Fail("WriteFile", name);
    }
    if (bTemp) {
      if (!SetFileTime(h, nullptr, nullptr, &ft)) Fail("SetFileTime", name);
      Rename(h, Final(o, k, i));
    }
    CloseHandle(h);
  }
}

struct Worker {
  const Options* o;
  int t;
};

DWORD WINAPI WorkerMain(void* arg) {
  const Worker* w = static_cast<const Worker*>(arg);
  std::vector<char> data(static_cast<std::size_t>(w->o->size) + 1, 'x');
  for (int k = w->t; k < w->o->folders; k += w->o->threads) DoFolder(*w->o, k, data);
  return 0;
}

// One timed run; returns files a second.
double Run(const Options& o) {
  std::vector<Worker> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back({&o, t});
  std::vector<HANDLE> pool;
  const auto t0 = std::chrono::steady_clock::now();
  for (Worker& w : workers) {
    HANDLE h = CreateThread(nullptr, 0, WorkerMain, &w, 0, nullptr);
    if (h == nullptr) Fail("CreateThread", o.dir);
    pool.push_back(h);
  }
  WaitForMultipleObjects(static_cast<DWORD>(pool.size()), pool.data(), TRUE, INFINITE);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (HANDLE h : pool) CloseHandle(h);
  return o.files / s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--dir") {
      const std::string s = v;
      o.dir.assign(s.begin(), s.end());
    } else if (key == "--files") {
      o.files = std::atoi(v);
    } else if (key == "--folders") {
      o.folders = std::atoi(v);
    } else if (key == "--size") {
      o.size = std::atoi(v);
    } else if (key == "--threads") {
      o.threads = std::atoi(v);
    } else if (key == "--way") {
      o.way = v;
    } else if (key == "--repeat") {
      o.repeat = std::atoi(v);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.files < 1 || o.folders < 1 || o.size < 0 || o.threads < 1 || o.repeat < 1 ||
      (o.way != "make" && o.way != "plain" && o.way != "read")) {
    std::fprintf(stderr, "bad options\n");
    return 2;
  }
  if (!CreateDirectoryW(o.dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) Fail("CreateDirectory", o.dir);
  if (o.way == "read") {
    Reset(o);
    Options make = o;
    make.way = "plain";
    Run(make);
  }
  std::vector<double> rates;
  for (int r = 0; r < o.repeat; ++r) {
    if (o.way != "read") Reset(o);
    rates.push_back(Run(o));
  }
  std::printf("way %s threads %d files %d folders %d size %d:", o.way.c_str(), o.threads, o.files, o.folders, o.size);
  for (double v : rates) std::printf(" %.0f", v);
  std::sort(rates.begin(), rates.end());
  std::printf("  median %.0f files/s\n", rates[rates.size() / 2]);
  return 0;
}
