// A stand-in for the helper application that asks the user for a PIN. The module starts
// it as it starts the real one:
//   talmor_fake_helper SLOT SCREEN DIRECTORY
// (the slot id, the screen code, and the directory that holds the pipes, which the real
// helper is not told). Each start appends "SLOT SCREEN DIRECTORY" to the file
// $TALMOR_FAKE_HELPER_LOG, then does what line n of $TALMOR_FAKE_HELPER_SCRIPT says, n
// being the number of this start (from 1):
//   pin TEXT   TEXT and a zero byte, zero-filled to whole 8-byte blocks, encrypted with
//              three-key triple DES (ECB) under $TALMOR_FAKE_HELPER_KEY (hexadecimal),
//              into the pipe DIRECTORY/H5810Talmor36128_SLOT
//   cancel     the same with the text "0xcancel"
//   close      the bytes "close" and a zero byte, not encrypted
//   nothing    ends without writing
// A start beyond the script's last line does nothing. Exit 0, or 2 for bad arguments
// and 3 when the pipe cannot be written.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// OpenSSL does the encryption: the module decrypts with its own triple DES.
std::vector<unsigned char> Encrypt(const std::string& text, const std::vector<unsigned char>& key) {
  std::vector<unsigned char> plain(text.begin(), text.end());
  plain.push_back(0);
  plain.resize((plain.size() + 7) / 8 * 8, 0);
  std::vector<unsigned char> out(plain.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  const bool ok = key.size() == 24 && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

int CountLines(const std::string& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string slot = argv[1], screen = argv[2], directory = argv[3];
  const std::string log = Env("TALMOR_FAKE_HELPER_LOG");
  int start = 1;
  if (!log.empty()) {
    start = CountLines(log) + 1;
    std::ofstream(log, std::ios::app) << slot << " " << screen << " " << directory << "\n";
  }
  std::ifstream script(Env("TALMOR_FAKE_HELPER_SCRIPT"));
  std::string line;
  for (int i = 0; i < start; ++i) {
    if (!std::getline(script, line)) return 0;
  }
  std::vector<unsigned char> bytes;
  if (line.rfind("pin ", 0) == 0) {
    bytes = Encrypt(line.substr(4), FromHex(Env("TALMOR_FAKE_HELPER_KEY")));
  } else if (line == "cancel") {
    bytes = Encrypt("0xcancel", FromHex(Env("TALMOR_FAKE_HELPER_KEY")));
  } else if (line == "close") {
    bytes = {'c', 'l', 'o', 's', 'e', 0};
  } else {
    return 0;
  }
  const std::string pipe = directory + "H5810Talmor36128_" + slot;
  const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0 || bytes.empty()) return 3;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return written ? 0 : 3;
}
