// Slices of an LSMEANS statement: for each level of a slicing effect
// contained in an LS-means effect, the F test that the LS-means falling
// into that level are equal (Slices), and their differences within the
// level (SliceDiffs) through the differences of the LS-means.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "state/tvl_step.h"
#include "postfit/tvl_lsm.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Writes one Slices or SliceDiffs table for each pairing of a slicing effect with an LS-means
// effect that holds all its CLASS variables. tvlLsmSlices resolves both effect lists and filters
// the pairings through contains. For each slice level, compatible then picks the matching rows of
// ef.L. The tests turn those rows into contrasts for tvllif, while the differences copy them into
// a smaller LsmEffect for tvlLsmDiffs. Both paths share the text cells and inference record of
// run, so these are refilled before each row is written.
enum : int { kSlices = 32, kSliceDiffs = 33, kSliceDiffKind = 34 };

// The level table is stored row by row with classCount entries per level: with 2 variables, level
// 3 occupies cells 6 and 7. A variable the effect does not have gives -1.
int32_t levelIndex(const LevelizeEffect* x, int32_t level, int32_t variable) {
  for (int32_t c = 0; c < x->classCount; c++)
    if (x->classVars[c] == variable) return x->levelTable[(int64_t)level * x->classCount + c];
  return -1;
}

// Level a of E and level b of S agree on every CLASS variable of S.
bool compatible(const LevelizeEffect* E, int32_t a, const LevelizeEffect* S, int32_t b) {
  for (int32_t c = 0; c < S->classCount; c++) {
    const int32_t v = S->classVars[c];
    // If E is A*B with level a at (1,2) and S is A, a matches the level of S whose index is 1,
    // whatever B is. contains has already made sure that E has each variable of S.
    if (levelIndex(E, a, v) != S->levelTable[(int64_t)b * S->classCount + c]) return false;
  }
  return true;
}

// Continuous variables on either side rule a pairing out, as does a slicing effect without CLASS
// variables. An effect does contain itself; each slice then holds a single mean and has nothing to
// compare.
bool contains(const LevelizeEffect* E, const LevelizeEffect* S) {
  if (S->classCount == 0 || S->contCount > 0 || E->contCount > 0) return false;
  for (int32_t c = 0; c < S->classCount; c++)
    if (std::find(E->classVars, E->classVars + E->classCount, S->classVars[c]) == E->classVars + E->classCount)
      return false;
  return true;
}

// The slicing effects of a list: model effects only (a slice of another
// effect is noted and skipped).
std::vector<int32_t> sliceEffects(TvlProcState* s, const ParsedStatement* st, int slot) {
  std::vector<int32_t> out;
  EffectSpec* const* list = tvlPointers<EffectSpec>(st, slot);
  for (int32_t i = 0; list && i < tvlCount(st, slot); i++) {
    int32_t first = -1, count = 0;
    // Only the first matching model effect is taken. An effect listed twice stays in the result
    // twice and so yields its tables twice.
    if (zlevMatchKTLEfToEf(list[i], s->levelizer.model, nullptr, &first, &count) && count > 0) {
      out.push_back(first);
    } else {
      xpmlog(839, 1018);
      tvlRaise(s, QOR_RC_WARNING);
    }
  }
  return out;
}

// Produces one row per level of S, including levels where no test can be formed.
void sliceTests(LsmRun* run, const LsmRequest& /*q*/, const LsmEffect& ef, const LevelizeEffect* S, int32_t sEffect) {
  TvlProcState* s = run->s;
  TvlInference& r = run->r;
  const int64_t p = run->fit.p;
  TvlTableBuilder* b = tvlMainBuilder(s);
  const std::string label = tvlCatalogText(669, (std::string(ef.x->name) + " by " + S->name).c_str());
  tvltsu(b, label.c_str(), (int64_t)label.size(), "Slices", -1);
  tvltas(b, run->sum.effectWidth, run->effectText.data(), 236, "Effect");
  tvlLsmLevelColumns(run, b, S, false);
  tvltad(b, &r.numDf, 483, "NumDF");
  tvltad(b, &r.denDf, 482, "DenDF");
  tvltad(b, &r.statistic, 485, "FValue");
  tvltad(b, &r.probStatistic, 487, "ProbF");
  tvltsvi(b, "printeffect", 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Slices");
  std::vector<double> rows;
  for (int32_t level = 0; level < S->levelCount; level++) {
    tvlLsmNames(run, sEffect, level, false);
    // tvlLsmNames was called for the slicing effect, so the effect cell is overwritten afterwards
    // with the name of the LS-means effect; the order of these steps matters.
    std::fill(run->effectText.begin(), run->effectText.end(), ' ');
    std::memcpy(run->effectText.data(), ef.x->name, std::min(std::strlen(ef.x->name), run->effectText.size()));
    int32_t reference = -1;
    rows.clear();
    for (int32_t i = 0; i < ef.k; i++) {
      if (ef.notEstimable[(size_t)i] || !compatible(ef.x, i, S, level)) continue;
      // The first estimable mean of the slice becomes the reference and each later one gives a
      // contrast against it. Three means give the rows L1 - L2 and L1 - L3, so the F test has 2
      // numerator degrees of freedom.
      if (reference < 0) {
        reference = i;
        continue;
      }
      for (int64_t j = 0; j < p; j++) rows.push_back(ef.L[reference * p + j] - ef.L[i * p + j]);
    }
    const int32_t n = (int32_t)(rows.size() / (size_t)p);
    // Fewer than two estimable means leave no contrast. The row is still written, with missing
    // results and zero numerator degrees of freedom, which is set after the reset so that it
    // stays.
    if (n == 0) {
      SetKTLissing(&r);
      r.numDf = 0;
    } else {
      r.rowCount = n;
      // The record only points at rows, which must stay unchanged until tvllif returns.
      r.lRows = rows.data();
      r.numDf = n;
      r.denDf = ef.df;
      r.dfMethod = ef.dfMethod;
      r.tMode = r.zMode = 0;
      r.limitsRequested = 0;
      r.chiSqRequested = 0;
      r.testSide = 0;
      tvllif(&r);
      // The record is shared with other computations, so the multi-row setting and the df method
      // are taken back after the test.
      r.dfMethod = 0;
      r.rowCount = 1;
    }
    tvltput(b);
  }
  tvltcls(b);
}

// Works on a copy of the request, leaving the caller's LSMEANS settings untouched. Lines are
// switched off and differences switched on whatever the statement asked for.
void sliceDifferences(LsmRun* run, const LsmRequest& q, const LsmEffect& ef, const LevelizeEffect* S,
                      int32_t sEffect) {
  TvlProcState* s = run->s;
  const int64_t p = run->fit.p;
  LsmRequest sq = q;
  sq.diffs = true;
  sq.adjusted = tvlHas(q.st, TVL_S_ADJUST) && q.adjustCode != -6;
  sq.lines = false;
  const int32_t code = tvlHas(q.st, kSliceDiffKind) ? (int32_t)tvlNum(q.st, kSliceDiffKind, 1) : 1;
  // Codes 1 to 4 become kinds -1 to -4, and anything else falls back to -1. Code 3 gives -3, which
  // lies in the control range -4 to -2 tested below.
  sq.diffKind = code >= 1 && code <= 4 ? -code : -1;
  // The text of the slice level, as wide as the widest.
  std::vector<std::string> texts((size_t)S->levelCount);
  size_t width = 1;
  for (int32_t level = 0; level < S->levelCount; level++) {
    std::vector<char> buffer((size_t)s->fixedNameWidth + 512, ' ');
    const int32_t n = tvlname(buffer.data(), s->levelizer.model, sEffect, level, 0);
    texts[(size_t)level].assign(buffer.data(), (size_t)std::max(0, n));
    width = std::max(width, texts[(size_t)level].size());
  }
  // Control kinds: the control level of E from the slice CONTROL= values;
  // within each slice level the control row agrees with it on the variables
  // that are not the slice's.
  const bool control = sq.diffKind <= -2 && sq.diffKind >= -4;
  int32_t controlOfE = 0;
  if (control) {
    controlOfE = tvlLsmControlLevel(s, sq, ef);
    // Without a control level the function leaves before the table is set up, so nothing has to be
    // closed.
    if (controlOfE < 0) return;
  }
  std::vector<char> simple(width, ' ');
  TvlTableBuilder* b = tvlMainBuilder(s);
  const std::string label = tvlCatalogText(678, (std::string(ef.x->name) + " by " + S->name).c_str());
  tvltsu(b, label.c_str(), (int64_t)label.size(), "SliceDiffs", -1);
  tvltas(b, run->sum.effectWidth, run->effectText.data(), 236, "Effect");
  tvltas(b, (int32_t)width, simple.data(), 677, "SimpleEffectLevel");
  tvlLsmLevelColumns(run, b, ef.x, false, S);
  tvlLsmLevelColumns(run, b, ef.x, true, S);
  tvlLsmDiffColumns(run, b);
  tvltsvi(b, "printeffect", 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.SliceDiffs");
  for (int32_t level = 0; level < S->levelCount; level++) {
    // Each slice is presented as a small effect of its own. levelOf leads from its row numbers
    // back to the levels of the full effect, and openTable passes on the builder opened here, so
    // the slices share one table.
    LsmEffect part;
    part.effect = ef.effect;
    part.x = ef.x;
    part.df = ef.df;
    part.dfMethod = ef.dfMethod;
    part.slice = S;
    part.openTable = b;
    std::vector<double> rows;
    for (int32_t i = 0; i < ef.k; i++) {
      if (!compatible(ef.x, i, S, level)) continue;
      part.levelOf.push_back(i);
      part.missingRow.push_back(ef.missingRow[(size_t)i]);
      part.notEstimable.push_back(ef.notEstimable[(size_t)i]);
      // The matching rows need not be adjacent in ef.L, so they are copied into one block.
      // Inestimable rows are kept along with their flags.
      rows.insert(rows.end(), ef.L + i * p, ef.L + (i + 1) * p);
    }
    part.k = (int32_t)part.levelOf.size();
    // The pointer is taken after the last insert, since growth may move the storage; rows must
    // then outlive the call to tvlLsmDiffs.
    part.L = rows.data();
    if (part.k < 2) continue;
    if (control) {
      // With effect A*B, slice A and control (1,2), the control row in the slice A = 3 is (3,2):
      // variables of the slice are passed over and the others must agree.
      part.controlIndex = -1;
      for (int32_t j = 0; j < part.k && part.controlIndex < 0; j++) {
        bool same = true;
        for (int32_t c = 0; c < ef.x->classCount && same; c++) {
          const int32_t v = ef.x->classVars[c];
          if (std::find(S->classVars, S->classVars + S->classCount, v) != S->classVars + S->classCount) continue;
          same = levelIndex(ef.x, part.levelOf[(size_t)j], v) == levelIndex(ef.x, controlOfE, v);
        }
        if (same) part.controlIndex = j;
      }
      // The matching combination may not occur in this slice. Only this level is then skipped,
      // with a warning that counts levels from 1.
      if (part.controlIndex < 0) {
        xpmlog(839, 687, ef.x->name, level + 1);
        tvlRaise(s, QOR_RC_WARNING);
        continue;
      }
    }
    std::fill(simple.begin(), simple.end(), ' ');
    // The text always fits, because width is the maximum over these same strings.
    std::memcpy(simple.data(), texts[(size_t)level].data(), texts[(size_t)level].size());
    tvlLsmDiffs(run, sq, part);
  }
  tvltcls(b);
}

}  // namespace

// Both lists are resolved first, so warnings about unmatched effects come before any table. The
// index test precedes contains, which reads ef.x. All F tests are written before the differences.
void tvlLsmSlices(LsmRun* run, const LsmRequest& q, const std::vector<LsmEffect>& effects) {
  TvlProcState* s = run->s;
  const LevelizeModel* m = s->levelizer.model;
  const std::vector<int32_t> slices = sliceEffects(s, q.st, kSlices), diffs = sliceEffects(s, q.st, kSliceDiffs);
  for (int32_t se : slices)
    for (const LsmEffect& ef : effects)
      if (ef.effect >= 0 && contains(ef.x, &m->effects[se])) sliceTests(run, q, ef, &m->effects[se], se);
  for (int32_t se : diffs)
    for (const LsmEffect& ef : effects)
      if (ef.effect >= 0 && contains(ef.x, &m->effects[se])) sliceDifferences(run, q, ef, &m->effects[se], se);
}
