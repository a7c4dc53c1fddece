// The signing library's C interface over the token module: token enumeration, one
// active certificate per slot, and signing and verification with the key pair of that
// certificate. Everything goes through the module's function list; the library has no
// cryptography and no token knowledge of its own.

#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "CertificateKey.h"
#include "ObjectSearch.h"
#include "libTALMOR.h"
#include "platform/CompanionPaths.h"
#include "platform/ModuleLibrary.h"
#include "platform/Settings.h"

namespace {

constexpr CK_MECHANISM_TYPE kSm2SignVerify = 0x10002;
constexpr int kAlgSha1Rsa = 64;
constexpr int kAlgMd5Rsa = 4;
constexpr int kAlgSm2 = 0;
constexpr size_t kLoginValueLength = 10;
constexpr size_t kKeyIdCapacity = 32;

CK_TOKEN_INFO g_tokenInfo;

}  // namespace

// The library's state, exported by name. Callers make one call at a time.
#pragma GCC visibility push(default)
CK_MECHANISM ckMechanism_sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
CK_MECHANISM ckMechanism_rsa = {CKM_RSA_PKCS, nullptr, 0};
CK_MECHANISM ckMechanism_md5 = {CKM_MD5_RSA_PKCS, nullptr, 0};
CK_MECHANISM ckMechanism_sm2 = {kSm2SignVerify, nullptr, 0};
bool hasLoadLib = false;
CK_FUNCTION_LIST_PTR pFun = nullptr;
bool WaitSlot = false;
std::map<CK_SLOT_ID, int32_t> slotListMap;
CK_FUNCTION_LIST_PTR m_pFun = nullptr;
// The session of the latest call (each slot has its own, see SessionFor).
CK_SESSION_HANDLE m_hSession = 0;
CK_TOKEN_INFO* m_Info = &g_tokenInfo;
void* g_strUserPIN = nullptr;
#pragma GCC visibility pop

namespace {

// One session per slot, opened by the first call that needs it and kept until
// SM_uninitialize: a call for a token works on that token's objects and keys.
std::map<CK_SLOT_ID, CK_SESSION_HANDLE> g_sessions;

// The module stays open for the life of the process.
ModuleLibrary& Module() { return ModuleLibrary::ProcessWide(); }

bool Registered(const CK_SLOT_ID* ctx) { return ctx != nullptr && slotListMap.count(*ctx) != 0; }

// The session of the context's slot; 0 when none can be opened.
CK_SESSION_HANDLE SessionFor(const CK_SLOT_ID* ctx) {
  const auto found = g_sessions.find(*ctx);
  if (found != g_sessions.end()) return m_hSession = found->second;
  CK_SESSION_HANDLE session = 0;
  if (m_pFun->C_OpenSession(*ctx, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    return 0;
  }
  g_sessions[*ctx] = session;
  return m_hSession = session;
}

// Closes the slot's session. A signature that fails in C_Sign (a buffer too small) stays
// running on its session, and would keep every later search and signature of that slot
// from starting; the next call opens a fresh session.
void DropSession(const CK_SLOT_ID* ctx) {
  const auto found = g_sessions.find(*ctx);
  if (found == g_sessions.end()) return;
  m_pFun->C_CloseSession(found->second);
  if (m_hSession == found->second) m_hSession = 0;
  g_sessions.erase(found);
}

// The first enumeration of a process waits a second for the module to see the tokens.
void WaitOnce() {
  if (WaitSlot) return;
  sleep(1);
  WaitSlot = true;
}

CK_MECHANISM* SignMechanism(int alg) {
  switch (alg) {
    case kAlgSha1Rsa:
      return &ckMechanism_sha1;
    case kAlgMd5Rsa:
      return &ckMechanism_md5;
    case kAlgSm2:
      return &ckMechanism_sm2;
    default:
      return nullptr;
  }
}

// SM2 signatures are made only: the module verifies RSA ones.
CK_MECHANISM* VerifyMechanism(int alg) { return alg == kAlgSm2 ? nullptr : SignMechanism(alg); }

// The certificate search; values as the module's templates take them (class in 4 bytes).
struct CertificatePattern {
  uint32_t cls = CKO_CERTIFICATE;
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE attributes[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, sizeof token}};
};

// Walks the token's certificates up to number `index` (0 first). False when the walk
// ends before it.
bool FindCertificate(CK_SESSION_HANDLE session, int index, CK_OBJECT_HANDLE* certificate) {
  CertificatePattern pattern;
  ObjectSearch search(m_pFun, session, pattern.attributes, 2);
  for (int i = 0; search.Next(certificate); ++i) {
    if (i == index) return true;
  }
  return false;
}

struct KeyId {
  std::array<unsigned char, kKeyIdCapacity> bytes{};
  CK_ULONG length = 0;
  CK_OBJECT_HANDLE certificate = 0;  // the certificate it was read from
};

// The CKA_ID of the active certificate. False when there is no such certificate, its
// identifier cannot be read, or it is longer than the library keeps.
bool ActiveCertificateId(CK_SESSION_HANDLE session, int active, KeyId* id) {
  CK_OBJECT_HANDLE& certificate = id->certificate;
  if (!FindCertificate(session, active, &certificate)) return false;
  CK_ATTRIBUTE lengths[2] = {{CKA_CLASS, nullptr, 0}, {CKA_ID, nullptr, 0}};
  if (m_pFun->C_GetAttributeValue(session, certificate, lengths, 2) != CKR_OK) return false;
  if (lengths[1].ulValueLen > kKeyIdCapacity || lengths[0].ulValueLen > sizeof(CK_ULONG)) return false;
  CK_ULONG cls = 0;
  CK_ATTRIBUTE values[2] = {{CKA_CLASS, &cls, lengths[0].ulValueLen},
                            {CKA_ID, id->bytes.data(), lengths[1].ulValueLen}};
  if (m_pFun->C_GetAttributeValue(session, certificate, values, 2) != CKR_OK) return false;
  id->length = values[1].ulValueLen;
  return true;
}

// The one key with this identifier among the token objects of a class; 0 for none.
// The class goes to the module in `classWidth` bytes, as each search has always sent it.
CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, size_t classWidth, bool forEncryption,
                         KeyId& id) {
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> pattern = {{CKA_CLASS, &cls, classWidth}, {CKA_TOKEN, &yes, sizeof yes}};
  if (forEncryption) pattern.push_back({CKA_ENCRYPT, &yes, sizeof yes});
  pattern.push_back({CKA_ID, id.bytes.data(), id.length});
  ObjectSearch search(m_pFun, session, pattern.data(), pattern.size());
  CK_OBJECT_HANDLE key = 0;
  return search.Next(&key) ? key : 0;
}

// The value the library logs in with: the module's placeholder for on-screen PIN entry,
// from the settings; only its length is checked.
bool LoginValue(std::vector<uint8_t>* value) {
  Settings settings;
  settings.Load(talmor::companion::SettingsPath());
  if (!settings.RequireHex("signlib", "login_value", value)) return false;
  if (value->size() == kLoginValueLength) return true;
  std::fprintf(stderr, "talmor: setting [signlib] login_value is not %zu bytes in %s\n", kLoginValueLength,
               talmor::companion::SettingsPath());
  return false;
}

// Logs the session out and in again, so the user is asked for the PIN for this signature.
bool FreshLogin(CK_SESSION_HANDLE session) {
  std::vector<uint8_t> value;
  if (!LoginValue(&value)) return false;
  m_pFun->C_Logout(session);
  const CK_RV rv = m_pFun->C_Login(session, CKU_USER, value.data(), value.size());
  explicit_bzero(value.data(), value.size());
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// The signature length of the active certificate's key (the size of its modulus; an SM2
// key holds its 65-byte point there, and its signatures are 64 bytes). A token without a
// public-key object for the certificate has its key in the certificate.
int SignatureLength(CK_SESSION_HANDLE session, KeyId& id, int alg, int* sigLen) {
  CK_ULONG length = 0;
  const CK_OBJECT_HANDLE key = FindKey(session, CKO_PUBLIC_KEY, sizeof(uint32_t), false, id);
  if (key != 0) {
    CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
    if (m_pFun->C_GetAttributeValue(session, key, &modulus, 1) != CKR_OK) return -1;
    length = modulus.ulValueLen;
  } else {
    length = CertificateKey(m_pFun, session, id.certificate).ModulusLength();
  }
  if (length == 0 || length > INT_MAX) return -1;
  *sigLen = static_cast<int>(length) - (alg == kAlgSm2 ? 1 : 0);
  return 1;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int loadLibrary(void) {
  const char* path = talmor::companion::ModulePath();
  switch (Module().Load(path, false)) {
    case ModuleLibrary::Step::kReady:
      pFun = Module().Functions();
      hasLoadLib = true;
      return 1;
    case ModuleLibrary::Step::kOpen:
      std::printf("dlopen %s error!\n", path);
      break;
    case ModuleLibrary::Step::kSymbol:
      std::printf("call C_GetFunctionList failed!\n");
      break;
    default:
      std::printf("call CGetFunctionlist failed!\n");
      break;
  }
  std::fflush(stdout);
  return 0;
}

CK_FUNCTION_LIST_PTR get_func_list(void) {
  if (hasLoadLib) return pFun;
  return loadLibrary() ? pFun : nullptr;
}

void print_buff(unsigned char*, unsigned long) {}

int SM_initialize(void*) {
  m_pFun = get_func_list();
  if (m_pFun == nullptr) return 0;
  return m_pFun->C_Initialize(nullptr) == CKR_OK ? 1 : 0;
}

void SM_uninitialize(void*) {
  if (m_pFun == nullptr) return;
  for (const auto& [slot, session] : g_sessions) m_pFun->C_CloseSession(session);
  g_sessions.clear();
  m_hSession = 0;
  m_pFun->C_Finalize(nullptr);
}

CK_TOKEN_INFO* SM_name(CK_SLOT_ID* ctx) {
  if (m_pFun == nullptr || ctx == nullptr) return nullptr;
  return m_pFun->C_GetTokenInfo(*ctx, m_Info) == CKR_OK ? m_Info : nullptr;
}

int SM_getTokenNumber(void) {
  if (m_pFun == nullptr) return 0;
  WaitOnce();
  CK_ULONG count = 0;
  if (m_pFun->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count > INT_MAX) return 0;
  return static_cast<int>(count);
}

int SM_getTokenCtx(CK_SLOT_ID** out, int) {
  if (m_pFun == nullptr) return 0;
  WaitOnce();
  CK_ULONG count = 0;
  if (m_pFun->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count > INT_MAX) return 0;
  if (out == nullptr) return static_cast<int>(count);
  if (count == 0) return 0;
  auto* slots = static_cast<CK_SLOT_ID*>(std::malloc(count * sizeof(CK_SLOT_ID)));
  if (slots == nullptr) return 0;
  // A token that arrived since the count makes the list too small: nothing is registered.
  if (m_pFun->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) {
    std::free(slots);
    return 0;
  }
  for (CK_ULONG i = 0; i < count; ++i) slotListMap.emplace(slots[i], 0);  // a known slot keeps its choice
  *out = slots;
  return static_cast<int>(count);
}

void SM_freeTokenCtx(CK_SLOT_ID* ctx) {
  if (ctx != nullptr) slotListMap.erase(*ctx);
}

int SM_getTokenCertificateNumber(CK_SLOT_ID* ctx) {
  if (m_pFun == nullptr || ctx == nullptr) return -1;
  const CK_SESSION_HANDLE session = SessionFor(ctx);
  if (session == 0) return -1;
  CertificatePattern pattern;
  ObjectSearch search(m_pFun, session, pattern.attributes, 2);
  int count = 0;
  for (CK_OBJECT_HANDLE certificate = 0; search.Next(&certificate);) ++count;
  return count;
}

int SM_setTokenActiveCertificate(CK_SLOT_ID* ctx, int index) {
  if (!Registered(ctx)) return -1;
  slotListMap[*ctx] = index;
  return 1;
}

int SM_getTokenActiveCertificate(CK_SLOT_ID* ctx, unsigned char* buf, int* len) {
  if (m_pFun == nullptr || !Registered(ctx) || len == nullptr) return -1;
  if (buf != nullptr && *len < 0) return -1;
  const int active = slotListMap[*ctx];
  const CK_SESSION_HANDLE session = SessionFor(ctx);
  if (session == 0) return -1;
  CertificatePattern pattern;
  ObjectSearch search(m_pFun, session, pattern.attributes, 2);
  int walked = 0;
  // A certificate whose attributes cannot be read (gone from the token, the token pulled)
  // fails the call, with *len as it was: counting past it would report a wrong number
  // of certificates, or a certificate that was never read, as success.
  for (CK_OBJECT_HANDLE certificate = 0; search.Next(&certificate);) {
    CK_ATTRIBUTE lengths[3] = {{CKA_CLASS, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (m_pFun->C_GetAttributeValue(session, certificate, lengths, 3) != CKR_OK) return -1;
    if (walked++ != active) continue;
    const CK_ULONG valueLength = lengths[2].ulValueLen;
    if (valueLength > INT_MAX) return -1;
    if (buf == nullptr) {
      *len = static_cast<int>(valueLength);
      break;
    }
    // The caller's buffer holds *len bytes: a longer certificate is not copied.
    if (valueLength > static_cast<CK_ULONG>(*len)) {
      *len = static_cast<int>(valueLength);
      return -1;
    }
    std::vector<unsigned char> cls(lengths[0].ulValueLen), id(lengths[1].ulValueLen);
    CK_ATTRIBUTE values[3] = {{CKA_CLASS, cls.data(), cls.size()},
                              {CKA_ID, id.data(), id.size()},
                              {CKA_VALUE, buf, valueLength}};
    if (m_pFun->C_GetAttributeValue(session, certificate, values, 3) != CKR_OK) return -1;
    *len = static_cast<int>(values[2].ulValueLen);
    break;
  }
  return walked;
}

int SM_sign(CK_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, unsigned char* sig, int* sigLen) {
  if (m_pFun == nullptr || sigLen == nullptr || dataLen < 0) return -1;
  const int bufferSize = *sigLen;
  if (sig != nullptr && bufferSize < 0) return -1;
  if (!Registered(ctx)) return -1;
  const int active = slotListMap[*ctx];
  const CK_SESSION_HANDLE session = SessionFor(ctx);
  if (session == 0) return -1;
  CK_MECHANISM* mechanism = SignMechanism(alg);
  if (mechanism == nullptr) return -1;
  KeyId id;
  if (!ActiveCertificateId(session, active, &id)) return -1;
  if (sig == nullptr) return SignatureLength(session, id, alg, sigLen);

  if (!FreshLogin(session)) return -1;
  const CK_OBJECT_HANDLE key = FindKey(session, CKO_PRIVATE_KEY, sizeof(CK_ULONG), false, id);
  if (key == 0) return -1;
  if (m_pFun->C_SignInit(session, mechanism, key) != CKR_OK) return -1;
  CK_ULONG size = static_cast<CK_ULONG>(bufferSize);
  if (m_pFun->C_Sign(session, const_cast<unsigned char*>(data), static_cast<CK_ULONG>(dataLen), sig, &size) !=
      CKR_OK) {
    DropSession(ctx);
    return -1;
  }
  *sigLen = static_cast<int>(size);
  return 1;
}

int SM_verify(CK_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, const unsigned char* sig,
              int sigLen) {
  if (m_pFun == nullptr || !Registered(ctx) || dataLen < 0 || sigLen < 0) return -1;
  CK_MECHANISM* mechanism = VerifyMechanism(alg);
  if (mechanism == nullptr) return -1;
  const int active = slotListMap[*ctx];
  const CK_SESSION_HANDLE session = SessionFor(ctx);
  if (session == 0) return -1;
  KeyId id;
  if (!ActiveCertificateId(session, active, &id)) return -1;
  CK_OBJECT_HANDLE key = FindKey(session, CKO_PUBLIC_KEY, sizeof(uint32_t), true, id);
  // A token that keeps the certificate and the private key but no public-key object: the
  // module verifies with the certificate's key, as a key of the session for this call.
  std::unique_ptr<CertificateKey> fromCertificate;
  if (key == 0) {
    fromCertificate = std::make_unique<CertificateKey>(m_pFun, session, id.certificate);
    key = fromCertificate->VerifyKey();
  }
  if (key == 0) return -1;
  if (m_pFun->C_VerifyInit(session, mechanism, key) != CKR_OK) return -1;
  return m_pFun->C_Verify(session, const_cast<unsigned char*>(data), static_cast<CK_ULONG>(dataLen),
                          const_cast<unsigned char*>(sig), static_cast<CK_ULONG>(sigLen)) == CKR_OK
             ? 1
             : -1;
}

}  // extern "C"
#pragma GCC visibility pop
