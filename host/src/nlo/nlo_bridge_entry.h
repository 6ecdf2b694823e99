// The bridge's entry, which the module's exported entry and the tests call.
#pragma once
#include "qor/nlo_bridge.h"

extern "C" int32_t nloBridgeEntry(NloBridgeArea* area);
