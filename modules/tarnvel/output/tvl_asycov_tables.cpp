// The tables of the covariance parameters' matrices: their asymptotic
// covariance and correlation, and the Hessian of the optimization over them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_parm_block.h"
#include "names/tvl_names.h"
#include "output/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "output/tvl_table_builder.h"
#include "output/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The model and index of a group effect, for naming its levels.
bool groupModelOf(const TvlProcState* s, const LevelizeEffect* e, LevelizeModel** model, int32_t* index) {
  LevelizeModel* m = s->groupModel;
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
    const int64_t n = xpsstr(buffer, size, "%d", p->groupLevel + 1);
    return (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, size));
  }
  LevelizeModel* m = nullptr;
  int32_t index = 0;
  if (!groupModelOf(s, p->groupEffect, &m, &index)) return 0;
  char name[512];
  const int32_t n = std::min(tvlname(name, m, index, p->groupLevel, 1), size);
  std::memcpy(buffer, name, (size_t)std::max(0, n));
  return std::max(0, n);
}

const char* subjectName(const TvlCovParm* p) {
  return p->subjectEffect && p->subjectEffect->name ? p->subjectEffect->name : "";
}

bool listed(const TvlCovParm* p, bool hessian) { return !hessian || (p->active && !p->profiledScale); }

}  // namespace

extern "C" void PrintAsyCov(TvlProcState* s, int32_t code) {
  const bool hessian = code == 9;
  const double* matrix = hessian ? s->fitHessian : s->asyCov;
  if (!matrix || !s->covParmList) return;
  const int64_t m = hessian ? s->fitHessianOrder : s->covParmCount + (s->scaleHandling == 2 ? 1 : 0);
  // Widths and the columns present.
  int32_t nameWidth = 1, subjectWidth = 0, groupWidth = 0;
  char text[512];
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    if (!listed(p, hessian)) continue;
    nameWidth = std::max(nameWidth, p->name ? (int32_t)std::strlen(p->name) : 0);
    if (p->subjectEffect) subjectWidth = std::max(subjectWidth, std::max(1, (int32_t)std::strlen(subjectName(p))));
    if (p->groupEffect) groupWidth = std::max(groupWidth, std::max(p->groupEffect->contCount > 0 ? 4 : 1,
                                                                   groupText(s, p, text, 256)));
  }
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
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, label, table, 0);
  tvltai(b, &row, 265, "Row");
  tvltas(b, nameWidth, name, 451, "CovParm");
  if (subject) tvltas(b, subjectWidth, subject, 452, "Subject");
  if (group) tvltas(b, groupWidth, group, 453, "Group");
  tvlMatrixColumns(b, values, m, hessian ? "Col" : "CovP", hessian ? 266 : 256);
  tvltini(b);
  tvltout(b, path);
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
      x.add(text, groupText(s, p, text, 256));
    }
    row++;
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
      const int64_t a = p->ordinal;
      for (const TvlCovParm* q = s->covParmList; q; q = q->next) {
        const int64_t c = q->ordinal;
        if (a < 0 || a >= m || c < 0 || c >= m) continue;
        values[c] = code == 15 ? tvlCorrelation(matrix, a, c, singular) : matrix[tvlPackedAt(a, c)];
      }
    }
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(values);
  tvlTableFree(group);
  tvlTableFree(subject);
  tvlTableFree(name);
}

// CovParms: the estimate of every covariance parameter with its standard
// error from the asymptotic covariance (missing for a variance at or below
// the singularity tolerance). fitDriver 0 is the short table of a fit that
// did not converge: no standard errors.
namespace {

// The Laplace and quadrature fits keep the distribution's scale in the point
// behind the covariance parameters: one "Scale" row each, its variance from
// the covariance parameters' block of the inverse Hessian.
void lapScaleRows(TvlProcState* s, bool full, TvlTableBuilder* b, char* name, int32_t nameWidth, char* subject,
                  int32_t subjectWidth, char* group, int32_t groupWidth, double* estimate, double* stdErr) {
  const TvlLapWork* w = s->lapWork;
  if ((s->method != TVL_METHOD_LAPLACE && s->method != TVL_METHOD_QUAD) || !w || w->scaleCount <= 0 ||
      !s->parmBlock || !s->parmBlock->point || s->parmBlock->parmCount < w->parmCount)
    return;
  for (int32_t k = 0; k < w->scaleCount; k++) {
    TvlText t{name, nameWidth, 0};
    t.clear();
    t.add("Scale");
    if (subject) TvlText{subject, subjectWidth, 0}.clear();
    if (group) TvlText{group, groupWidth, 0}.clear();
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

extern "C" void PrintCovParms(TvlProcState* s, int32_t fitDriver) {
  const bool full = fitDriver != 0;
  const bool withStdErr = s->method != TVL_METHOD_COMPOSITE;
  int32_t nameWidth = 1, subjectWidth = 0, groupWidth = 0;
  char text[512];
  if (s->lapWork && s->lapWork->scaleCount > 0) nameWidth = std::max(nameWidth, 5);  // "Scale"
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    nameWidth = std::max(nameWidth, p->name ? (int32_t)std::strlen(p->name) : 0);
    if (p->subjectEffect) subjectWidth = std::max(subjectWidth, std::max(1, (int32_t)std::strlen(subjectName(p))));
    if (p->groupEffect) groupWidth = std::max(groupWidth, std::max(p->groupEffect->contCount > 0 ? 4 : 1,
                                                                   groupText(s, p, text, 256)));
  }
  if (s->scratchLength > 0) {
    nameWidth = std::min(nameWidth, s->scratchLength);
    subjectWidth = std::min(subjectWidth, s->scratchLength);
    groupWidth = std::min(groupWidth, s->scratchLength);
  }
  const int64_t n = s->covParmCount + (s->scaleHandling == 2 ? 1 : 0);
  const double singular = tvlSingularTolerance(s);
  char* name = static_cast<char*>(tvlTableAlloc(s, nameWidth));
  char* subject = subjectWidth ? static_cast<char*>(tvlTableAlloc(s, subjectWidth)) : nullptr;
  char* group = groupWidth ? static_cast<char*>(tvlTableAlloc(s, groupWidth)) : nullptr;
  double estimate = 0, stdErr = 0;
  const double* theta = s->covParms ? s->covParms : s->covParmVector;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 450, "CovParms", 0);
  tvltas(b, nameWidth, name, 451, "CovParm");
  if (subject) tvltas(b, subjectWidth, subject, 452, "Subject");
  if (group) tvltas(b, groupWidth, group, 453, "Group");
  tvltad(b, &estimate, 454, "Estimate");
  if (withStdErr) tvltad(b, &stdErr, 455, "StdErr");
  tvltsvi(b, "prtWHead", 0);
  tvltsvi(b, "prtLRHead", 0);
  tvltsvi(b, "prtLRLHead", 0);
  tvltsvi(b, "prtLRUHead", 0);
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
    const int64_t k = p->ordinal;
    estimate = theta && k >= 0 && k < n ? theta[k] : qorMissing();
    stdErr = qorMissing();
    if (full && s->asyCov && k >= 0 && k < n) {
      const double v = s->asyCov[tvlPackedAt(k, k)];
      if (v > singular) stdErr = std::sqrt(v);
    }
    tvltput(b);
  }
  lapScaleRows(s, full, b, name, nameWidth, subject, subjectWidth, group, groupWidth, &estimate, &stdErr);
  tvltcls(b);
  tvlTableFree(group);
  tvlTableFree(subject);
  tvlTableFree(name);
}
