#pragma once

#include <string>

#include "platform/IpcResult.h"

// The directory that one user's FIFOs live in: the notification channel's and the
// helper application's pipes. Private to the user (mode 0700, owned by the effective
// uid, reached without following a link) and kept open, so that every FIFO is made and
// opened relative to it.
//
// Where it is: inside the user's runtime directory when that is given and is the user's
// own real 0700 directory (nobody else can make anything there), in a directory named
// after the whole root; otherwise under the shared root, as "<root>/<uid>/". Another user may have made that name first: the walk then
// goes on to "<uid>.1" ... "<uid>.7", taking the first of them that is ours, else making
// the first free one, so every process of the user ends up in the same directory.
class PrivateFifoDirectory {
 public:
  static constexpr int kCandidates = 8;

  PrivateFifoDirectory() = default;
  ~PrivateFifoDirectory();
  PrivateFifoDirectory(const PrivateFifoDirectory&) = delete;
  PrivateFifoDirectory& operator=(const PrivateFifoDirectory&) = delete;

  // The name the directory has inside a runtime directory: the root's path with its
  // slashes as '_' ("/tmp/trestle_fifo/" gives "tmp_trestle_fifo"), so that roots of
  // different builds stay apart there as well.
  static std::string NameInRuntimeDirectory(const std::string& root);

  // Finds or makes the directory. root: the shared parent (made 01777 when missing);
  // runtimeDir: the user's runtime directory, "" for none. 0, 3 for an empty root, 5 when
  // no private directory can be had.
  unsigned long Open(const std::string& root, const std::string& runtimeDir);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The directory's path with a trailing '/' ("" while closed).
  const std::string& Path() const { return path_; }

  // Makes a FIFO of ours (0600) under name; a FIFO of ours that is there already is
  // kept. False when the name is taken by anything else (a link, a file, a FIFO of
  // another user) or the FIFO cannot be made.
  bool MakeFifo(const std::string& name) const;
  // Opens a FIFO of ours without following a link (flags gain O_NOFOLLOW and
  // O_CLOEXEC); -1 when it is missing, is not a FIFO or is not ours.
  int OpenFifo(const std::string& name, int flags) const;
  // Removes the name (never through a link: the link itself goes).
  void Remove(const std::string& name) const;

  // An open descriptor of a FIFO that belongs to this process's effective user.
  static bool IsOwnFifo(int fd);

 private:
  bool TryRuntimeDirectory(const std::string& root, const std::string& runtimeDir);
  unsigned long OpenUnderRoot(const std::string& root);

  int fd_ = -1;
  std::string path_;
};
