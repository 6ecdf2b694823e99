// NLOPTIONS keywords, technique codes and the settings in effect.
#pragma once
#include <cstdint>

#include "nlo_engine.h"

namespace nlo {

// The keyword of a technique code, null for a code that is not one.
const char* techniqueName(int32_t code);
// The built technique that runs a code (-1: the default); 0 for no technique.
int32_t builtTechnique(int32_t code);
// The entry's options: every setting open (the technique's default).
void defaultOptions(NloOptions* o);
// The settings of a run of the technique: the caller's, else its defaults.
Settings settingsFor(const NloOptions* o, int32_t technique);
// Reads "KEY=value ..." into the options; 1 (after an error message) for a
// value that is not valid. Keywords without an effect here get a note.
int32_t applyStatement(const char* text, NloOptions* o);

}  // namespace nlo
