// The F test of one set: equality of its LS-means, from the differences of
// the estimable LS-means to a reference one (or all pairs), in the
// SliceTests or LSMeansTests table.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

// Turns equality of the set's LS-means into contrast rows, has them tested jointly and prints the
// result as one table row. DoTheFTest drives this: testTable binds the columns to fields of
// st->linear and to the shared text buffer before there are results, then the rows are built and
// screened by estimable, and jointRows runs the test on st->linear. The put comes last and picks
// up the bound values, so the OskLinear must keep its address while the table is open.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// Wraps the one row in an LMatrix without copying it and lets zlevcke mark it; a flag still 0
// means estimable. Without a Hermite matrix there is nothing to check against and the row passes.
bool estimable(OskContext* b, OskLsmStatement* st, LevelizeModel* m, double* row) {
  const OskHermite* h = oskHermite(stateOf(b));
  if (!h || !h->matrix) return true;
  LMatrix one{m, 1, row};
  int32_t flag = 0;
  zlevcke(&one, reinterpret_cast<const EstimabilityH*>(h), &flag, st->singular);
  return flag == 0;
}

void testTable(OskContext* b, OskLsmStatement* st, OskTable* t) {
  OskModelState* ms = stateOf(b);
  const char* name = st->effect->name;
  const int32_t titleMessage = b->asymptotic ? (st->isSlice ? 477 : 478) : (st->isSlice ? 128 : 129);
  zosktblSetUpTable(t, vepmsgs(505, titleMessage, name), nullptr, 0, st->isSlice ? "SliceTests" : "LSMeansTests", 0);
  zosktblAddColumnS(t, ms->nameLength > 0 ? ms->nameLength : 1, ms->nameBuffer, 259, "StmtName");
  zosktblAddColumnI(t, statementCounter(b, st), 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  // The width is kept at 1 or more so that an empty effect name still gives a column. The column
  // reads ms->textBuffer, which DoTheFTest fills after this call and before the put.
  st->effectWidth = (int32_t)std::strlen(name);
  if (st->effectWidth < 1) st->effectWidth = 1;
  zosktblAddColumnS(t, st->effectWidth, ms->textBuffer, 102, "Effect");
  zosktblAddMultinomial(ms);
  if (st->isSlice) zosktblAddColumnS(t, st->sliceWidth, st->sliceText, 101, "Slice");
  addTestColumns(b, st, t);
  zosktblSetContentsLabel(t, vepmsgs(505, b->asymptotic ? 479 : 136, name));
  zosktblInit(t);
  zosktblAddScalarInt(t, "printeffect", 0);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("FTest", 5)));
}

}  // namespace

// Runs the joint test on count rows, with the work arrays borrowed from local vectors. The
// covariance is a packed triangle, so 3 rows need 3 * 4 / 2 = 6 values. DoTheFTest calls this only
// with at least one row.
void osklsm::jointRows(OskLinear* lin, double* rows, int32_t count, double* hypothesis) {
  std::vector<double> est((size_t)count), cov((size_t)count * (count + 1) / 2);
  std::vector<char> sweep((size_t)count, '0');
  lin->coefRows = rows;
  lin->rowCount = count;
  lin->hypothesis = hypothesis;
  lin->estBuffer = est.data();
  lin->varBuffer = cov.data();
  lin->sweepStatus = sweep.data();
  zlmlif(lin);
  // The vectors die on return, so their pointers must not stay in lin, which lives on in the
  // statement.
  lin->estBuffer = lin->varBuffer = nullptr;
  lin->sweepStatus = nullptr;
  lin->hypothesis = nullptr;
  lin->coefRows = nullptr;
  lin->rowCount = 0;
}

void osklsm::addTestColumns(OskContext* b, OskLsmStatement* st, OskTable* t) {
  addTestColumns(b, st->linear, st->chiSq != 0, t);
}

// Binds addresses inside lin, not values. In the asymptotic case there is no denominator DF and no
// F; otherwise F is shown and the chi-square pair joins it on request.
void osklsm::addTestColumns(OskContext* b, OskLinear* lin, bool chiSq, OskTable* t) {
  zosktblAddColumnD(t, &lin->NumDF, 130, "NumDF");
  if (b->asymptotic) {
    zosktblAddColumnD(t, &lin->ChiSq, 132, "ChiSq");
    zosktblAddColumnD(t, &lin->ProbChiSq, 134, "ProbChiSq");
  } else {
    zosktblAddColumnD(t, &lin->DenDF, 131, "DenDF");
    if (chiSq) zosktblAddColumnD(t, &lin->ChiSq, 132, "ChiSq");
    zosktblAddColumnD(t, &lin->FValue, 133, "FValue");
    if (chiSq) zosktblAddColumnD(t, &lin->ProbChiSq, 134, "ProbChiSq");
    zosktblAddColumnD(t, &lin->ProbF, 135, "ProbF");
  }
}

void DoTheFTest(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  OskLinear* lin = st->linear;
  LMatrix* set = currentSet(st);
  const int32_t J = set->rows, p = m->columnCount;
  const int32_t* nonEst = currentNonEst(st);
  const int32_t* unavailable = st->unavailable;
  const bool printing = canPrint(b);
  OskTable* t = printing ? stateTable(b) : nullptr;
  if (printing) testTable(b, st, t);
  if (printing) {
    // Blanks first, so that no text from an earlier row trails the name; a name longer than the
    // buffer is cut.
    std::memset(ms->textBuffer, ' ', (size_t)ms->textBufferSize);
    std::memcpy(ms->textBuffer, st->effect->name, std::min(std::strlen(st->effect->name), (size_t)ms->textBufferSize));
  }
  // Four LS-means give 6 rows for all pairs or 3 against a reference. With one LS-mean R is 0, but
  // one row is still allocated because that case stores the LS-mean's own row.
  const int64_t R = st->pairwiseF ? (int64_t)J * (J - 1) / 2 : J - 1;
  std::vector<double> rows((size_t)((R > 0 ? R : 1) * p), 0.0);
  int32_t kept = 0;
  auto usable = [&](int32_t j) { return !unavailable || !unavailable[j]; };
  // One LS-mean has no difference to test, so its own row is tested instead; a slice with one
  // LS-mean keeps no row.
  if (J == 1) {
    if (!st->isSlice && !nonEst[0] && usable(0)) {
      std::memcpy(rows.data(), set->values, 8 * (size_t)p);
      kept = 1;
    }
  } else if (st->pairwiseF) {
    for (int32_t i = 1; i < J; i++)
      for (int32_t j = 0; j < i; j++) {
        if (!usable(i) || !usable(j)) continue;
        double* r = rows.data() + (int64_t)kept * p;
        for (int32_t c = 0; c < p; c++) r[c] = set->values[(int64_t)i * p + c] - set->values[(int64_t)j * p + c];
        // Two nonestimable LS-means can still have an estimable difference when the offending part
        // cancels, so the check is made on the difference itself. A rejected row is not counted,
        // and the next candidate overwrites it in full.
        if ((!nonEst[i] && !nonEst[j]) || estimable(b, st, m, r)) kept++;
      }
  } else {
    int32_t ref = -1;
    for (int32_t j = 0; j < J && ref < 0; j++)
      if (usable(j)) ref = j;
    // The first usable LS-mean is the reference unless it is nonestimable and a later usable one
    // is estimable. With nonEst 1, 0, 0 and all three usable, ref moves from 0 to 1, and the rows
    // are 1 - 0, which needs the check, and 1 - 2, which does not. If none is estimable, the first
    // usable one stays.
    if (ref >= 0 && st->nNonEst != 0) {
      for (int32_t j = ref; j < J; j++)
        if (usable(j) && !nonEst[j]) {
          ref = j;
          break;
        }
    }
    for (int32_t j = 0; ref >= 0 && j < J; j++) {
      if (j == ref || !usable(j)) continue;
      double* r = rows.data() + (int64_t)kept * p;
      for (int32_t c = 0; c < p; c++) r[c] = set->values[(int64_t)ref * p + c] - set->values[(int64_t)j * p + c];
      if ((!nonEst[ref] && !nonEst[j]) || estimable(b, st, m, r)) kept++;
    }
  }
  zlmlini(b, lin);
  lin->limitsWanted = 0;
  lin->chiSqWanted = st->chiSq;
  setDf(b, st, lin);
  lin->tMode = lin->zMode = 0;
  lin->fKind = b->fTestFlag;
  lin->fFactor = b->stores->fitStats ? b->stores->fitStats->scale : 1.0;
  // This is the number of rows, not their rank: all pairs of four LS-means give 6 rows, of which
  // at most 3 are independent.
  lin->NumDF = kept;
  // With no row kept the joint test is skipped and zlmlinm runs in its place; the table row is put
  // either way.
  if (kept > 0) jointRows(lin, rows.data(), kept, nullptr);
  else zlmlinm(lin);
  if (printing) {
    zosktblPut(t);
    zosktblClose(t);
  }
}
