// The mixed model equations of all data held sparse, bound to a context:
// [X Z y]'R^-1[X Z y] with Z the columns of all subjects (subject s owning
// columns q*s .. q*s+q-1), its ordering and symbolic factor.
#pragma once
#include <map>
#include <vector>

#include "../norva_numerics/sparse_fixtures.h"
#include "mme_fixture.h"
#include "state/nrv_context.h"

namespace mmetest {

// One observation: its X row, the nonzero Z entries (column, value) over the
// columns of all data, the response and its residual variance.
struct SparseRow {
  std::vector<double> x;
  std::vector<std::pair<int64_t, double>> z;
  double y, r;
};

inline std::vector<SparseRow> sparseRows(int p, int qs, const std::vector<Subject>& subjects) {
  std::vector<SparseRow> rows;
  for (size_t s = 0; s < subjects.size(); ++s) {
    const Subject& sb = subjects[s];
    for (int k = 0; k < sb.n; ++k) {
      SparseRow r;
      r.x.assign(sb.X.begin() + k * p, sb.X.begin() + (k + 1) * p);
      for (int i = 0; i < qs; ++i)
        if (sb.Z[(size_t)(k * qs + i)] != 0.0) r.z.push_back({(int64_t)s * qs + i, sb.Z[(size_t)(k * qs + i)]});
      r.y = sb.y[(size_t)k];
      r.r = sb.r[(size_t)k];
      rows.push_back(r);
    }
  }
  return rows;
}

struct SparseEquations {
  sparsetest::Stored stored;
  sparsetest::Structure st;
  std::vector<double> values, factor, work, adjoint, tangent, companion;
  std::vector<int64_t> cursor;

  SparseEquations(NrvContext* c, int p, int qs, const std::vector<Subject>& subjects)
      : SparseEquations(c, p, (int64_t)subjects.size() * qs, sparseRows(p, qs, subjects)) {}

  SparseEquations(NrvContext* c, int p, int64_t q, const std::vector<SparseRow>& data) {
    const int64_t order = p + q, n = order + 1;
    // Upper triangle by rows; every diagonal element is stored (G^-1 is
    // added there).
    std::vector<std::map<int64_t, double>> upper((size_t)n);
    std::vector<double> diag((size_t)n, 0.0);
    std::vector<std::pair<int64_t, double>> row;
    for (const SparseRow& d : data) {
      row.clear();
      for (int j = 0; j < p; ++j) row.push_back({j, d.x[(size_t)j]});
      for (const auto& e : d.z) row.push_back({p + e.first, e.second});
      row.push_back({order, d.y});
      const double w = 1.0 / d.r;
      for (const auto& a : row) {
        if (a.second == 0.0) continue;
        diag[(size_t)a.first] += a.second * a.second * w;
        for (const auto& b : row)
          if (b.first > a.first && b.second != 0.0) upper[(size_t)a.first][b.first] += a.second * b.second * w;
      }
    }
    stored.n = n;
    stored.index.assign((size_t)n + 1, 0);
    std::vector<int64_t> cols;
    std::vector<double> up;
    for (int64_t i = 0; i < n; ++i) {
      stored.index[(size_t)i] = n + 1 + (int64_t)cols.size();
      for (const auto& e : upper[(size_t)i]) {
        cols.push_back(e.first);
        up.push_back(e.second);
      }
    }
    stored.index[(size_t)n] = n + 1 + (int64_t)cols.size();
    stored.index.insert(stored.index.end(), cols.begin(), cols.end());
    stored.values = diag;
    stored.values.push_back(0.0);
    stored.values.insert(stored.values.end(), up.begin(), up.end());
    st = sparsetest::analyse(stored);
    values.assign(stored.values.size(), 0.0);
    factor.assign(st.F.size() + 1, 0.0);
    adjoint.assign(st.F.size() + 1, 0.0);
    tangent.assign(st.F.size() + 1, 0.0);
    companion.assign(st.F.size() + 1, 0.0);
    work.assign((size_t)n + 1, 0.0);
    cursor.assign((size_t)n + 1, 0);
    c->sparseMme = 1;
    c->nColsMme = (int32_t)order;
    c->nColsMmeY = (int32_t)n;
    c->spIndex = stored.index.data();
    c->spOrigValues = stored.values.data();
    c->spNnz = (int64_t)stored.values.size();
    c->spValues = values.data();
    c->spFactorIndex = st.F.data();
    c->spPosition = st.position.data();
    c->spStepRow = st.order.data();
    c->spCursor = cursor.data();
    c->spFactorValues = factor.data();
    c->mmeWork = work.data();
    c->spAdjoint = adjoint.data();
    c->spTangent = tangent.data();
    c->spCompanion = companion.data();
    c->spAdjointCount = (int64_t)st.F.size();
  }
};

}  // namespace mmetest
