// The Satterthwaite and Kenward-Roger preparation of a BY group: subject by
// subject, with V = sum_i theta_i V_i + phi W^-1 of the subject (V_i = Z
// dG/dtheta_i Z' of the variance components and unstructured blocks of the
// G side, W^-1 of the residual), the
// derivative matrices P_i = X'V^-1 V_i V^-1 X and the second-order slots
// Q_ii and Q_ij + Q_ji, then their combination into D_i = Phi P_i Phi and,
// for Kenward-Roger, the adjusted covariance of the fixed effects.
#include "inference/tvl_krst.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "covariance/tvl_cov.h"
#include "state/tvl_cov_codes.h"
#include "state/tvl_exit.h"
#include "inference/tvl_df_random.h"
#include "inference/tvl_krsat.h"
#include "inference/tvl_work.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double* groupDoubles(TvlProcState* s, int64_t n) { return tvlKrGroupDoubles(s, n); }

// One parameter of V: a G-side parameter with the column pairs (a, b) of
// the subject's q whose z_a z_b' + z_b z_a' (z_a z_a' for a = b) is its
// derivative V_k, or the residual (no pairs).
struct Component {
  double value;
  bool residual;
  std::vector<std::pair<int64_t, int64_t>> pairs;
};

// The components in parameter order, the residual last; false when the
// model has a form this preparation does not cover (R-side statements,
// covariance structures other than variance components and unstructured
// blocks, GROUP=, a scale that is not profiled, a model that is not linear).
bool componentsOf(TvlProcState* s, std::vector<Component>* out, int32_t m) {
  // A normal response with the identity link: the pseudo-data are the data.
  const bool linear = s->distCode == 1 && s->linkCode == 1;
  if (!linear || s->scaleHandling != 2 || s->method != TVL_METHOD_PL) return false;
  if ((int64_t)m != s->covParmCount + 1) return false;
  for (int32_t r = 0; r < s->randomRecordCount; r++)
    if (s->randomRecords[r].side != 0) return false;
  const double phi = s->currentScale;
  int32_t k = 0;
  for (const TvlCovParm* c = s->covParmList; c; c = c->next) {
    if (c->residual || c->profiledScale) continue;
    const TvlRandomEffect* r = c->block;
    if (!r || r->side != 0 || c->groupEffect || k >= m - 1 || c->ordinal != k) return false;
    const TvlRecordColumns cols = tvlRandomRecordColumns(s, (int32_t)(r - s->randomRecords));
    Component x;
    x.value = s->covParmVector[c->ordinal] * (s->profiledForm ? phi : 1.0);
    x.residual = false;
    if (c->structCode == TVL_COV_VC) {
      for (int64_t a = cols.first; a < cols.first + cols.width; a++)
        if (cols.owns(a)) x.pairs.emplace_back(a, a);
    } else if (c->structCode == TVL_COV_UN) {
      // Element (i, j), j <= i, of the block's lower triangle by rows.
      int64_t i = 0, j = c->indexInBlock;
      while (j > i) j -= ++i;
      if (i >= cols.dim) return false;
      for (int64_t level = cols.first; level + cols.dim <= cols.first + cols.width; level += cols.dim)
        x.pairs.emplace_back(level + i, level + j);
    } else {
      return false;
    }
    out->push_back(std::move(x));
    k++;
  }
  if (k != m - 1) return false;
  out->push_back(Component{phi, true, {}});
  return true;
}

// Dense lower Cholesky of the n x n V in place and its inverse into inv;
// false when V is not positive definite.
bool invert(double* V, int64_t n, double* inv) {
  for (int64_t j = 0; j < n; j++) {
    double d = V[j * n + j];
    for (int64_t k = 0; k < j; k++) d -= V[j * n + k] * V[j * n + k];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    V[j * n + j] = d;
    for (int64_t i = j + 1; i < n; i++) {
      double v = V[i * n + j];
      for (int64_t k = 0; k < j; k++) v -= V[i * n + k] * V[j * n + k];
      V[i * n + j] = v / d;
    }
  }
  // inv = L^-T L^-1, column by column of the identity.
  for (int64_t c = 0; c < n; c++) {
    double* y = inv + c * n;  // column c, symmetric, so stored as a row
    for (int64_t i = 0; i < n; i++) {
      double v = i == c ? 1.0 : 0.0;
      for (int64_t k = 0; k < i; k++) v -= V[i * n + k] * y[k];
      y[i] = v / V[i * n + i];
    }
    for (int64_t i = n - 1; i >= 0; i--) {
      double v = y[i];
      for (int64_t k = i + 1; k < n; k++) v -= V[k * n + i] * y[k];
      y[i] = v / V[i * n + i];
    }
  }
  return true;
}

// out (packed p) += a' b for n x p a and b (symmetric use only: a' b + b' a
// when both is set).
void addCross(double* out, const double* a, const double* b, int64_t n, int64_t p, bool both) {
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j <= i; j++) {
      double v = 0;
      for (int64_t r = 0; r < n; r++) v += a[r * p + i] * b[r * p + j] + (both ? b[r * p + i] * a[r * p + j] : 0);
      out[packedAt(i, j)] += v;
    }
}


const double* fixedSolution(TvlProcState* s) { return tvlKrFixedSolution(s); }

// V_k x for an n-vector x of the subject's rows.
void applyComponent(const Component& c, const TvlSubjectRows& rows, int64_t n, const double* x, double* out) {
  const int64_t q = rows.q;
  if (c.residual) {
    for (int64_t i = 0; i < n; i++) out[i] = x[i] / rows.weight[i];
    return;
  }
  for (int64_t i = 0; i < n; i++) out[i] = 0;
  for (const auto& ab : c.pairs) {
    const int64_t a = ab.first, b = ab.second;
    double va = 0, vb = 0;
    for (int64_t j = 0; j < n; j++) {
      va += rows.z[j * q + a] * x[j];
      vb += rows.z[j * q + b] * x[j];
    }
    for (int64_t i = 0; i < n; i++) {
      out[i] += rows.z[i * q + a] * vb;
      if (a != b) out[i] += rows.z[i * q + b] * va;
    }
  }
}

// One subject's share of the information: trace[i m + j] += tr(V^-1 V_i
// V^-1 V_j), quad[i m + j] += u_i' V^-1 u_j, h[i p ..] += A' u_i.
void information(const Component* comp, int32_t m, const TvlSubjectRows& rows, int64_t n, const double* inv,
                 const double* A, const double* b, int64_t cap, double* M, double* r, double* u, double* vu,
                 double* trace, double* quad, double* h) {
  const int64_t p = rows.p;
  // M_k = V^-1 V_k, column by column (V_k symmetric: row a of V_k V^-1).
  for (int32_t k = 0; k < m; k++) {
    double* Mk = M + (int64_t)k * cap * cap;
    for (int64_t a = 0; a < n; a++) applyComponent(comp[k], rows, n, inv + a * n, Mk + a * n);  // (V_k V^-1)[a, .]
  }
  for (int32_t i = 0; i < m; i++)
    for (int32_t j = 0; j <= i; j++) {
      const double* Mi = M + (int64_t)i * cap * cap;
      const double* Mj = M + (int64_t)j * cap * cap;
      double v = 0;
      for (int64_t a = 0; a < n; a++)
        for (int64_t c = 0; c < n; c++) v += Mi[a * n + c] * Mj[c * n + a];
      trace[i * m + j] += v;
    }
  // r = V^-1 (y - X b); u_k = V_k r.
  for (int64_t a = 0; a < n; a++) {
    double e = rows.y[a];
    for (int64_t c = 0; c < p; c++) e -= rows.x[a * p + c] * b[c];
    vu[a] = e;
  }
  for (int64_t a = 0; a < n; a++) {
    double v = 0;
    for (int64_t c = 0; c < n; c++) v += inv[a * n + c] * vu[c];
    r[a] = v;
  }
  for (int32_t k = 0; k < m; k++) applyComponent(comp[k], rows, n, r, u + (int64_t)k * cap);
  for (int32_t j = 0; j < m; j++) {
    const double* uj = u + (int64_t)j * cap;
    for (int64_t a = 0; a < n; a++) {
      double v = 0;
      for (int64_t c = 0; c < n; c++) v += inv[a * n + c] * uj[c];
      vu[a] = v;
    }
    for (int32_t i = j; i < m; i++) {
      const double* ui = u + (int64_t)i * cap;
      double v = 0;
      for (int64_t a = 0; a < n; a++) v += ui[a] * vu[a];
      quad[i * m + j] += v;
    }
    for (int64_t c = 0; c < p; c++) {
      double v = 0;
      for (int64_t a = 0; a < n; a++) v += A[a * p + c] * uj[a];
      h[(int64_t)j * p + c] += v;
    }
  }
}

// tr(S T) of two packed symmetric matrices.
double traceOf(const double* S, const double* T, int64_t p) {
  double v = 0;
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j < p; j++) v += S[packedAt(i, j)] * T[packedAt(j, i)];
  return v;
}

// The covariance W of the covariance parameters: the inverse of the REML
// information, the expected -1/2 tr(P V_i P V_j) sign aside, or the observed
// -1/2 tr(P V_i P V_j) + y'P V_i P V_j P y, with P = V^-1 - V^-1 X Phi X' V^-1.
bool covParmCovariance(TvlProcState* s, int32_t m, int64_t p, double** first, double** second, const double* trace,
                       const double* quad, const double* h, double* W) {
  if (!s->reml) return false;
  const double* phi = s->covB;
  // F_i = Phi P_i, dense.
  TvlWork F((int64_t)m * p * p), hp(p), H((int64_t)m * m), Hinv((int64_t)m * m);
  for (int32_t i = 0; i < m; i++)
    for (int64_t a = 0; a < p; a++)
      for (int64_t c = 0; c < p; c++) {
        double v = 0;
        for (int64_t k = 0; k < p; k++) v += phi[packedAt(a, k)] * first[i][packedAt(k, c)];
        F.data[((int64_t)i * p + a) * p + c] = v;
      }
  for (int32_t i = 0; i < m; i++)
    for (int32_t j = 0; j <= i; j++) {
      const double* Fi = F.data + (int64_t)i * p * p;
      const double* Fj = F.data + (int64_t)j * p * p;
      double ff = 0;
      for (int64_t a = 0; a < p; a++)
        for (int64_t c = 0; c < p; c++) ff += Fi[a * p + c] * Fj[c * p + a];
      const double qsym = (i == j ? 2 : 1) * traceOf(phi, second[(int64_t)i * (i + 1) / 2 + j], p);
      const double tr = trace[i * m + j] - qsym + ff;
      // y'P V_i P V_j P y = u_i' V^-1 u_j - (X'V^-1 u_i)' Phi (X'V^-1 u_j).
      double hh = 0;
      for (int64_t a = 0; a < p; a++)
        for (int64_t c = 0; c < p; c++) hh += h[(int64_t)i * p + a] * phi[packedAt(a, c)] * h[(int64_t)j * p + c];
      const double v = s->expHessian ? 0.5 * tr : -0.5 * tr + (quad[i * m + j] - hh);
      H.data[i * m + j] = H.data[j * m + i] = v;
    }
  if (!invert(H.data, m, Hinv.data)) return false;
  for (int32_t i = 0; i < m; i++)
    for (int32_t j = 0; j <= i; j++) W[packedAt(i, j)] = Hinv.data[(int64_t)i * m + j];
  return true;
}
}  // namespace

double* tvlKrGroupDoubles(TvlProcState* s, int64_t n) {
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  void* p = vmalcp_handler(pool, 8 * (n > 0 ? n : 1), 0x3006);
  if (!p) tvlexit(1016, 0, s->compilerContext);
  std::memset(p, 0, 8 * (size_t)(n > 0 ? n : 1));
  return static_cast<double*>(p);
}

const double* tvlKrFixedSolution(TvlProcState* s) {
  const int64_t p = s->xColumns;
  if (s->fixedSolution) return s->fixedSolution;
  double* b = tvlKrGroupDoubles(s, p);
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  for (int64_t j = 0, at = 0; j < p && s->curParms; j++) b[j] = !mask || mask[j] != '0' ? s->curParms[at++] : 0;
  return b;
}

extern "C" int32_t tvlkrst(TvlProcState* s) {
  TvlKrSatInfo* kr = static_cast<TvlKrSatInfo*>(s->dfRecord);
  if (!kr || s->ddfMethod < 4 || !s->covB || !s->asyCov) return 0;
  const int64_t p = s->xColumns, pk = p * (p + 1) / 2;
  const int32_t m = (int32_t)s->covParmCount + (s->scaleHandling == 2 ? 1 : 0);
  if (p <= 0 || m <= 0) return 0;
  std::vector<Component> components;
  if (!s->reml || !componentsOf(s, &components, m)) {
    // Other structures, R-side statements, non-normal responses and
    // maximum likelihood.
    const int32_t rc = KRSubAdjust(s, 0);
    return rc < 0 ? 0 : rc;
  }
  const Component* comp = components.data();
  double** first = reinterpret_cast<double**>(groupDoubles(s, m));
  double** second = reinterpret_cast<double**>(groupDoubles(s, (int64_t)m * (m + 1) / 2));
  for (int32_t i = 0; i < m; i++) first[i] = groupDoubles(s, pk);
  for (int64_t i = 0; i < (int64_t)m * (m + 1) / 2; i++) second[i] = groupDoubles(s, pk);
  TvlSubjectRows rows;
  tvlSubjectRowsBegin(s, &rows);
  const int64_t cap = rows.capacity, q = rows.q;
  TvlWork Vw(cap * cap), inv(cap * cap), A(cap * p), U(cap * p * m), Y(cap * p * m);
  // The information of the covariance parameters (REML): per subject
  // tr(V^-1 V_i V^-1 V_j), u_i' V^-1 u_j and X'V^-1 u_i with u_i = V_i V^-1 (y - X b).
  const double* b = fixedSolution(s);
  const int64_t mm = (int64_t)m * m;
  TvlWork M(cap * cap * m), trace(mm), quad(mm), h((int64_t)m * p), r(cap), u(cap * m), vu(cap);
  int32_t rc = 0;
  for (int64_t subject = 0; subject < rows.subjects && rc == 0; subject++) {
    if ((rc = tvlSubjectRowsLoad(s, &rows, subject)) != 0) break;
    // The rows with a positive weight.
    int64_t n = 0;
    for (int64_t i = 0; i < rows.n; i++) {
      if (!(rows.weight[i] > 0)) continue;
      if (n != i) {
        std::memmove(rows.x + n * p, rows.x + i * p, 8 * (size_t)p);
        std::memmove(rows.z + n * q, rows.z + i * q, 8 * (size_t)q);
        rows.weight[n] = rows.weight[i];
      }
      n++;
    }
    if (n == 0) continue;
    // V = sum_k theta_k V_k + phi W^-1, column by column.
    double* V = Vw.data;
    std::memset(V, 0, 8 * (size_t)(n * n));
    for (int64_t j = 0; j < n; j++) {
      std::memset(r.data, 0, 8 * (size_t)n);
      r.data[j] = 1;
      for (int32_t k = 0; k < m; k++) {
        applyComponent(comp[k], rows, n, r.data, vu.data);
        for (int64_t i = 0; i < n; i++) V[i * n + j] += comp[k].value * vu.data[i];
      }
    }
    if (!invert(V, n, inv.data)) {
      rc = 29;
      break;
    }
    // A = V^-1 X; U_k = V_k A; Y_k = V^-1 U_k.
    for (int64_t i = 0; i < n; i++)
      for (int64_t c = 0; c < p; c++) {
        double v = 0;
        for (int64_t j = 0; j < n; j++) v += inv.data[i * n + j] * rows.x[j * p + c];
        A.data[i * p + c] = v;
      }
    for (int32_t k = 0; k < m; k++) {
      const Component& c = comp[k];
      double* Uk = U.data + (int64_t)k * cap * p;
      std::memset(Uk, 0, 8 * (size_t)(n * p));
      for (int64_t col = 0; col < p; col++) {
        for (int64_t i = 0; i < n; i++) r.data[i] = A.data[i * p + col];
        applyComponent(c, rows, n, r.data, vu.data);
        for (int64_t i = 0; i < n; i++) Uk[i * p + col] = vu.data[i];
      }
      double* Yk = Y.data + (int64_t)k * cap * p;
      for (int64_t i = 0; i < n; i++)
        for (int64_t col = 0; col < p; col++) {
          double v = 0;
          for (int64_t j = 0; j < n; j++) v += inv.data[i * n + j] * Uk[j * p + col];
          Yk[i * p + col] = v;
        }
      addCross(first[k], A.data, Uk, n, p, false);
    }
    information(comp, m, rows, n, inv.data, A.data, b, cap, M.data, r.data, u.data, vu.data, trace.data, quad.data,
                h.data);
    for (int32_t i = 0; i < m; i++)
      for (int32_t j = 0; j <= i; j++) {
        const double* Ui = U.data + (int64_t)i * cap * p;
        const double* Yj = Y.data + (int64_t)j * cap * p;
        // Q_ii = U_i' V^-1 U_i; Q_ij + Q_ji = U_i' Y_j + Y_j' U_i.
        addCross(second[(int64_t)i * (i + 1) / 2 + j], Ui, Yj, n, p, i != j);
      }
  }
  tvlSubjectRowsEnd(s, &rows);
  if (rc != 0) return rc;
  // W: the inverse of the information, expected with EXPHESSIAN, else observed.
  double* W = groupDoubles(s, (int64_t)m * (m + 1) / 2);
  if (!covParmCovariance(s, m, p, first, second, trace.data, quad.data, h.data, W)) return 0;
  return tvlKrFinish(s, first, second, m, W);
}

int32_t tvlKrFinish(TvlProcState* s, double** first, double** second, int32_t m, double* W) {
  TvlKrSatInfo* kr = static_cast<TvlKrSatInfo*>(s->dfRecord);
  const int64_t p = s->xColumns, pk = p * (p + 1) / 2;
  kr->dimension = p;
  kr->packedSize = pk;
  kr->parmCount = m;
  kr->first = first;
  kr->second = second;
  kr->denseWork = groupDoubles(s, p * p);
  kr->blockCapacity = (int64_t)(m + 3) * pk;
  kr->blockSize = (double)kr->blockCapacity;
  kr->block = groupDoubles(s, kr->blockCapacity);
  const bool adjust = s->ddfMethod >= 5;
  TvlWork adjusted(adjust ? pk : 0);
  const int32_t combined = tvlKrCombine(kr, s->covB, W, adjust, adjusted.data);
  s->krParmCov = W;
  if (combined != 0) return combined;
  if (adjust) std::memcpy(s->covB, adjusted.data, 8 * (size_t)pk);
  else kr->block = nullptr;  // the covariance stays the model-based one
  return 0;
}

extern "C" int32_t tvlKrSatReady(const TvlProcState* s) {
  const TvlKrSatInfo* kr = static_cast<const TvlKrSatInfo*>(s->dfRecord);
  return kr && kr->first && kr->parmCount > 0 && kr->dimension == s->xColumns;
}
