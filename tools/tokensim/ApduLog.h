#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tokensim {

// The card's trace: one line for every command it receives and one for every answer.
// PINs and keys never appear: the data of PIN commands (VERIFY, CHANGE REFERENCE DATA,
// the bank token's initial PIN),
// of secured key and PIN writes, of key and PIN installation, of the file-creation
// records that carry a key, of private-key part loads and of the bank token's private
// scalar writes is replaced by its length.
// The card may ask for more to be masked (writes into files that need a PIN to read).
// Answers are logged as their status word and length only (they may hold plaintext).
class ApduLog {
 public:
  // Writes to an open stream that stays owned by the caller (stderr, for example).
  explicit ApduLog(FILE* stream);
  ~ApduLog();
  ApduLog(const ApduLog&) = delete;
  ApduLog& operator=(const ApduLog&) = delete;

  // Appends to a file created with mode 0600; null (and the reason) when it cannot be opened.
  static std::unique_ptr<ApduLog> OpenFile(const std::string& path, std::string& error);

  void Command(const std::vector<uint8_t>& raw, bool maskData = false);
  // Bytes as they crossed the bus (direction "<" or ">"), or only their length when masked.
  void Raw(const char* direction, const std::vector<uint8_t>& bytes, bool mask);
  void Answer(const std::vector<uint8_t>& answer);
  void Note(const std::string& text);

  // The text a command is logged as.
  static std::string DescribeCommand(const std::vector<uint8_t>& raw, bool maskData = false);
  static std::string DescribeAnswer(const std::vector<uint8_t>& answer);
  // Whether a plain command carries a PIN or key material by its nature.
  static bool CarriesSecret(const std::vector<uint8_t>& raw);

 private:
  ApduLog(FILE* stream, bool owned);
  void Write(const std::string& line);

  std::mutex mutex_;
  FILE* stream_;
  bool owned_;
};

}  // namespace tokensim
