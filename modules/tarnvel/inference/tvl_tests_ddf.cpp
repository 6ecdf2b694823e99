// The denominator df of every fixed effect by the method of the step: a
// DDF= value, containment, between-within, residual, none, or a marker that
// the tests compute the df per test (Satterthwaite, Kenward-Roger).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "state/tvl_cov_codes.h"
#include "state/tvl_exit.h"
#include "qor/dataset.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_tests.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/containment.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// Names match without regard to case and only at equal length. A null descriptor matches nothing,
// not even another null, so an effect whose variable lists are absent is never found to be
// contained.
bool sameName(const QorVarDesc* a, const QorVarDesc* b) {
  if (!a || !b || a->nameLength != b->nameLength) return false;
  for (int32_t i = 0; i < a->nameLength; i++)
    if (std::toupper((unsigned char)a->name[i]) != std::toupper((unsigned char)b->name[i])) return false;
  return true;
}

// The effect holds indices into its own model's CLASS list, so an index means nothing in another
// model; the host variable behind it is what can be compared.
const QorVarDesc* classVar(const LevelizeEffect& e, int32_t i) {
  const LevelizeModel* m = e.model;
  return m && m->classVars && e.classVars ? m->classVars[e.classVars[i]].hostVar : nullptr;
}

const QorVarDesc* contVar(const LevelizeEffect& e, int32_t i) {
  const LevelizeModel* m = e.model;
  return m && m->contVars && e.contVars ? m->contVars[e.contVars[i]].hostVar : nullptr;
}

bool hasClass(const LevelizeEffect* e, const QorVarDesc* v) {
  for (int32_t i = 0; e && i < e->classCount; i++)
    if (sameName(classVar(*e, i), v)) return true;
  return false;
}

// The random effect, with its SUBJECT= and GROUP= effects merged in,
// contains or equals the fixed effect: the fixed effect's CLASS variables
// are among theirs and the continuous variables are the same. The models
// keep their own variable lists, so the variables are compared by name.
// Effects with constructed components take no part.
bool contains(const LevelizeEffect* random, const LevelizeEffect* subject, const LevelizeEffect* group,
              const LevelizeEffect& fixed) {
  if (fixed.eftCount > 0 || (random && random->eftCount > 0)) return false;
  for (int32_t i = 0; i < fixed.classCount; i++) {
    const QorVarDesc* v = classVar(fixed, i);
    if (!hasClass(random, v) && !hasClass(subject, v) && !hasClass(group, v)) return false;
  }
  // Without a random effect the continuous count is 0, so SUBJECT= and GROUP= effects alone can
  // contain only a fixed effect that has no continuous variables.
  const int32_t rc = random ? random->contCount : 0;
  if (rc != fixed.contCount) return false;
  for (int32_t i = 0; i < fixed.contCount; i++) {
    bool found = false;
    for (int32_t j = 0; j < rc && !found; j++) found = sameName(contVar(fixed, i), contVar(*random, j));
    if (!found) return false;
  }
  return true;
}

// A record without a subject or group effect, or an index out of range, gives null, which
// contains() takes as contributing no variables.
const LevelizeEffect* effectOf(const LevelizeModel* m, int32_t index) {
  return m && index >= 0 && index < m->effectCount ? &m->effects[index] : nullptr;
}

// The smallest containment df among the G-side records that contain the effect, never above the
// used frequency sum it starts from. If none contains it, or no containment df were recorded, the
// residual df stands.
double containmentDf(const TvlProcState* s, const TvlEffectDf* df, const LevelizeEffect& fixed) {
  double best = s->usedFreqSum;
  bool any = false;
  for (int32_t r = 0; r < s->randomRecordCount && df->containmentDf; r++) {
    const TvlRandomEffect& e = s->randomRecords[r];
    if (e.side != 0) continue;
    const LevelizeEffect* random = effectOf(s->gSideModel, e.effectIndex);
    if (!contains(random, effectOf(s->subjectModel, e.subjectIndex), effectOf(s->groupModel, e.groupIndex), fixed))
      continue;
    any = true;
    best = std::min(best, df->containmentDf[r]);
  }
  return any ? best : df->residualDf;
}

// The between-within split, the within-subject groups and the reduced
// candidates.
void betweenWithin(TvlProcState* s, TvlEffectDf* df, LevelizeModel* m, int32_t* group) {
  // The split reads numDf, and withinDf is reduced in place, so on entry withinDf has to hold the
  // unreduced candidates.
  const int32_t E = m->effectCount;
  const bool subjects = s->subjectModel && s->subjectModel->effectCount > 0;
  const bool groups = s->groupModel && s->groupModel->effectCount > 0;
  if ((!subjects && !groups) || !df->withinFlag || !df->withinDf) {
    df->betweenDf = df->residualDf;
    df->withinSplitDf = 0;
    return;
  }
  // For 20 subjects, an intercept (1 df) and a between-subject effect with 2 df leave 20 - 1 - 2 =
  // 17. With a residual df of 74 the within part is 57.
  double between = df->subjectCount;
  for (int32_t e = 0; e < E; e++)
    if (!df->withinFlag[e]) between -= df->numDf[e];
  df->betweenDf = between;
  df->withinSplitDf = df->residualDf - between;
  // Groups of related within-subject effects with the same candidate.
  int32_t next = 1;
  // A positive number marks the effect that carries a group's candidate; the negative of that
  // number marks a member that takes its df from the carrier. 0 means the effect was related to an
  // earlier one but not placed.
  for (int32_t e = 0; e < E; e++) {
    if (!df->withinFlag[e]) continue;
    bool related = false, placed = false;
    for (int32_t f = 0; f < e; f++) {
      if (!df->withinFlag[f] || df->withinDf[f] != df->withinDf[e]) continue;
      const int32_t c = zlevefc(&m->effects[f], &m->effects[e]);
      if (c == ZLEV_UNRELATED) continue;
      related = true;
      if (c == ZLEV_CONTAINED && group[f] > 0 && !placed) {
        group[e] = -group[f];
        placed = true;
      } else if (c == ZLEV_CONTAINS && group[f] > 0 && !placed) {
        // The later effect takes over as carrier and the earlier one turns negative. Members
        // already marked negative stay valid, because the number itself does not change.
        group[e] = group[f];
        group[f] = -group[f];
        placed = true;
      }
    }
    if (!related) group[e] = next++;
  }
  // Runs in effect order, so an earlier effect's candidate has already been reduced when a later
  // effect subtracts it. Negative members are skipped, as their own candidate is not used.
  for (int32_t e = 0; e < E; e++) {
    if (!df->withinFlag[e] || group[e] < 0) continue;
    for (int32_t f = 0; f < E; f++)
      if (f != e && df->withinFlag[f] && group[f] >= 0 && zlevefc(&m->effects[f], &m->effects[e]) == ZLEV_CONTAINED)
        df->withinDf[e] -= df->withinDf[f];
  }
  // The loop includes the effect itself. 20 subjects with 4 levels each give a candidate of 80 -
  // 20 = 60, and an effect with 3 df alone in its group ends at 57.
  for (int32_t e = 0; e < E; e++) {
    if (!df->withinFlag[e] || group[e] < 0) continue;
    for (int32_t f = 0; f < E; f++)
      if (df->withinFlag[f] && std::abs(group[f]) == std::abs(group[e])) df->withinDf[e] -= df->numDf[f];
  }
}

// The between df for every effect: one R-side statement of a single group
// with an unstructured covariance.
bool allBetween(const TvlProcState* s) {
  if (s->randomRecordCount != 1) return false;
  const TvlRandomEffect& e = s->randomRecords[0];
  return e.side == 1 && e.groupLevels <= 1 && (e.structure == TVL_COV_UN || e.structure == TVL_COV_UNR);
}

double betweenWithinDf(const TvlProcState* s, const TvlEffectDf* df, const LevelizeModel* m, const int32_t* group,
                       int32_t e) {
  if (!df->withinFlag || !df->withinFlag[e] || allBetween(s)) return df->betweenDf;
  // An effect with a continuous variable takes the whole within part instead of a candidate
  // counted from its nonzero columns.
  if (m->effects[e].contCount > 0) return df->withinSplitDf;
  double candidate = df->withinDf[e];
  // A negative member looks up the carrier of its group, whose candidate has had the numerator df
  // of the whole group removed.
  if (group[e] < 0)
    for (int32_t f = 0; f < m->effectCount; f++)
      if (df->withinFlag[f] && group[f] == -group[e]) {
        candidate = df->withinDf[f];
        break;
      }
  return std::min(df->withinSplitDf, candidate);
}

}  // namespace

extern "C" double tvlUserDdf(const TvlProcState* s, int32_t e) {
  const LevelizeModel* m = s->levelizer.model;
  // The list counts the MODEL statement's effects: the intercept has none.
  const int32_t shift = m && m->effectCount > 0 && tvlIsInterceptEffect(&m->effects[0]) ? 1 : 0;
  // With an intercept, effect 2 reads value 1 of the list, and effect 0 becomes -1 and so gets
  // missing.
  const int32_t k = e - shift;
  if (!s->ddfValues || k < 0 || k >= s->ddfCount) return qorMissing();
  return s->ddfValues[k];
}

extern "C" void tvlEffectDenominatorDf(TvlProcState* s) {
  TvlEffectDf* df = s->effectDf;
  LevelizeModel* m = s->levelizer.model;
  if (!df || !m || !df->denDf || !df->numDf) return;
  const int32_t E = m->effectCount;
  const int32_t method = s->ddfMethod;
  int32_t* group = static_cast<int32_t*>(vmalcp_handler(qorGcb()->sessionPool, 4 * (E > 0 ? E : 1), 0x3006));
  if (!group) tvlexit(1016, 0, s->compilerContext);
  // betweenWithin() leaves some entries unset and reads them afterwards, so they must start at 0.
  std::memset(group, 0, 4 * (size_t)(E > 0 ? E : 1));
  // This has to come before the loop: it sets the between and within parts and finishes the
  // candidates for all effects at once.
  if (method == 1) betweenWithin(s, df, m, group);
  for (int32_t e = 0; e < E; e++) {
    double v;
    const double given = tvlUserDdf(s, e);
    // A missing entry in the DDF= list counts as not given, so that effect falls back to the
    // method.
    const bool user = !std::isnan(given);
    df->approxMarker[e] = 0;
    if (user) v = given;
    else if (s->randomRecordCount == 0 && method != 3 && method < 4) v = df->residualDf;
    else if (method == 0) v = containmentDf(s, df, m->effects[e]);
    else if (method == 1) v = betweenWithinDf(s, df, m, group, e);
    else if (method == 2) v = df->residualDf;
    else if (method == 3) v = qorPlusInfinity();
    else v = -1;  // computed per test
    // The marker, not the df, tells that the df is computed per test, since the -1 is stored as 0
    // below.
    if (!user && method >= 4) df->approxMarker[e] = qorMissing();
    // Missing is passed through explicitly because std::max(0.0, NaN) would return 0. Negative
    // results, as when effects use up more df than there are subjects, become 0.
    df->denDf[e] = std::isnan(v) ? v : std::max(0.0, v);
  }
  vmfree_handler(qorGcb()->sessionPool, group, -1, 4);
}
