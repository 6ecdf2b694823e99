// The LS-means tables: "LSMeanCoef", the compact and the full "LSMeans"
// and the matrix "Diff" of the differences.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lsmeans/ktl_lsmeans.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

std::string varName(const LevelizeClassVar& v) { return std::string(v.hostVar->name, (size_t)v.hostVar->nameLength); }

// Turns 99 into -1 and passes other values on, so 4 stays 4. Both LSMeans tables send their
// decimals through it.
int32_t shownDecimals(int32_t d) { return d == 99 ? -1 : d; }

bool isPlusInfinity(double t) { return qorIsMissing(t) && qorMissingLetter(t) == 'I'; }
bool isMinusInfinity(double t) { return qorIsMissing(t) && qorMissingLetter(t) == 'M'; }

// The p-value shown beside a control-family t: an infinite t fixes it.
double controlP(int32_t family, const McComparisonRecord& r) {
  // For the lower-tailed family plus infinity lies at the opposite end from the rejection region,
  // hence 1; the other families get 0. The next line mirrors this for minus infinity and the
  // upper-tailed family.
  if (isPlusInfinity(r.t)) return family == LSM_FAMILY_CONTROLL ? 1.0 : 0.0;
  if (isMinusInfinity(r.t)) return family == LSM_FAMILY_CONTROLU ? 1.0 : 0.0;
  return r.adjustedP;
}

// Negative statuses go to zvepexit here, which is why the callers below do not look at the result.
int32_t call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

ObjectMethodArg literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}

}  // namespace

// Gives the table one text column for each class variable of the effect, with prefix put before
// the name. The columns are bound to buffers owned by this object, so it has to stay in place
// until the table is closed; load rewrites those buffers for each row.
LsmLevelColumns::LsmLevelColumns(KtlTableRec* rec, const LevelizeEffect* e, const char* prefix)
    : effect(e), model(ktlContext()->pass.model) {
  for (int32_t i = 0; i < e->classCount; i++) {
    const LevelizeClassVar& v = model->classVars[e->classVars[i]];
    names.push_back(std::string(prefix) + varName(v));
    buffers.emplace_back((size_t)v.formatWidth + 1, ' ');
  }
  // Binding waits for a second loop because push_back can move the strings already in names, which
  // would leave earlier c_str pointers dangling.
  for (int32_t i = 0; i < e->classCount; i++) {
    const LevelizeClassVar& v = model->classVars[e->classVars[i]];
    ktltas(rec, v.formatWidth, buffers[(size_t)i].data(), names[(size_t)i].c_str());
  }
}

// Left-aligns the level texts: with width 4, two blanks followed by "ab" become "ab" followed by
// two blanks. Call it before the ktltput of the row.
void LsmLevelColumns::load(int32_t level) {
  for (int32_t i = 0; i < effect->classCount; i++) {
    const LevelizeClassVar& v = model->classVars[effect->classVars[i]];
    std::vector<char>& b = buffers[(size_t)i];
    // Blanks the whole buffer first, as a shorter text would otherwise leave the tail of the
    // previous level behind.
    std::fill(b.begin(), b.end(), ' ');
    const char* text = v.levelTexts[effect->levelTable[(int64_t)level * effect->classCount + i]];
    int32_t a = 0;
    while (a < v.formatWidth && text[a] == ' ') a++;
    std::memcpy(b.data(), text + a, (size_t)(v.formatWidth - a));
  }
}

// d counts within the current pattern, not within the pass. If the pattern's dependents are {0,
// 2}, d = 1 gives the third name of the pass. currentPattern starts at 1, hence the subtraction.
const char* lsmDependentName(const KtlContext* ctx, int32_t d) {
  const ZktPass* pass = &ctx->pass;
  return pass->dependentNames[pass->patterns[pass->currentPattern - 1].dependents[d]];
}

// The table is the transpose of w->coef: each model column becomes a table row, and each LS-mean
// becomes a column named Row1, Row2 and so on.
void lsmCoefTable(LSMeansWork* w, const LevelizeEffect* effect) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  const int32_t k = w->level_count, p = w->p;
  // The row label: the effect's name padded to the name width, then the level.
  int32_t classWidth = 0;
  for (int32_t i = 0; i < effect->classCount && i < model->classCount; i++)
    classWidth = std::max(classWidth, model->classVars[i].formatWidth);
  const int32_t n = ctx->effectNameWidth;
  const int32_t width = std::max(14, classWidth + 1) + std::max(21, n + 1);
  // The Effect column is bound to this length and pointer pair, so every row must refresh both
  // fields.
  struct {
    int64_t length;
    const char* text;
  } label{0, ""};
  std::string labelText;
  ktltsu(rec, "LSMeanCoef", 0, vepgstr(vepmsgs(172, 328, effect->name)));
  ktltdyn(rec, "efname", effect->name);
  ktltac(rec, &label, width, "Effect");
  double largest = 0;
  for (int64_t i = 0; i < (int64_t)k * p; i++) largest = std::max(largest, std::fabs(w->coef[i]));
  // The coefficient of largest magnitude sets the common column width. It is printed with many
  // decimals and cut to ten characters, so 12.5 becomes "12.5000000" and gives width 10.
  char probe[512];
  std::snprintf(probe, sizeof probe, "%10.99f", largest);
  probe[10] = 0;
  int32_t cw = (int32_t)std::strlen(probe);
  while (cw > 1 && probe[cw - 1] == ' ') cw--;
  // Sized once, because the address of each element is bound as a column and must not move.
  std::vector<double> cells((size_t)k);
  std::vector<char> text((size_t)std::max(1, ClassString(ctx, effect, 0, nullptr, ';') + 1) * 4);
  for (int32_t r = 0; r < k; r++) {
    char name[32];
    std::snprintf(name, sizeof name, "Row%d", r + 1);
    ktltad(rec, &cells[(size_t)r], name, std::max(cw, 1), 99);
  }
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.LSMeanCoef");
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    // Effect numbers of the pass start at firstEffect, but the model's array starts at 0.
    const LevelizeEffect& me = model->effects[e - pass->firstEffect];
    for (int32_t c = 0; c < me.columnCount; c++) {
      labelText = me.name;
      labelText.resize((size_t)n + 1, ' ');
      // Columns of an effect without class variables, and columns beyond its level count, are
      // labelled with the effect name alone.
      if (me.classCount > 0 && c < me.levelCount) {
        // ClassString is called twice, with a null target to size the buffer and then to fill it.
        // The text taken is one character shorter than the count it returns.
        std::vector<char> t((size_t)ClassString(ctx, &me, c, nullptr, ' ') + 1);
        const int32_t len = ClassString(ctx, &me, c, t.data(), ' ');
        labelText += std::string(t.data(), (size_t)std::max(0, len - 1));
      }
      // Fetched again after each rebuild, since growing the string may move its characters.
      label.text = labelText.c_str();
      label.length = (int64_t)labelText.size();
      // w->coef stores one LS-mean after another with p values each, so a model column is read
      // with stride p. With p = 5, the third LS-mean's value for column 1 is at 2 * 5 + 1 = 11.
      for (int32_t r = 0; r < k; r++) cells[(size_t)r] = w->coef[(int64_t)r * p + me.firstColumn + c];
      ktltput(rec);
    }
  }
  ktltcls(rec);
}

// Writes one row for each LS-mean, with all dependents of the pattern side by side. A null
// atValues leaves out the covariate columns.
void lsmCompactTable(LSMeansWork* w, const LevelizeEffect* effect, const int32_t* decimals, const double* atValues) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const LevelizeModel* model = ctx->pass.model;
  ktltsu(rec, "LSMeans", 329);
  LsmLevelColumns levels(rec, effect, "");
  std::vector<double> cells((size_t)w->ny);
  for (int32_t d = 0; d < w->ny; d++) {
    const std::string name = std::string(lsmDependentName(ctx, d)) + "LSMean";
    ktltad(rec, &cells[(size_t)d], name.c_str(), 12, shownDecimals(decimals[d]));
  }
  std::vector<double> covariates((size_t)std::max(model->contCount, 1));
  if (atValues)
    for (int32_t c = 0; c < model->contCount; c++) {
      // Set once before the rows, since the covariate values are the same for every LS-mean.
      covariates[(size_t)c] = atValues[c];
      ktltad(rec, &covariates[(size_t)c], varName(model->contVars[c]).c_str());
    }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMeans");
  for (int32_t i = 0; i < w->level_count; i++) {
    levels.load(i);
    for (int32_t d = 0; d < w->ny; d++) cells[(size_t)d] = w->lsmeans[(int64_t)i * w->ny + d];
    ktltput(rec);
  }
  ktltcls(rec);
}

// Writes the LS-means of a single dependent. Layout 1 adds the comparison with the control, or the
// single difference of two levels; layout 4 adds differences[j] for LS-mean j; layout 3 adds a
// running number that starts at 1. request and differences may be null, and the comparison cells
// then stay missing.
void lsmFullTable(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, int32_t decimals, int32_t layout,
                  const McRequest* request, const McComparisonRecord* differences) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const int32_t k = w->level_count, family = request ? request->family : 0;
  ktltsu(rec, "LSMeans", 329);
  ktltdynd(rec, "printh0", 0);
  LsmLevelColumns levels(rec, effect, "");
  double mean = 0, stdErr = 0, probt = 0, tDiff = 0, pDiff = 0;
  int32_t number = 0;
  const int32_t dec = shownDecimals(decimals);
  ktltad(rec, &mean, "LSMean", 12, dec);
  if (w->std_err) {
    ktltad(rec, &stdErr, "StdErr", 12, dec);
    ktltad(rec, &probt, "Probt", 0, -1, 462);
  }
  // Two levels have just one difference, so it is shown here without a control level, and only in
  // the first row.
  const bool twoLevels = layout == 1 && k == 2 && w->tukey_two && family == LSM_FAMILY_ALL;
  if (layout == 1 || layout == 4) {
    ktltdynm(rec, "hcdiff", layout == 4 ? 266 : twoLevels ? 264 : 265, nullptr);
    // The heading follows the direction of the test, so the one-sided families get their own text
    // and the rest share the general one.
    const int32_t pHead = family == LSM_FAMILY_CONTROLU ? 280 : family == LSM_FAMILY_CONTROLL ? 281 : 462;
    if (w->tdiff) {
      ktltdyn(rec, "cdiffs", "tDiff");
      ktltdynd(rec, "printh0", 1);
      ktltad(rec, &tDiff, "tDiff");
      ktltad(rec, &pDiff, "ProbtDiff", 0, -1, pHead);
    } else {
      ktltdyn(rec, "cdiffs", "ProbtDiff");
      ktltdynd(rec, "printh0", 1);
      ktltdynm(rec, "probtdiffhead", pHead, nullptr);
      ktltad(rec, &pDiff, "ProbtDiff", 0, -1, pHead);
    }
  } else if (layout == 3) {
    ktltai(rec, &number, "LSMeanNumber");
  }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMeans");
  for (int32_t j = 0; j < k; j++) {
    levels.load(j);
    mean = w->lsmeans[(int64_t)j * w->ny + dependent];
    // Reset for each row; otherwise a non-estimable LS-mean would show the standard error and
    // p-value of the row before.
    stdErr = probt = qorMissing();
    if (!qorIsMissing(mean) && w->lsmean_var && !qorIsMissing(w->mse)) {
      // lsmean_var is the variance before scaling by the error mean square. With 0.25 and mse 16
      // the standard error is 2, and a mean of 6 gives t = 3.
      stdErr = std::sqrt(w->lsmean_var[j] * w->mse);
      // A zero standard error or no error degrees of freedom leaves the p-value missing but still
      // shows the standard error.
      if (stdErr != 0 && w->error_df > 0) {
        const double t = mean / stdErr;
        // The square of a t variable follows F with 1 numerator degree of freedom, so the F
        // probability of t * t is the two-sided p-value and the sign of t does not matter.
        probt = zprbf(t * t, 1, w->error_df);
        if (probt < 0) probt = qorMissing();
      }
    }
    tDiff = pDiff = qorMissing();
    if (layout == 1 && request && differences) {
      const McComparisonRecord* r = nullptr;
      if (twoLevels) r = j == 0 ? &differences[0] : nullptr;
      else if (j != request->controlLevel) r = &differences[DiffIdx(request, request->controlLevel, j)];
      if (r) {
        tDiff = r->t;
        // Two levels are passed as the two-sided control family, so an infinite t of either sign
        // gives p = 0.
        pDiff = controlP(twoLevels ? LSM_FAMILY_CONTROL : family, *r);
      }
    } else if (layout == 4 && request && differences) {
      const McComparisonRecord& r = differences[j];
      tDiff = r.t;
      pDiff = isPlusInfinity(r.t) || isMinusInfinity(r.t) ? 0.0 : r.adjustedP;
    }
    number = j + 1;
    ktltput(rec);
  }
  ktltcls(rec);
}

// Both arrays start as missing, so the diagonal and pairs without a record stay missing in the
// output. The p-values are kept as a packed lower triangle, the t values as a full k by k matrix
// because their sign depends on the order of the pair.
void lsmDiffMatrix(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, int32_t layout,
                   const McRequest* request, const McComparisonRecord* differences) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const int32_t k = w->level_count;
  std::vector<double> tm((size_t)k * k, qorMissing()), pm((size_t)k * (k + 1) / 2, qorMissing());
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j < k; j++) {
      if (i == j) continue;
      const int32_t at = DiffIdx(request, i, j);
      if (at < 0) continue;
      const McComparisonRecord& r = differences[at];
      if (j < i) pm[(size_t)lsmLower(i, j)] = r.adjustedP;
      if (i < j) {
        double t = r.t;
        if (request->family == LSM_FAMILY_ANOM) t = r.t;
        tm[(size_t)i * k + j] = t;
        // Cell (j, i) is the reverse difference: a t of 2.5 above the diagonal becomes -2.5 below
        // it. A missing value has no sign to flip, so it is copied, and the two infinities swap
        // their letters instead.
        double below = qorIsMissing(t) ? t : -t;
        if (isPlusInfinity(t)) below = qorMissingOf('M');
        else if (isMinusInfinity(t)) below = qorMissingOf('I');
        tm[(size_t)j * k + i] = below;
      }
    }
  std::vector<std::string> rowLabels((size_t)k), colLabels((size_t)k);
  std::vector<uint64_t> rl((size_t)k), cl((size_t)k);
  for (int32_t i = 0; i < k; i++) {
    char b[32];
    std::snprintf(b, sizeof b, "%4d", i + 1);
    rowLabels[(size_t)i] = b;
    std::snprintf(b, sizeof b, "%-4d", i + 1);
    colLabels[(size_t)i] = b;
    // The label strings must outlive the calls below, because rl and cl hold only addresses; that
    // is why they sit in vectors and not in b.
    rl[(size_t)i] = (uint64_t)(uintptr_t)veptxt(rowLabels[(size_t)i].c_str(), -1);
    cl[(size_t)i] = (uint64_t)(uintptr_t)veptxt(colLabels[(size_t)i].c_str(), -1);
  }
  ObjectMethodArg create[] = {literal(VEP_A_CONTEXT, "vep"), literal(VEP_A_KIND, "matrix"),
                              vepArgObject(VEP_A_CREATED, nullptr)};
  call(rec->manager, VEP_M_CREATE, 3, create);
  // The new object comes back through the third argument, so it can be read only after the create
  // call.
  void* mx = vepArgObjectOut(create[2]);
  const bool tdiff = w->tdiff != 0;
  // The storage name must agree with the array: "rf" goes with the full t matrix, "sp" with the
  // packed p-values. When t values are shown, the p-values follow as a second result in the same
  // matrix.
  double* first = tdiff ? tm.data() : pm.data();
  ObjectMethodArg data[] = {vepArgAddress(VEP_A_MATRIX_DATA, first), vepArgInt(VEP_A_MATRIX_ROWS, k),
                            vepArgInt(VEP_A_MATRIX_COLUMNS, k), literal(VEP_A_STORAGE, tdiff ? "rf" : "sp"),
                            vepArgList(VEP_A_ROW_LABELS, k, rl.data()), vepArgList(VEP_A_COLUMN_LABELS, k, cl.data())};
  call(mx, VEP_M_MATRIX_DATA, 6, data);
  if (tdiff) {
    ObjectMethodArg layer[] = {vepArgInt(VEP_A_SECOND_RESULT, 1), vepArgAddress(VEP_A_MATRIX_DATA, pm.data()),
                               literal(VEP_A_STORAGE, "sp"), literal(VEP_A_COLUMN_LABELS, "P")};
    call(mx, VEP_M_MATRIX_DATA, 4, layer);
  }
  VepText* title = vepmsgs(172, tdiff ? 51 : 52, effect->name, lsmDependentName(ctx, dependent));
  ObjectMethodArg finish[7];
  int32_t nf = 0;
  finish[nf++] = vepArgText(VEP_A_TEMPLATE, veptxt("anvo.KTL.PDiff", -1));
  finish[nf++] = vepArgText(VEP_A_NAME, veptxt("Diff", -1));
  finish[nf++] = vepArgText(VEP_A_LABEL, vepmsgs(172, 330, effect->name));
  finish[nf++] = vepArgText(VEP_A_TITLE_TEXT, title);
  finish[nf++] = vepArgText(VEP_A_CORNER_LABEL, veptxt("i/j", -1));
  // Layouts 1 and 4 show the differences in the LS-means table: the matrix
  // goes to the document only (the "DS" selection).
  if (layout == 1 || layout == 4) finish[nf++] = vepArgFlag(VEP_A_HIDDEN, 1);
  call(mx, VEP_M_FINISH_MATRIX, nf, finish);
}
