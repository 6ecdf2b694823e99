// The stages of the pass that make the level and parameter names. Here they
// serve passes that build no names; the naming replaces them.
#include "qor/effects/levelize.h"

extern "C" {

int32_t zlevEftVarLevNames(LevelizeHandle*, int32_t, int32_t) { return 0; }
int32_t zlevParmName(LevelizeHandle*, int32_t, int32_t) { return 0; }

}  // extern "C"
