// The LSMESTIMATE statement of the post-fit service: rows of coefficients over
// the LS-means of one effect (K), turned into rows over the model's parameters
// (K L) and handed to the estimate machinery the ESTIMATE statement uses for
// the table, the adjustment and the joint test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "estimate/osk_estimate.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// Slots and flags of the statement.
enum : int32_t {
  kEffect = 6, kNumbers = 10, kRowEnds = 11, kBracketCoefs = 12, kBracketRowEnds = 13, kBracketEnds = 14,
  kLabels = 15, kLabelEnds = 16, kJointLabel = 24,
};
enum : int32_t { kFlagChiSq = 16, kFlagJoint = 17, kFlagJointLabel = 23, kFlagJointOnly = 27,
                   kFlagElsm = 47 };

int32_t endAt(const ParsedStatement* s, int32_t k, int32_t i) { return i < 0 ? 0 : (int32_t)zlmestListNumber(s, k, i); }

// The statement is rejected after its message.
int32_t rejected(OskContext* b) {
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
  return OSK_SKIP_GROUP;
}

// The row of the effect whose CLASS levels are the 1-based indices `idx`, or -1.
int32_t levelRow(const LevelizeEffect* e, const double* idx) {
  for (int32_t r = 0; r < e->levelCount; r++) {
    bool all = true;
    for (int32_t j = 0; j < e->classCount && all; j++) {
      const int32_t level = e->levelTable ? e->levelTable[(int64_t)r * e->classCount + j] : r;
      all = !qorIsMissing(idx[j]) && level == (int32_t)idx[j] - 1;
    }
    if (all) return r;
  }
  return -1;
}

// K, the rows over the effect's levels: positional coefficients, or
// coefficients attached to level indices in brackets. False when a row cannot
// be formed (after its message).
bool CheckLists(OskContext* b, OskLsmStatement* st, std::vector<double>* K) {
  const ParsedStatement* s = st->statement;
  const LevelizeEffect* e = st->effect;
  const int32_t n = e->levelCount, rows = st->nLsm;
  const int32_t nameLength = (int32_t)std::strlen(e->name);
  const int32_t perBracket = e->classCount;
  bool warned = false;
  K->assign((size_t)rows * (size_t)(n > 0 ? n : 1), 0.0);
  for (int32_t r = 0; r < rows; r++) {
    const int32_t from = endAt(s, kRowEnds, r - 1), to = endAt(s, kRowEnds, r);
    const int32_t t = to - from;
    const int32_t bFrom = endAt(s, kBracketRowEnds, r - 1), bTo = endAt(s, kBracketRowEnds, r);
    const int32_t o = zlmestListCount(s, kBracketRowEnds) > 0 ? bTo - bFrom : 0;
    double* row = K->data() + (int64_t)r * n;
    if (o == 0 && t == 0) {
      if (st->jointLabelLength > 0) xpmlog(505, 247, st->jointLabelLength, st->jointLabel, nameLength, e->name);
      else xpmlog(505, 248, nameLength, e->name);
      return false;
    }
    if (o == 0) {
      if (t > n && !warned) {
        warned = true;
        if (st->jointLabelLength > 0) xpmlog(505, 249, st->jointLabelLength, st->jointLabel);
        else xpmlog(505, 250);
        b->byWarning = 1;
      }
      for (int32_t l = 0; l < t && l < n; l++) {
        const double v = zlmestListNumber(s, kNumbers, from + l);
        row[l] = qorIsMissing(v) ? 0 : v;
      }
      continue;
    }
    if (t < perBracket * o) {
      xpmlog(174, 36, nameLength, e->name, perBracket + 1);
      return false;
    }
    if (t > perBracket * o) xpmlog(174, 37, nameLength, e->name);
    for (int32_t k = bFrom; k < bTo; k++) {
      const int32_t start = k == bFrom ? from : endAt(s, kBracketEnds, k - 1);
      std::vector<double> idx((size_t)(perBracket > 0 ? perBracket : 1));
      for (int32_t j = 0; j < perBracket; j++) idx[(size_t)j] = zlmestListNumber(s, kNumbers, start + j);
      const int32_t level = levelRow(e, idx.data());
      if (level < 0) {
        xpmlog(174, 36, nameLength, e->name, perBracket + 1);
        return false;
      }
      const double c = zlmestListNumber(s, kBracketCoefs, k);
      row[level] += qorIsMissing(c) ? 0 : c;
    }
  }
  return true;
}

// K L over the design columns, each row of K divided by its divisor first. A
// missing LS-means coefficient met by a zero coefficient adds nothing; met by
// a nonzero one it makes the entry missing. Rows with a missing entry are
// marked unavailable (505/748).
bool ConstructKL(OskContext* b, OskLsmStatement* st, std::vector<double>* K) {
  OskModelState* ms = stateOf(b);
  const int32_t p = ms->levelizedModel->columnCount, n = st->effect->levelCount, rows = st->nLsm;
  const LMatrix* L = st->lsmL;
  const double tiny = b->stores->tolerances[9];
  for (int32_t r = 0; r < rows; r++)
    if (st->divisors[r] != 1.0)
      for (int32_t l = 0; l < n; l++) (*K)[(size_t)r * n + l] /= st->divisors[r];
  LMatrix* KL = zlevLMatrixNew(st->pool, ms->levelizedModel, rows);
  if (!KL) return false;
  int32_t missingRows = 0;
  st->unavailable = nullptr;
  for (int32_t r = 0; r < rows; r++) {
    bool missing = false;
    for (int32_t c = 0; c < p; c++) {
      double sum = 0;
      for (int32_t l = 0; l < n && l < L->rows; l++) {
        const double k = (*K)[(size_t)r * n + l], v = L->values[(int64_t)l * p + c];
        if (k == 0 && !qorIsMissing(k)) continue;
        if (qorIsMissing(v) || qorIsMissing(k)) {
          sum = qorMissing();
          break;
        }
        sum += k * v;
      }
      if (qorIsMissing(sum)) missing = true;
      else if (std::fabs(sum) < tiny) sum = 0;
      KL->values[(int64_t)r * p + c] = sum;
    }
    if (!missing) continue;
    if (!st->unavailable) st->unavailable = static_cast<int32_t*>(take(b, st, 4 * (int64_t)rows));
    st->unavailable[r] = 1;
    missingRows++;
  }
  if (missingRows > 0) xpmlog(505, 748, (int32_t)std::strlen(st->effect->name), st->effect->name);
  st->nUsable = rows - missingRows;
  st->lsmL = KL;
  st->nonEstLsm = static_cast<int32_t*>(take(b, st, 4 * (int64_t)(rows > 0 ? rows : 1)));
  zlmlsmCheckEstimability(b, st, 0);
  for (int32_t r = 0; r < rows; r++) {
    bool zero = true;
    for (int32_t c = 0; c < p && zero; c++) zero = KL->values[(int64_t)r * p + c] == 0;
    const bool gone = (st->unavailable && st->unavailable[r]) || (st->byLevelGiven && zero);
    if (gone && !st->nonEstLsm[r]) {
      st->nonEstLsm[r] = 1;
      st->nNonEst++;
    }
  }
  return true;
}

// ELSM: the "Coef" table of K, one row per level of the effect with the
// statement's rows as columns Row1, Row2, ...; tiny coefficients show as 0.
void printK(OskContext* b, OskLsmStatement* st, const std::vector<double>& K) {
  if (!canPrint(b)) return;
  OskModelState* ms = stateOf(b);
  OskTable* t = stateTable(b);
  const int32_t n = st->effect->levelCount, rows = st->nLsm;
  const double tiny = b->stores->tolerances[9];
  std::vector<double> cells((size_t)(rows > 0 ? rows : 1));
  ms->coefTables++;
  zosktblSetUpTable(t, nullptr, nullptr, 255, "Coef", 0);
  zosktblAddColumnI(t, &ms->coefTables, 100, "LMatrix", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  addSetColumns(b, st, t);
  for (int32_t r = 1; r <= rows; r++) {
    char column[32];
    std::snprintf(column, sizeof column, "Row%d", r);
    zosktblAddColumnDG(t, &cells[(size_t)r - 1], nullptr, 103, r, 0, column, "Row");
  }
  zosktblInit(t);
  zosktblAddScalarInt(t, "printeffect", 1);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Coef", 4)));
  for (int32_t l = 0; l < n; l++) {
    nameRow(b, st, l);
    for (int32_t r = 0; r < rows; r++) {
      const double k = K[(size_t)r * n + l];
      cells[(size_t)r] = !qorIsMissing(k) && std::fabs(k) < tiny ? 0 : k;
    }
    zosktblPut(t);
  }
  zosktblClose(t);
}

}  // namespace

extern "C" int32_t zlmlsme(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  int32_t rc = 0;
  OskLsmStatement* st = oskStatementOpen(b, node, OSK_LSM_LSMESTIMATE, false, &rc);
  if (!st) return rc;
  // On a posterior sample each row K L is summarized over the draws, as ESTIMATE's rows are.
  st->isSample = b->stores->sampleFetch ? 1 : 0;
  LevelizeModel* m = ms->levelizedModel;
  auto finish = [&](int32_t status) { return oskStatementClose(b, st, status); };
  zlmestParseCommon(b, st);
  const bool elsm = qorStatementBit(node, kFlagElsm);
  st->nLsm = zlmestListCount(node, kRowEnds);
  zlmestParseMulti(b, st);
  st->fTest = qorStatementBit(node, kFlagJoint) ? 1 : 0;
  st->jointOnly = st->fTest && qorStatementBit(node, kFlagJointOnly) ? 1 : 0;
  st->chiSq = b->asymptotic || (st->fTest && qorStatementBit(node, kFlagChiSq)) ? 1 : 0;
  zlmestJointInSample(b, st, qorStatementBit(node, kFlagChiSq));
  st->nEst = st->nLsm;
  zlmestParseBounds(b, st);
  // JOINT(LABEL='text'): the label of the joint test and of the statement's messages.
  const OptionSlot* label = qorStatementSlot(node, kJointLabel);
  if (qorStatementBit(node, kFlagJointLabel) && label && label->present && label->form == QOR_SLOT_TEXT && label->items) {
    const char* text = static_cast<const char*>(label->items);
    int32_t n = label->list.count;
    while (n > 0 && text[n - 1] == ' ') n--;
    if (n > 0) {
      st->jointLabel = static_cast<char*>(take(b, st, n + 1));
      std::memcpy(st->jointLabel, text, (size_t)n);
      st->jointLabelLength = n;
    }
  }
  if (!zlmestDivisors(b, st)) return finish(OSK_SKIP_GROUP);
  // Exactly one effect, of the model, that can have LS-means.
  if (zlmestListCount(node, kEffect) != 1) {
    if (st->jointLabelLength > 0) xpmlog(505, 242, st->jointLabelLength, st->jointLabel);
    else xpmlog(505, 243);
    return finish(rejected(b));
  }
  const EffectSpec* written = static_cast<const EffectSpec* const*>(zlmestList(node, kEffect)->items)[0];
  const int32_t i = oskEffectOf(m, written);
  const char* effectName = written && written->name ? written->name : "";
  if (i < 0) {
    xpmlog(505, 74, (int32_t)std::strlen(effectName), effectName, 11, "LSMESTIMATE");
    return finish(rejected(b));
  }
  if (!oskLsmQualifies(m, i)) {
    const LevelizeEffect& x = m->effects[i];
    xpmlog(505, 265, (int32_t)std::strlen(x.name), x.name, 11, "LSMESTIMATE", 11, "LSMESTIMATE");
    return finish(rejected(b));
  }
  st->effectIndex = i;
  st->effect = &m->effects[i];
  st->effectWidth = std::max<int32_t>(1, (int32_t)std::strlen(st->effect->name));
  std::vector<double> K;
  if (!CheckLists(b, st, &K)) return finish(rejected(b));
  zlmestMakeLabels(b, st, kLabels, kLabelEnds);
  // AT values and observed margins (OM=, BYLEVEL), as for LSMEANS.
  if (zlmlsmParseAtOM(b, st) != 0) return finish(OSK_SKIP_GROUP);
  if (zlmlsmload(b, st) != 0) return finish(OSK_NOT_FOR_MODEL);
  LSMAllocation(b, st);
  // The LS-means coefficients of the effect, then K L in their place.
  const int32_t rows = st->nLsm;
  st->lsmEffects = static_cast<int32_t*>(take(b, st, 4));
  st->lsmEffects[0] = i;
  st->currentEffect = 0;
  st->nEffects = 1;
  if (zlmlsmGetlsm(b, st) != 0) return finish(OSK_NO_POOL);
  st->nLsm = st->nEst = rows;
  st->nNonEst = 0;
  if (!ConstructKL(b, st, &K)) return finish(OSK_NO_POOL);
  if (elsm) printK(b, st, K);
  // A sampled model: summaries of the draws, no adjustment or joint test.
  if (st->isSample) {
    st->adjust = st->fTest = 0;
    if (osklsm::sampleStart(b, st) != 0) return finish(OSK_SKIP_GROUP);
  }
  zlmestComputeTable(b, st);
  if (st->isSample) osklsm::sampleEnd(st);
  return finish(0);
}
