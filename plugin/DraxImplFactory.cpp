/*
 * Builds the concrete implementation behind the base pointer, or gives null when memory runs out.
 */
#include "DraxImplFactory.h"

#include <new>

#include "Unix32DraxImpl.h"

std::unique_ptr<CDraxRootBase> CDraxImplFactory::CreateInstance(NPObject* owner, NPP instance) {
  return std::unique_ptr<CDraxRootBase>(new (std::nothrow) CUnix32DraxImpl(owner, instance));
}
