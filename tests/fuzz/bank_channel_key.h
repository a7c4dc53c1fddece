#pragma once

// A device-authentication key pair of the fuzz run's own, made with OpenSSL once: its
// public half in a settings file that is made the module's settings, its private half
// sealing the key exchange's answer as a bank token does.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "tokensim/HexCodec.h"

namespace talmor::fuzz {

class BankChannelKey {
 public:
  // The vendor id the settings file names for the USB layer.
  static constexpr uint16_t kVendorId = 0x3B5D;

  BankChannelKey() {
    key_ = EVP_RSA_gen(1024);
    if (key_ == nullptr) std::abort();
    char path[] = "/tmp/talmor-fuzz-bank-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    path_ = path;
    std::ofstream out(path_);
    out << "[usb]\nvendor_id = 0x3B5D\n[banktoken]\ndevice_auth_modulus = "
        << tokensim::HexCodec::Encode(Param("n", 128))
        << "\ndevice_auth_exponent = " << tokensim::HexCodec::Encode(Param("e", 4)) << "\n";
    out.close();
    Settings::UseFile(path_);
  }
  ~BankChannelKey() {
    std::remove(path_.c_str());
    EVP_PKEY_free(key_);
  }
  BankChannelKey(const BankChannelKey&) = delete;
  BankChannelKey& operator=(const BankChannelKey&) = delete;

  // The 128 bytes a token answers the key exchange with for this session key (its first
  // byte 01): the opened block sealed with the private half.
  std::vector<unsigned char> Seal(const std::vector<unsigned char>& session) const {
    std::vector<unsigned char> opened(128, 0x5A);
    std::copy(session.begin(), session.end(), opened.begin());
    std::vector<unsigned char> sealed(128);
    size_t len = sealed.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx, sealed.data(), &len, opened.data(), opened.size()) <= 0) {
      std::abort();
    }
    EVP_PKEY_CTX_free(ctx);
    return sealed;
  }

 private:
  std::vector<unsigned char> Param(const char* name, size_t width) const {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key_, name, &value) <= 0) std::abort();
    std::vector<unsigned char> bytes(width);
    if (BN_bn2binpad(value, bytes.data(), static_cast<int>(width)) < 0) std::abort();
    BN_free(value);
    return bytes;
  }

  EVP_PKEY* key_ = nullptr;
  std::string path_;
};

}  // namespace talmor::fuzz
