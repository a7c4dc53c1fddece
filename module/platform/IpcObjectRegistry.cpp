/*
 * Keeps a small text record per named object and uses it to find that object again. A lookup takes
 * the lock file shared, reads the record and compares it with what the system now reports for the
 * id; creation does the same under the exclusive lock before it makes and records a new object.
 * Nothing is cached between calls, so processes agree through the files alone.
 */
#include "platform/IpcObjectRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/CCRC32.h"
#include "platform/UserRuntimePlace.h"

namespace {

constexpr const char* kLockFile = "ipc.lock";
// Record file names stay well inside NAME_MAX: a longer name keeps its start and gains
// its CRC-32.
constexpr size_t kMaxRecordName = 200;
constexpr size_t kMaxRecordText = 128;

uint64_t CurrentIpcNamespace() {
  // The inode number tells one IPC namespace from another; 0 stands for a failed stat.
  struct stat info{};
  return stat("/proc/self/ns/ipc", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

// The place's lock file, taken shared or exclusive; released when the guard goes.
class PlaceLock {
 public:
  PlaceLock(int place, int operation) {
    // Without a private place the guard stays unheld, which callers test with Held before they
    // touch a record.
    if (place < 0) return;
    fd_ = openat(place, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
      rc = flock(fd_, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PlaceLock() {
    if (fd_ >= 0) close(fd_);  // also lets go of the lock
  }
  PlaceLock(const PlaceLock&) = delete;
  PlaceLock& operator=(const PlaceLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool ReadRecord(int place, const std::string& file, IpcObjectStamp* stamp) {
  const int fd = openat(place, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kMaxRecordText + 1] = {};
  struct stat info{};
  // The open file itself is examined, so the answer concerns the very file that is read next.
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
  const ssize_t got = regular ? read(fd, text, kMaxRecordText) : -1;
  close(fd);
  if (got <= 0) return false;
  unsigned long long ipcNamespace = 0;
  long long made = 0, creator = 0;
  int id = -1;
  // All four numbers have to be present; a cut or empty record counts as none. The buffer has one
  // zero byte more than is read, which ends the string.
  if (std::sscanf(text, "%llu %d %lld %lld", &ipcNamespace, &id, &made, &creator) != 4 || id < 0) return false;
  *stamp = IpcObjectStamp{ipcNamespace, id, made, creator};
  return true;
}

// Written whole to a new file that then takes the record's name, so a reader sees the
// old record or the new one, never a part.
bool WriteRecord(int place, const std::string& file, const IpcObjectStamp& stamp) {
  char text[kMaxRecordText];
  // The longest line is 20 + 11 + 20 + 20 characters, three spaces and a newline, 75 bytes, so it
  // fits the buffer.
  const int length = std::snprintf(text, sizeof text, "%llu %d %lld %lld\n",
                                   static_cast<unsigned long long>(stamp.ipcNamespace), stamp.id,
                                   static_cast<long long>(stamp.made), static_cast<long long>(stamp.creator));
  const std::string temporary = file + ".new";
  // Clears what an interrupted writer may have left, since O_EXCL would fail on it. Writers hold
  // the exclusive lock, so no one else is using that name.
  unlinkat(place, temporary.c_str(), 0);
  const int fd = openat(place, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, text, static_cast<size_t>(length)) == length;
  close(fd);
  if (!written || renameat(place, temporary.c_str(), place, file.c_str()) != 0) {
    unlinkat(place, temporary.c_str(), 0);
    return false;
  }
  return true;
}

// The recorded object when it is still the one recorded: its id, else -1.
int LiveRecordedObject(const IpcObjectKind& kind, int place, const std::string& file) {
  IpcObjectStamp recorded;
  if (!ReadRecord(place, file, &recorded) || recorded.ipcNamespace != CurrentIpcNamespace()) return -1;
  IpcObjectStamp now;
  if (!kind.stat(recorded.id, &now)) return -1;
  // Ids are handed out again, so the same number with another creation time or creator is a
  // different object.
  if (now.made != recorded.made || now.creator != recorded.creator) return -1;
  return recorded.id;
}

}  // namespace

bool IpcOwnedByUs(uid_t owner, uid_t creator) { return owner == geteuid() && creator == geteuid(); }

std::string IpcRecordFileName(const char* tag, const std::string& name) {
  std::string file = std::string(tag) + ".";
  for (const unsigned char c : name) {
    // "a/b" under the tag "sem" becomes "sem.a%2Fb". A dot is escaped too, so a name cannot end in
    // the ".new" of a temporary file. The unsigned byte keeps %02X to two digits.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      file += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      file += escaped;
    }
  }
  if (file.size() > kMaxRecordName) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "~%08" PRIx32, CCRC32().Calculate(name));
    // 191 characters, the tilde and eight hex digits make exactly 200. The CRC covers the whole
    // name, which keeps apart long names with the same start.
    file = file.substr(0, kMaxRecordName - 9) + crc;
  }
  return file;
}

int FindIpcObject(const IpcObjectKind& kind, const std::string& name) {
  if (name.empty()) return -1;
  const int place = UserRuntimePlace::Descriptor();
  const PlaceLock lock(place, LOCK_SH);
  if (!lock.Held()) return -1;
  return LiveRecordedObject(kind, place, IpcRecordFileName(kind.tag, name));
}

unsigned long CreateIpcObject(const IpcObjectKind& kind, const std::string& name, int* id) {
  if (name.empty()) return kIpcBadName;
  const int place = UserRuntimePlace::Descriptor();
  const PlaceLock lock(place, LOCK_EX);
  if (!lock.Held()) return kIpcSystemError;
  const std::string file = IpcRecordFileName(kind.tag, name);
  // Checked under the exclusive lock, so two creators cannot both find nothing and make an object
  // each.
  if (LiveRecordedObject(kind, place, file) >= 0) return kIpcExists;
  const int made = kind.make();
  if (made < 0) return kIpcSystemError;
  IpcObjectStamp stamp;
  const bool stated = kind.stat(made, &stamp);
  // The kind's stat fills in made and creator; the namespace and id are added here to complete the
  // record.
  stamp.ipcNamespace = CurrentIpcNamespace();
  stamp.id = made;
  if (!stated || !WriteRecord(place, file, stamp)) {
    kind.remove(made);  // an object nobody could find again
    return kIpcSystemError;
  }
  *id = made;
  return kIpcOk;
}

void ForgetIpcObject(const IpcObjectKind& kind, const std::string& name, int id) {
  const int place = UserRuntimePlace::Descriptor();
  const PlaceLock lock(place, LOCK_EX);
  if (!lock.Held()) return;
  const std::string file = IpcRecordFileName(kind.tag, name);
  IpcObjectStamp recorded;
  // The id is compared because another process may have recorded a new object under this name
  // since the removal.
  if (ReadRecord(place, file, &recorded) && recorded.id == id) unlinkat(place, file.c_str(), 0);
}
