#include "DraxRootBase.h"

#include <algorithm>

#include "npn_gate.h"

// Only brGetSN stands behind a name; the other names are constants and nothing more.
CDraxRootBase::CDraxRootBase(NPObject* owner, NPP instance) : owner_(owner), instance_(instance) {
  methods_.push_back(NPN_GetStringIdentifier(BRGETSN));
}

CDraxRootBase::~CDraxRootBase() = default;

bool CDraxRootBase::IsNameSupported(NPIdentifier name) const {
  return name != nullptr && std::find(methods_.begin(), methods_.end(), name) != methods_.end();
}
