/*
 * Turns card traffic into trace lines and keeps PIN and key bytes out of command lines by looking
 * at INS and P1. Command and Answer build their text with the static Describe functions, and every
 * line ends in Write, which holds the mutex so that lines from several threads do not mix. Raw
 * leaves masking to its caller, who can ask CarriesSecret first.
 */
#include "tokensim/ApduLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tokensim/CommandApdu.h"
#include "tokensim/HexCodec.h"

namespace tokensim {
namespace {

// The class byte is not looked at, so an instruction is treated alike under every class.
bool SecretBearing(const CommandApdu& c) {
  switch (c.ins) {
    case 0x20:  // VERIFY
    case 0x24:  // CHANGE REFERENCE DATA
    case 0xF4:  // secured PIN and key writes
    case 0xF0:  // key and PIN installation
    case 0x3E:  // the bank token's initial user PIN
      return true;
    case 0x3C:  // the bank token's key writes: the SM2 private scalar
      return c.p1 == 0x13;
    case 0xE0:  // master file and application records end in their creation key
      return c.p1 == 0x00 || c.p1 == 0x01;
    case 0x46:  // private-key CRT parts
      return c.p1 >= 0x01 && c.p1 <= 0x05;
    default:
      return false;
  }
}

std::string LeText(const CommandApdu& c) { return c.le ? " Le=" + std::to_string(*c.le) : std::string(); }

}  // namespace

ApduLog::ApduLog(FILE* stream) : ApduLog(stream, false) {}

ApduLog::ApduLog(FILE* stream, bool owned) : stream_(stream), owned_(owned) {}

ApduLog::~ApduLog() {
  if (owned_ && stream_) std::fclose(stream_);
}

std::unique_ptr<ApduLog> ApduLog::OpenFile(const std::string& path, std::string& error) {
  // The mode 0600 counts only when the file is created. O_NOFOLLOW makes the call fail when the
  // path ends in a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open log file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  FILE* stream = ::fdopen(fd, "a");
  // fdopen takes the descriptor over only when it succeeds, so after a failure it still has to be
  // closed here.
  if (!stream) {
    ::close(fd);
    error = "cannot open log file " + path;
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IOLBF, 0);
  return std::unique_ptr<ApduLog>(new ApduLog(stream, true));
}

std::string ApduLog::DescribeCommand(const std::vector<uint8_t>& raw, bool maskData) {
  // The first four bytes are shown even for a masked command; a shorter one shows what it has.
  const size_t header = raw.size() < 4 ? raw.size() : 4;
  const std::string head = HexCodec::Encode(raw.data(), header, " ");
  const auto parsed = CommandApdu::Parse(raw);
  if (!parsed) {
    // The INS alone decides: a malformed PIN command is still a PIN command.
    CommandApdu guess;
    if (raw.size() >= 3) {
      guess.ins = raw[1];
      guess.p1 = raw[2];
    }
    if (maskData || SecretBearing(guess))
      return "> " + head + " (malformed, " + std::to_string(raw.size()) + " bytes, masked)";
    return "> " + HexCodec::Encode(raw, " ") + " (malformed)";
  }
  std::string text = "> " + head;
  if (!parsed->data.empty()) {
    text += " Lc=" + std::to_string(parsed->data.size());
    if (maskData || SecretBearing(*parsed)) {
      text += " [" + std::to_string(parsed->data.size()) + " bytes masked]";
    } else {
      text += " " + HexCodec::Encode(parsed->data, " ");
    }
  }
  return text + LeText(*parsed);
}

std::string ApduLog::DescribeAnswer(const std::vector<uint8_t>& answer) {
  if (answer.empty()) return "< (no answer)";
  if (answer.size() < 2) return "< (" + std::to_string(answer.size()) + " byte, no status word)";
  // The status word is the last two bytes: an answer of 10 bytes is logged as those two and 8 data
  // bytes.
  const std::string swText = HexCodec::Encode(answer.data() + answer.size() - 2, 2);
  return "< " + swText + " (" + std::to_string(answer.size() - 2) + " data bytes)";
}

void ApduLog::Command(const std::vector<uint8_t>& raw, bool maskData) { Write(DescribeCommand(raw, maskData)); }

bool ApduLog::CarriesSecret(const std::vector<uint8_t>& raw) {
  CommandApdu guess;
  if (raw.size() >= 3) {
    guess.ins = raw[1];
    guess.p1 = raw[2];
  }
  return SecretBearing(guess);
}

void ApduLog::Raw(const char* direction, const std::vector<uint8_t>& bytes, bool mask) {
  std::string text = std::string("raw ") + direction + " " + std::to_string(bytes.size()) + " bytes";
  if (!mask && !bytes.empty()) text += " " + HexCodec::Encode(bytes, " ");
  if (mask) text += " (masked)";
  Write(text);
}

void ApduLog::Answer(const std::vector<uint8_t>& answer) { Write(DescribeAnswer(answer)); }

void ApduLog::Note(const std::string& text) { Write("# " + text); }

// The flush hands each line to the system before the call returns, so a process killed later does
// not lose it.
void ApduLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return;
  std::fputs("tokensim ", stream_);
  std::fputs(line.c_str(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

}  // namespace tokensim
