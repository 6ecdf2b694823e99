// The CovParms table: the covariance-parameter estimates with, after a
// converged fit, their Wald (free parameters) or chi-square based (variances
// bounded below, and the residual) inference.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "names/nrv_names.h"
#include "output/nrv_fit_tables.h"
#include "output/nrv_matrix_cells.h"
#include "tables/nrv_table_helpers.h"
#include "driver/nrv_stages.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

struct RowKind {
  bool bounded;
  int32_t descriptor;  // -1: the profiled residual
};

// The length test comes first so the comparison stays within the name just written; a longer name
// that merely starts with these eight letters matches too.
bool IsResidualName(const char* name, int32_t length) { return length >= 8 && std::memcmp(name, "Residual", 8) == 0; }

// A variance bounded below, or the residual (its name in nameBuf).
bool IsBoundedRow(const NrvContext* c, int32_t e, int32_t length) {
  // nameBuf must already hold the name of row e, so nrvnamc has to run for e first. Without
  // optLower only the name decides.
  return (c->optLower && nrvVarianceBoundBelow(c, c->optLower[e])) || IsResidualName(c->nameBuf, length);
}

bool EffectHasContinuous(const LevelizeModel* m, int32_t e) {
  return m && e >= 0 && e < m->effectCount && m->effects[e].contCount > 0;
}

// The Subject and Group cells of a row into the context's buffers; their
// lengths (0 when the row has none).
void SubjectGroup(NrvContext* c, int32_t descriptor, int32_t* subjectLength, int32_t* groupLength) {
  *subjectLength = *groupLength = 0;
  // Covers descriptor -1, the profiled residual, which has no entry in covStructs; both buffers
  // are left untouched.
  if (descriptor < 0 || descriptor >= c->nCovStructs) return;
  const NrvCovStruct& d = c->covStructs[descriptor];
  // The subject list and the model are picked by the same flag because effectIndex is used to
  // index that model's effects.
  const SubjectEffectList* subjects = d.residualSide ? c->repeatedSubjects : c->randomSubjects;
  const LevelizeModel* model = d.residualSide ? c->repeatedModel : c->randomModel;
  if (d.subjectEntry >= 0 && subjects && model && c->subjectNameBuf) {
    const int32_t e = subjects->effectIndex[d.subjectEntry];
    const char* name = model->effects[e].name ? model->effects[e].name : "";
    // Cut to nameWidth and copied without padding or terminator, so a caller that prints the
    // buffer must blank it first.
    const int32_t n = (int32_t)std::strlen(name) < c->nameWidth ? (int32_t)std::strlen(name) : c->nameWidth;
    std::memcpy(c->subjectNameBuf, name, (size_t)n);
    *subjectLength = n;
  }
  if (d.groupEntry >= 0 && model && c->groupNameBuf) {
    // Levels of an effect with a continuous part are numbered instead of named: groupLevel 0 gives
    // "Group 1".
    if (EffectHasContinuous(model, d.groupEffect)) {
      char text[16];
      const int32_t n = std::snprintf(text, sizeof text, "Group %d", d.groupLevel + 1);
      const int32_t k = n > 12 ? 12 : n;
      std::memcpy(c->groupNameBuf, text, (size_t)k);
      *groupLength = k;
    } else {
      *groupLength = nrvname(c->groupNameBuf, c->nameWidth, model, d.groupEffect, d.groupLevel, 0);
      if (*groupLength > c->nameWidth) *groupLength = c->nameWidth;
    }
  }
}

void Blank(char* b, int32_t n) {
  if (b) std::memset(b, ' ', (size_t)n);
}

}  // namespace

void (*nrvTableInference)(LInferenceRec* rec, int32_t i) = nrvlife;

extern "C" void nrvoutc(NrvContext* ctx) {
  NrvContext* c = ctx;
  const int32_t rows = c->residualMethod >= 2 ? c->nCovParmsAll : c->nCovParms;
  // Without the output record and the name buffer there is nothing to print.
  if (rows <= 0 || !c->theta || !c->tableRec || !c->nameBuf) return;
  // A reference into the context, not a local: the table columns below bind to its fields. It is
  // cleared before nrvlini, and the fields set here come last so that they stand.
  LInferenceRec& rec = c->lInference;
  std::memset(&rec, 0, sizeof rec);
  nrvlini(c, &rec);
  rec.rowCount = rows;
  rec.covMatrix = c->asyCovParms;
  rec.estimates = c->theta;
  rec.clRequested = c->clOption ? 1 : 0;

  // First pass: the widest name and the kinds of rows.
  int32_t widest = 1, subjectWidth = 0, groupWidth = 0;
  bool anyBounded = false, anyFree = false;
  NrvNameState st{};
  for (int32_t e = 0; e < rows; e++) {
    // The returned count is one more than the name's length. st is carried from row to row, so the
    // rows are named in ascending order.
    const int32_t length = nrvnamc(c, e, c->nameBuf, &st) - 1;
    if (length > widest) widest = length;
    const bool bounded = IsBoundedRow(c, e, length);
    (bounded ? anyBounded : anyFree) = true;
    if (c->residualMethod >= 2 && st.descriptor < 0) continue;
    int32_t s = 0, g = 0;
    SubjectGroup(c, st.descriptor, &s, &g);
    if (s > subjectWidth) subjectWidth = s;
    if (g > groupWidth) groupWidth = g;
  }
  c->covParmNameWidth = widest;

  // Each inference column added below requires one of these same conditions, so its cell has been
  // through the inference call whenever the column exists.
  const bool stats = c->converged && (c->ordinaryOption || c->covTestOption || c->clOption);
  const bool ratio = c->printRatio && c->residualMethod != 0;
  // Bound by address as the Estimate and Ratio cells, so each row must store its values here
  // before nrvtput.
  double estimate = 0, ratioCell = 0;
  NrvTableRec* t = c->tableRec;
  nrvtsu(t, nullptr, c->converged ? 223 : 224, "CovParms", 0);
  nrvtas(t, widest, c->nameBuf, 226, "CovParm");
  if (subjectWidth > 0) nrvtas(t, subjectWidth, c->subjectNameBuf, 242, "Subject");
  if (groupWidth > 0) nrvtas(t, groupWidth, c->groupNameBuf, 243, "Group");
  if (ratio) nrvtad(t, &ratioCell, 227, "Ratio");
  nrvtad(t, &estimate, 228, "Estimate");
  if (c->converged) {
    if (c->ordinaryOption || c->covTestOption) {
      nrvtad(t, &rec.stdErr, 229, "StdErr");
      nrvtad(t, &rec.statValue, 230, "ZValue");
      // The number passed depends on the kinds met in the first pass: 344 for a mix, 343 when
      // every row is bounded, 231 when none is.
      nrvtad(t, &rec.probStat, anyBounded && anyFree ? 344 : anyBounded ? 343 : 231, "ProbZ");
    }
    if (c->ordinaryOption) nrvtad(t, &rec.ordStat, 232, "OrdZ");
    if (c->clOption) {
      nrvtad(t, &rec.alpha, 233, "Alpha");
      nrvtad(t, &rec.lowerLimit, 234, "Lower");
      nrvtad(t, &rec.upperLimit, 235, "Upper");
    }
  }
  nrvBindTemplate(t, "CovParms");

  const double last = c->theta[rows - 1];
  // The second pass starts from the same cleared name state as the first, so both give a row the
  // same name and kind.
  st = NrvNameState{};
  for (int32_t e = 0; e < rows; e++) {
    const int32_t length = nrvnamc(c, e, c->nameBuf, &st) - 1;
    const bool bounded = IsBoundedRow(c, e, length);
    // Removes the previous row's text, which would otherwise show behind a shorter name or in a
    // row without subject or group.
    Blank(c->subjectNameBuf, c->nameWidth);
    Blank(c->groupNameBuf, c->nameWidth);
    if (!(c->residualMethod >= 2 && st.descriptor < 0)) {
      int32_t s = 0, g = 0;
      SubjectGroup(c, st.descriptor, &s, &g);
    }
    // The last row is the denominator, hence 1. With residualMethod below 2, estimates 6 and 2
    // give ratios 3 and 1; a last estimate under singresTol gives missing instead of a division by
    // almost zero.
    if (ratio) {
      if (e == rows - 1) ratioCell = 1;
      else if (c->residualMethod >= 2) ratioCell = c->thetaPrev ? c->thetaPrev[e] : qorMissing();
      else ratioCell = last >= c->singresTol ? c->theta[e] / last : qorMissing();
    }
    if (stats) {
      rec.alpha = c->alpha;
      rec.tTest = 0;
      // Selects the inference by row kind: 2 for a bounded variance or the residual, 0 for a free
      // parameter.
      rec.dfMethod = bounded ? 2 : 0;
      rec.denDf = c->clOption && c->covParmClDf ? c->covParmClDf[e] : 0;
      // Called through the pointer, so a replacement assigned to nrvTableInference takes effect
      // here; the printed estimate is then read back from the record.
      nrvTableInference(&rec, e);
      estimate = rec.estimate;
    } else {
      estimate = c->theta[e];
    }
    nrvtput(t);
  }
  nrvtcls(t);
}
