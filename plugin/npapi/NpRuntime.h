/*
 * Declares the records through which browser and plug-in call each other's script objects. An
 * NPObject points to its NPClass, the browser calls through that class, and arguments and results
 * travel as NPVariants. The records are shared in memory, so member order and enum values are part
 * of the interface.
 */
#pragma once

// The scripting side of NPAPI: objects, their class of callbacks, identifiers and
// variants, written from the published plug-in interface.

#include <cstdint>

#include "npapi/NpTypes.h"

typedef char NPUTF8;
// Opaque: names and integers both become identifiers, to be read back through the browser's
// functions.
typedef void* NPIdentifier;

typedef struct _NPString {
  const NPUTF8* UTF8Characters;
  // Counts bytes, without a terminating zero; the text need not have one.
  uint32_t UTF8Length;
} NPString;

typedef enum {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object,
} NPVariantType;

struct NPObject;

// Read only the union member that type names; Void and Null use none.
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

struct NPClass;

// Called by NPN_CreateObject; the object returned must begin with an NPObject.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// The callbacks behind a scriptable object; structVersion 3 has all of them.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

// What the browser sees of a scriptable object: its class and its reference count.
struct NPObject {
  NPClass* _class;
  // Changed through NPN_RetainObject and NPN_ReleaseObject; reaching 0 leads to deallocate.
  uint32_t referenceCount;
};
