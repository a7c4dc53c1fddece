// A token object record as the store reads it from a token: its object id and class, its
// triples, and the record made into an object of its class in either area. An object
// that takes the record gives a record of its own again without fault.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "objects/CP11ObjBase.h"
#include "objects/StoreObjectClasses.h"
#include "objects/TokenObjectRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CK_ULONG id = 0;
  CP11ObjBase::GetRecordObjectId(data, size, &id);
  if (size >= TokenObjectRecord::kIdSize) {
    unsigned sum = 0;
    TokenObjectRecord::ForEachTriple(data + TokenObjectRecord::kIdSize, size - TokenObjectRecord::kIdSize,
                                     [&](const TokenObjectRecord::Triple& triple) {
                                       // Every byte a triple names is read: out of bounds shows.
                                       for (CK_ULONG i = 0; i < triple.length; ++i) sum += triple.value[i];
                                       return true;
                                     });
  }
  CK_ULONG cls = 0;
  if (!StoreObjectClasses::RecordClass(data, size, &cls)) return 0;
  for (bool isPublic : {true, false}) {
    std::unique_ptr<CP11ObjBase> object;
    if (StoreObjectClasses::Make(1, data, size, cls, &object) != CKR_OK || !object) continue;
    if (object->ApplyDefaultTemplate() != CKR_OK) continue;
    if (object->Deserialize(isPublic, data, size) != CKR_OK) continue;
    const unsigned char* record = nullptr;
    CK_ULONG length = 0;
    object->Serialize(&record, &length);
  }
  return 0;
}
