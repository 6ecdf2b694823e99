// EFFECT statements of the step. Models without EFFECT statements need no
// constructed effects; the constructed-effect types come with their set-up.
#include <cstring>

#include "qor/effects/model_building.h"
#include "qor/services.h"

int32_t zlevProcessEffectStatements(LevelizeModel* model, QorDataSet*) {
  StatementParseState* st = xspstate();
  for (ParsedStatement* s = st ? st->first : nullptr; s; s = s->next)
    if (std::memcmp(s->keyword, "EFFECT ", 7) == 0) {
      xebug("EFFECT statements cannot be turned into constructed effects in this build.");
      qorLevRaiseStatus(model, 1012);
      return 1012;
    }
  model->effectStatementsDone = 1;
  return 0;
}
