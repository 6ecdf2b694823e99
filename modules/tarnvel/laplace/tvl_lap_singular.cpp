// A G that is positive semi-definite but singular, with no zero row to
// leave out (an unstructured block whose correlation is +-1, or whose rank
// is below its order): u'G^-1 u cannot be formed. The point is then
// evaluated in the coordinates b of a root of G, u = root b with b standard
// normal: the subject's joint density is f(y | Z root b) phi(b), which is
// the density of the model whose random effects are the columns of Z root,
// with G = I and no log determinant of G. The root is taken per G block
// from its eigenvectors (sqrt(lambda) v for lambda above the tolerance);
// the directions it does not reach have Z root columns of 0 and are left
// out like the effects of a zero variance. The Laplace and quadrature code
// runs unchanged on those coordinates; after the fit the EBEs, their
// prediction variances and derivatives go back to u (u = root b, H_u^-1 =
// root H_b^-1 root').
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_rgv.h"
#include "covariance/tvl_cov.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_laplace.h"
#include "qor/linalg/eigen.h"
#include "state/tvl_step.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const int64_t kMaxRootOrder = 256;

double* poolDoubles(TvlProcState* s, int64_t n) {
  return static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006));
}

// Every subject's q values of a (ebe or ebeBackup) times the q x q M by rows.
void transformRows(const double* M, double* a, int64_t subjects, int64_t q) {
  std::vector<double> t((size_t)q);
  for (int64_t i = 0; i < subjects; i++) {
    double* v = a + i * q;
    for (int64_t r = 0; r < q; r++) {
      double sum = 0;
      for (int64_t c = 0; c < q; c++) sum += M[r * q + c] * v[c];
      t[(size_t)r] = sum;
    }
    std::memcpy(v, t.data(), sizeof(double) * (size_t)q);
  }
}

// Whether a free G-side parameter changes G out of the root's span: the
// quadrature's derivatives in the root's coordinates do not see such a
// change (the Laplace gradient takes it in the coordinates of u).
bool freeChangeLeavesSpan(TvlProcState* s, const double* root, const double* pinv) {
  TvlLapWork* w = s->lapWork;
  const TvlParmBlock* pb = s->parmBlock;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  std::vector<double> P((size_t)(q * q), 0.0), dG((size_t)qq), X((size_t)qq);
  for (int64_t a = 0; a < q; a++)
    for (int64_t b = 0; b < q; b++)
      for (int64_t e = 0; e < q; e++) P[(size_t)(a * q + b)] += root[a * q + e] * pinv[e * q + b];
  int32_t k = 0;
  for (TvlCovParm* c = s->covParmList; c && k < w->covCount; c = c->next, k++) {
    const int32_t at = w->fixedCount + k;
    const bool held = (pb && pb->lower && pb->upper && at < pb->parmCount && pb->lower[at] == pb->upper[at]) ||
                      (s->covParmMask && s->covParmMask[k] == '0');
    // A free variance on its bound 0 takes its slope from a forward
    // difference of the objective (the fit's gradient callback).
    const bool onZeroBound = pb && pb->lower && pb->upper && at < pb->parmCount && pb->point[at] == 0.0 &&
                             pb->lower[at] == 0.0 && pb->upper[at] > 0;
    if (held || onZeroBound || GetGdot(s, c, dG.data()) != 0) continue;
    tvlLapCongruence(P.data(), dG.data(), X.data(), q);
    double size = 0, off = 0;
    for (int64_t e = 0; e < qq; e++) {
      size = std::fmax(size, std::fabs(dG[(size_t)e]));
      off = std::fmax(off, std::fabs(dG[(size_t)e] - X[(size_t)e]));
    }
    if (off > 1e-10 * size) return true;
  }
  return false;
}

}  // namespace

void BuildBigG(TvlProcState* s, int32_t) {
  TvlMatrixCache* c = s->matrixCache;
  TvlLapWork* w = s->lapWork;
  if (!c || !w || c->gBlockCount <= 0) return;
  const int64_t q = w->q;
  const bool diagonal = s->diagonalW != 0;
  const int64_t size = diagonal ? q : q * q;
  if (!c->bigG || c->bigGSize < size) {
    c->bigG = poolDoubles(s, size);
    c->bigGSize = c->bigG ? size : 0;
    if (!c->bigG) return;
  }
  const int32_t form = c->gStateA;
  if (form != 8) tvlgmat(s, 2);
  double* G = c->bigG;
  std::memset(G, 0, sizeof(double) * (size_t)size);
  int64_t at = 0;
  for (int32_t b = 0; b < c->gBlockCount && at < q; b++) {
    const int64_t d = c->gBlockDims[b];
    const double* g = c->gSet2Blocks[b];
    const bool diagBlock = c->gDiagStored && c->gDiagStored[b];
    for (int64_t i = 0; i < d && at + i < q; i++) {
      if (diagonal) {
        G[at + i] = diagBlock ? g[i] : g[i * (i + 1) / 2 + i];
        continue;
      }
      if (diagBlock) {
        G[(at + i) * q + at + i] = g[i];
        continue;
      }
      for (int64_t j = 0; j <= i; j++) G[(at + i) * q + at + j] = g[i * (i + 1) / 2 + j];
    }
    at += d;
  }
  if (!diagonal)
    for (int64_t i = 0; i < q; i++)
      for (int64_t j = 0; j < i; j++) G[j * q + i] = G[i * q + j];
  // Set 2 back in the form it had.
  if (form == 10) tvlgc(s, 2);
  else if (form == 11) tvlgic(s, 2);
  else if (form == 9) tvlgi(s, 2);
}

void singGpic(TvlProcState* s, int32_t level, const double* u, double* out) {
  const TvlLapWork* w = s->lapWork;
  const TvlMatrixCache* c = s->matrixCache;
  const int64_t q = w->q;
  int64_t at = 0;
  for (int32_t b = 0; b < level; b++) at += c->gBlockDims[b];
  const int64_t d = c->gBlockDims[level];
  for (int64_t i = 0; i < d && at + i < q; i++) {
    double sum = 0;
    for (int64_t j = 0; j < d && at + j < q; j++) sum += w->rootPinv[(at + i) * q + at + j] * u[at + j];
    out[i] = sum;
  }
}

int32_t tvlLapSingularRoot(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = w->q, n = w->observations;
  // The root and its products are dense in the subject's q effects: beyond
  // kMaxRootOrder such a point is not evaluated (as an indefinite G).
  if (!c || c->gBlockCount <= 0 || q > kMaxRootOrder) return 33;
  BuildBigG(s, 0);
  if (!c->bigG) return 33;
  if (!w->root) {
    w->root = poolDoubles(s, q * q);
    w->rootPinv = poolDoubles(s, q * q);
    w->zRowsRoot = poolDoubles(s, n * q);
    // The compact form holds no rows: those with every column, for Z root.
    if (w->zCompact && !w->zRowsOriginal) {
      w->zRowsOriginal = poolDoubles(s, n * q);
      for (int64_t o = 0; o < n && w->zRowsOriginal; o++) tvlLapZRowAll(w, o, w->zRowsOriginal + o * q);
      if (!w->zRowsOriginal) w->zRowsRoot = nullptr;
    }
    w->derivRowsU = static_cast<char*>(vmalcp_handler(s->byGroupPool, w->parmCount + 1, 0x3006));
    if (!w->nullEffect) w->nullEffect = static_cast<char*>(vmalcp_handler(s->byGroupPool, q, 0x3006));
    if (!w->root || !w->rootPinv || !w->zRowsRoot || !w->nullEffect || !w->derivRowsU) {
      // The point fails (33), and the step ends as out of memory.
      w->root = nullptr;
      xmemmsg(nullptr);
      xpmlog(839, 877);
      tvlRaise(s, QOR_RC_NO_MEMORY);
      return 33;
    }
  }
  // The root per G block; a negative eigenvalue below the tolerance (as a
  // share of the block's largest) is an indefinite G: not evaluated.
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  std::vector<double> root((size_t)(q * q), 0.0), pinv((size_t)(q * q), 0.0);
  std::vector<char> reached((size_t)q, 0);
  const double* G = c->bigG;
  const bool diagonal = s->diagonalW != 0;
  int64_t at = 0;
  int32_t rank = 0;
  for (int32_t b = 0; b < c->gBlockCount && at < q; b++) {
    const int64_t d = std::min<int64_t>(c->gBlockDims[b], q - at);
    std::vector<double> packed((size_t)(d * (d + 1) / 2)), values((size_t)d), vectors((size_t)(d * d)),
        work((size_t)(9 * d));
    for (int64_t i = 0; i < d; i++)
      for (int64_t j = 0; j <= i; j++)
        packed[(size_t)(i * (i + 1) / 2 + j)] =
            diagonal ? (i == j ? G[at + i] : 0.0) : G[(at + i) * q + at + j];
    if (zeigen2((int32_t)d, packed.data(), values.data(), (int32_t)d, vectors.data(), work.data()) > 0) return 33;
    const double largest = std::fmax(std::fabs(values[0]), std::fabs(values[(size_t)(d - 1)]));
    const double cut = tol * (largest > 0 ? largest : 1.0);
    if (values[(size_t)(d - 1)] < -cut) return 33;
    for (int64_t k = 0; k < d; k++) {
      if (!(values[(size_t)k] > cut)) continue;
      const double r = std::sqrt(values[(size_t)k]);
      reached[(size_t)(at + k)] = 1;
      rank++;
      for (int64_t i = 0; i < d; i++) {
        const double v = vectors[(size_t)(k * d + i)];
        root[(size_t)((at + i) * q + at + k)] = r * v;
        pinv[(size_t)((at + k) * q + at + i)] = v / r;
      }
    }
    at += d;
  }
  // Effects whose G rows are 0 get exact zeros in the root.
  for (int64_t i = 0; i < q; i++) {
    bool zero = true;
    for (int64_t j = 0; j < q && zero; j++) zero = diagonal ? G[i] == 0.0 : G[i * q + j] == 0.0;
    if (!zero) continue;
    for (int64_t k = 0; k < q; k++) root[(size_t)(i * q + k)] = pinv[(size_t)(k * q + i)] = 0.0;
  }
  // The quadrature's gradient at such a point would miss the free
  // parameters' changes out of the span: not evaluated, as an indefinite G.
  if (s->method == TVL_METHOD_QUAD && freeChangeLeavesSpan(s, root.data(), pinv.data())) return 33;
  // The EBEs of the last point (u) into the new root's coordinates.
  if (w->rootCoords) tvlLapLeaveRootCoords(s, 0);
  std::memcpy(w->root, root.data(), sizeof(double) * (size_t)(q * q));
  std::memcpy(w->rootPinv, pinv.data(), sizeof(double) * (size_t)(q * q));
  std::vector<double> b((size_t)q);
  for (double* a : {w->ebe, w->ebeBackup}) {
    if (!a) continue;
    for (int64_t i = 0; i < w->subjects; i++) {
      for (int32_t l = 0, off = 0; l < c->gBlockCount && off < q; off += c->gBlockDims[l], l++)
        singGpic(s, l, a + i * q, b.data() + off);
      std::memcpy(a + i * q, b.data(), sizeof(double) * (size_t)q);
    }
  }
  w->rootCoords = 1;
  // Z root, from the Z rows with every column.
  if (!w->zRowsOriginal) w->zRowsOriginal = w->zRowsAll ? w->zRowsAll : w->zRows;
  const double* Z = w->zRowsOriginal;
  for (int64_t o = 0; o < n; o++) {
    const double* z = Z + o * q;
    double* t = w->zRowsRoot + o * q;
    for (int64_t k = 0; k < q; k++) {
      double sum = 0;
      for (int64_t j = 0; j < q; j++) sum += z[j] * root[(size_t)(j * q + k)];
      t[k] = sum;
    }
  }
  w->zRows = w->zRowsRoot;
  std::memset(w->gFull, 0, sizeof(double) * (size_t)tvlLapGValues(w));
  std::memset(w->gInv, 0, sizeof(double) * (size_t)tvlLapGValues(w));
  for (int64_t k = 0; k < q; k++) w->gFull[tvlLapGDiagAt(w, k)] = w->gInv[tvlLapGDiagAt(w, k)] = 1.0;
  w->logDetG = 0;
  w->nullCount = 0;
  for (int64_t k = 0; k < q; k++) {
    w->nullEffect[k] = reached[(size_t)k] ? 0 : 1;
    w->nullCount += reached[(size_t)k] ? 0 : 1;
  }
  w->rank = rank;
  w->singularG = 1;
  return 0;
}

void tvlLapLeaveRootCoords(TvlProcState* s, int32_t results) {
  TvlLapWork* w = s->lapWork;
  if (!w || !w->rootCoords) return;
  const int64_t q = w->q, N = w->subjects, qq = q * (q + 1) / 2, m = w->parmCount;
  const double* R = w->root;
  if (results) tvlLapStoredInverseNow(s);
  transformRows(R, w->ebe, N, q);
  if (w->ebeBackup) transformRows(R, w->ebeBackup, N, q);
  if (results) {
    // H_u^-1 = root H_b^-1 root', and du/dtheta = root db/dtheta.
    for (int64_t i = 0; i < N; i++) {
      // (The compact form holds no inverse when none could be formed.)
      if (w->inverses) tvlLapCongruence(R, w->inverses + i * qq, w->inverses + i * qq, q);
      // The rows the Laplace gradient wrote in the coordinates of u stay.
      for (int64_t j = 0; j < m && w->ebeDerivs; j++)
        if (!w->derivRowsU[j]) transformRows(R, w->ebeDerivs + i * m * q + j * q, 1, q);
    }
  }
  w->rootCoords = 0;
  if (w->singularG) {
    w->singularG = 0;
    w->zRows = w->zCompact ? nullptr : w->zRowsOriginal;
    w->nullCount = 0;
    w->prepared = 0;
    w->havePoint = 0;
    if (results) {
      // The u of every effect: those whose G rows are 0 are left out.
      tvlLapBuildG(s);
      tvlLapLeaveOutNullEffects(s);
    }
  }
}
