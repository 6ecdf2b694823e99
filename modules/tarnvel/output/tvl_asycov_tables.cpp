// The tables of the covariance parameters' matrices: their asymptotic
// covariance and correlation, and the Hessian of the optimization over them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "linearized/tvl_linearized.h"
#include "state/tvl_requests.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_parm_block.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "covtest/tvl_covlimits.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"

namespace {

// The model and index of a group effect, for naming its levels.
bool groupModelOf(const TvlProcState* s, const LevelizeEffect* e, LevelizeModel** model, int32_t* index) {
  LevelizeModel* m = s->groupModel;
  // The effect has to lie inside this model's own effects array, since its index is taken from the
  // pointer difference.
  if (!m || !e || e < m->effects || e >= m->effects + m->effectCount) return false;
  *model = m;
  *index = (int32_t)(e - m->effects);
  return true;
}

// The Group text of a parameter: its level number for an effect with
// continuous variables, else the level's name.
int32_t groupText(const TvlProcState* s, const TvlCovParm* p, char* buffer, int32_t size) {
  if (!p->groupEffect) return 0;
  if (p->groupEffect->contCount > 0) {
    // Levels count from 0, so level 0 is shown as 1. The returned length is held between 0 and
    // size.
    const int64_t n = xpsstr(buffer, size, "%d", p->groupLevel + 1);
    return (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, size));
  }
  LevelizeModel* m = nullptr;
  int32_t index = 0;
  if (!groupModelOf(s, p->groupEffect, &m, &index)) return 0;
  char name[512];
  // The name is built in a local buffer and cut to size. No terminator is copied, so callers must
  // use the returned length; it is 0 when there is no group effect or it is not one of the group
  // model's.
  const int32_t n = std::min(tvlname(name, m, index, p->groupLevel, 1), size);
  std::memcpy(buffer, name, (size_t)std::max(0, n));
  return std::max(0, n);
}

// An effect without a name gives an empty text instead of null, so the result can go straight to
// strlen and to the cell text.
const char* subjectName(const TvlCovParm* p) {
  return p->subjectEffect && p->subjectEffect->name ? p->subjectEffect->name : "";
}

// The Hessian covers the active parameters without the profiled scale, while the covariance and
// correlation tables list every parameter.
bool listed(const TvlCovParm* p, bool hessian) { return !hessian || (p->active && !p->profiledScale); }

// The gradient of the objective over the listed parameters: the optimizer's
// entries of the covariance parameters, and with a profiled scale the
// derivative over the scale appended and all of it moved to the unprofiled
// parameters (J g). Empty without a gradient.
std::vector<double> covParmGradient(const TvlProcState* s, int64_t n) {
  std::vector<double> g;
  const TvlParmBlock* pb = s->parmBlock;
  if (!pb || !pb->gradient) return g;
  // When the fixed effects are part of the optimizer's point they come first: with 3 of them the
  // covariance parameters start at gradient[3].
  const int32_t from = s->fixedInPoint ? s->fixedInPointCount : 0;
  if (s->scaleHandling != 2) {
    // The result can be shorter than n when the optimizer has fewer parameters, so a reader must
    // test the index against its size.
    for (int32_t i = from; i < pb->parmCount && (int64_t)g.size() < n; i++) g.push_back(pb->gradient[i]);
    return g;
  }
  g.assign((size_t)n, 0.0);
  for (int64_t i = 0; i + 1 < n; i++) {
    const double x = from + i < pb->parmCount ? pb->gradient[from + i] : qorMissing();
    // One missing entry makes the whole result missing, because the scale's entry sums over all
    // the others.
    if (qorIsMissing(x)) return std::vector<double>((size_t)n, qorMissing());
    g[(size_t)i] = x;
  }
  const double r = s->currentScale > 0 ? 1 / s->currentScale : 0.0;
  const double D = s->reml ? s->residualDf : (double)s->nObsUsed;
  const double S = s->objTerms ? s->objTerms->quadForm : qorMissing();
  // The derivative of D log(phi) + S / phi over phi. With D = 10, S = 24 and phi = 2, r is 0.5 and
  // the value (10 - 12) * 0.5 = -1.
  g[(size_t)(n - 1)] = qorIsMissing(S) ? qorMissing() : (D - S * r) * r;
  // theta is in natural units here: its profiled entry is theta r (kind 1).
  std::vector<double> out((size_t)n, 0.0);
  const double* theta = s->covParmVector;
  int64_t i = 0;
  for (const TvlCovParm* p = s->covParmList; p && i + 1 < n; p = p->next, i++) {
    // The factor turns a natural parameter into its profiled form: 1 for kind 0, 1 / phi for kind
    // 1 and 1 / sqrt(phi) for the remaining kind. By the chain rule it also turns the profiled
    // derivative into the natural one.
    const double f = p->scaleKind == 0 ? 1.0 : p->scaleKind == 1 ? r : std::sqrt(r);
    out[(size_t)i] = f * g[(size_t)i];
    const double t = theta ? theta[i] * f : 0.0;
    // The profiled parameter moves with phi too, and that part belongs to the scale's entry. For
    // kind 1 with theta = 6 and phi = 2, t is 3 and the entry gains -0.5 * 3 * g = -1.5 g; the
    // square root of kind 2 halves the rate.
    if (p->scaleKind == 1) out[(size_t)(n - 1)] += -r * t * g[(size_t)i];
    else if (p->scaleKind == 2) out[(size_t)(n - 1)] += -0.5 * r * t * g[(size_t)i];
  }
  // The scale's own derivative joins the parts collected from the parameters in the loop.
  out[(size_t)(n - 1)] += g[(size_t)(n - 1)];
  return out;
}

// A variance (lower bound exactly 0, or the residual) is tested one-sided.
bool oneSidedParm(const TvlProcState* s, const TvlCovParm* p, const TvlParmBlock* pb, int32_t offset) {
  // The residual is known by its name, whatever its bound.
  if (p->name && (std::strcmp(p->name, "Residual") == 0 || std::strcmp(p->name, "Residual (VC)") == 0)) return true;
  const int64_t at = offset + p->ordinal;
  // Bounds are laid out like the point, so with offset 2 the parameter of ordinal 1 has lower[3].
  // Without bounds, or with any lower bound other than exactly 0, the test is two-sided.
  return pb && pb->lower && p->ordinal < s->covParmCount && at < pb->parmCount && pb->lower[at] == 0.0;
}

// The Wald z test and limits of one estimate: normal limits, or for a
// one-sided parameter half the two-sided p-value and the chi-square limits
// with 2 z^2 degrees of freedom.
struct CovWald {
  double z, p, lower, upper;
};
CovWald covWald(double estimate, double stdErr, bool oneSided, double alpha) {
  const double miss = qorMissing();
  CovWald w{miss, miss, miss, miss};
  // The negated comparison also rejects a NaN standard error. All four results then stay missing,
  // which is how a row without a standard error gets no test or limits.
  if (qorIsMissing(estimate) || qorIsMissing(stdErr) || !(stdErr > 0)) return w;
  w.z = estimate / stdErr;
  const double two = 2 * zprbnrm(-std::fabs(w.z));
  if (!oneSided) {
    w.p = two;
    // With estimate 2, standard error 1 and alpha 0.05, q is about 1.96, the limits are 0.04 and
    // 3.96, and the two-sided p-value is about 0.0455.
    const double q = -zprobit(alpha / 2);
    w.lower = estimate - q * stdErr;
    w.upper = estimate + q * stdErr;
    return w;
  }
  // A negative z gives a p-value above one half: for z = -1 the two-sided value is 0.3173 and the
  // result 0.8413.
  w.p = w.z > 0 ? two / 2 : 1 - two / 2;
  const double df = 2 * w.z * w.z;
  double hi = 0, lo = 0;
  // The larger quantile gives the lower limit. For estimate 2 and z = 2 there are 8 degrees of
  // freedom, and 16 / 17.53 and 16 / 2.18 give limits near 0.91 and 7.34. A quantile that cannot
  // be computed leaves its limit missing.
  if (zqc(&hi, 1 - alpha / 2, df) == 0 && hi > 0) w.lower = df * estimate / hi;
  if (zqc(&lo, alpha / 2, df) == 0 && lo > 0) w.upper = df * estimate / lo;
  return w;
}

}  // namespace

// Code 9 prints the Hessian, 14 the covariance and 15 the correlation, the last two from the same
// matrix. No table is started when the matrix or the parameter list is absent.
extern "C" void PrintAsyCov(TvlProcState* s, int32_t code) {
  const bool hessian = code == 9;
  const double* matrix = hessian ? s->fitHessian : s->asyCov;
  if (!matrix || !s->covParmList) return;
  // A profiled scale adds one row and column to the covariance: 3 parameters and no further scales
  // then give order 4.
  const int64_t m = hessian ? s->fitHessianOrder : s->covParmCount + s->plScaleCount + (s->scaleHandling == 2 ? 1 : 0);
  // Widths and the columns present.
  int32_t nameWidth = 1, subjectWidth = 0, groupWidth = 0;
  char text[512];
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    if (!listed(p, hessian)) continue;
    nameWidth = std::max(nameWidth, p->name ? (int32_t)std::strlen(p->name) : 0);
    // A width of 0 means that no listed parameter has a subject effect, and the column is left
    // out. An unnamed effect still counts as 1 so that its column exists.
    if (p->subjectEffect) subjectWidth = std::max(subjectWidth, std::max(1, (int32_t)std::strlen(subjectName(p))));
    if (p->groupEffect) groupWidth = std::max(groupWidth, std::max(p->groupEffect->contCount > 0 ? 4 : 1,
                                                                   groupText(s, p, text, 256)));
  }
  // A positive scratchLength caps the text columns; longer names have to fit the narrower cell.
  if (s->scratchLength > 0) {
    nameWidth = std::min(nameWidth, s->scratchLength);
    subjectWidth = std::min(subjectWidth, s->scratchLength);
    groupWidth = std::min(groupWidth, s->scratchLength);
  }
  const double singular = tvlSingularTolerance(s);
  char* name = static_cast<char*>(tvlTableAlloc(s, nameWidth));
  char* subject = subjectWidth ? static_cast<char*>(tvlTableAlloc(s, subjectWidth)) : nullptr;
  char* group = groupWidth ? static_cast<char*>(tvlTableAlloc(s, groupWidth)) : nullptr;
  double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * std::max<int64_t>(m, 1)));
  int32_t row = 0;
  int32_t label;
  const char* table;
  const char* path;
  if (code == 14) {
    label = 462, table = "AsyCov", path = "Anvo.Tarnvel.AsyCov";
  } else if (code == 15) {
    label = 461, table = "AsyCorr", path = "Anvo.Tarnvel.AsyCorr";
  } else {
    label = s->scoringFlag || s->expHessian ? 399 : 258, table = "Hessian", path = "Anvo.Tarnvel.Hessian";
  }
  // The columns are bound to the addresses of row, name, subject, group and values. Each pass of
  // the loop refills these cells before tvltput writes the row, so they must stay allocated until
  // the table is closed.
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, label, table, 0);
  tvltai(b, &row, 265, "Row");
  tvltas(b, nameWidth, name, 451, "CovParm");
  if (subject) tvltas(b, subjectWidth, subject, 452, "Subject");
  if (group) tvltas(b, groupWidth, group, 453, "Group");
  tvlMatrixColumns(b, values, m, hessian ? "Col" : "CovP", hessian ? 266 : 256);
  tvltini(b);
  tvltout(b, path);
  // Hessian rows are counted over the listed parameters, not by ordinal: if the second of three is
  // inactive, the third has row 1.
  int64_t u = 0;
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    if (!listed(p, hessian)) continue;
    TvlText t{name, nameWidth, 0};
    t.clear();
    t.add(p->name);
    if (subject) {
      TvlText x{subject, subjectWidth, 0};
      x.clear();
      x.add(subjectName(p));
    }
    if (group) {
      TvlText x{group, groupWidth, 0};
      x.clear();
      // groupText fills text and returns its length. The pointer itself does not change, so the
      // order in which the two arguments are evaluated does not matter.
      x.add(text, groupText(s, p, text, 256));
    }
    row++;
    // The cells are shared by all rows, so they are cleared first; a column that no parameter
    // fills shows 0, not the previous row's value.
    std::fill(values, values + std::max<int64_t>(m, 1), 0.0);
    if (hessian) {
      // Columns over the same parameters, the rows of the Hessian in order.
      int64_t t2 = 0;
      for (const TvlCovParm* q = s->covParmList; q && t2 < m; q = q->next)
        if (listed(q, true)) {
          if (u < m) values[t2] = matrix[tvlPackedAt(u, t2)];
          t2++;
        }
      u++;
    } else {
      // Here the ordinal gives both the matrix position and the column, so the columns stay right
      // even if the list is in another order. Ordinals outside the matrix are skipped.
      const int64_t a = p->ordinal;
      for (const TvlCovParm* q = s->covParmList; q; q = q->next) {
        const int64_t c = q->ordinal;
        if (a < 0 || a >= m || c < 0 || c >= m) continue;
        // Correlations are formed cell by cell from the covariances, with the singularity
        // tolerance passed along for variances near zero.
        values[c] = code == 15 ? tvlCorrelation(matrix, a, c, singular) : matrix[tvlPackedAt(a, c)];
      }
    }
    tvltput(b);
  }
  // The table is closed before the cells bound to it are freed.
  tvltcls(b);
  tvlTableFree(values);
  tvlTableFree(group);
  tvlTableFree(subject);
  tvlTableFree(name);
}

namespace {

// The Laplace and quadrature fits keep the distribution's scale in the point
// behind the covariance parameters: one "Scale" row each, its variance from
// the covariance parameters' block of the inverse Hessian.
void lapScaleRows(TvlProcState* s, bool full, TvlTableBuilder* b, char* name, int32_t nameWidth, char* subject,
                  int32_t subjectWidth, char* group, int32_t groupWidth, double* estimate, double* stdErr) {
  const TvlLapWork* w = s->lapWork;
  // The last test ensures that the point is long enough for the fixed effects, the covariance
  // parameters and the scales read below.
  if ((s->method != TVL_METHOD_LAPLACE && s->method != TVL_METHOD_QUAD) || !w || w->scaleCount <= 0 ||
      !s->parmBlock || !s->parmBlock->point || s->parmBlock->parmCount < w->parmCount)
    return;
  for (int32_t k = 0; k < w->scaleCount; k++) {
    TvlText t{name, nameWidth, 0};
    t.clear();
    t.add("Scale");
    // Scale rows have no subject or group, and these cells still hold the text of the row before.
    if (subject) TvlText{subject, subjectWidth, 0}.clear();
    if (group) TvlText{group, groupWidth, 0}.clear();
    // This position counts within the covariance block, while the point has the fixed effects in
    // front. With 4 fixed effects, 2 covariance parameters and k = 0 it is 2: the estimate is
    // point[6] and the variance the diagonal cell (2, 2).
    const int64_t at = (int64_t)w->covCount + k;
    *estimate = s->parmBlock->point[w->fixedCount + at];
    *stdErr = qorMissing();
    if (full && w->covParmCov) {
      const double v = w->covParmCov[tvlPackedAt(at, at)];
      if (v > tvlSingularTolerance(s)) *stdErr = std::sqrt(v);
    }
    tvltput(b);
  }
}

}  // namespace

// CovParms: the estimate of every covariance parameter with its standard
// error from the asymptotic covariance (missing for a variance at or below
// the singularity tolerance), and on request from COVTEST its Wald tests and
// limits and its likelihood-ratio limits. fitDriver 0 is the short table of
// a fit that did not converge: no standard errors, tests or limits.
extern "C" void PrintCovParms(TvlProcState* s, int32_t fitDriver) {
  const bool full = fitDriver != 0;
  // A composite fit has no StdErr column, but the standard error is still computed in each row
  // because the Wald results need it.
  const bool withStdErr = s->method != TVL_METHOD_COMPOSITE;
  // Clearing the bits for the short table switches off both kinds of limits at once. Bit 3 asks
  // for Wald limits, bits 4 and 5 for likelihood-ratio limits, and bits 1 and 2 for the lower or
  // upper side of the latter.
  const int32_t bits = full ? s->covTestClBits : 0;
  const bool waldTests = full && s->waldTest, waldLimits = (bits & (1 << 3)) != 0;
  const bool lrLimits = (bits & ((1 << 4) | (1 << 5))) != 0;
  const bool lowerOnly = (bits & (1 << 1)) != 0, upperOnly = (bits & (1 << 2)) != 0;
  const double alpha = s->covTestAlpha > 0 ? s->covTestAlpha : 0.05;
  int32_t nameWidth = 1, subjectWidth = 0, groupWidth = 0;
  char text[512];
  const TvlParmBlock* pb = s->parmBlock;
  const int32_t offset = s->fixedInPoint ? s->fixedInPointCount : 0;
  int32_t oneSided = 0, twoSided = 0;
  // A profiled scale that no parameter of the list carries (a model without
  // R-side statements) has its row after the parameters.
  bool scaleRow = s->scaleHandling == 2 && s->covParmVector;
  // A parameter whose ordinal equals covParmCount already stands for the scale, and an extra row
  // would show it twice.
  for (const TvlCovParm* p = s->covParmList; p; p = p->next)
    if (p->ordinal == s->covParmCount) scaleRow = false;
  if (scaleRow) {
    // Room for the 8 letters of Residual. The row also counts as one-sided, since it is tested
    // that way, and so takes part in choosing the p-value heading.
    nameWidth = std::max(nameWidth, 8);
    oneSided++;
  }
  if (s->lapWork && s->lapWork->scaleCount > 0) nameWidth = std::max(nameWidth, 5);  // "Scale"
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    nameWidth = std::max(nameWidth, p->name ? (int32_t)std::strlen(p->name) : 0);
    if (p->subjectEffect) subjectWidth = std::max(subjectWidth, std::max(1, (int32_t)std::strlen(subjectName(p))));
    if (p->groupEffect) groupWidth = std::max(groupWidth, std::max(p->groupEffect->contCount > 0 ? 4 : 1,
                                                                   groupText(s, p, text, 256)));
    (oneSidedParm(s, p, pb, offset) ? oneSided : twoSided)++;
  }
  if (s->scratchLength > 0) {
    nameWidth = std::min(nameWidth, s->scratchLength);
    subjectWidth = std::min(subjectWidth, s->scratchLength);
    groupWidth = std::min(groupWidth, s->scratchLength);
  }
  const int64_t n = s->covParmCount + s->plScaleCount + (s->scaleHandling == 2 ? 1 : 0);
  const double singular = tvlSingularTolerance(s);
  char* name = static_cast<char*>(tvlTableAlloc(s, nameWidth));
  char* subject = subjectWidth ? static_cast<char*>(tvlTableAlloc(s, subjectWidth)) : nullptr;
  char* group = groupWidth ? static_cast<char*>(tvlTableAlloc(s, groupWidth)) : nullptr;
  // The gradient at the fit, taken before the limit searches evaluate
  // elsewhere.
  const bool withGradient = s->requests && s->requests->gradient;
  const std::vector<double> g = withGradient ? covParmGradient(s, n) : std::vector<double>();
  // The likelihood-ratio limits, searched before the table is started.
  std::vector<double> lowerLr, upperLr;
  CovLimitWork limits{};
  if (lrLimits) {
    // Each parameter has two cells, the limit at 2k and its probability at 2k + 1. At least one
    // pair is allocated even without parameters.
    const int64_t c = std::max<int64_t>(s->covParmCount, 1);
    lowerLr.assign((size_t)(2 * c), qorMissing());
    upperLr.assign((size_t)(2 * c), qorMissing());
    limits.offset = offset;
    // This points at a local object, so it must be set back to null before the function returns.
    s->covLimitWork = &limits;
    // Without a restriction one search fills both sides. If both sides are asked for by name, each
    // gets its own search.
    if (!lowerOnly && !upperOnly) {
      limits.side = 0;
      limits.lower = lowerLr.data();
      limits.upper = upperLr.data();
      tvlcovcl(s, &limits);
    } else {
      if (lowerOnly) {
        limits.side = -1;
        limits.lower = lowerLr.data();
        tvlcovcl(s, &limits);
      }
      if (upperOnly) {
        limits.side = 1;
        // The work object may still hold the lower array from the search before, which this one
        // must not fill again.
        limits.lower = nullptr;
        limits.upper = upperLr.data();
        tvlcovcl(s, &limits);
      }
    }
    s->covLimitWork = nullptr;
  }
  double estimate = 0, stdErr = 0, z = 0, probZ = 0, alphaCell = alpha, lowerW = 0, upperW = 0;
  double lowerL = 0, probLower = 0, upperL = 0, probUpper = 0, gradient = 0;
  const double* theta = s->covParms ? s->covParms : s->covParmVector;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 450, "CovParms", 0);
  tvltas(b, nameWidth, name, 451, "CovParm");
  if (subject) tvltas(b, subjectWidth, subject, 452, "Subject");
  if (group) tvltas(b, groupWidth, group, 453, "Group");
  tvltad(b, &estimate, 454, "Estimate");
  if (withStdErr) tvltad(b, &stdErr, 455, "StdErr");
  if (waldTests) {
    tvltad(b, &z, 373, "ZValue");
    // The heading depends on the mix of tests: 377 when all are one-sided, 374 when none is, 375
    // when both kinds occur.
    tvltad(b, &probZ, twoSided == 0 && oneSided > 0 ? 377 : oneSided == 0 ? 374 : 375, "ProbZ");
  }
  if (bits & ((1 << 3) | (1 << 4) | (1 << 5))) tvltad(b, &alphaCell, 242, "Alpha");
  if (waldLimits) {
    tvltad(b, &lowerW, 849, "LowerWaldCL");
    tvltad(b, &upperW, 850, "UpperWaldCL");
  }
  if (lrLimits) {
    tvltad(b, &lowerL, 851, "LowerLRCL");
    tvltad(b, &probLower, 857, "probLRLower");
    tvltad(b, &upperL, 852, "UpperLRCL");
    tvltad(b, &probUpper, 858, "probLRUpper");
  }
  if (withGradient) tvltad(b, &gradient, 245, "Gradient");
  if (waldLimits) {
    char level[16];
    const int64_t m = xpsstr(level, (int64_t)sizeof level, "%.75f", (1 - alpha) * 100);
    // The text is cut to 10 characters, so an alpha of 0.05 passes 95.0000000.
    tvltds(b, "conflevel", level, std::min<int64_t>(std::max<int64_t>(m, 0), 10));
  }
  tvltsvi(b, "prtWHead", waldLimits ? 1 : 0);
  tvltsvi(b, "prtLRHead", lrLimits ? 1 : 0);
  // The lower heading is dropped when the upper side alone was asked for, and the next line does
  // the reverse.
  tvltsvi(b, "prtLRLHead", lrLimits && (!(lowerOnly || upperOnly) || lowerOnly) ? 1 : 0);
  tvltsvi(b, "prtLRUHead", lrLimits && (!(lowerOnly || upperOnly) || upperOnly) ? 1 : 0);
  if (lrLimits) {
    tvltsk(b, "LRHeadText", vepmsgs(0, 860, (1 - alpha) * 100));
    // The common heading spans from the first to the last column in use: LowerLRCL to probLRLower
    // for the lower side alone, UpperLRCL to probLRUpper for the upper side alone, and the full
    // range otherwise.
    tvltsk(b, "lrstart", veptxt(upperOnly && !lowerOnly ? "UpperLRCL" : "LowerLRCL", -1));
    tvltsk(b, "lrend", veptxt(lowerOnly && !upperOnly ? "probLRLower" : "probLRUpper", -1));
  }
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.CovParms");
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    TvlText t{name, nameWidth, 0};
    t.clear();
    t.add(p->name);
    if (subject) {
      TvlText x{subject, subjectWidth, 0};
      x.clear();
      x.add(subjectName(p));
    }
    if (group) {
      TvlText x{group, groupWidth, 0};
      x.clear();
      x.add(text, groupText(s, p, text, 256));
    }
    // Estimate, variance, limits and gradient are all found by the ordinal, not by the place in
    // the list.
    const int64_t k = p->ordinal;
    estimate = theta && k >= 0 && k < n ? theta[k] : qorMissing();
    stdErr = qorMissing();
    if (full && s->asyCov && k >= 0 && k < n) {
      const double v = s->asyCov[tvlPackedAt(k, k)];
      // A variance within the tolerance leaves the standard error missing, and covWald then
      // returns missing values for the whole row.
      if (v > singular) stdErr = std::sqrt(v);
    }
    CovWald wald = covWald(estimate, stdErr, oneSidedParm(s, p, pb, offset), alpha);
    z = wald.z;
    probZ = wald.p;
    lowerW = wald.lower;
    upperW = wald.upper;
    // The limit arrays cover the first covParmCount parameters, so a scale carried by the list at
    // ordinal covParmCount has no likelihood-ratio limits.
    const bool searched = k >= 0 && k < s->covParmCount && lrLimits;
    lowerL = searched ? lowerLr[(size_t)(2 * k)] : qorMissing();
    probLower = searched ? lowerLr[(size_t)(2 * k + 1)] : qorMissing();
    upperL = searched ? upperLr[(size_t)(2 * k)] : qorMissing();
    probUpper = searched ? upperLr[(size_t)(2 * k + 1)] : qorMissing();
    gradient = k >= 0 && k < (int64_t)g.size() ? g[(size_t)k] : qorMissing();
    tvltput(b);
  }
  if (scaleRow) {
    TvlText t{name, nameWidth, 0};
    t.clear();
    t.add("Residual");
    if (subject) {
      TvlText x{subject, subjectWidth, 0};
      x.clear();
    }
    if (group) {
      TvlText x{group, groupWidth, 0};
      x.clear();
    }
    // The scale lies directly behind the covariance parameters: with 3 of them it is entry 3 of
    // the vector and diagonal (3, 3) of the covariance. The vector needs no null test, as scaleRow
    // is set only when it exists.
    const int64_t k = s->covParmCount;
    estimate = s->covParmVector[k];
    stdErr = qorMissing();
    if (full && s->asyCov) {
      const double v = s->asyCov[tvlPackedAt(k, k)];
      if (v > singular) stdErr = std::sqrt(v);
    }
    // No parameter record exists for this row, so the one-sided test is asked for directly instead
    // of through oneSidedParm.
    const CovWald wald = covWald(estimate, stdErr, true, alpha);
    z = wald.z;
    probZ = wald.p;
    lowerW = wald.lower;
    upperW = wald.upper;
    lowerL = probLower = upperL = probUpper = qorMissing();
    gradient = k < (int64_t)g.size() ? g[(size_t)k] : qorMissing();
    tvltput(b);
  }
  // The scale rows have no tests, limits or gradient.
  z = probZ = lowerW = upperW = lowerL = probLower = upperL = probUpper = gradient = qorMissing();
  // The helper writes the text cells, the estimate and the standard error; the other bound cells
  // must already be missing, or each scale row would repeat the values of the last parameter.
  lapScaleRows(s, full, b, name, nameWidth, subject, subjectWidth, group, groupWidth, &estimate, &stdErr);
  tvltcls(b);
  tvlTableFree(group);
  tvlTableFree(subject);
  tvlTableFree(name);
}
