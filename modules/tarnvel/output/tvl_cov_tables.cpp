// The covariance tables of the fixed-effect estimates: CovB, the model-based
// CovB beside an adjusted one, the inverse CovBI and the correlations CorrB.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "state/tvl_stages.h"
#include "loader/tvl_multinomial_rows.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

const double kDefaultTolerance = 1.110223024625157e-12;

double tolerance(double given) { return given > 0 ? std::max(given, 1.110223024625157e-16) : kDefaultTolerance; }

// The rows of the matrix as the table lays them out.
struct Layout {
  int64_t n;          // rows and columns
  char* mask;         // per row: '1' estimable, '0' singular
  bool logit;         // generalized logit: rows per X column and category
};

Layout layoutOf(TvlProcState* s) {
  Layout l{s->xColumns, nullptr, false};
  const int32_t k = s->response ? s->response->levelCount : 0;
  if (s->distCode == 14 && s->cumulative) l.n = s->xColumns + k - 2;
  else if (s->distCode == 14) {
    l.n = s->xColumns * std::max(0, k - 1);
    l.logit = true;
  }
  l.mask = static_cast<char*>(tvlTableAlloc(s, std::max<int64_t>(l.n, 1)));
  std::memset(l.mask, '1', (size_t)std::max<int64_t>(l.n, 1));
  const int8_t* flags = s->pivotFlags;
  if (flags) {
    if (s->distCode == 14 && s->cumulative) {
      // The k - 1 thresholds stand in for the intercept.
      for (int64_t j = 1; j < s->xColumns; j++) l.mask[k - 2 + j] = flags[j] == '0' ? '0' : '1';
    } else {
      // A generalized logit has k - 1 rows per X column, X column by X
      // column, and the flags are those of the X columns.
      const int64_t per = l.logit ? std::max(1, k - 1) : 1;
      for (int64_t j = 0; j < l.n; j++) l.mask[j] = flags[j / per] == '0' ? '0' : '1';
    }
  }
  return l;
}

// The response category of row i of a multinomial layout: the threshold's,
// or the generalized logit's (the reference skipped); -1 for none.
int32_t categoryOfRow(const TvlProcState* s, const Layout& l, int64_t i) {
  const int32_t levels = s->response ? s->response->levelCount : 0;
  if (l.logit) {
    const TvlMultinomialRec* multinomial = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
    const int32_t reference = multinomial ? multinomial->reference : levels - 1;
    const int32_t c = (int32_t)(i % std::max(1, levels - 1));
    return c >= reference ? c + 1 : c;
  }
  return i < levels - 1 ? (int32_t)i : -1;
}

// The parameter count the inverse sweeps.
int64_t sweepCount(const TvlProcState* s, const Layout& l) {
  if (s->distCode == 14) return l.n;
  if (s->packedFixed) return s->rank;
  return s->xColumns;
}

}  // namespace

// The Effect column and the CLASS-variable columns of the parameter names,
// bound to the name buffers that tvlnamp fills.
void tvlParmNameColumns(TvlProcState* s, TvlTableBuilder* b, int32_t minWidth) {
  const LevelizeModel* model = s->levelizer.model;
  const int32_t effectWidth = std::max({1, minWidth, model ? s->fixedNameWidth : 5});
  tvltas(b, effectWidth, s->nameText, 236, "Effect");
  tvlLevelColumns(s, b, s->widths[1]);
}

void tvlLevelColumns(TvlProcState* s, TvlTableBuilder* b, const int32_t* widths) {
  const LevelizeModel* model = s->levelizer.model;
  const int32_t classCount = model && s->levelText ? model->classCount : 0;
  for (int32_t j = 0; j < classCount; j++) {
    const QorVarDesc* v = model->classVars[j].hostVar;
    const int32_t w = widths && widths[j] > 0 ? std::min(widths[j], s->slotWidth) : 0;
    if (!v || w <= 0) continue;
    char columnName[64];
    const int32_t k = std::min<int32_t>(v->nameLength, 63);
    std::memcpy(columnName, v->name, (size_t)k);
    columnName[k] = 0;
    tvltasg(b, w, s->levelText + (int64_t)j * s->slotWidth, columnName, k, columnName, "Var");
  }
}

namespace {

void defineNameColumns(TvlProcState* s, TvlTableBuilder* b) { tvlParmNameColumns(s, b); }

// The X column of row i of the layout.
int64_t xColumnOf(const TvlProcState* s, const Layout& l, int64_t i) {
  const int32_t k = s->response ? s->response->levelCount : 0;
  if (s->distCode == 14 && s->cumulative) return i < k - 1 ? 0 : i - (k - 2);
  if (l.logit) return i / std::max(1, k - 1);
  return i;
}

// Advances the name iterator to X column x.
struct Names {
  LevelizeModel* model = nullptr;
  int32_t effect = 0, start = 0, level = 0, levels = 0;
  int64_t column = -1;
  void to(TvlProcState* s, int64_t x) {
    for (int64_t c = column + 1; c <= x; c++) tvlnamp(s, c, &model, &effect, &start, &level, &levels);
    if (x > column) column = x;
  }
};

}  // namespace

void TvlParameterWalk::define(TvlProcState* s, TvlTableBuilder* b) {
  withCategory = s->distCode == 14 && s->response && s->response->levelCount > 1;
  if (withCategory) category.define(s, b, s->response->levelCount);
}

void TvlParameterWalk::to(TvlProcState* s, int64_t i) {
  const Layout l{0, nullptr, s->distCode == 14 && !s->cumulative};
  const int64_t x = xColumnOf(s, l, i);
  for (int64_t c = column + 1; c <= x; c++) tvlnamp(s, c, &model, &effect, &start, &level, &levels);
  if (x > column) column = x;
  if (withCategory) category.show(categoryOfRow(s, l, i));
}

void TvlParameterWalk::release() {
  if (withCategory) category.release();
}

int64_t tvlParameterCount(const TvlProcState* s) {
  const int32_t k = s->response ? s->response->levelCount : 0;
  if (s->distCode != 14) return s->xColumns;
  return s->cumulative ? s->xColumns + k - 2 : s->xColumns * std::max(0, k - 1);
}

extern "C" void PrintCovB(TvlProcState* s, int32_t code) {
  const double* covB = code == 48 && s->covBModelBased ? s->covBModelBased : s->covB;
  if (!covB) return;
  Layout l = layoutOf(s);
  const int64_t n = l.n;
  if (n <= 0) {
    tvlTableFree(l.mask);
    return;
  }
  const double singular = tolerance(s->corrSingular), zero = tolerance(s->displayZero);
  // The matrix the values come from: the inverse for CovBI.
  const int64_t d = sweepCount(s, l);
  const double* m = covB;
  double* inverse = nullptr;
  if (code == 8) {
    const int64_t size = d * (d + 1) / 2;
    inverse = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * std::max<int64_t>(size, 1)));
    std::memcpy(inverse, covB, (size_t)size * sizeof(double));
    char* pivots = static_cast<char*>(tvlTableAlloc(s, std::max<int64_t>(d, 1)));
    double* work = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * 2 * std::max<int64_t>(d, 1)));
    std::memset(pivots, '0', (size_t)std::max<int64_t>(d, 1));
    tvlswp(inverse, 0, (int32_t)d, (int32_t)d, pivots, work, singular, work + d, nullptr, 0);
    tvlTableFree(work);
    tvlTableFree(pivots);
    m = inverse;
  }
  // The index of each row in the matrix: every parameter in the full layout,
  // only the estimable ones when the matrix holds those alone.
  int64_t* index = static_cast<int64_t*>(tvlTableAlloc(s, (int64_t)sizeof(int64_t) * n));
  const bool compact = s->packedFixed && s->distCode != 14;
  // The generalized logit's matrix holds the categories one after the
  // other (every X column of the first, then of the second, ...).
  const int64_t categories = l.logit ? std::max(1, s->response->levelCount - 1) : 1;
  for (int64_t i = 0, at = 0; i < n; i++) {
    index[i] = compact ? (l.mask[i] == '1' ? at : -1) : l.logit ? (i % categories) * s->xColumns + i / categories : i;
    if (!compact || l.mask[i] == '1') at++;
  }
  int32_t labelId;
  const char* name;
  const char* templatePath;
  // A BY group of a single subject has the model-based matrix.
  const bool empirical = s->empirical && s->groupEmpirical;
  if (code == 6) {
    labelId = empirical ? 262 : 261;
    name = "CovB";
    templatePath = "Anvo.Tarnvel.CovB";
  } else if (code == 48) {
    labelId = 449;
    name = "CovBModelBased";
    templatePath = "Anvo.Tarnvel.CovB";
  } else if (code == 8) {
    labelId = empirical ? 260 : 259;
    name = "CovBI";
    templatePath = "Anvo.Tarnvel.CovBI";
  } else {
    labelId = empirical ? 264 : 263;
    name = "CorrB";
    templatePath = "Anvo.Tarnvel.CorrB";
  }
  double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * n));
  int64_t row = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, labelId, name, 0);
  // A multinomial row's response category: the threshold's, or the
  // generalized logit's (the reference skipped).
  const int32_t levels = s->response ? s->response->levelCount : 0;
  TvlCategoryColumn category;
  const bool withCategory = s->distCode == 14 && s->response && levels > 1;
  tvlParmNameColumns(s, b);
  if (withCategory) category.define(s, b, levels);
  tvltal(b, &row, 265, "Row");
  tvlMatrixColumns(b, values, n, "Col", 266);
  tvltini(b);
  tvltout(b, templatePath);
  Names names;
  for (int64_t i = 0; i < n; i++) {
    names.to(s, xColumnOf(s, l, i));
    if (withCategory) category.show(categoryOfRow(s, l, i));
    row = i + 1;
    std::fill(values, values + n, 0.0);
    const int64_t r = index[i];
    if (l.mask[i] != '1' || r < 0) {
      if (code == 7 && !l.logit) values[i] = 1;
      tvltput(b);
      continue;
    }
    const double vr = covB[tvlPackedAt(r, r)];
    for (int64_t j = 0; j < n; j++) {
      const int64_t c = index[j];
      if (l.mask[j] != '1' || c < 0) continue;
      double v = m[tvlPackedAt(r, c)];
      if (l.logit && std::fabs(v) < zero) v = 0;
      if (code == 7) {
        const double vc = covB[tvlPackedAt(c, c)];
        if (r == c) v = 1;
        else if (vr < singular || vc < singular) v = 0;
        else v = v / std::sqrt(vr * vc);
      }
      if (!l.logit) {
        if (std::fabs(v) < zero) v = 0;
        if (code == 7) v = std::max(-1.0, std::min(1.0, v));
      }
      values[j] = v;
    }
    tvltput(b);
  }
  tvltcls(b);
  if (withCategory) category.release();
  tvlTableFree(values);
  tvlTableFree(index);
  tvlTableFree(inverse);
  tvlTableFree(l.mask);
}

// The Hessian of a fit without covariance parameters: the fixed effects in
// the layout of CovB, then the scale parameter; singular fixed effects have
// zero rows and columns.
extern "C" void PrintHessian(TvlProcState* s, int32_t) {
  const double* h = s->fitHessian;
  if (!h) return;
  Layout l = layoutOf(s);
  const int64_t fixed = l.n;
  const int64_t n = fixed + (s->scaleParameter ? 1 : 0);
  const double zero = tolerance(s->displayZero);
  const double c = s->scaleRescale > 0 ? s->scaleRescale : 1;
  // A fit taken back from a power of two of its response: the entries are
  // held to the display's zero in the fit's units (a fixed effect's row is in
  // 1 / the response's units, the scale's in their square).
  const double unit = s->varianceUnit > 0 ? std::sqrt(s->varianceUnit) : 1.0;
  auto unitOf = [&](int64_t i) { return i < fixed ? unit : unit * unit; };
  // Positions among the optimization parameters: the estimable fixed
  // effects, then the scale; -1 for a singular one. The optimizer holds a
  // generalized logit's categories one after the other, each over the
  // estimable X columns; the table runs X column by X column.
  int64_t* position = static_cast<int64_t*>(tvlTableAlloc(s, (int64_t)sizeof(int64_t) * std::max<int64_t>(n, 1)));
  int64_t at = 0;
  const int32_t levels = s->response ? s->response->levelCount : 0;
  const int64_t per = l.logit ? std::max(1, levels - 1) : 1;
  int64_t estimable = 0;
  for (int64_t i = 0; i < fixed; i += per) estimable += l.mask[i] == '1';
  for (int64_t i = 0; i < fixed; i++) {
    if (l.mask[i] != '1') position[i] = -1;
    else if (l.logit) position[i] = (i % per) * estimable + at / per, at++;
    else position[i] = at++;
  }
  if (l.logit) at = estimable * per;
  if (n > fixed) position[fixed] = at++;
  TvlCategoryColumn category;
  const bool withCategory = s->distCode == 14 && s->response && levels > 1;
  double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * std::max<int64_t>(n, 1)));
  int64_t row = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, s->scoringFlag || s->expHessian ? 399 : 258, "Hessian", 0);
  tvltal(b, &row, 265, "Row");
  defineNameColumns(s, b);
  if (withCategory) category.define(s, b, levels);
  tvlMatrixColumns(b, values, n, "Col", 266);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Hessian");
  Names names;
  for (int64_t i = 0; i < n; i++) {
    if (i < fixed) {
      names.to(s, xColumnOf(s, l, i));
      if (withCategory) category.show(categoryOfRow(s, l, i));
    } else {
      // The scale row: its label, blank level texts.
      names.to(s, s->xColumns);
      if (s->nameText) {
        const int32_t width = std::max(1, s->levelizer.model ? s->fixedNameWidth : 5);
        TvlText e{s->nameText, width, 0};
        e.clear();
        e.message(246);
      }
    }
    row = i + 1;
    for (int64_t j = 0; j < n; j++) {
      const int64_t r = position[i], q = position[j];
      double v = 0;
      if (r >= 0 && q >= 0 && r < s->fitHessianOrder && q < s->fitHessianOrder) {
        v = h[tvlPackedAt(r, q)];
        if (i >= fixed) v *= c;
        if (j >= fixed) v *= c;
        if (std::fabs(v) * unitOf(i) * unitOf(j) < zero) v = 0;
      }
      values[j] = v;
    }
    tvltput(b);
  }
  tvltcls(b);
  if (withCategory) category.release();
  tvlTableFree(values);
  tvlTableFree(position);
  tvlTableFree(l.mask);
}

// The Hessian of a Laplace or quadrature fit: the estimable fixed effects,
// then the active covariance parameters, over the optimization parameters.
extern "C" void PrintLapHessian(TvlProcState* s) {
  const double* h = s->fitHessian;
  const int64_t q = s->fitHessianOrder;
  if (!h || q <= 0) return;
  Layout l = layoutOf(s);
  int64_t fixedRows = 0;
  for (int64_t i = 0; i < l.n; i++) fixedRows += l.mask[i] == '1';
  fixedRows = std::min(fixedRows, q);
  int32_t parmWidth = 0, subjectWidth = 0;
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    if (!p->active) continue;
    parmWidth = std::max(parmWidth, std::max(1, p->name ? (int32_t)std::strlen(p->name) : 0));
    if (p->subjectEffect && p->subjectEffect->name)
      subjectWidth = std::max(subjectWidth, std::max(1, (int32_t)std::strlen(p->subjectEffect->name)));
  }
  char* parm = parmWidth ? static_cast<char*>(tvlTableAlloc(s, parmWidth)) : nullptr;
  char* subject = subjectWidth ? static_cast<char*>(tvlTableAlloc(s, subjectWidth)) : nullptr;
  double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * q));
  int64_t row = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 258, "Hessian", 0);
  tvltal(b, &row, 265, "Row");
  if (fixedRows > 0) defineNameColumns(s, b);
  if (parm) tvltas(b, parmWidth, parm, 451, "CovParm");
  if (subject) tvltas(b, subjectWidth, subject, 452, "Subject");
  tvlMatrixColumns(b, values, q, "Col", 266);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Hessian");
  auto putRow = [&](int64_t u) {
    row = u + 1;
    for (int64_t j = 0; j < q; j++) values[j] = h[tvlPackedAt(u, j)];
    tvltput(b);
  };
  TvlText pt{parm, parmWidth, 0}, st{subject, subjectWidth, 0};
  pt.clear();
  st.clear();
  Names names;
  int64_t u = 0;
  for (int64_t i = 0; i < l.n && u < fixedRows; i++) {
    if (l.mask[i] != '1') continue;
    names.to(s, xColumnOf(s, l, i));
    putRow(u++);
  }
  // The covariance parameters: the name texts of the fixed effects cleared.
  if (s->nameText && fixedRows > 0) {
    const int32_t width = std::max(1, s->levelizer.model ? s->fixedNameWidth : 5);
    std::memset(s->nameText, ' ', (size_t)width);
  }
  if (s->levelText && s->levelizer.model)
    std::memset(s->levelText, ' ', (size_t)s->slotWidth * (size_t)s->levelizer.model->classCount);
  for (const TvlCovParm* p = s->covParmList; p && u < q; p = p->next) {
    if (!p->active) continue;
    pt.clear();
    pt.add(p->name);
    st.clear();
    if (p->subjectEffect) st.add(p->subjectEffect->name);
    putRow(u++);
  }
  tvltcls(b);
  tvlTableFree(values);
  tvlTableFree(subject);
  tvlTableFree(parm);
  tvlTableFree(l.mask);
}
