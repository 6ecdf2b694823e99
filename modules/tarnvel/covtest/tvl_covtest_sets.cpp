// The restricted sets of the COVTEST test kinds: held values from the
// statement, the data set of TESTDATA=, the constraint rows of GENERAL and
// HOMOGENEITY, and the starting values.
#include "covtest/tvl_covtest_sets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "laplace/tvl_lap_multinomial.h"
#include "state/tvl_cov_codes.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// The unpacked row and column of an element of a packed lower triangle.
void rowColumn(int32_t k, int32_t* row, int32_t* column) {
  int32_t r = 0;
  while ((r + 1) * (r + 2) / 2 <= k) r++;
  *row = r;
  *column = k - r * (r + 1) / 2;
}

bool offDiagonalStructure(int32_t code) {
  return (code >= 4 && code <= 7) || code == 13 || (code >= 16 && code <= 21);
}

// A variable of the test data set: its number, 0 when absent, -1 when it is
// not numeric (logged).
int32_t testVariable(QorDataSet* d, const char* name, int32_t n) {
  int32_t number = 0;
  if (xvfind(d, name, (int64_t)std::strlen(name), &number, 0) != 0) return 0;
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(d, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    xpmlog(839, 726, (int64_t)n);
    return -1;
  }
  return number;
}

}  // namespace

bool tvlCovResidualSide(const TvlCovParm* p) { return p->residual || (p->block && p->block->side == 1); }

// Statement-level sets of the kinds held at values (2, 3, 4, 7, 8, 9).
bool tvlCovBuildSet(const TvlProcState* s, const TvlCovTest* t, int32_t kind, int32_t n, CovSet* set, int16_t* single) {
  set->values.assign(s->covParmVector, s->covParmVector + n);
  set->held.assign((size_t)n, 0);
  *single = 1;
  auto hold = [&](int64_t k, double v) {
    if (k < 0 || k >= n) return;
    set->values[(size_t)k] = v;
    set->held[(size_t)k] = 1;
  };
  if (kind == 4) {
    for (int32_t k = 0; k < std::min(t->valueCount, n); k++)
      if (!qorIsMissing(t->values[k])) {
        double v = t->values[k];
        // Values are given in natural units; theta may be divided by the scale.
        const TvlCovParm* p = s->covParmList;
        for (int32_t j = 0; p && j < k; j++) p = p->next;
        if (p && s->profiledForm && p->scaleKind && s->currentScale > 0)
          v /= p->scaleKind == 1 ? s->currentScale : std::sqrt(s->currentScale);
        hold(k, v);
      }
    return true;
  }
  if (kind == 6) {
    // The fit's starting values, every parameter held. Under a profiled
    // scale the refits hold parameters relative to the scale they estimate,
    // so the start keeps its own ratios to its scale (the fit of PARMS with
    // every value held); otherwise the start in natural units. (Dividing
    // the natural start by the fitted scale held ratios no start had.)
    if (!s->covTestStart) return false;
    const int32_t total = (int32_t)(s->covParmCount + s->profiledParmCount);
    const double s0 = s->scaleHandling == 2 ? s->covTestStart[total] : 1.0;
    const TvlCovParm* p = s->covParmList;
    for (int32_t k = 0; k < n; k++, p = p ? p->next : nullptr) {
      double v = s->covTestStart[k];
      const int32_t kindOfScale = p ? p->scaleKind : 0;
      if (!s->profiledForm && s0 != 1.0 && kindOfScale) v *= kindOfScale == 1 ? s0 : std::sqrt(s0);
      hold(k, v);
    }
    return true;
  }
  if (kind == 5) {
    // Families: parameters of one GROUP= effect with one name at different
    // levels. Every further member equals the first; each family starts at
    // the mean of its estimates.
    const int32_t offset = s->fixedInPoint ? s->fixedInPointCount : 0;
    CovTestConstraints& c = set->constraints;
    c.stride = offset + n;
    c.width = s->parmBlock ? s->parmBlock->parmCount : offset + (int32_t)s->covParmCount;
    c.count = 0;
    c.rows.clear();
    std::vector<int16_t> used((size_t)n, 0);
    // A generalized logit's reference-category block is no member.
    for (int32_t k = 0; k < n && s->distCode == 14; k++)
      if (k < s->covParmCount && tvlLapReferenceBlockParm(s, k)) used[(size_t)k] = 1;
    for (const TvlCovParm* a = s->covParmList; a; a = a->next) {
      if (!a->groupEffect || a->ordinal >= s->covParmCount || used[(size_t)a->ordinal]) continue;
      std::vector<int32_t> members{a->ordinal};
      for (const TvlCovParm* b = a->next; b; b = b->next)
        if (b->groupEffect == a->groupEffect && b->ordinal < s->covParmCount && !used[(size_t)b->ordinal] &&
            b->groupLevel != a->groupLevel && a->name && b->name && std::strcmp(a->name, b->name) == 0)
          members.push_back(b->ordinal);
      for (int32_t m : members) used[(size_t)m] = 1;
      if (members.size() < 2) continue;
      double mean = 0;
      for (int32_t m : members) mean += set->values[(size_t)m] / (double)members.size();
      for (int32_t m : members) set->values[(size_t)m] = mean;
      for (size_t k = 1; k < members.size(); k++) {
        c.rows.resize((size_t)(c.count + 1) * c.stride, 0.0);
        c.rows[(size_t)c.count * c.stride + offset + members[0]] = 1;
        c.rows[(size_t)c.count * c.stride + offset + members[k]] = -1;
        c.count++;
      }
    }
    set->constrained = 1;
    return c.count > 0;
  }
  if (kind == 7) {
    int32_t from = 0;
    for (int32_t r = 0; r < t->rowCount; r++) {
      const int32_t to = (int32_t)t->rowEnds[r];
      int32_t nonzero = 0, last = -1;
      for (int32_t j = from; j < to; j++) {
        const int32_t k = j - from;
        if (k < s->covParmCount && t->values[j] != 0) {
          nonzero++;
          last = k;
          set->held[(size_t)k] = 1;
        }
      }
      if (nonzero == 1) set->values[(size_t)last] = 0;
      if (nonzero > 1) *single = 0;
      from = to;
    }
    if (*single) return true;
    // Rows that combine parameters: equality constraints over the point,
    // the held parameters free to move within them.
    CovTestConstraints& c = set->constraints;
    const int32_t offset = s->fixedInPoint ? s->fixedInPointCount : 0;
    c.stride = offset + n;
    c.width = s->parmBlock ? s->parmBlock->parmCount : offset + (int32_t)s->covParmCount;
    c.count = t->rowCount;
    c.rows.assign((size_t)c.count * c.stride, 0.0);
    from = 0;
    for (int32_t r = 0; r < t->rowCount; r++) {
      const int32_t to = (int32_t)t->rowEnds[r];
      for (int32_t j = from; j < to; j++)
        if (j - from < s->covParmCount) c.rows[(size_t)r * c.stride + offset + (j - from)] = t->values[j];
      from = to;
    }
    set->constrained = 1;
    return true;
  }
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) {
    if (p->ordinal >= s->covParmCount) continue;
    const bool r = tvlCovResidualSide(p);
    switch (kind) {
      case 2:
        if (!r || !p->isVariance) hold(p->ordinal, 0);
        break;
      case 8:
        if (r && !p->isVariance) hold(p->ordinal, 0);
        break;
      case 9:
        if (!r) hold(p->ordinal, 0);
        break;
      case 3:
        if (r || !p->block) break;
        if (p->structCode == TVL_COV_UN || p->structCode == TVL_COV_CHOL) {
          int32_t row, column;
          rowColumn(p->indexInBlock, &row, &column);
          if (row != column) hold(p->ordinal, 0);
        } else if (offDiagonalStructure(p->structCode) && !p->isVariance) {
          hold(p->ordinal, 0);
        }
        break;
      default: break;
    }
  }
  return true;
}

// The row label of a test data set: its library and member joined by a dot.
std::string tvlCovDataSetName(QorDataSet* d) {
  char library[8];
  QorInfoText member = {nullptr, 0};
  std::string out;
  if (d && xoinfo(d, QOR_INFO_LIBRARY, library) == 0 && xoinfo(d, QOR_INFO_MEMBER_TEXT, &member) == 0) {
    int32_t n = 8;
    while (n > 0 && (library[n - 1] == ' ' || library[n - 1] == 0)) n--;
    out.assign(library, (size_t)n);
    if (n > 0) out += ".";
    out.append(member.text, (size_t)member.length);
  }
  return out;
}

// The sets of a TESTDATA= data set in the current BY group: one set from a
// variable Estimate (observation k gives parameter k), else one set per
// observation from CovP1 to CovPn. A missing value or an absent variable
// leaves its parameter free at its estimate. Values are in natural units.
bool tvlCovTestDataSets(TvlProcState* s, QorDataSet* d, int32_t n, std::vector<CovSet>* sets) {
  if (!d) return false;
  std::vector<int32_t> numbers;
  const int32_t estimate = testVariable(d, "Estimate", n);
  bool bad = estimate < 0;
  if (estimate > 0) {
    numbers.push_back(estimate);
  } else if (!bad) {
    for (int32_t j = 0; j < n && !bad; j++) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", j + 1);
      const int32_t k = testVariable(d, name, n);
      bad = k < 0;
      numbers.push_back(std::max(k, 0));
    }
  }
  if (bad) {
    tvlRaise(s, QOR_RC_WARNING);
    return false;
  }
  std::vector<int32_t> read;
  for (int32_t k : numbers)
    if (k > 0) read.push_back(k);
  std::vector<double> cells(read.size() + 1, 0.0);
  QorReadGroup* group = nullptr;
  bool ok = xvsele(d) == 0 && xvgeti(d, (int64_t)read.size(), &group) == 0;
  for (size_t k = 0; ok && k < read.size(); k++) ok = xvgetd(group, read[k], 0, &cells[k], 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || !s->inputData || xbysync(s->inputData, d) != 0) {
    xpmlog(839, 92, "PDATA=");
    if (group) xvgett(group);
    return false;
  }
  QorDataReader* reader = xoreadr(d);
  auto next = [&] { return reader && xybyget(reader) == 0 && xyvget(group, nullptr) == 0; };
  // The scale-relative form of a value.
  auto relative = [s](int32_t k, double v) {
    const TvlCovParm* p = s->covParmList;
    for (int32_t j = 0; p && j < k; j++) p = p->next;
    if (p && s->profiledForm && p->scaleKind && s->currentScale > 0)
      v /= p->scaleKind == 1 ? s->currentScale : std::sqrt(s->currentScale);
    return v;
  };
  auto fresh = [&](CovSet* set) {
    set->values.assign(s->covParmVector, s->covParmVector + n);
    set->held.assign((size_t)n, 0);
  };
  sets->clear();
  if (estimate > 0) {
    sets->emplace_back();
    fresh(&sets->back());
    for (int32_t k = 0; k < n && next(); k++)
      if (!qorIsMissing(cells[0])) {
        sets->back().values[(size_t)k] = relative(k, cells[0]);
        sets->back().held[(size_t)k] = 1;
      }
  } else {
    while (next()) {
      sets->emplace_back();
      fresh(&sets->back());
      for (int32_t j = 0, r = 0; j < n; j++) {
        if (numbers[(size_t)j] <= 0) continue;
        const double v = cells[(size_t)r++];
        if (qorIsMissing(v)) continue;
        sets->back().values[(size_t)j] = relative(j, v);
        sets->back().held[(size_t)j] = 1;
      }
    }
  }
  if (group) xvgett(group);
  return !sets->empty();
}

extern "C" int32_t tvllcon(TvlProcState* s, int64_t i, double* row, double* rhs) {
  const CovTestConstraints* c = s->covTestConstraints;
  if (!c || i < 0 || i >= c->count) return 1;
  for (int32_t j = 0; j < c->width; j++) row[j] = j < c->stride ? c->rows[(size_t)i * c->stride + j] : 0.0;
  *rhs = 0;
  return 0;
}

int32_t tvlCovConstraintRank(const CovTestConstraints& c, double* x, int32_t length) {
  // An orthonormal basis of the rows' span, row by row.
  std::vector<std::vector<double>> basis;
  for (int32_t r = 0; r < c.count; r++) {
    std::vector<double> v(c.rows.begin() + (size_t)r * c.stride, c.rows.begin() + (size_t)(r + 1) * c.stride);
    double size = 0;
    for (double a : v) size += a * a;
    for (const auto& q : basis) {
      double d = 0;
      for (int32_t j = 0; j < c.stride; j++) d += q[(size_t)j] * v[(size_t)j];
      for (int32_t j = 0; j < c.stride; j++) v[(size_t)j] -= d * q[(size_t)j];
    }
    double rest = 0;
    for (double a : v) rest += a * a;
    if (!(rest > 1e-20 * size) || rest == 0) continue;
    const double inv = 1 / std::sqrt(rest);
    for (double& a : v) a *= inv;
    basis.push_back(v);
  }
  for (const auto& q : basis) {
    double d = 0;
    for (int32_t j = 0; j < c.stride && j < length; j++) d += q[(size_t)j] * x[j];
    for (int32_t j = 0; j < c.stride && j < length; j++) x[j] -= d * q[(size_t)j];
  }
  return (int32_t)basis.size();
}
