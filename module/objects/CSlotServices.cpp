/*
 * Keeps one process-wide services pointer, read and replaced atomically, without owning it.
 */
#include "objects/CSlotServices.h"

#include <atomic>

namespace {
std::atomic<CSlotServices*> g_services{nullptr};
}

CSlotServices* CSlotServices::Current() { return g_services.load(); }

void CSlotServices::Install(CSlotServices* services) { g_services.store(services); }
