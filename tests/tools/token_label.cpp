// Prints, as hex, the 32 label bytes that C_GetTokenInfo reports for the first slot with
// a token: the label as any other process of the user sees it. Exits 1 when the module
// cannot be used, 2 when no token answers.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 1;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  auto getFunctionList = library != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"))
                                            : nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  CK_TOKEN_INFO info{};
  const bool read = f->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK && count == 1 &&
                    f->C_GetTokenInfo(slot, &info) == CKR_OK;
  f->C_Finalize(nullptr);
  if (!read) return 2;
  for (CK_UTF8CHAR byte : info.label) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}
