// What it costs to make many small files, each under its final name only once it is complete and
// carries a given modification time, in a few ways (ext4 and the like).
// Standalone: standard library, POSIX and Linux calls only. bench/create_probe.sh builds it and runs
// a table of ways in turn; by hand:
//   g++ -O2 -std=c++17 -pthread bench/create_probe.cpp -o /tmp/create_probe
//   /tmp/create_probe --dir /tmp/probe --way tmpfile --repeat 5
// Options:
//   --dir D          where the folders are made (emptied before each run; default /tmp/create-probe)
//   --files N        files in all (default 10000)
//   --folders N      folders they are spread over, one after the other (default 100)
//   --size N         bytes a file (default 1024)
//   --way rename|tmpfile|tmpempty
//                    rename:   openat(O_CREAT|O_EXCL) of a dot name, write, futimens, close, renameat
//                    tmpfile:  openat(".", O_TMPFILE), write, futimens,
//                              linkat("/proc/self/fd/N", AT_SYMLINK_FOLLOW) to the final name, close
//                    tmpempty: the same with linkat(fd, "", AT_EMPTY_PATH)
//   --write write|pwrite   how the bytes go in (pwrite at offset 0)
//   --timeset futimens|utimensat
//                    utimensat: the time set by the temporary name through the folder after the
//                    close, before the rename (rename way only: an anonymous file has no name)
//   --split none|close|finish
//                    close:  the close (rename way: close + rename) on a second thread
//                    finish: everything after the write on a second thread (futimens, close,
//                            rename / link), as the receiver's finishing step
//   --examine 0|1    fstatat of the final name before each file ("already there"; default 1)
//   --examinetemp 0|1 fstatat of the temporary name too (anonymous ways: that no unfinished file of an
//                    earlier transfer waits there; default 0)
//   --unlinktemp 0|1  anonymous ways: unlinkat of the temporary name after the link, in the finishing
//                    step (an unfinished file of an earlier transfer dropped; ENOENT as a rule)
//   --folderopen 0|1|2
//                    1: the file's folder opened (openat of its relative path) and closed for each
//                    file, as the receiver holds it; 2: a duplicate of the folder's descriptor
//                    (F_DUPFD_CLOEXEC) taken and closed for each file; 3: as 1, opened O_PATH;
//                    4: as 2, after an fstatat of the folder's relative path (a look that it is
//                    still there);
//                    0 (default): neither, each folder opened once
//   --repeat R       runs; prints each and the median
// Prints one line: the settings, each run's seconds and the median.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef O_TMPFILE
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif

namespace {

struct Options {
  std::string dir = "/tmp/create-probe";
  int files = 10000;
  int folders = 100;
  int size = 1024;
  std::string way = "rename";
  std::string write = "write";
  std::string timeset = "futimens";
  std::string split = "none";
  int examine = 1;
  int folderopen = 0;
  int examinetemp = 0;
  int unlinktemp = 0;
  int repeat = 1;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "create_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What is left to do for one file once its bytes are in.
struct Task {
  int fd = -1;
  int dirFd = -1;
  char temp[64];
  char name[64];
  bool bCloseDir = false;
};

const timespec* SenderTime() {
  static timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = 1500000000;
  ts[1].tv_nsec = 123456789;
  return ts;
}

enum class Way { kRename, kTmpfile, kTmpEmpty };
enum class Split { kNone, kClose, kFinish };

struct Probe {
  Options opt;
  Way way = Way::kRename;
  Split split = Split::kNone;
  bool bPwrite = false;
  bool bUtimensat = false;
  std::vector<char> data;

  // One slot between the two threads: the main thread fills it when it is free, the second
  // thread (spinning) empties it.
  std::atomic<int> state{0};  // 0 free, 1 full, 2 quit
  Task slot;

  void Time(const Task& t) {
    if (!bUtimensat && ::futimens(t.fd, SenderTime()) != 0) Die("futimens");
  }
  void TimeByName(const Task& t) {
    if (bUtimensat && ::utimensat(t.dirFd, t.temp, SenderTime(), AT_SYMLINK_NOFOLLOW) != 0) Die("utimensat");
  }
  void Place(const Task& t) {
    if (way == Way::kRename) {
      if (::renameat(t.dirFd, t.temp, t.dirFd, t.name) != 0) Die("renameat");
    } else if (way == Way::kTmpfile) {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", t.fd);
      if (::linkat(AT_FDCWD, proc, t.dirFd, t.name, AT_SYMLINK_FOLLOW) != 0) Die("linkat");
    } else {
      if (::linkat(t.fd, "", t.dirFd, t.name, AT_EMPTY_PATH) != 0) Die("linkat AT_EMPTY_PATH");
    }
    if (way != Way::kRename && opt.unlinktemp && ::unlinkat(t.dirFd, t.temp, 0) == 0) {
      errno = 0;
      Die("unlinkat temp found a file");
    }
  }
  // The close, and for the rename way the rename after it.
  void CloseStep(const Task& t) {
    ::close(t.fd);
    if (way == Way::kRename) {
      TimeByName(t);
      Place(t);
    }
    if (t.bCloseDir) ::close(t.dirFd);
  }
  void Finish(const Task& t) {
    Time(t);
    if (way != Way::kRename) Place(t);
    CloseStep(t);
  }
  void RunTask(const Task& t) {
    if (split == Split::kClose) {
      CloseStep(t);
    } else {
      Finish(t);
    }
  }

  void Hand(const Task& t) {
    while (state.load(std::memory_order_acquire) != 0) {
    }
    slot = t;
    state.store(1, std::memory_order_release);
  }
  void Loop() {
    for (;;) {
      const int s = state.load(std::memory_order_acquire);
      if (s == 2) return;
      if (s == 1) {
        RunTask(slot);
        state.store(0, std::memory_order_release);
      }
    }
  }

  double RunOnce() {
    // A fresh tree for each run, its folders made before the clock starts.
    std::string cmd = "rm -rf '" + opt.dir + "' && mkdir -p '" + opt.dir + "' && sync";
    if (std::system(cmd.c_str()) != 0) Die("preparing the folder");
    const int root = ::open(opt.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) Die("open root");
    std::vector<int> dirs(static_cast<std::size_t>(opt.folders), -1);
    for (int d = 0; d < opt.folders; ++d) {
      char name[32];
      std::snprintf(name, sizeof name, "d%03d", d);
      if (::mkdirat(root, name, 0777) != 0) Die("mkdirat");
      if (opt.folderopen != 1 && opt.folderopen != 3) {
        dirs[static_cast<std::size_t>(d)] = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirs[static_cast<std::size_t>(d)] < 0) Die("openat folder");
      }
    }
    std::thread helper;
    if (split != Split::kNone) {
      state.store(0);
      helper = std::thread([this] { Loop(); });
    }
    const int perFolder = (opt.files + opt.folders - 1) / opt.folders;
    const double t0 = Now();
    for (int i = 0; i < opt.files; ++i) {
      const int d = i / perFolder;
      Task t;
      std::snprintf(t.name, sizeof t.name, "f%05d", i);
      std::snprintf(t.temp, sizeof t.temp, ".f%05d.part", i);
      if (opt.folderopen == 4) {
        char rel[32];
        std::snprintf(rel, sizeof rel, "d%03d", d);
        struct stat st;
        if (::fstatat(root, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) Die("fstatat folder");
      }
      if (opt.folderopen == 2 || opt.folderopen == 4) {
        t.dirFd = ::fcntl(dirs[static_cast<std::size_t>(d)], F_DUPFD_CLOEXEC, 0);
        if (t.dirFd < 0) Die("dup folder");
        t.bCloseDir = true;
      } else if (opt.folderopen == 1 || opt.folderopen == 3) {
        char rel[32];
        std::snprintf(rel, sizeof rel, "d%03d", d);
        t.dirFd = ::openat(root, rel, (opt.folderopen == 3 ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (t.dirFd < 0) Die("openat folder");
        t.bCloseDir = true;
      } else {
        t.dirFd = dirs[static_cast<std::size_t>(d)];
      }
      if (opt.examine) {
        struct stat st;
        if (::fstatat(t.dirFd, t.name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) Die("fstatat");
      }
      if (opt.examinetemp) {
        struct stat st;
        if (::fstatat(t.dirFd, t.temp, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) Die("fstatat temp");
      }
      if (way == Way::kRename) {
        t.fd = ::openat(t.dirFd, t.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
      } else {
        t.fd = ::openat(t.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      }
      if (t.fd < 0) Die("create");
      const ssize_t n = bPwrite ? ::pwrite(t.fd, data.data(), data.size(), 0) : ::write(t.fd, data.data(), data.size());
      if (n != static_cast<ssize_t>(data.size())) Die("write");
      if (split == Split::kFinish) {
        Hand(t);
      } else if (split == Split::kClose) {
        Time(t);
        if (way != Way::kRename) Place(t);
        Hand(t);
      } else {
        Finish(t);
      }
    }
    if (split != Split::kNone) {
      while (state.load(std::memory_order_acquire) != 0) {
      }
      state.store(2, std::memory_order_release);
      helper.join();
    }
    const double t1 = Now();
    for (int fd : dirs) {
      if (fd >= 0) ::close(fd);
    }
    // A spot check that the files came out whole and timed.
    struct stat st;
    char last[64];
    std::snprintf(last, sizeof last, "d%03d/f%05d", (opt.files - 1) / perFolder, opt.files - 1);
    if (::fstatat(root, last, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != opt.size ||
        st.st_mtim.tv_sec != SenderTime()[1].tv_sec || st.st_mtim.tv_nsec != SenderTime()[1].tv_nsec ||
        st.st_nlink != 1) {
      errno = 0;
      Die("the last file is not as made");
    }
    ::close(root);
    return t1 - t0;
  }
};

bool Arg(int argc, char** argv, int* i, const char* name, std::string* out) {
  if (std::strcmp(argv[*i], name) != 0 || *i + 1 >= argc) return false;
  *out = argv[++*i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Probe p;
  Options& o = p.opt;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Arg(argc, argv, &i, "--dir", &o.dir)) continue;
    if (Arg(argc, argv, &i, "--way", &o.way)) continue;
    if (Arg(argc, argv, &i, "--write", &o.write)) continue;
    if (Arg(argc, argv, &i, "--timeset", &o.timeset)) continue;
    if (Arg(argc, argv, &i, "--split", &o.split)) continue;
    if (Arg(argc, argv, &i, "--files", &v)) { o.files = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--folders", &v)) { o.folders = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--size", &v)) { o.size = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--examine", &v)) { o.examine = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--examinetemp", &v)) { o.examinetemp = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--unlinktemp", &v)) { o.unlinktemp = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--folderopen", &v)) { o.folderopen = std::atoi(v.c_str()); continue; }
    if (Arg(argc, argv, &i, "--repeat", &v)) { o.repeat = std::atoi(v.c_str()); continue; }
    std::fprintf(stderr, "create_probe: unknown option %s\n", argv[i]);
    return 2;
  }
  if (o.files < 1 || o.folders < 1 || o.folders > 1000 || o.size < 0 || o.repeat < 1) {
    std::fprintf(stderr, "create_probe: bad numbers\n");
    return 2;
  }
  if (o.way == "rename") p.way = Way::kRename;
  else if (o.way == "tmpfile") p.way = Way::kTmpfile;
  else if (o.way == "tmpempty") p.way = Way::kTmpEmpty;
  else { std::fprintf(stderr, "create_probe: no way %s\n", o.way.c_str()); return 2; }
  if (o.split == "none") p.split = Split::kNone;
  else if (o.split == "close") p.split = Split::kClose;
  else if (o.split == "finish") p.split = Split::kFinish;
  else { std::fprintf(stderr, "create_probe: no split %s\n", o.split.c_str()); return 2; }
  p.bPwrite = o.write == "pwrite";
  p.bUtimensat = o.timeset == "utimensat";
  if (p.bUtimensat && p.way != Way::kRename) {
    std::fprintf(stderr, "create_probe: utimensat only with the rename way\n");
    return 2;
  }
  p.data.assign(static_cast<std::size_t>(o.size), 'x');
  std::vector<double> runs;
  for (int r = 0; r < o.repeat; ++r) runs.push_back(p.RunOnce());
  std::string cmd = "rm -rf '" + o.dir + "'";
  if (std::system(cmd.c_str()) != 0) Die("removing the folder");
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  std::printf("way=%s write=%s timeset=%s split=%s examine=%d examinetemp=%d unlinktemp=%d folderopen=%d files=%d folders=%d size=%d:",
              o.way.c_str(), o.write.c_str(), o.timeset.c_str(), o.split.c_str(), o.examine, o.examinetemp, o.unlinktemp, o.folderopen,
              o.files, o.folders, o.size);
  for (double s : runs) std::printf(" %.3f", s);
  std::printf("  median %.3f s\n", sorted[sorted.size() / 2]);
  return 0;
}
