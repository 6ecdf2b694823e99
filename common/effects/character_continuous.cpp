/*
 * Walks the effects in order and returns the descriptor of the first character variable used as a
 * continuous one, or null if there is none; positions outside the model's range are skipped.
 */
#include "qor/effects/character_continuous.h"

#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"

extern "C" const QorVarDesc* zlevCharacterContinuous(const LevelizeModel* m) {
  if (!m || !m->effects) return nullptr;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect* eff = &m->effects[e];
    for (int32_t k = 0; k < eff->contCount && eff->contVars; k++) {
      const int32_t at = eff->contVars[k];
      if (at < 0 || at >= m->contCount) continue;
      const QorVarDesc* d = m->contVars[at].hostVar;
      if (d && d->type == QOR_VAR_CHARACTER) return d;
    }
  }
  return nullptr;
}
