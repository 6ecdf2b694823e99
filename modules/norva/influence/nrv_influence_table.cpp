// The Influence table: its columns for observation, tuple and effect-level
// deletion, iterative or not, bound to one InfluenceRow; and the display
// names of the parameters for the estimate columns.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "data/nrv_data_pass.h"
#include "influence/nrv_influence.h"
#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/object_methods.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/nrv_context.h"
#include "state/nrv_cov_struct.h"
#include "state/subject_effect_list.h"
#include "state/nrv_plots.h"

namespace {

// Lays out the Influence table, binds its columns to cells of one InfluenceRow and of the options,
// and builds the parameter names used as headers. TableSetup runs first and picks the columns for
// observation, tuple or effect-level deletion; PutInfluenceRow then writes whatever the bound
// cells hold, and InfluenceTableClose ends the table. Since the columns hold addresses, the row,
// its estimates array and the text buffers must stay in place while rows are written. The name
// routines return a length, with 0 telling TableSetup to fall back on a numbered message label.
int32_t DigitsWidth(double largest) { return (int32_t)std::log10(largest + 1) + 1; }

// A numeric column with an explicit width and the BEST format.
void WidthColumn(NrvTableRec* rec, int32_t type, void* cell, int32_t labelId, int32_t width, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, type),        vepArgAddress(VEP_A_BOUND, cell),
      vepArgText(VEP_A_LABEL, vepmsg(0, labelId)), vepArgInt(VEP_A_WIDTH, width),
      vepArgText(VEP_A_FORMAT, veptxt("BEST", 4)), vepArgText(VEP_A_NAME, veptxt(name, -1)),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 6, a);
}

// The callers pick the column name LD or RLD by the same estMethod test, so label and name have to
// change together.
int32_t LdLabel(const NrvContext* c) { return c->estMethod == 1 ? 976 : 977; }

// The set statistics of tuples and effect levels.
void SetColumns(NrvContext* c, InfluenceRow* row, const InfluenceOptions* o) {
  NrvTableRec* t = c->tableRec;
  const int32_t rmseLabel = o->tupleMode ? 1009 : 982;
  // With refits the iteration count and the four CP statistics join the table. The statistics come
  // in the order in which CheckTuples stores them in a kept row.
  if (o->iterations > 0) {
    nrvtai(t, &row->iter, 984, "Iter");
    nrvtad(t, &row->press, 983, "PRESS");
    nrvtad(t, &row->cookD, 968, "CookD");
    nrvtad(t, &row->mdffits, 980, "MDFFITS");
    nrvtad(t, &row->covRatio, 970, "CovRatio");
    nrvtad(t, &row->covTrace, 981, "CovTrace");
    nrvtad(t, &row->cookDCP, 1010, "CookDCP");
    nrvtad(t, &row->mdffitsCP, 1011, "MDFFITSCP");
    nrvtad(t, &row->covRatioCP, 1012, "CovRatioCP");
    nrvtad(t, &row->covTraceCP, 1013, "CovTraceCP");
    if (c->residualMethod != 0) nrvtad(t, &row->rmse, rmseLabel, "RMSE");
    nrvtad(t, &row->likDistance, LdLabel(c), c->estMethod == 1 ? "LD" : "RLD");
    return;
  }
  nrvtad(t, &row->press, 983, "PRESS");
  nrvtad(t, &row->cookD, 968, "CookD");
  // Without refits, the statistics beyond PRESS and CookD appear only when residualMethod is 2;
  // the iterative branch asks only for a nonzero value, and only for RMSE.
  if (c->residualMethod == 2) {
    nrvtad(t, &row->mdffits, 980, "MDFFITS");
    nrvtad(t, &row->covRatio, 970, "CovRatio");
    nrvtad(t, &row->covTrace, 981, "CovTrace");
    nrvtad(t, &row->rmse, rmseLabel, "RMSE");
    nrvtad(t, &row->likDistance, LdLabel(c), c->estMethod == 1 ? "LD" : "RLD");
  }
}

}  // namespace

// The display name of fixed-effect parameter index: the effect's name and,
// after one blank each, its CLASS values as long as they fit within width.
int32_t FixedParmName(NrvContext* c, int32_t index, char* buffer, NrvNameState* st, int32_t width) {
  const LevelizeModel* fixed = c->levelizer.model;
  if (!fixed) return 0;
  // The labels are built once, by the first table that names parameters.
  if (index == 0 && (c->maxParmNameLen == 0 || (fixed->classCount > 0 && !c->classText))) nrvnamx(c);
  if (!c->nameBuf) return 0;
  // This call also sets the model and effect in st that the CLASS part below reads, so it has to
  // come first.
  int32_t n = nrvnamp(c, index, st);
  // An effect name that is too long is refused, not cut, whereas CLASS values that do not fit are
  // left off from the first such value on.
  if (n > width) return 0;
  // The buffer is padded with blanks and gets no terminator; the returned length marks the end of
  // the name. It must have room for width characters.
  std::memset(buffer, ' ', (size_t)width);
  std::memcpy(buffer, c->nameBuf, (size_t)n);
  const LevelizeModel* m = st->model;
  if (!m || st->effect >= m->effectCount || !c->classText) return n;
  const LevelizeEffect& e = m->effects[st->effect];
  for (int32_t k = 0; k < e.classCount; k++) {
    const char* v = c->classText + (int64_t)e.classVars[k] * c->classColWidth;
    int32_t len = c->classColWidth;
    while (len > 0 && v[len - 1] == ' ') len--;
    // The 1 is the separating blank. With width 20 and n = 12, a value of 7 characters fits
    // exactly and brings n to 20; nothing more can follow.
    if (n + 1 + len > width) break;
    buffer[n] = ' ';
    std::memcpy(buffer + n + 1, v, (size_t)len);
    n += 1 + len;
  }
  return n;
}

int32_t CovParmName(NrvContext* c, int32_t index, char* buffer, NrvNameState* st, int32_t width) {
  if (c->nameWidth <= 0 || !c->influenceReq) return 0;
  // The scratch label comes from the options' pool on every call and is not released here, which
  // is why the options must exist even though only a name is wanted.
  char* label = static_cast<char*>(InfluenceAlloc(c->influenceReq, (int64_t)c->nameWidth + 1));
  if (!label) return 0;
  int32_t n = nrvnamc(c, index, label, st);
  // The returned length is capped at the label's own size before it is used to copy.
  if (n > c->nameWidth) n = c->nameWidth;
  if (n > width) return 0;
  std::memset(buffer, ' ', (size_t)width);
  std::memcpy(buffer, label, (size_t)n);
  // The subject effect's name follows the label and its blank.
  const int32_t d = st->descriptor;
  // The descriptor is read after nrvnamc has been given st. A label beginning with "Residual" gets
  // no subject name when residualMethod is above 1.
  if (d >= 0 && d < c->nCovStructs && !(c->residualMethod > 1 && n >= 8 && std::memcmp(label, "Residual", 8) == 0)) {
    const NrvCovStruct& cs = c->covStructs[d];
    // List and model are chosen by the same side, because effectIndex holds positions in that
    // side's model; mixing the two would name the wrong effect.
    const SubjectEffectList* subjects = cs.residualSide ? c->repeatedSubjects : c->randomSubjects;
    const LevelizeModel* model = cs.residualSide ? c->repeatedModel : c->randomModel;
    if (cs.subjectEntry >= 0 && subjects && model) {
      const LevelizeEffect& e = model->effects[subjects->effectIndex[cs.subjectEntry]];
      const int32_t len = e.name ? (int32_t)std::strlen(e.name) : 0;
      // The test is strict, so a name that would exactly fill the buffer is left out: with width
      // 20 and n = 10, 9 characters are added but 10 are not.
      if (len < width - n) {
        // No separator is written, so a blank between the two parts has to be within the label's
        // counted length. The trim at the end removes it when no subject follows.
        std::memcpy(buffer + n, e.name, (size_t)len);
        n += len;
      }
    }
  }
  while (n > 0 && buffer[n - 1] == ' ') n--;
  return n;
}

void InfluenceEffectValue(InfluenceOptions* o, int32_t level) {
  if (!o->effectValueText || !o->effectModel) return;
  const int32_t room = o->effectNameLen + 1 + kEffectValueRoom;
  // Blanking the whole field first keeps the tail of a longer earlier level from showing behind a
  // shorter one. The text is cut to the room and not terminated.
  std::memset(o->effectValueText, ' ', (size_t)room);
  char text[512];
  const int32_t n = nrvname(text, sizeof text, o->effectModel, 0, level, 0);
  if (n > 0) std::memcpy(o->effectValueText, text, (size_t)(n < room ? n : room));
}

void TableSetup(NrvContext* c, InfluenceRow* row, const char* title, int64_t titleLength, char* notes) {
  InfluenceOptions* o = c->influenceReq;
  NrvTableRec* t = c->tableRec;
  if (!t || !o) return;
  const bool iterative = o->iterations > 0;
  nrvtsu(t, title, titleLength, "Influence", -1);
  if (o->obsDeletion) {
    // The width comes from the largest number to be shown: 1500 gives (int)log10(1501) + 1 = 4.
    // Adding 1 inside the logarithm keeps 0 valid, with width 1.
    WidthColumn(t, VEP_COL_INT64, &row->obsNumber, o->useDataObsIds ? 1014 : 971, DigitsWidth((double)o->maxObsNumber),
                "Index");
    if (iterative) nrvtai(t, &row->iter, 984, "Iter");
    nrvtad(t, &row->observed, 975, "Observed");
    nrvtad(t, &row->predicted, 280, "Predicted");
    nrvtad(t, &row->residual, 961, "Residual");
    nrvtad(t, &row->leverage, 962, "Leverage");
    nrvtad(t, &row->pressResidual, 963, "PRESSres");
    nrvtad(t, &row->student, 965, "Student");
    if (iterative) {
      if (c->residualMethod != 0) nrvtad(t, &row->rmse, 966, "RMSE");
      nrvtad(t, &row->rstudent, 967, "RStudent");
      nrvtad(t, &row->cookD, 968, "CookD");
      nrvtad(t, &row->dffits, 969, "DFFITS");
      nrvtad(t, &row->covRatio, 970, "CovRatio");
      nrvtad(t, &row->cookDCP, 1010, "CookDCP");
      nrvtad(t, &row->covRatioCP, 1012, "CovRatioCP");
      nrvtad(t, &row->likDistance, LdLabel(c), c->estMethod == 1 ? "LD" : "RLD");
    } else {
      // Without refits, RMSE and the statistics tied to residualMethod 2 are left out for other
      // methods, so the layout changes with the method as well as with iterations.
      if (c->residualMethod == 2) {
        nrvtad(t, &row->rmse, 966, "RMSE");
        nrvtad(t, &row->rstudent, 967, "RStudent");
      }
      nrvtad(t, &row->cookD, 968, "CookD");
      if (c->residualMethod == 2) {
        nrvtad(t, &row->dffits, 969, "DFFITS");
        nrvtad(t, &row->covRatio, 970, "CovRatio");
        nrvtad(t, &row->likDistance, LdLabel(c), c->estMethod == 1 ? "LD" : "RLD");
      }
    }
  } else if (o->tupleMode) {
    nrvtas(t, o->tupleTextLen, o->tupleText, o->tupleSize == 1 ? 971 : 973, "Tuple");
    for (int32_t m = 1; m <= o->tupleSize; m++) {
      char name[32];
      // Column Obs_1 is bound to tupleObsNumbers[0]: names count from 1, cells from 0.
      std::snprintf(name, sizeof name, "Obs_%d", m);
      nrvtadg(t, &o->tupleObsNumbers[m - 1], nullptr, 987, m, name, "ObsNo");
    }
    SetColumns(c, row, o);
  } else {
    nrvtas(t, o->effectNameLen, o->effectName, 974, "Effect");
    const bool levelNumbers = c->plotRequest && c->plotRequest->useIndex;
    // The level number is shown when levels were selected by a list or the plots are indexed by
    // number.
    if (o->selectList || levelNumbers)
      WidthColumn(t, VEP_COL_INT32, &row->levelNumber, 978, DigitsWidth(o->maxLevelNumber), "Level");
    LevelizeModel* fixed = c->levelizer.model;
    // nrvtacl receives the context, so the deletion effect's model stands in for the fixed-effects
    // model during the call. It must be put back at once, since FixedParmName below reads the same
    // pointer.
    c->levelizer.model = o->effectModel;
    nrvtacl(t, c, o->levelValueWidth, o->levelValueText, o->tupleObsNumbers);
    c->levelizer.model = fixed;
    WidthColumn(t, VEP_COL_INT32, &row->nobs, 979, DigitsWidth(o->maxSetSize), "Nobs");
    SetColumns(c, row, o);
  }
  if (o->showEstimates && row->estimates) {
    // The zeroed state is carried through the whole loop, and index 0 comes first because that
    // call may build the labels.
    NrvNameState st{};
    char buffer[kParmNameRoom];
    const int32_t width = o->parmNameWidth < kParmNameRoom ? o->parmNameWidth : kParmNameRoom;
    for (int32_t j = 1; j <= c->nFixedColumns; j++) {
      char name[32];
      std::snprintf(name, sizeof name, "Parm%d", j);
      const int32_t n = FixedParmName(c, j - 1, buffer, &st, width);
      // The argument after the text has two meanings: the length of buffer when a name was found,
      // or a message number when the text is null.
      if (n > 0) nrvtadg(t, &row->estimates[j - 1], buffer, n, j, name, "Estimate");
      else nrvtadg(t, &row->estimates[j - 1], nullptr, 988, j, name, "Estimate");
    }
    // Covariance parameters are shown only with refits and use a name state of their own. Their
    // estimates follow the fixed effects in the same array: with 5 fixed columns, CovP1 is
    // estimates[5].
    if (iterative && c->nCovParms > 0) {
      NrvNameState cs{};
      for (int32_t j = 1; j <= o->numCovEstimates; j++) {
        char name[32];
        std::snprintf(name, sizeof name, "CovP%d", j);
        const int32_t n = CovParmName(c, j - 1, buffer, &cs, width);
        if (n > 0) nrvtadg(t, &row->estimates[c->nFixedColumns + j - 1], buffer, n, j, name, "Estimate");
        else nrvtadg(t, &row->estimates[c->nFixedColumns + j - 1], nullptr, 989, j, name, "Estimate");
      }
    }
  }
  // Notes are left out for tuples and for observation deletion without refits. Where they are
  // shown, the buffer must hold 26 characters.
  if (notes && !o->tupleMode && (iterative || !o->obsDeletion)) nrvtas(t, 26, notes, 990, "Notes");
  if (o->plotsRequested) {
    // A second column on the same rmse cell, added under the same conditions as the RMSE column of
    // the set and observation layouts.
    if ((iterative && c->residualMethod != 0) || (!iterative && c->residualMethod == 2))
      nrvtad(t, &row->rmse, 1016, "RMSEPlot");
    // The bound text starts past the effect name and its blank, so a name of 4 characters puts the
    // value at offset 5 of the text that InfluenceEffectValue fills.
    if (!o->obsDeletion && !o->tupleMode && o->effectValueText)
      nrvtas(t, o->effectValueWidth, o->effectValueText + o->effectNameLen + 1, 1054, "EffectValue");
  }
  // All columns are added before this call, and the output is chosen after it.
  nrvtini(t);
  if (!o->plotsRequested) {
    nrvtout(t, "Anvo.Norva.Influence");
    return;
  }
  // Shown, and kept as the data of the influence plots.
  t->keptData = nullptr;
  // The first argument is an empty slot that is read back as the registration after the call, so
  // the array has to outlive the call. keptData is cleared beforehand because its address is
  // handed over as an output.
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, t->currentTable),
                         vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.Norva.Influence", -1)),
                         vepArgHandleSlot(VEP_A_OUTPUT_PATH, &t->keptData)};
  nrvTableCall(t->manager, VEP_M_REGISTER, 4, a);
  t->registration = vepArgObjectOut(a[0]);
}

void InfluenceTableClose(NrvContext* c, int32_t notesWritten) {
  NrvTableRec* t = c->tableRec;
  if (!t || !t->currentTable) return;
  // The flag is set while the table is still open, before nrvtcls, and any nonzero count becomes
  // 1.
  ObjectMethodArg a[] = {
      vepArgText(VEP_A_DYN_NAME, veptxt("printNotes", 10)),
      vepArgInt(VEP_A_VALUE, notesWritten ? 1 : 0),
  };
  nrvTableCall(t->currentTable, VEP_M_DYNAMIC, 2, a);
  nrvtcls(t);
}

void PutInfluenceRow(NrvContext* c, InfluenceRow* row) {
  // Without a response shift the cells already hold the reported values and can be written
  // directly.
  if (c->responseShift == 0) {
    nrvtput(c->tableRec);
    return;
  }
  // The bound columns read the row itself, so its cells are converted in place and restored after
  // the write; otherwise the caller would go on with converted values. Residuals are differences,
  // which a shift leaves unchanged.
  const InfluenceRow kept = *row;
  // The struct copy saves the estimates pointer but not the array behind it, so the first estimate
  // needs its own saved value. It is converted as the intercept, the coefficient that takes up a
  // shift of the response.
  const double intercept = row->estimates && c->nFixedColumns > 0 ? row->estimates[0] : 0;
  row->observed = nrvReportedResponse(c, row->observed);
  row->predicted = nrvReportedResponse(c, row->predicted);
  row->predictedDeleted = nrvReportedResponse(c, row->predictedDeleted);
  if (row->estimates && c->nFixedColumns > 0) row->estimates[0] = nrvReportedResponse(c, intercept);
  nrvtput(c->tableRec);
  if (row->estimates && c->nFixedColumns > 0) row->estimates[0] = intercept;
  *row = kept;
}
