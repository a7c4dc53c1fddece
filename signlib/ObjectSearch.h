#pragma once

#include <p11-kit/pkcs11.h>

// One object search on a session: started by the constructor, ended by the destructor,
// so every path out of a caller ends it. A search the module refuses to start finds
// nothing.
class ObjectSearch {
 public:
  ObjectSearch(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_ATTRIBUTE* pattern, CK_ULONG count);
  ~ObjectSearch();
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;

  // The next object found; false at the end or when the module fails.
  bool Next(CK_OBJECT_HANDLE* object);

 private:
  CK_FUNCTION_LIST* p11_;
  CK_SESSION_HANDLE session_;
};
