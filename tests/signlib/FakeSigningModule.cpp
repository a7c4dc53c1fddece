// A PKCS#11 module with one token of three certificates, for the signing library's tests
// of what the real module's simulator cannot be made to do at the right moment: an
// attribute read that fails between two others, as when a certificate is deleted by
// another application, or the token pulled, while the library walks the certificates.
// The test takes the control functions from the same loaded copy as the library does.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr CK_SLOT_ID kSlot = 1;
constexpr CK_SESSION_HANDLE kSession = 1;

struct Certificate {
  CK_OBJECT_HANDLE handle;
  std::string id;
  std::vector<unsigned char> value;
};

// DER-like bytes of a given length, distinct per certificate.
std::vector<unsigned char> Value(std::size_t length, unsigned char seed) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  bytes[0] = 0x30;
  return bytes;
}

const std::array<Certificate, 3>& Certificates() {
  static const std::array<Certificate, 3> certificates = {
      Certificate{0x10, "Zhang Wei 6222020012345678901 signing", Value(300, 1)},
      Certificate{0x11, "Zhang Wei 6222020012345678901 encryption", Value(420, 2)},
      Certificate{0x12, "Li Na 6222020098765432109", Value(517, 3)}};
  return certificates;
}

struct State {
  bool initialized = false;
  bool searching = false;
  std::size_t next = 0;          // the next certificate a running search returns
  unsigned long reads = 0;       // C_GetAttributeValue calls since the last arming
  unsigned long failingRead = 0;  // the read that fails (1 the first); 0 none
  CK_RV failure = CKR_OK;
};

State& Module() {
  static State state;
  return state;
}

const Certificate* Find(CK_OBJECT_HANDLE handle) {
  for (const Certificate& c : Certificates()) {
    if (c.handle == handle) return &c;
  }
  return nullptr;
}

// One attribute as PKCS#11 answers it: the length alone, the value, or too small.
CK_RV Answer(CK_ATTRIBUTE& attribute, const void* value, CK_ULONG length) {
  if (attribute.pValue == nullptr) {
    attribute.ulValueLen = length;
    return CKR_OK;
  }
  if (attribute.ulValueLen < length) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(attribute.pValue, value, length);
  attribute.ulValueLen = length;
  return CKR_OK;
}

CK_RV Initialize(void*) {
  if (Module().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  Module().initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void*) {
  if (!Module().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Module().initialized = false;
  Module().searching = false;
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  if (!Module().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (list != nullptr) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = kSlot;
  }
  *count = 1;
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  if (!Module().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *session = kSession;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE) {
  Module().searching = false;
  return CKR_OK;
}

// Every search finds the certificates: the library searches for nothing else here.
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  if (Module().searching) return CKR_OPERATION_ACTIVE;
  Module().searching = true;
  Module().next = 0;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* found) {
  if (!Module().searching) return CKR_OPERATION_NOT_INITIALIZED;
  *found = 0;
  while (*found < max && Module().next < Certificates().size()) {
    objects[(*found)++] = Certificates()[Module().next++].handle;
  }
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
  if (!Module().searching) return CKR_OPERATION_NOT_INITIALIZED;
  Module().searching = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  State& state = Module();
  if (++state.reads == state.failingRead) return state.failure;
  const Certificate* certificate = Find(object);
  if (certificate == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    CK_RV one = CKR_OK;
    switch (a.type) {
      case CKA_CLASS:
        one = Answer(a, &cls, sizeof cls);
        break;
      case CKA_ID:
        one = Answer(a, certificate->id.data(), certificate->id.size());
        break;
      case CKA_VALUE:
        one = Answer(a, certificate->value.data(), certificate->value.size());
        break;
      default:
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        one = CKR_ATTRIBUTE_TYPE_INVALID;
        break;
    }
    if (rv == CKR_OK) rv = one;
  }
  return rv;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  static CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 20};
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetSlotList = GetSlotList;
    f.C_OpenSession = OpenSession;
    f.C_CloseSession = CloseSession;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_FindObjects = FindObjects;
    f.C_FindObjectsFinal = FindObjectsFinal;
    f.C_GetAttributeValue = GetAttributeValue;
    return f;
  }();
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &functions;
  return CKR_OK;
}

// From now on, the read-th C_GetAttributeValue (1 the next) answers failure; 0: none.
__attribute__((visibility("default"))) void FakeSigningModule_FailRead(unsigned long read, CK_RV failure) {
  Module().reads = 0;
  Module().failingRead = read;
  Module().failure = failure;
}

// The C_GetAttributeValue calls since the last FakeSigningModule_FailRead.
__attribute__((visibility("default"))) unsigned long FakeSigningModule_Reads() { return Module().reads; }

// Whether a search is still running.
__attribute__((visibility("default"))) bool FakeSigningModule_Searching() { return Module().searching; }

// The value of certificate index (0 first).
__attribute__((visibility("default"))) const unsigned char* FakeSigningModule_Value(std::size_t index,
                                                                                   std::size_t* length) {
  const Certificate& c = Certificates().at(index);
  *length = c.value.size();
  return c.value.data();
}

}  // extern "C"
