// The stages of the pass that belong to constructed effects and to the level
// and parameter names. Here they serve models without constructed effects and
// passes that build no names; the constructed-effect set-up and the naming
// replace them.
#include "qor/effects/levelize.h"

extern "C" {

int32_t zlevefti(LevelizeHandle* h) { return h->model && h->model->eftCount > 0 ? 6 : 0; }
int32_t zlevEftVarLevNames(LevelizeHandle*, int32_t, int32_t) { return 0; }
int32_t zlevLevelsAll(LevelizeHandle*, int32_t, int32_t) { return 0; }
int32_t zlevParmName(LevelizeHandle*, int32_t, int32_t) { return 0; }

}  // extern "C"
