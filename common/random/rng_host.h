// The random-number subsystem's view of the host: the kernel handle, its
// journal and the one named option whose reading differs from the runtime's.
#pragma once
#include <cstdint>

#include "qor/hk_handle.h"
#include "qor/services.h"

namespace qor_rng {

// Null when no host has entered the module yet.
HKHandle* rngHandle();
HKJournal* rngJournal();

// True when the runtime's named-option helpers have a handle to work on.
bool hostOptionsReady();

// A double option that may also be held as an integer or as text (absent or
// unreadable: the fallback).
double optionDouble(const HKChar* name, double fallback);

}  // namespace qor_rng
