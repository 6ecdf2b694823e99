// Denominator degrees of freedom of the fixed effects: DDF= values, the
// containment method (random effects judged with their SUBJECT= and GROUP=
// effects), between-within with its families of within-subject effects, and
// the residual df.
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/nrv_stages.h"
#include "inference/nrv_ddf_effects.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/containment.h"
#include "state/nrv_context.h"

namespace {

// The SUBJECT= and GROUP= lists of the statements, as the data pass keeps
// them: a count and ascending effect indices.
int32_t listCount(const SubjectEffectList* l) { return l ? l->count : 0; }
int32_t listAt(const SubjectEffectList* l, int32_t i) { return l->effectIndex[i]; }

// Between-within gives every effect the between-subject df under one
// unbanded unstructured REPEATED structure without held parameters.
bool hlmEligible(const NrvContext* ctx) {
  if (ctx->nCovStructs != 1 || !ctx->repeatedModel || ctx->numHeldCovParms != 0) return false;
  const NrvCovStruct& cs = ctx->covStructs[0];
  return (cs.code == NRV_COV_UN || cs.code == NRV_COV_UNR) && cs.order == NRV_UNBANDED;
}

// The random effects other than the subject and group effects, each with
// the structure that lists it.
struct RandomTerm {
  int32_t effect;
  const NrvCovStruct* structure;
};

std::vector<RandomTerm> randomTerms(NrvContext* ctx) {
  std::vector<RandomTerm> out;
  const LevelizeModel* rm = ctx->randomModel;
  if (!rm) return out;
  int32_t si = 0, gi = 0, sn = listCount(ctx->randomSubjects), gn = listCount(ctx->randomGroups);
  for (int32_t r = 0; r < rm->effectCount; ++r) {
    if (si < sn && listAt(ctx->randomSubjects, si) == r) {
      ++si;
      continue;
    }
    if (gi < gn && listAt(ctx->randomGroups, gi) == r) {
      ++gi;
      continue;
    }
    const NrvCovStruct* found = nullptr;
    for (int32_t s = 0; s < ctx->nCovStructs && !found; ++s) {
      const NrvCovStruct* cs = &ctx->covStructs[s];
      if (cs->residualSide) continue;
      for (int32_t k = 0; k < cs->nEffects; ++k)
        if (cs->effects[k] == r) found = cs;
    }
    out.push_back({r, found});
  }
  return out;
}

}  // namespace

void MergeEffect(LevelizeEffect* target, const LevelizeEffect* source, std::vector<int32_t>* block) {
  // [target crossed | source crossed | target nested | source nested]
  int32_t a = target->crossedCount + source->crossedCount, b = target->nestedCount + source->nestedCount;
  block->assign((size_t)(a + b), 0);
  int32_t* d = block->data();
  // An effect without class variables (the intercept) has no lists at all.
  auto put = [](int32_t* to, const int32_t* from, int32_t n) {
    if (n > 0) std::memcpy(to, from, sizeof(int32_t) * (size_t)n);
  };
  put(d, target->crossed, target->crossedCount);
  put(d + target->crossedCount, source->crossed, source->crossedCount);
  put(d + a, target->nested, target->nestedCount);
  put(d + a + target->nestedCount, source->nested, source->nestedCount);
  target->crossedCount = a;
  target->nestedCount = b;
  target->classCount = a + b;
  target->classVars = d;
  target->crossed = d;
  target->nested = d + a;
}

extern "C" int32_t nrvEffectDdf(NrvContext* ctx) {
  const LevelizeModel* fm = ctx->levelizer.model;
  int32_t nEffects = fm ? fm->effectCount : 0;
  int32_t ddfm = ctx->ddfMethod;
  std::vector<int32_t> family((size_t)(nEffects > 0 ? nEffects : 1), 0);
  bool hlm = ctx->hlmOption || ctx->hlpsOption;
  // Without SUBJECT= effects nothing varies within a subject.
  bool noSubjects = listCount(ctx->randomSubjects) == 0 && listCount(ctx->repeatedSubjects) == 0;
  // Per effect its within-subject df as the data pass counts them; the
  // families reduce them in place.
  double* withinDf = ctx->betweenEffectCounts;

  // Between-within split and the families of within-subject effects.
  if ((ddfm == 1 || hlm) && fm && ctx->effectWithinSubject && withinDf && ctx->effectDf) {
    if (noSubjects) {
      ctx->bwBetweenDf = ctx->residDf;
      ctx->bwWithinDf = 0;
    } else {
      double between = ctx->bwSubjectCount;
      for (int32_t e = 0; e < nEffects; ++e)
        if (!ctx->effectWithinSubject[e]) between -= ctx->effectDf[e];
      ctx->bwBetweenDf = between;
      ctx->bwWithinDf = ctx->residDf - between;
      int32_t next = 0;
      auto within = [&](int32_t e) { return ctx->effectWithinSubject[e] != 0; };
      for (int32_t e = 0; e < nEffects; ++e) {
        if (!within(e)) continue;
        bool related = false;
        for (int32_t j = 0; j < e; ++j) {
          if (!within(j) || withinDf[j] != withinDf[e]) continue;
          int32_t c = zlevefc(&fm->effects[j], &fm->effects[e]);
          if (c == ZLEV_UNRELATED) continue;
          related = true;
          if (c == ZLEV_CONTAINED && family[j] > 0) family[e] = -family[j];
          if (c == ZLEV_CONTAINS && family[j] > 0) {
            family[e] = family[j];
            family[j] = -family[j];
          }
        }
        if (!related) family[e] = ++next;
      }
      for (int32_t e = 0; e < nEffects; ++e) {
        if (!within(e) || family[e] < 0) continue;
        for (int32_t j = 0; j < nEffects; ++j)
          if (within(j) && family[j] >= 0 && zlevefc(&fm->effects[j], &fm->effects[e]) == ZLEV_CONTAINED)
            withinDf[e] -= withinDf[j];
      }
      for (int32_t e = 0; e < nEffects; ++e) {
        if (!within(e) || family[e] < 0) continue;
        for (int32_t j = 0; j < nEffects; ++j)
          if (within(j) && std::abs(family[j]) == family[e]) withinDf[e] -= ctx->effectDf[j];
      }
    }
  }

  // Containment judges each random effect crossed with its SUBJECT= and
  // GROUP= effects. The merged forms are copies: the random model itself is
  // never changed, so it is exactly as before after the walk.
  std::vector<RandomTerm> terms;
  std::vector<LevelizeEffect> merged;
  std::vector<std::vector<int32_t>> blocks;
  bool containment = ddfm == 0 && ctx->randomModel;
  if (containment) {
    terms = randomTerms(ctx);
    merged.resize(terms.size());
    blocks.resize(terms.size() * 2);
    for (size_t t = 0; t < terms.size(); ++t) {
      const LevelizeModel* rm = ctx->randomModel;
      merged[t] = rm->effects[terms[t].effect];
      const NrvCovStruct* cs = terms[t].structure;
      if (!cs) continue;
      if (cs->subjectEntry >= 0 && cs->subjectEntry < listCount(ctx->randomSubjects))
        MergeEffect(&merged[t], &rm->effects[listAt(ctx->randomSubjects, cs->subjectEntry)], &blocks[2 * t]);
      if (cs->groupEntry >= 0 && cs->groupEntry < listCount(ctx->randomGroups))
        MergeEffect(&merged[t], &rm->effects[listAt(ctx->randomGroups, cs->groupEntry)], &blocks[2 * t + 1]);
    }
  }

  ctx->effectDenDf = nEffects > 0 ? nrvTakeDoubles(ctx, ctx->workPool, (double)nEffects) : nullptr;
  int32_t shift = (fm && !(fm->flags & 0x40) && !ctx->noIntercept) ? 1 : 0;
  for (int32_t e = 0; e < nEffects; ++e) {
    double ddf;
    int32_t k = e - shift;
    if (k >= 0 && k < ctx->ddfCount && ctx->ddfValues && !std::isnan(ctx->ddfValues[k])) {
      ddf = ctx->ddfValues[k];
    } else if (ddfm == 1) {
      if (noSubjects || !ctx->effectWithinSubject || !ctx->effectWithinSubject[e] || hlmEligible(ctx)) {
        ddf = ctx->bwBetweenDf;
      } else if (fm->effects[e].contCount > 0) {
        ddf = ctx->bwWithinDf;
      } else {
        double v = withinDf ? withinDf[e] : ctx->bwWithinDf;
        if (family[e] <= 0)
          for (int32_t j = 0; j < nEffects; ++j)
            if (withinDf && ctx->effectWithinSubject[j] && family[j] == -family[e]) {
              v = withinDf[j];
              break;
            }
        ddf = v < ctx->bwWithinDf ? v : ctx->bwWithinDf;
      }
    } else if (ddfm == 2 || ddfm == 4 || ddfm == 5) {
      ddf = 0;  // each test computes its own
    } else if (containment) {
      ddf = ctx->nObsUsed;
      bool matched = false;
      for (size_t t = 0; t < terms.size(); ++t) {
        int32_t c = zlevefc(&fm->effects[e], &merged[t]);
        if (c == ZLEV_SAME || c == ZLEV_CONTAINED) {
          matched = true;
          double rdf = ctx->effectRankCounts ? ctx->effectRankCounts[terms[t].effect] : ctx->residDf;
          if (rdf < ddf) ddf = rdf;
        }
      }
      if (!matched) ddf = ctx->residDf;
    } else {
      ddf = ctx->residDf;
    }
    ctx->effectDenDf[e] = ddf > 0 ? ddf : 0;
  }
  return 0;
}
