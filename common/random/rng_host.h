// The random-number subsystem's view of the host: the kernel handle, its
// journal and the named options that steer generator choice and messages.
#pragma once
#include <cstdint>

#include "qor/hk_handle.h"
#include "qor/services.h"

namespace qor_rng {

// Null when no host has entered the module yet.
HKHandle* rngHandle();
HKJournal* rngJournal();

struct OptionKeyword {
  const HKChar* word;
  int value;
};

// Named host options (name NUL-terminated). Absent options give the default.
int64_t optionText(const HKChar* name, HKChar* destination, int64_t capacity);
double optionDouble(const HKChar* name, double fallback);
int64_t optionInt(const HKChar* name, int64_t fallback);
QorStatus optionSetInt(const HKChar* name, int64_t value);
int optionLook(const HKChar* name, int fallback, const OptionKeyword* words, int count);
int32_t optionLimit(const HKChar* name, int64_t initial);

}  // namespace qor_rng
