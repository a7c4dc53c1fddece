#include "platform/PrivateFifoDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Within NAME_MAX; a longer root keeps its end, where builds differ.
constexpr size_t kMaxNameInRuntimeDirectory = 200;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A directory of ours under parent, made private if it was not: its descriptor, else -1.
// A link, a file or another user's directory under that name gives -1.
int OpenOwnDirectory(int parent, const std::string& name) {
  const int fd = openat(parent, name.c_str(), kDirectoryFlags);
  if (fd < 0) return -1;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PrivateFifoDirectory::~PrivateFifoDirectory() { Close(); }

std::string PrivateFifoDirectory::NameInRuntimeDirectory(const std::string& root) {
  std::string name;
  for (const char c : WithoutTrailingSlashes(root)) {
    if (c == '/' && name.empty()) continue;
    name += c == '/' ? '_' : c;
  }
  if (name.size() > kMaxNameInRuntimeDirectory) name.erase(0, name.size() - kMaxNameInRuntimeDirectory);
  return name;
}

unsigned long PrivateFifoDirectory::Open(const std::string& root, const std::string& runtimeDir) {
  Close();
  const std::string parent = WithoutTrailingSlashes(root);
  if (parent.empty()) return kIpcBadName;
  if (TryRuntimeDirectory(parent, runtimeDir)) return kIpcOk;
  return OpenUnderRoot(parent);
}

// The runtime directory counts only when it is a real directory (not a link), ours, and
// closed to everyone else.
bool PrivateFifoDirectory::TryRuntimeDirectory(const std::string& root, const std::string& runtimeDir) {
  const std::string runtime = WithoutTrailingSlashes(runtimeDir);
  if (runtime.empty() || runtime.front() != '/') return false;
  const int runtimeFd = open(runtime.c_str(), kDirectoryFlags);
  if (runtimeFd < 0) return false;
  struct stat info{};
  const bool usable = fstat(runtimeFd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
                      (info.st_mode & 0777) == 0700;
  const std::string name = NameInRuntimeDirectory(root);
  int fd = -1;
  if (usable && !name.empty() && name != "." && name != "..") {
    if (mkdirat(runtimeFd, name.c_str(), 0700) == 0 || errno == EEXIST) fd = OpenOwnDirectory(runtimeFd, name);
  }
  close(runtimeFd);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = (runtime == "/" ? "" : runtime) + "/" + name + "/";
  return true;
}

unsigned long PrivateFifoDirectory::OpenUnderRoot(const std::string& root) {
  // The shared parent is open to every user, with the sticky bit as /tmp has it.
  if (mkdir(root.c_str(), 01777) == 0) {
    chmod(root.c_str(), 01777);
  } else if (errno != EEXIST) {
    return kIpcSystemError;
  }
  const int rootFd = open(root.c_str(), kDirectoryFlags);
  if (rootFd < 0) return kIpcSystemError;
  std::string names[kCandidates];
  const std::string uid = std::to_string(geteuid());
  for (int i = 0; i < kCandidates; ++i) names[i] = i == 0 ? uid : uid + "." + std::to_string(i);

  // Ours wherever it is first; only then a new one, in the first free place.
  int fd = -1;
  int chosen = 0;
  for (int i = 0; i < kCandidates && fd < 0; ++i) {
    fd = OpenOwnDirectory(rootFd, names[i]);
    chosen = i;
  }
  for (int i = 0; i < kCandidates && fd < 0; ++i) {
    if (mkdirat(rootFd, names[i].c_str(), 0700) != 0 && errno != EEXIST) break;
    fd = OpenOwnDirectory(rootFd, names[i]);  // also one of ours made meanwhile
    chosen = i;
  }
  close(rootFd);
  if (fd < 0) return kIpcSystemError;
  fd_ = fd;
  path_ = root + "/" + names[chosen] + "/";
  return kIpcOk;
}

void PrivateFifoDirectory::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

bool PrivateFifoDirectory::IsOwnFifo(int fd) {
  struct stat info{};
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == geteuid();
}

bool PrivateFifoDirectory::MakeFifo(const std::string& name) const {
  if (fd_ < 0) return false;
  if (mkfifoat(fd_, name.c_str(), 0600) == 0) {
    fchmodat(fd_, name.c_str(), 0600, 0);  // whatever the file-creation mask took away
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat info{};
  return fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(info.st_mode) &&
         info.st_uid == geteuid();
}

int PrivateFifoDirectory::OpenFifo(const std::string& name, int flags) const {
  if (fd_ < 0) return -1;
  const int fd = openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!IsOwnFifo(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

void PrivateFifoDirectory::Remove(const std::string& name) const {
  if (fd_ >= 0) unlinkat(fd_, name.c_str(), 0);
}
