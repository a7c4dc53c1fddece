#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace bench {

// Ends a benchmark run with the failed call's name and code.
void Check(CK_RV rv, const char* what);

// The module as an application loads it, with one read-write session logged in as the
// user on the simulator's card (formatted first when it is blank). One per process.
class BenchModule {
 public:
  static constexpr const char* kSoPin = "11223344";
  static constexpr const char* kUserPin = "12345678";

  static BenchModule& Get();

  CK_FUNCTION_LIST* P11() const { return p11_; }
  CK_SESSION_HANDLE Session() const { return session_; }
  CK_SLOT_ID Slot() const { return slot_; }
  void Login();
  void Logout();

  BenchModule(const BenchModule&) = delete;
  BenchModule& operator=(const BenchModule&) = delete;

 private:
  BenchModule();
  CK_SLOT_ID FindToken();
  void FormatWhenBlank();

  void* library_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

}  // namespace bench
