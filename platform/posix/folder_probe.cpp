// The writable-folder probe on POSIX: mkdir along the path, then an O_EXCL probe file unlinked again.
#include "platform/folder_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Fail(char* reason, std::size_t cap, const char* what, const std::string& path, int err) {
  if (reason != nullptr && cap > 0) std::snprintf(reason, cap, "%s %s: %s", what, path.c_str(), std::strerror(err));
  return false;
}

// mkdir that takes an existing folder as success.
bool MakeOne(const std::string& folder, int* pErr) {
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  const int err = errno;
  struct stat st;
  if (err == EEXIST) {
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *pErr = ENOTDIR;
    return false;
  }
  *pErr = err;
  return false;
}

}  // namespace

bool ProbeWritableFolder(const char* path, char* reason, std::size_t cap) {
  std::string folder = path != nullptr ? path : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return Fail(reason, cap, "cannot make the folder", "\"\"", ENOENT);
  // Every folder along the path, from the top; the root and folders that exist are passed over.
  for (std::size_t i = folder.find('/', 1); ; i = folder.find('/', i + 1)) {
    const std::string part = i == std::string::npos ? folder : folder.substr(0, i);
    int err = 0;
    if (!MakeOne(part, &err)) return Fail(reason, cap, "cannot make the folder", part, err);
    if (i == std::string::npos) break;
  }
  const std::string probe = folder + "/.corvane-probe-" + std::to_string(static_cast<long>(::getpid()));
  int fd;
  do {
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(reason, cap, "cannot create a file in", folder, errno);
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return Fail(reason, cap, "cannot remove a file from", folder, errno);
  return true;
}
