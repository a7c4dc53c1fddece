/*
 * Assembles the byte records that create files and install keys and PINs, plus the answer that
 * carries an RSA public key. The records must fit what reads them back: CardFile::FromRecord wants
 * exactly 41 bytes for a DF and 19 for an elementary file. Key and PIN records have a 9-byte
 * header whose second byte is the length of the value behind it and whose third is the type, and
 * the state file's loader checks both.
 */
#include "tokensim/CardRecords.h"

#include <cstring>

namespace tokensim {

const std::array<uint8_t, 14> CardRecords::kApplicationName = {'Q', 'U', 'I', 'L', 'L', 'M', 'A',
                                                               'R', 'K', '-', 'Q', 'M', 'P', 'K'};

namespace {

void Append(std::vector<uint8_t>& out, const uint8_t* data, size_t n) { out.insert(out.end(), data, data + n); }

// Pads a name with zeros to the fixed 16-byte field; n must not exceed 16.
std::vector<uint8_t> Name16(const uint8_t* name, size_t n) {
  std::vector<uint8_t> out(16, 0);
  std::memcpy(out.data(), name, n);
  return out;
}

}  // namespace

std::vector<uint8_t> CardRecords::MasterFile(const Key16& creationKey) {
  // Nine header bytes, the 16-byte name and the 16-byte key make up the 41 bytes. The size field,
  // 00 50, stands for 80.
  std::vector<uint8_t> r = {0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10};
  const char* name = "1PAY.SYS.DDF01";
  const auto n = Name16(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
  Append(r, n.data(), n.size());
  Append(r, creationKey.data(), creationKey.size());
  return r;
}

std::vector<uint8_t> CardRecords::AtrFile() {
  return {0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10,
          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
}

std::vector<uint8_t> CardRecords::Application(uint16_t size, const Key16& creationKey) {
  std::vector<uint8_t> r = {0x20, 0x01, 0x06, 0x01, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                            0xC0, 0xC0, 0x10};
  const auto n = Name16(kApplicationName.data(), kApplicationName.size());
  Append(r, n.data(), n.size());
  Append(r, creationKey.data(), creationKey.size());
  return r;
}

std::vector<uint8_t> CardRecords::KeyFile() {
  // The fifth byte, 15, is what CardFile::IsKeyFile looks for.
  return {0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10,
          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
}

std::vector<uint8_t> CardRecords::PrivateKeySlot() {
  return {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45,
          0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
}

std::vector<uint8_t> CardRecords::PublicKeySlot() {
  return {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00, 0x45,
          0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00};
}

std::vector<uint8_t> CardRecords::TransportKey(uint8_t type, uint8_t rights, const Key16& key) {
  std::vector<uint8_t> r = {0x00, 0x10, type, 0x10, 0x10, rights, 0x01, 0x00, 0x00};
  Append(r, key.data(), key.size());
  return r;
}

std::vector<uint8_t> CardRecords::ZeroKey() {
  std::vector<uint8_t> r = {0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00};
  // The 32 bytes added here match the length byte 20 in the header, for 41 bytes in all.
  r.resize(r.size() + 32, 0x00);
  return r;
}

std::vector<uint8_t> CardRecords::Pin(bool so, uint8_t tries, const Key16& digest) {
  const uint8_t grantedState = so ? 0x08 : 0x04;
  const uint8_t resetCondition = so ? 0xC0 : 0x38;  // the user PIN is reset by the SO only
  // Puts the same count in both halves of the byte: 6 tries give 66. The count must not exceed 15
  // to fit.
  const uint8_t counter = static_cast<uint8_t>(tries * 0x11);
  std::vector<uint8_t> r = {0x00, 0x10, 0x8B, 0x10, grantedState, resetCondition, 0x01, counter, 0x00};
  Append(r, digest.data(), digest.size());
  return r;
}

std::vector<uint8_t> CardRecords::ElementaryFile(uint16_t fid, uint16_t size, uint8_t access) {
  const uint8_t fidHi = static_cast<uint8_t>(fid >> 8), fidLo = static_cast<uint8_t>(fid);
  const uint8_t sizeHi = static_cast<uint8_t>(size >> 8), sizeLo = static_cast<uint8_t>(size);
  // One access byte serves as both the read and the write condition. File A001 with 474 bytes
  // starts A0 01 01 DA, and the fillers below bring the record to 19 bytes.
  std::vector<uint8_t> r = {fidHi, fidLo, sizeHi, sizeLo, 0x00, 0x00, 0x00, access, access};
  r.insert(r.end(), 8, 0x10);
  r.insert(r.end(), 2, 0x00);
  return r;
}

std::vector<uint8_t> CardRecords::RsaPublicKeyAnswer(const RsaKeyParts& rsa) {
  std::vector<uint8_t> out = {0x45, static_cast<uint8_t>(rsa.e.size())};
  // The reverse iterators turn the stored order round. An exponent 01 00 01 goes out as 45 03 01
  // 00 01, and a 256-byte modulus is announced by 4E 82 01 00.
  out.insert(out.end(), rsa.e.rbegin(), rsa.e.rend());
  out.insert(out.end(), {0x4E, 0x82, static_cast<uint8_t>(rsa.n.size() >> 8), static_cast<uint8_t>(rsa.n.size())});
  out.insert(out.end(), rsa.n.rbegin(), rsa.n.rend());
  return out;
}

}  // namespace tokensim
