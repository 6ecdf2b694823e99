// The service entry: the caller hands its bridge record to be filled.
#include "core/osk_service.h"
#include "qor/module_export.h"

extern "C" QOR_EXPORT int qoroskbr(void* bridge, void*) {
  return bridge ? oskEntry(static_cast<OskContext*>(bridge)) : 1;
}
