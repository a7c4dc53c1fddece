/*
 * Wraps a PKCS#11 object search; a session can run only one at a time, so one must be destroyed
 * before the next starts.
 */
#include "ObjectSearch.h"

ObjectSearch::ObjectSearch(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_ATTRIBUTE* pattern, CK_ULONG count)
    : p11_(p11), session_(session) {
  // A refused start shows in the first C_FindObjects.
  p11_->C_FindObjectsInit(session_, pattern, count);
}

ObjectSearch::~ObjectSearch() { p11_->C_FindObjectsFinal(session_); }

// Fetches one handle per call; CKR_OK with a count of 0 marks the end.
bool ObjectSearch::Next(CK_OBJECT_HANDLE* object) {
  CK_ULONG found = 0;
  return p11_->C_FindObjects(session_, object, 1, &found) == CKR_OK && found == 1;
}
