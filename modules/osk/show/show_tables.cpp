// SHOW's tables of the fit: the fit statistics, the parameter estimates, the
// covariance and correlation of the estimates, and the square matrices of the
// fit (X'X, its generalized inverse, the Hessian, the Cholesky root of X'X and
// the Hermite matrix).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/osk_service.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "show/show_request.h"
#include "tables/osk_table.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

double tolerance(OskContext* b) { return b->stores->tolerances[6]; }

double packed(const double* S, int64_t i, int64_t j) {
  // The lower triangle is stored by rows, and the indices may come in either order: (2,1) and
  // (1,2) both read place 4, from 2 * 3 / 2 + 1.
  return i >= j ? S[i * (i + 1) / 2 + j] : S[j * (j + 1) / 2 + i];
}

// The response functions G of a multinomial model (at least 1).
int32_t responseFunctions(const OskModelState* ms) {
  // Four response levels give 3; a model with no or one level gives 1, so callers can divide by
  // the result.
  return ms->responseLevels - 1 > 1 ? ms->responseLevels - 1 : 1;
}

bool hidesIntercept(OskContext* b) {
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  return b->hideIntercept && m && !(m->flags & QOR_LEV_NO_INTERCEPT);
}

// Row or column i is left out of a matrix table.
bool hiddenIndex(OskContext* b, int64_t i) {
  const OskModelState* ms = stateOf(b);
  // A cumulative model has G intercepts in front, so with G = 3 indices 0 to 2 are hidden; in the
  // other layouts just index 0 is.
  return hidesIntercept(b) && (i == 0 || (ms->responseLayout == OSK_RESPONSE_CUMULATIVE && i < responseFunctions(ms)));
}

// Reports an object that cannot be had; the printer's result.
int32_t notAvailable(OskContext* b, ShowRequest* r, int32_t message, bool raise) {
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  // Under ALL a missing object is skipped silently with result 0. Otherwise OSK_NO_OBJECT goes
  // back to zlmprt, even when there is no input store to name in a message.
  if (in && !r->all) {
    xpmlog(505, message, in->nameLength, in->name ? in->name : "");
    b->byWarning = 1;
    if (raise) oskRaise(b, QOR_RC_WARNING);
  }
  return r->all ? 0 : OSK_NO_OBJECT;
}

// Parameter names and labels show in place of the Effect and level columns.
bool parameterColumn(const OskModelState* ms) {
  const LevelizeModel* m = ms->levelizedModel;
  return m && ((ms->showNames && m->parmNames) || (ms->showLabels && m->parmLabels));
}

// Set-up and the name columns of the parameter and matrix tables.
void setUp(OskContext* b, ShowRequest* r, int32_t label, const char* name, bool response) {
  // Callers add their value columns after this and then call startRows, so the naming columns are
  // defined first. A name width of 0 is raised to 1.
  OskModelState* ms = stateOf(b);
  OskTable* t = ms->table;
  zosktblSetUpTable(t, nullptr, nullptr, label, name, 0);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  if (parameterColumn(ms)) {
    const int32_t w = ms->widestOverrideName > 0 ? ms->widestOverrideName : 1;
    zosktblAddColumnS(t, w, ms->textBuffer, 266, "Parameter");
    if (response && ms->responseLayout != OSK_RESPONSE_SINGLE) zosktblAddMultinomial(ms);
    if (r->eftWidths) zosktblAddColEftPrt(ms, r->eftWidths, r->eftPrint);
    if (r->classWidths)
      zosktblAddColClassPrt(ms, r->classWidths, r->classPrint, ms->levelNames, ms->levelValues);
  } else {
    const int32_t w = ms->widestName > 0 ? ms->widestName : 1;
    zosktblAddColumnS(t, w, ms->textBuffer, 102, "Effect");
    if (response && ms->responseLayout != OSK_RESPONSE_SINGLE) zosktblAddMultinomial(ms);
    if (r->eftWidths) zosktblAddColEft(ms, r->eftWidths);
    if (r->classWidths) zosktblAddColClass(ms, r->classWidths, ms->levelNames, ms->levelValues);
  }
}

// The label of column j of a matrix or sample table: the stored label or
// name of parameter j under the use-names flag, else the column name.
void columnLabel(const OskModelState* ms, int64_t j, const char* column, const char** label, int32_t* length) {
  *label = column;
  *length = (int32_t)std::strlen(column);
  // label may point into the caller's column buffer, so that buffer must live until the column has
  // been added. An empty entry in the stored arrays keeps the column name.
  const LevelizeModel* m = ms->levelizedModel;
  if (!ms->showNames || !m) return;
  const char* l = m->parmLabels && j < m->columnCount ? m->parmLabels[j] : nullptr;
  const char* n = m->parmNames && j < m->columnCount ? m->parmNames[j] : nullptr;
  if (l && *l) *label = l;
  else if (n && *n) *label = n;
  else if (!m->parmLabels && !m->parmNames) *label = "";
  *length = (int32_t)std::strlen(*label);
}

// Counts the digits of n + 1, so 8 gives 1 and 9 gives 2; n = 0 gives 1.
int32_t digits(int64_t n) { return (int32_t)std::floor(std::log10((double)n + 1)) + 1; }

// The Row column and one double column per kept matrix column.
void matrixColumns(OskContext* b, ShowRequest* r, int64_t* row, int64_t columns, int64_t p) {
  OskModelState* ms = stateOf(b);
  OskTable* t = ms->table;
  zosktblAddColumnL(t, row, 432, "Row", digits(p));
  int32_t kept = 0;
  for (int64_t j = 0; j < columns; j++) {
    // Hidden columns are skipped without using up a number, while values keeps its full layout:
    // with one intercept hidden, values[1] is shown as Col1.
    if (hiddenIndex(b, j)) continue;
    char column[32];
    std::snprintf(column, sizeof column, "Col%d", ++kept);
    const char* label;
    int32_t length;
    columnLabel(ms, j, column, &label, &length);
    zosktblAddColumnDG(t, &r->values[j], label, length, 0, length, column, "Col");
  }
}

void startRows(OskContext* b, const char* leaf) {
  OskTable* t = stateOf(b)->table;
  zosktblInit(t);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt(leaf, (int64_t)std::strlen(leaf))));
}

// Names row i of a covariance-shaped table by the response layout.
struct RowNamer {
  // Names are stepped forwards from the state kept here, so name must be called with rising i. A
  // jump ahead steps through the parameters between; a lower i would keep the later parameter's
  // name.
  OskModelState* ms;
  const LevelizeModel* model = nullptr;
  const LevelizeEffect* effect = nullptr;
  int32_t level = 0, levelCount = 0, parameter = -1;
  void name(int64_t i) {
    // want is the model parameter of row i. With G = 3, a cumulative model gives 0 for rows 0 to 2
    // and 1 for row 3; a generalized logit gives 1 for rows 3 to 5.
    const int32_t G = responseFunctions(ms);
    int32_t want;
    if (ms->responseLayout == OSK_RESPONSE_CUMULATIVE) want = i < G ? 0 : (int32_t)(i - G + 1);
    else if (ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT) want = (int32_t)(i / G);
    else want = (int32_t)i;
    while (parameter < want) zlmnameParName(ms, ++parameter, &model, &effect, &level, &levelCount);
    if (ms->responseLayout == OSK_RESPONSE_CUMULATIVE)
      zlmnameClassval(ms, ms->responseIndex, i < G ? (int32_t)i : -1);
    else if (ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT)
      zlmnameClassval(ms, ms->responseIndex, (int32_t)(i % G));
  }
};

}  // namespace

int32_t PrintFitStats(OskContext* b, ShowRequest*) {
  OskModelState* ms = stateOf(b);
  zlmload(b, 12, 0);
  const OskFitStats* fs = b->stores->fitStats;
  if (!fs || !ms->table) return 0;
  struct Row {
    int32_t statistic, message;
  };
  // statistic is a 1-based place in stats, and the order of the pairs is the order of the rows, so
  // 4 is listed before 3.
  const Row rows[] = {{1, 36},  {2, 37},  {4, 39},  {3, 38},  {14, 487}, {15, 488}, {20, 489}, {21, 490},
                      {5, 40},  {6, 41},  {7, 367}, {8, 703}, {9, 704},  {23, 713}, {10, 705}, {24, 315},
                      {11, 368}, {12, 369}, {22, 493}, {16, 370}, {17, 380}, {19, 491}, {18, 492}};
  // Missing index 1 drops a statistic; one with another missing index keeps its row.
  auto shown = [&](int32_t s) { return qorMissingIndex(fs->stats[s - 1]) != 1; };
  auto message = [&](const Row& row) {
    return row.statistic == 18 && ms->responseLayout != OSK_RESPONSE_SINGLE ? 499 : row.message;
  };
  // A first pass finds the widest text among the rows to be listed; if there is none, no table is
  // opened. Both passes must use the same test and messages.
  int32_t width = 0;
  for (const Row& row : rows) {
    if (!shown(row.statistic)) continue;
    const char* text = nullptr;
    int64_t length = 0;
    if (wkread(505, message(row), &text, &length) == 0 && length > width) width = (int32_t)length;
  }
  if (width == 0) return 0;
  if (width > ms->textBufferSize) width = ms->textBufferSize;
  OskTable* t = ms->table;
  double value = 0;
  zosktblSetUpTable(t, nullptr, nullptr, 366, "FitStatistics", 0);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  zosktblAddColumnS(t, width, ms->textBuffer, 66, "Descr");
  zosktblAddColumnD(t, &value, 67, "Value");
  startRows(b, "FitStatistics");
  for (const Row& row : rows) {
    if (!shown(row.statistic)) continue;
    std::memset(ms->textBuffer, ' ', (size_t)width);
    const int64_t n = xpmstr(ms->textBuffer, width, 505, message(row));
    if (n >= 0 && n < width) ms->textBuffer[n] = ' ';
    value = fs->stats[row.statistic - 1];
    zosktblPut(t);
  }
  zosktblClose(t);
  return 0;
}

int32_t PrintParmEsts(OskContext* b, ShowRequest* r) {
  OskModelState* ms = stateOf(b);
  zlmload(b, 3, r->dataAvailable);
  if (!ms->loaded[3]) return notAvailable(b, r, 397, true);
  zlmload(b, 6, r->dataAvailable);
  // The estimates are required, the covariance is not: without it the table just loses its StdErr
  // column.
  const bool cov = ms->loaded[6] && ms->covariance;
  bool status = false, zero = false;
  if (cov) {
    status = zlmload(b, 11, r->dataAvailable) == 0 && ms->loaded[11];
    if (b->fixedLinearModel && zlmload(b, 12, 0) == 0 && b->stores->fitStats) {
      const double* s = b->stores->fitStats->stats;
      // When one of these holds, a variance that is not positive gives a missing standard error
      // even for an estimate that the sweep status marks.
      zero = qorMissingIndex(s[1]) == 2 || s[4] == 0 || s[0] == 0;
    }
  }
  OskTable* t = ms->table;
  double estimate = 0, stderror = 0;
  setUp(b, r, 356, "ParameterEstimates", true);
  zosktblAddColumnD(t, &estimate, 112, "Estimate");
  if (cov) zosktblAddColumnD(t, &stderror, 113, "StdErr");
  startRows(b, "ParameterEstimates");
  const LevelizeModel* m = ms->levelizedModel;
  const int64_t p = ms->parameterCount;
  const int32_t G = responseFunctions(ms);
  const double tol = tolerance(b);
  const char* sweep = oskSummary(ms) ? oskSummary(ms)->sweepStatus : nullptr;
  auto standardError = [&](double v, double est, int64_t m) {
    // A variance of 4 gives 2. One that is not positive gives 0 when zero is off, the estimate
    // reaches the tolerance and the sweep status of its model column is '1'; else the error is
    // missing.
    if (v > 0) return std::sqrt(v);
    if (!zero && std::fabs(est) >= tol && status && sweep && sweep[m] == '1') return 0.0;
    return qorMissing();
  };
  auto put = [&](int64_t k, double est, double v, int64_t mIndex) {
    // k is the place in the estimates and mIndex the model column for the sweep status; they part
    // when one column has several estimates.
    if (k >= p) return;
    estimate = est;
    if (cov) stderror = standardError(v, est, mIndex);
    zosktblPut(t);
  };
  const LevelizeModel* cm = nullptr;
  const LevelizeEffect* e = nullptr;
  int32_t level = 0, levelCount = 0;
  int64_t next = 0;  // the next estimate in sequence
  const double* beta = ms->estimates;
  const double* C = ms->covariance;
  auto var = [&](int64_t i, int64_t j) { return cov ? packed(C, i, j) : 0.0; };
  const int32_t columns = m ? m->columnCount : 0;
  for (int32_t k = 0; k < columns && next < p; k++) {
    zlmnameParName(ms, k, &cm, &e, &level, &levelCount);
    if (k == 0 && hidesIntercept(b) && e && e->contCount == 0 && e->classCount == 0 && e->eftCount == 0) {
      // The hidden intercept's estimates are stepped over, or the next column would show them as
      // its own: G for both multinomial layouts, 1 otherwise.
      next += ms->responseLayout == OSK_RESPONSE_CUMULATIVE ? G
              : ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT ? G : 1;
      continue;
    }
    switch (ms->responseLayout) {
      case OSK_RESPONSE_SINGLE:
        put(next, beta[next], var(next, next), k);
        next++;
        break;
      case OSK_RESPONSE_CUMULATIVE:
        if (k == 0) {
          for (int32_t j = 0; j < G && j < p; j++) {
            zlmnameClassval(ms, ms->responseIndex, j);
            // Later thresholds are shown as distances from the first, with Var(a) + Var(b) - 2
            // Cov(a,b) as the variance. Estimates 0.5 and 1.5 show 1.0 for the second; variances
            // 0.05 and 0.04 with covariance 0.03 give 0.03.
            if (b->displayOption && j > 0)
              put(j, beta[j] - beta[0], var(j, j) + var(0, 0) - 2 * var(j, 0), 0);
            else
              put(j, beta[j], var(j, j), 0);
          }
          zlmnameClassval(ms, ms->responseIndex, -1);
          next = G;
        } else {
          put(next, beta[next], var(next, next), k);
          next++;
        }
        break;
      case OSK_RESPONSE_GENERALIZED_LOGIT: {
        const int32_t rv = ms->responseIndex;
        const int32_t levels = m && rv >= 0 && rv < m->classCount ? m->classVars[rv].levelCount : 0;
        const int32_t ref = m && rv >= 0 && rv < m->classCount ? m->classVars[rv].refLevel : -1;
        for (int32_t j = 0; j < levels && next < p; j++) {
          // The reference level has no estimate, so next does not move. With 3 levels and
          // reference 1, levels 0 and 2 are listed; with a negative reference the last level takes
          // that part.
          if (j == ref || (ref < 0 && j == levels - 1)) continue;
          zlmnameClassval(ms, rv, j);
          put(next, beta[next], var(next, next), k);
          next++;
        }
        break;
      }
      default:
        break;
    }
  }
  zosktblClose(t);
  return 0;
}

int32_t PrintCovCorr(OskContext* b, ShowRequest* r, int32_t covariance) {
  OskModelState* ms = stateOf(b);
  zlmload(b, 6, r->dataAvailable);
  if (!ms->loaded[6] || !ms->covariance) return notAvailable(b, r, covariance ? 392 : 393, true);
  const int64_t p = ms->parameterCount;
  const int32_t G = ms->responseLayout != OSK_RESPONSE_SINGLE ? responseFunctions(ms) : 1;
  const double tol = tolerance(b);
  const double* C = ms->covariance;
  const bool shift = b->displayOption && ms->responseLayout == OSK_RESPONSE_CUMULATIVE;
  // The covariance of the parameter vector with θ[j] − θ[0] for 0 < j < G.
  auto element = [&](int64_t i, int64_t l) {
    // Under shift, an index from 1 to G - 1 stands for a difference from the first threshold,
    // which brings in the extra terms below. With C(0,0) = 0.05, C(1,0) = 0.03 and C(1,1) = 0.04,
    // element(1,1) is 0.03, the variance PrintParmEsts uses, and element(0,1) is -0.02.
    const double c = packed(C, i, l);
    if (!shift) return c;
    const bool iIn = i > 0 && i < G, lIn = l > 0 && l < G;
    if (i == 0) return lIn ? packed(C, 0, l) - packed(C, 0, 0) : c;
    if (iIn) {
      if (lIn) return c - packed(C, i, 0) - packed(C, l, 0) + packed(C, 0, 0);
      if (l == 0) return packed(C, i, 0) - packed(C, 0, 0);
      return c - packed(C, l, 0);
    }
    return lIn ? c - packed(C, i, 0) : c;
  };
  // The second half of the row buffer is touched just for correlations, the case for which zlmprt
  // makes it 2p long.
  double* d = r->values + p;
  if (!covariance) {
    // Row i needs the variances of all columns, so the diagonal is worked out before the first
    // row. Variances under the tolerance become 0.
    for (int64_t k = 0; k < p; k++) {
      double v = element(k, k);
      if (!qorIsMissing(v) && v < tol) v = 0;
      d[k] = ms->noScale == 1 ? qorMissing() : v;
    }
  }
  OskTable* t = ms->table;
  int64_t row = 0;
  VepText* label = nullptr;
  (void)label;
  const int32_t message = covariance ? (b->stores->sampleFetch ? 358 : 357) : (b->stores->sampleFetch ? 360 : 359);
  setUp(b, r, message, covariance ? "Cov" : "Corr", true);
  matrixColumns(b, r, &row, p, p);
  startRows(b, "Cov");
  RowNamer namer{ms};
  for (int64_t i = 0; i < p; i++) {
    namer.name(i);
    double* v = r->values;
    for (int64_t l = 0; l < p; l++) {
      double x = element(i, l);
      if (!qorIsMissing(x) && std::fabs(x) < tol) x = 0;
      v[l] = ms->noScale == 1 ? qorMissing() : x;
    }
    if (!covariance) {
      for (int64_t l = 0; l < p; l++) {
        // The order of the tests matters: a missing row variance makes the whole row missing, and
        // a zero one leaves 1 on the diagonal and 0 elsewhere, before anything is divided. A
        // covariance of 0.03 with variances 0.04 and 0.09 gives 0.03 / 0.06 = 0.5.
        if (qorIsMissing(d[i])) v[l] = qorMissing();
        else if (d[i] == 0) v[l] = l == i ? 1.0 : 0.0;
        else if (qorIsMissing(d[l])) v[l] = qorMissing();
        else if (l == i) v[l] = 1.0;
        else {
          const double s = std::sqrt(d[i] * d[l]);
          v[l] = s > tol ? v[l] / s : 0.0;
        }
      }
    }
    // A hidden row is worked out and named but not put, and row does not count it, so the shown
    // rows are numbered without gaps.
    if (hiddenIndex(b, i)) continue;
    row++;
    zosktblPut(t);
  }
  zosktblClose(t);
  return 0;
}

int32_t PrintXpX(OskContext* b, ShowRequest* r, int32_t kind) {
  OskModelState* ms = stateOf(b);
  zlmload(b, kind, r->dataAvailable);
  const double* A = nullptr;
  int32_t label = 0, missing = 0;
  const char* name = "";
  switch (kind) {
    case 7: A = ms->xpx; label = 362; missing = 394; name = "XpX"; break;
    case 9: A = oskHermite(ms) ? oskHermite(ms)->matrix : nullptr; label = 363; missing = 396; name = "Hermite"; break;
    case 16: A = ms->xpxInverse; label = 365; missing = 395; name = "XpXI"; break;
    case 22: A = ms->hessian; label = 460; missing = 459; name = "Hessian"; break;
    case 24: A = ms->cholesky; label = 875; missing = 874; name = "XpXChol"; break;
    default: return 0;
  }
  if (!ms->loaded[kind] || !A) return notAvailable(b, r, missing, false);
  const int64_t p = ms->parameterCount;
  const bool design = kind == 7 || kind == 16;
  const LevelizeModel* m = ms->levelizedModel;
  // X'X and its inverse have one row per model column, not per estimate: a generalized logit with
  // 4 columns and 3 response functions has p = 12 but n = 4.
  const int64_t n = design && m && m->columnCount < p ? m->columnCount : p;
  OskTable* t = ms->table;
  int64_t row = 0;
  setUp(b, r, label, name, !design);
  matrixColumns(b, r, &row, n, p);
  startRows(b, "XpX");
  RowNamer namer{ms};
  const LevelizeModel* cm = nullptr;
  const LevelizeEffect* e = nullptr;
  int32_t level = 0, levelCount = 0;
  for (int64_t i = 0; i < n; i++) {
    if (design) zlmnameParName(ms, (int32_t)i, &cm, &e, &level, &levelCount);
    else namer.name(i);
    double* v = r->values;
    for (int64_t l = 0; l < n; l++) {
      // The Hermite matrix is stored whole, p to a row. The Cholesky root is packed and shown as
      // an upper triangle, so (0,2) reads place 3 and (2,0) is 0; the others are symmetric and
      // packed.
      if (kind == 9) v[l] = A[i * p + l];
      else if (kind == 24) v[l] = l < i ? 0.0 : A[l * (l + 1) / 2 + i];
      else v[l] = packed(A, i, l);
    }
    if (design ? (i == 0 && hiddenIndex(b, 0)) : hiddenIndex(b, i)) continue;
    row++;
    zosktblPut(t);
  }
  zosktblClose(t);
  return 0;
}
