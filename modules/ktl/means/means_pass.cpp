// The data pass of the MEANS statement: per level of each effect of the
// statement, the number of observations, the sum of weights and the weighted
// mean and standard deviation of every analysis variable, accumulated in one
// pass over the BY group's observations when all levels fit the work area,
// else in chunks of levels, one pass per chunk.
#include "means/means_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/parsed_effect.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

namespace {

int64_t gWorkLimit = 0;
// Limits the level combinations of one effect, which also keeps their count within int32_t.
const int64_t kMostCodes = 10000000;

int32_t listCount(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->isList ? o->list.count : 0;
}

int64_t recordBytes(int32_t n) { return 24 + 16 * (int64_t)n; }

// Records end in a flexible array, so their stride depends on the number of variables and is
// computed in bytes; 3 variables give 72.
MeansLevelRecord* recordAt(char* base, int64_t bytes, int64_t i) {
  return reinterpret_cast<MeansLevelRecord*>(base + bytes * i);
}

// The levels of one effect: every combination of its CLASS levels, the
// first variable varying slowest. False for an effect with a variable that
// is not a CLASS variable.
bool buildLevelTable(KtlContext* ctx, const EffectSpec* e, MeansLevelTable* t) {
  LevelizeModel* model = ctx->pass.model;
  if (e->contVars.count > 0) return false;
  t->classCount = e->crossVars.count + e->nestVars.count;
  if (t->classCount == 0) return false;
  t->classVars = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)t->classCount));
  for (int32_t i = 0; i < t->classCount; i++) {
    const int32_t v = i < e->crossVars.count ? e->crossVars.items[i] : e->nestVars.items[i - e->crossVars.count];
    if (v < 0 || v >= model->classCount) return false;
    t->classVars[i] = v;
  }
  int64_t codes = 1;
  for (int32_t i = 0; i < t->classCount; i++) {
    // A CLASS variable with no levels counts as one, so the product never becomes 0. Testing after
    // each factor also keeps the product far inside int64_t.
    codes *= std::max(1, model->classVars[t->classVars[i]].levelCount);
    if (codes > kMostCodes) return false;
  }
  t->codeCount = codes;
  t->levelCount = (int32_t)codes;
  t->levels = static_cast<int32_t*>(ktlStepAlloc(4 * codes * t->classCount));
  t->radixIndex = static_cast<int32_t*>(ktlStepAlloc(4 * codes));
  for (int64_t c = 0; c < codes; c++) {
    int64_t rest = c;
    // Splits the code into mixed-radix digits from the last variable back, so the last one varies
    // fastest. With 2 and 3 levels, code 5 gives levels 1 and 2, and code 4 gives 1 and 1.
    for (int32_t i = t->classCount - 1; i >= 0; i--) {
      const int32_t L = std::max(1, model->classVars[t->classVars[i]].levelCount);
      t->levels[c * t->classCount + i] = (int32_t)(rest % L);
      rest /= L;
    }
    t->radixIndex[c] = (int32_t)c;
  }
  const int32_t length = e->nameLength > 0 ? e->nameLength : 0;
  t->name = static_cast<char*>(ktlStepAlloc(length + 1));
  if (length) std::memcpy(t->name, e->name, (size_t)length);
  return true;
}

}  // namespace

// The level of the current observation in a level table, -1 when it has none.
int32_t ktlMeansObservationLevel(const KtlContext* ctx, const MeansLevelTable* t) {
  const LevelizeHandle* h = &ctx->pass.levelizer;
  const LevelizeModel* model = ctx->pass.model;
  int64_t code = 0;
  for (int32_t i = 0; i < t->classCount; i++) {
    const int32_t v = t->classVars[i];
    const int32_t level = h->levels[v];
    const int32_t L = std::max(1, model->classVars[v].levelCount);
    if (level < 0 || level >= L) return -1;
    // Rebuilds the code that buildLevelTable took apart, so the variables must come in the same
    // order. Levels 1 and 2 of variables with 2 and 3 levels give 1 * 3 + 2 = 5.
    code = code * L + level;
  }
  return t->radixIndex[code];
}

void ktlMeansWorkLimit(int64_t bytes) { gWorkLimit = bytes > 0 ? bytes : 0; }

const MeansLevelRecord* ktlMeansRecord(const MeansPassResult* r, int32_t effect, int32_t level) {
  // effect counts the accepted effects, not the positions in the statement, and neither index is
  // checked.
  const int64_t at = (int64_t)r->entries[effect].file_position + r->recordBytes * level;
  return reinterpret_cast<const MeansLevelRecord*>(r->records + at);
}

void* ktlmean(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  const OptionSlot* list = qorStatementSlot(s, 1);
  const int32_t effects = listCount(s, 1);
  // The pass counts on zeroed memory here, since effectCount and passes are incremented without
  // being set first.
  MeansPassResult* r = static_cast<MeansPassResult*>(ktlStepAlloc(sizeof(MeansPassResult)));
  r->statement = s;
  if (effects == 0 || !pass->model) return r;
  // currentPattern counts from 1, the pattern array from 0.
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const bool deponly = qorStatementBit(s, 1);
  const LevelizeModel* model = pass->model;
  r->dependentCount = pattern.count;
  r->variableCount = pattern.count + (deponly ? 0 : model->contCount);
  const int32_t n = r->variableCount;
  r->variableNames = static_cast<const char**>(ktlStepAlloc(8 * (int64_t)(n + 1)));
  for (int32_t j = 0; j < pattern.count; j++) r->variableNames[j] = pass->dependentNames[pattern.dependents[j]];
  for (int32_t j = pattern.count; j < n; j++) {
    const QorVarDesc* d = model->contVars[j - pattern.count].hostVar;
    char* name = static_cast<char*>(ktlStepAlloc(d->nameLength + 1));
    std::memcpy(name, d->name, (size_t)d->nameLength);
    r->variableNames[j] = name;
  }
  // The effects and their levels.
  r->entries = static_cast<MeansEffectEntry*>(ktlStepAlloc((int64_t)sizeof(MeansEffectEntry) * effects));
  r->tables = static_cast<MeansLevelTable*>(ktlStepAlloc((int64_t)sizeof(MeansLevelTable) * effects));
  const EffectSpec* const* parsedEffects = static_cast<const EffectSpec* const*>(list->items);
  int64_t total = 0;
  int32_t largest = 0;
  for (int32_t i = 0; i < effects; i++) {
    MeansEffectEntry& e = r->entries[r->effectCount];
    MeansLevelTable& t = r->tables[r->effectCount];
    // A rejected effect is logged and skipped without advancing effectCount, so the next one
    // reuses its entry and table, and the accepted effects stay contiguous.
    if (!buildLevelTable(ctx, parsedEffects[i], &t)) {
      const int32_t length = parsedEffects[i]->nameLength > 0 ? parsedEffects[i]->nameLength : 0;
      xpmlog(172, 570, length, parsedEffects[i]->name ? parsedEffects[i]->name : "");
      continue;
    }
    e.effect = parsedEffects[i];
    e.level_table = r->effectCount;
    total += t.levelCount;
    largest = std::max(largest, t.levelCount);
    r->effectCount++;
  }
  if (r->effectCount == 0) return r;
  // The work area: the records of the levels being accumulated.
  r->recordBytes = recordBytes(n);
  const int64_t need = 32 * (int64_t)n + (16 * (int64_t)n + 68) * largest;
  const int64_t area = gWorkLimit > 0 ? gWorkLimit : need;
  // The area is turned into whole records, at least one and at most all. With n = 1 a record takes
  // 40 bytes, so a limit of 100 gives 2 records per chunk, and 5 levels need 3 passes. Without a
  // limit the area follows from the largest effect.
  const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(area / r->recordBytes, total));
  r->records = static_cast<char*>(ktlStepAlloc(r->recordBytes * total));
  std::vector<char> work((size_t)(r->recordBytes * chunk));
  std::vector<int64_t> firstGlobal((size_t)r->effectCount);
  for (int32_t i = 0, at = 0; i < r->effectCount; i++) {
    // The levels of all effects share one running number: effects of 3 and 4 levels start at 0 and
    // 3, so number 5 is level 2 of the second effect.
    firstGlobal[(size_t)i] = at;
    r->entries[i].file_position = (double)(at * r->recordBytes);
    at += r->tables[i].levelCount;
  }
  KtlObservation obs{};
  obs.y = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(pass->dependentCount + 1)));
  obs.usable = static_cast<uint8_t*>(ktlStepAlloc(pass->dependentCount + 1));
  std::vector<double> y((size_t)(n > 0 ? n : 1));
  const bool weighted = pass->haveWeight != 0;
  for (int64_t from = 0; from < total; from += chunk) {
    const int64_t to = std::min(total, from + chunk);
    // Each chunk starts from zeroed sums and reads the observations again from the start.
    std::memset(work.data(), 0, work.size());
    r->passes++;
    zktReadStart(ctx);
    while (zktReadNext(ctx, &obs)) {
      if (obs.status <= 0) continue;
      bool present = true;
      // One unusable dependent drops the observation for every variable, so the means of a level
      // all rest on the same observations. Covariates are not tested here.
      for (int32_t j = 0; j < pattern.count && present; j++) present = obs.usable[pattern.dependents[j]] != 0;
      if (!present) continue;
      // Frequencies are cut to whole numbers, so 2.7 counts as 2.
      const double f = std::floor(obs.frequency);
      const double w = f * (weighted ? obs.weight : 1.0);
      for (int32_t j = 0; j < pattern.count; j++) y[(size_t)j] = obs.y[pattern.dependents[j]];
      for (int32_t j = pattern.count; j < n; j++) y[(size_t)j] = pass->levelizer.contValues[j - pattern.count];
      for (int32_t i = 0; i < r->effectCount; i++) {
        const int64_t first = firstGlobal[(size_t)i];
        // Effects with no level in the chunk are skipped before the level lookup.
        if (first >= to || first + r->tables[i].levelCount <= from) continue;
        const int32_t level = ktlMeansObservationLevel(ctx, &r->tables[i]);
        if (level < 0 || first + level < from || first + level >= to) continue;
        MeansLevelRecord* rec = recordAt(work.data(), r->recordBytes, first + level - from);
        rec->n += f;
        const double wOld = rec->w;
        rec->w += w;
        for (int32_t k = 0; k < n; k++) {
          double& sum = rec->values[2 * k];
          double& squares = rec->values[2 * k + 1];
          sum += w * y[(size_t)k];
          const double d = y[(size_t)k] - sum / rec->w;
          // Updates the sum of squared deviations without a second pass, using the weight sums
          // before and after this observation. For y = 1 then 3 with weight 1, the new mean is 2
          // and d is 1, so squares grows by 1 * 1 * 2 / 1 = 2. The first observation adds nothing,
          // and the test avoids dividing by 0.
          if (wOld > 0) squares += w * d * d * rec->w / wOld;
        }
      }
    }
    // Finish the chunk's records and store them at their positions.
    for (int64_t g = from; g < to; g++) {
      // The search stops at the last effect whose first running number is not above g.
      int32_t i = 0;
      while (i + 1 < r->effectCount && firstGlobal[(size_t)i + 1] <= g) i++;
      MeansLevelRecord* rec = recordAt(work.data(), r->recordBytes, g - from);
      rec->level = (int32_t)(g - firstGlobal[(size_t)i]);
      rec->reserved = 0;
      const double D = weighted ? rec->w : rec->n;
      for (int32_t k = 0; k < n; k++) {
        // Both slots are read before they are overwritten, as sum and squares become mean and
        // standard deviation. The deviation divides by the frequency count less 1 even with
        // weights, so a count of 1 leaves it missing; an empty level has a missing mean too.
        const double sum = rec->values[2 * k], squares = rec->values[2 * k + 1];
        rec->values[2 * k + 1] = rec->n - 1 > 0 ? std::sqrt(squares / (rec->n - 1)) : qorMissing();
        rec->values[2 * k] = D != 0 ? sum / D : qorMissing();
      }
      // g is the running number over all effects, so the record lands where ktlMeansRecord finds
      // it through file_position.
      std::memcpy(r->records + g * r->recordBytes, rec, (size_t)r->recordBytes);
    }
  }
  return r;
}
