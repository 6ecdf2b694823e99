// The bridge's entry, found by the caller through the procedure-control record.
#include "nlo_bridge_entry.h"
#include "qor/module_export.h"

extern "C" QOR_EXPORT int32_t qornlobr(NloBridgeArea* area) { return nloBridgeEntry(area); }
