/*
 * Saves a card's state as lines of text and reads it back. Save turns the whole state into one
 * string and puts it in place with a rename, so a failed write leaves the earlier file as it was.
 * Load goes through the lines in order and hands each to the reader for its first word, stopping
 * at the first error. Order matters, because file, key and container lines look up their DF by
 * path among the files already read; Serialize therefore writes a DF before everything that
 * belongs to it.
 */
#include "tokensim/CardStateFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tokensim/HexCodec.h"

namespace tokensim {
namespace {

// Load compares the whole first line with this text, so changing it makes Load refuse files saved
// earlier.
constexpr const char* kMagic = "tokensim-card-state 1";

// An empty value still needs a word of its own, or the words after it would move up one place when
// the line is read.
std::string Hex(const std::vector<uint8_t>& v) { return v.empty() ? "-" : HexCodec::Encode(v); }

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexCodec::Encode(a.data(), a.size());
}

char KindLetter(CardFile::Kind kind) {
  switch (kind) {
    case CardFile::Kind::kMasterFile:
      return 'M';
    case CardFile::Kind::kApplication:
      return 'A';
    default:
      return 'E';
  }
}

std::string Serialize(const CardState& state) {
  std::ostringstream out;
  out << kMagic << '\n';
  out << "serial " << Hex(state.serial) << '\n';
  out << "customer-code " << Hex(state.customerCode) << '\n';
  for (const auto& [tag, data] : state.vendorData) {
    out << "vendor "
        << HexCodec::Encode(std::vector<uint8_t>{static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}) << ' '
        << Hex(data) << '\n';
  }
  // ForEach visits parents before children, which gives the order that the loader's path lookups
  // need.
  state.files.ForEach([&](const CardFile& f) {
    out << "file " << (f.parent ? f.parent->Path() : "-") << ' ' << KindLetter(f.kind) << ' ' << Hex(f.record);
    if (!f.IsDf()) out << ' ' << Hex(f.content);
    out << '\n';
    if (!f.IsDf()) return;
    const std::string path = f.Path();
    for (const auto& [id, record] : f.keyRecords) {
      out << "key " << path << ' ' << HexCodec::Encode(&id.first, 1) << ' ' << HexCodec::Encode(&id.second, 1) << ' '
          << Hex(record) << '\n';
    }
    // Each container gets both an rsa and an sm2 line, with "-" for parts it does not have; the
    // reader joins the two again by path and reference.
    for (const auto& [ref, c] : f.containers) {
      const auto& r = c.rsa;
      out << "rsa " << path << ' ' << HexCodec::Encode(&ref, 1);
      for (const auto* part : {&r.n, &r.e, &r.d, &r.p, &r.q, &r.dp, &r.dq, &r.qinv}) out << ' ' << Hex(*part);
      out << '\n';
      out << "sm2 " << path << ' ' << HexCodec::Encode(&ref, 1) << ' ' << Hex(c.sm2.publicPoint) << ' '
          << Hex(c.sm2.privateKey) << '\n';
    }
  });
  return out.str();
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write() may take only part of the text. If 4096 of 5000 bytes go out, the next round starts at
  // byte 4096 with 904 left. An interrupted call is repeated, and a call that writes nothing
  // counts as a failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One parsed line: its words, with the line number for messages.
class LineReader {
 public:
  LineReader(const std::string& line, int number) : in_(line), number_(number) {}

  bool Word(std::string& w) { return static_cast<bool>(in_ >> w); }
  // Takes the next word as hex. A lone "-" stands for no bytes and passes only when allowEmpty is
  // true; a missing word or bad hex fails.
  bool Bytes(std::vector<uint8_t>& out, bool allowEmpty = true) {
    std::string w;
    if (!Word(w)) return false;
    if (w == "-") {
      out.clear();
      return allowEmpty;
    }
    auto bytes = HexCodec::Decode(w);
    if (!bytes || bytes->empty()) return false;
    out = std::move(*bytes);
    return true;
  }
  bool Byte(uint8_t& out) {
    std::vector<uint8_t> b;
    if (!Bytes(b, false) || b.size() != 1) return false;
    out = b[0];
    return true;
  }
  // Consumes a word when there is one, so it has to be the last read on a line.
  bool AtEnd() {
    std::string rest;
    return !(in_ >> rest);
  }
  std::string Error(const std::string& what) const {
    return "state file line " + std::to_string(number_) + ": " + what;
  }

 private:
  std::istringstream in_;
  int number_;
};

bool ReadFileLine(LineReader& line, CardState& state, std::string& error) {
  std::string parentPath, kindWord;
  std::vector<uint8_t> record, content;
  if (!line.Word(parentPath) || !line.Word(kindWord) || !line.Bytes(record, false)) {
    error = line.Error("bad file entry");
    return false;
  }
  // An unknown letter becomes kElementary for the moment; the check after FromRecord turns it
  // away.
  const CardFile::Kind kind = kindWord == "M"   ? CardFile::Kind::kMasterFile
                              : kindWord == "A" ? CardFile::Kind::kApplication
                                                : CardFile::Kind::kElementary;
  auto file = CardFile::FromRecord(kind, record);
  if (!file || (kindWord != "M" && kindWord != "A" && kindWord != "E")) {
    error = line.Error("bad file record");
    return false;
  }
  if (kind == CardFile::Kind::kElementary) {
    // The content must keep the length that the record gives, as it does after creation. An empty
    // file passes with "-" and size 0.
    if (!line.Bytes(content) || content.size() != file->size) {
      error = line.Error("file content does not match its size");
      return false;
    }
    file->content = std::move(content);
  }
  if (!line.AtEnd()) {
    error = line.Error("trailing words");
    return false;
  }
  if (kind == CardFile::Kind::kMasterFile) {
    // Only one master file may appear, and it has no parent. Adopt also makes it the current DF.
    if (state.files.HasMf() || parentPath != "-") {
      error = line.Error("misplaced master file");
      return false;
    }
    state.files.Adopt(std::move(file));
    return true;
  }
  // FindDf returns only DFs, so an elementary file cannot become a parent, and it finds nothing
  // before the master file has been read.
  CardFile* parent = state.files.FindDf(parentPath);
  if (!parent || parent->Child(file->fid)) {
    error = line.Error("file under a missing DF, or a duplicate file id");
    return false;
  }
  parent->AddChild(std::move(file));
  return true;
}

bool ReadKeyLine(LineReader& line, CardState& state, std::string& error) {
  std::string path;
  uint8_t type = 0, ref = 0;
  std::vector<uint8_t> record;
  CardFile* df = nullptr;
  // The order of the tests matters: the record must have 9 bytes before its length and type bytes
  // are read. A length byte of 10 hex calls for 9 + 16 = 25 bytes, and the type in the record must
  // equal the one on the line.
  if (!line.Word(path) || !line.Byte(type) || !line.Byte(ref) || !line.Bytes(record, false) || !line.AtEnd() ||
      !(df = state.files.FindDf(path)) || record.size() < 9 || record.size() != 9u + record[1] || record[2] != type) {
    error = line.Error("bad key entry");
    return false;
  }
  df->keyRecords[{type, ref}] = std::move(record);
  return true;
}

bool ReadContainerLine(const std::string& head, LineReader& line, CardState& state, std::string& error) {
  std::string path;
  uint8_t ref = 0;
  CardFile* df = nullptr;
  if (!line.Word(path) || !line.Byte(ref) || !(df = state.files.FindDf(path))) {
    error = line.Error("bad key container entry");
    return false;
  }
  // Creates the container on first use, so the rsa and sm2 lines of one reference fill the same
  // entry in either order. A container left half filled by a bad line is dropped with the rest of
  // the state being loaded.
  KeyContainer& c = df->containers[ref];
  bool ok = true;
  if (head == "rsa") {
    for (auto* part : {&c.rsa.n, &c.rsa.e, &c.rsa.d, &c.rsa.p, &c.rsa.q, &c.rsa.dp, &c.rsa.dq, &c.rsa.qinv}) {
      // Once one part fails, ok stops the remaining parts from being read.
      ok = ok && line.Bytes(*part);
    }
  } else {
    ok = line.Bytes(c.sm2.publicPoint) && line.Bytes(c.sm2.privateKey) &&
         (c.sm2.publicPoint.empty() || c.sm2.publicPoint.size() == 65) &&
         (c.sm2.privateKey.empty() || c.sm2.privateKey.size() == 32);
  }
  if (!ok || !line.AtEnd()) {
    error = line.Error("bad key container entry");
    return false;
  }
  return true;
}

template <size_t N>
bool ReadFixed(LineReader& line, std::array<uint8_t, N>& out, std::string& error) {
  std::vector<uint8_t> v;
  // The value must have exactly N bytes: an 8-byte serial takes 16 hex digits.
  if (!line.Bytes(v, false) || v.size() != N || !line.AtEnd()) {
    error = line.Error("bad value");
    return false;
  }
  std::copy(v.begin(), v.end(), out.begin());
  return true;
}

}  // namespace

bool CardStateFile::Save(const CardState& state, const std::string& path, std::string& error) {
  std::string text = Serialize(state);
  // The temporary file is placed beside the target because rename() cannot move a file across file
  // systems.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  // O_EXCL makes this fail when the temporary name is already taken, instead of writing into what
  // is there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  // The data is synced before the rename, so that the final name is not given to contents still
  // waiting to be written.
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  OPENSSL_cleanse(text.data(), text.size());
  // close() comes first so that the descriptor is released even after a failed write; the rename
  // runs only if everything before it succeeded.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write state file " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool CardStateFile::Load(const std::string& path, CardState& state, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open state file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // Entries are collected in a separate state, so an error leaves the caller's state untouched.
  CardState loaded;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  bool ok = std::getline(in, raw) && raw == kMagic;
  if (!ok) error = "state file " + path + " has no tokensim header";
  while (ok && std::getline(in, raw)) {
    ++number;
    if (raw.empty()) continue;
    LineReader line(raw, number + 1);
    std::string head;
    line.Word(head);
    if (head == "serial") {
      ok = ReadFixed(line, loaded.serial, error);
    } else if (head == "customer-code") {
      ok = ReadFixed(line, loaded.customerCode, error);
    } else if (head == "vendor") {
      std::vector<uint8_t> tag, data;
      ok = line.Bytes(tag, false) && tag.size() == 2 && line.Bytes(data) && line.AtEnd();
      if (ok) loaded.vendorData[static_cast<uint16_t>(tag[0] << 8 | tag[1])] = std::move(data);
      if (!ok) error = line.Error("bad vendor entry");
    } else if (head == "file") {
      ok = ReadFileLine(line, loaded, error);
    } else if (head == "key") {
      ok = ReadKeyLine(line, loaded, error);
    } else if (head == "rsa" || head == "sm2") {
      ok = ReadContainerLine(head, line, loaded, error);
    } else {
      ok = false;
      error = line.Error("unknown entry '" + head + "'");
    }
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) return false;
  // The tree's nodes stay where they are on the heap when their owner moves, so the selection and
  // parent pointers remain valid.
  state = std::move(loaded);
  return true;
}

}  // namespace tokensim
