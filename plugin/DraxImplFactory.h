#pragma once

#include <memory>

#include "DraxRootBase.h"

// Makes the implementation behind the scriptable object.
class CDraxImplFactory {
 public:
  static std::unique_ptr<CDraxRootBase> CreateInstance(NPObject* owner, NPP instance);
};
