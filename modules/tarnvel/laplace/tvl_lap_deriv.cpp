// The gradient of the Laplace and quadrature objectives. The EBE u(theta)
// of a subject moves with the parameters: du/dtheta = -H^-1 d2f/du dtheta
// (the implicit derivatives), and the derivative of log det H needs the
// third derivatives of the conditional log likelihood in the linear
// predictor. Per subject the gradient of -log L_i is formed and the sum is
// doubled.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_lap_worker.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/runtime/pool_handlers.h"
#include "random/tvl_random.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// The per-subject pieces of the derivative pass, dense.
// A cleared array of doubles in pass area slot of the work (or of its own
// when the pool has none).
struct PassArray {
  double* p = nullptr;
  size_t n = 0;
  std::vector<double> own;
  double* data() { return p; }
  const double* data() const { return p; }
  double* begin() { return p; }
  double* end() { return p + n; }
  const double* begin() const { return p; }
  bool empty() const { return n == 0; }
  double& operator[](size_t i) { return p[i]; }
  double operator[](size_t i) const { return p[i]; }
};

enum : int32_t { kPassBlocks = 0, kPassDGinv = 1, kPassBj = 2, kPassGdot = 3, kPassDG = 4 };

// G^-1 dG G^-1 held by its diagonals: a diagonal G outside quadrature.
bool diagonalDGinv(const TvlLapWork* w) { return w->diagonalG && !w->singularG && !w->quad; }

void passAssign(TvlProcState* s, int32_t slot, PassArray* a, size_t n) {
  TvlLapWork* w = s->lapWork;
  if ((int64_t)n > w->passAreaSize[slot]) {
    if (w->passArea[slot]) vmfree_handler(s->byGroupPool, w->passArea[slot], -1, 4);
    w->passArea[slot] = s->byGroupPool ? static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (int64_t)(n > 0 ? n : 1), 0x3006)) : nullptr;
    w->passAreaSize[slot] = w->passArea[slot] ? (int64_t)n : 0;
  }
  if (w->passArea[slot]) {
    a->p = w->passArea[slot];
  } else {
    a->own.assign(n > 0 ? n : 1, 0.0);
    a->p = a->own.data();
  }
  a->n = n;
  std::fill(a->p, a->p + n, 0.0);
}

struct DerivWork {
  int64_t m, q, qq;
  std::vector<double> gradL;    // m: dl/dtheta (explicit)
  std::vector<double> gradU;    // q: dl/du
  std::vector<double> cross;    // m x q: -d2f/dtheta du (R)
  PassArray blocks;             // (m + q) packed q: -dH/dtheta explicit, then -dH/du_k
  // With one subject of every effect and a diagonal G the explicit blocks
  // hold only the elements of bAt (bStride = bCount of them, else qq).
  bool patternBlocks = false;
  int64_t bStride = 0, bCount = 0;
  const int64_t* bAt = nullptr;
  const int64_t* bDiag = nullptr;
  std::vector<int64_t> ownBAt, ownBDiag;
  // Each element of the pattern of -dH/du_k (tAt) as its index in bAt.
  const int64_t* tInB = nullptr;
  std::vector<int64_t> ownTInB;
  std::vector<double> implicit; // m x q: D = R H^-1
  std::vector<double> trGdot, uGu;  // per covariance parameter
  std::vector<double> logDetDeriv;  // m: tr(H^-1 B_j) = -d log det H / dtheta_j
  PassArray dGinv;              // c packed q: G^-1 dG G^-1 (c diagonals of q, dGinvStride = q, for a diagonal G)
  int64_t dGinvStride = 0;
  PassArray gdot;               // packed q: the dG being formed
  PassArray dGKept;             // c packed q, or c diagonals of q (dGStride = q) for a diagonal G
  int64_t dGStride = 0;
  std::vector<int32_t> hasG;    // c
  std::vector<double> dGu;      // c packed q: dG in the coordinates of u (a singular G)
  // One subject of every effect (a model without SUBJECT= effects): the
  // blocks -dH/du_k by the elements the observations reach, their packed
  // positions ascending and their values, instead of q dense blocks.
  bool sparseT = false;
  const int64_t* tStart = nullptr;    // q + 1: the first element of each k
  const int64_t* tAt = nullptr;       // the packed positions, ascending per k
  const int64_t* tObsSlotStart = nullptr;  // the work's slots, with its pattern
  const int64_t* tObsSlot = nullptr;
  std::vector<double> tValue;         // their values
  std::vector<int64_t> ownStart, ownAt;  // the pattern while effects are left out
};

// The pattern of the blocks -dH/du_k over the current index into start (q +
// 1) and at.
void derivPattern(const TvlLapWork* w, std::vector<int64_t>* start, std::vector<int64_t>* at) {
  const int64_t q = w->q;
  std::vector<std::vector<int64_t>> byK((size_t)q);
  std::vector<int64_t> nz;
  for (int64_t o = w->subjectStart[0]; o < w->subjectStart[w->subjects]; o++) {
    nz.clear();
    const int32_t* loaded = nullptr;
    const double* values = nullptr;
    const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &values);
    if (count >= 0) nz.assign(loaded, loaded + count);
    for (int64_t j = 0; j < q && count < 0; j++)
      if (w->zRows[o * q + j] != 0) nz.push_back(j);
    for (int64_t k : nz)
      for (size_t y1 = 0; y1 < nz.size(); y1++)
        for (size_t y2 = 0; y2 <= y1; y2++) byK[(size_t)k].push_back(lapAt(nz[y1], nz[y2]));
  }
  start->assign((size_t)q + 1, 0);
  at->clear();
  for (int64_t k = 0; k < q; k++) {
    std::vector<int64_t>& e = byK[(size_t)k];
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    (*start)[(size_t)k] = (int64_t)at->size();
    at->insert(at->end(), e.begin(), e.end());
    std::vector<int64_t>().swap(e);
  }
  (*start)[(size_t)q] = (int64_t)at->size();
}

// Each observation's slots in the pattern (start, at) of the index as set
// up; false when memory is short.
bool keepObsSlots(TvlProcState* s, const int64_t* start, const int64_t* at) {
  TvlLapWork* w = s->lapWork;
  const int64_t n = w->observations;
  auto* slotStart = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n + 1), 0x3006));
  if (!slotStart) return false;
  slotStart[0] = 0;
  for (int64_t o = 0; o < n; o++) {
    const int64_t c = w->zLoadStart[o + 1] - w->zLoadStart[o];
    slotStart[o + 1] = slotStart[o] + c * c * (c + 1) / 2;
  }
  auto* slot = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (slotStart[n] > 0 ? slotStart[n] : 1), 0x3006));
  if (!slot) {
    vmfree_handler(s->byGroupPool, slotStart, -1, 4);
    return false;
  }
  for (int64_t o = 0, p = 0; o < n; o++) {
    const int32_t* nz = w->zLoadColumn + w->zLoadStart[o];
    const int64_t c = w->zLoadStart[o + 1] - w->zLoadStart[o];
    for (int64_t x1 = 0; x1 < c; x1++) {
      const int64_t k = nz[x1];
      for (int64_t y1 = 0; y1 < c; y1++)
        for (int64_t y2 = 0; y2 <= y1; y2++)
          slot[p++] = std::lower_bound(at + start[k], at + start[k + 1], lapAt(nz[y1], nz[y2])) - at;
    }
  }
  w->tObsSlotStart = slotStart;
  w->tObsSlot = slot;
  return true;
}

// d's pattern: the work's, built once over the index as set up, or its own
// while effects are left out (or when the pool has no room).
void usePattern(TvlProcState* s, DerivWork& d) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  const bool setUp = w->nullCount == 0 && !w->rootCoords;
  if (setUp && w->tPatternStart) {
    d.tStart = w->tPatternStart;
    d.tAt = w->tPatternAt;
    d.tObsSlotStart = w->tObsSlotStart;
    d.tObsSlot = w->tObsSlot;
  } else {
    derivPattern(w, &d.ownStart, &d.ownAt);
    d.tStart = d.ownStart.data();
    d.tAt = d.ownAt.data();
    const int64_t n = d.ownStart[(size_t)q];
    int64_t* start = setUp ? static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (q + 1), 0x3006)) : nullptr;
    int64_t* at = start ? static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006)) : nullptr;
    if (at) {
      std::memcpy(start, d.ownStart.data(), sizeof(int64_t) * (size_t)(q + 1));
      if (n > 0) std::memcpy(at, d.ownAt.data(), sizeof(int64_t) * (size_t)n);
      w->tPatternStart = start;
      w->tPatternAt = at;
      d.tStart = start;
      d.tAt = at;
      if (w->zLoadStart) keepObsSlots(s, start, at);
    } else if (start) {
      vmfree_handler(s->byGroupPool, start, -1, 4);
    }
  }
  d.tValue.assign((size_t)d.tStart[(size_t)q], 0.0);
  if (setUp && w->bPatternAt && w->tPatternStart == d.tStart) {
    d.bAt = w->bPatternAt;
    d.bCount = w->bPatternCount;
    d.bDiag = w->bPatternDiag;
    d.tInB = w->tPatternInB;
    return;
  }
  // The union of the blocks' elements and the diagonal.
  const int64_t n = d.tStart[(size_t)q];
  d.ownBAt.assign(d.tAt, d.tAt + n);
  for (int64_t a = 0; a < q; a++) d.ownBAt.push_back(lapAt(a, a));
  std::sort(d.ownBAt.begin(), d.ownBAt.end());
  d.ownBAt.erase(std::unique(d.ownBAt.begin(), d.ownBAt.end()), d.ownBAt.end());
  d.ownBDiag.resize((size_t)q);
  for (int64_t a = 0; a < q; a++)
    d.ownBDiag[(size_t)a] = std::lower_bound(d.ownBAt.begin(), d.ownBAt.end(), lapAt(a, a)) - d.ownBAt.begin();
  d.bAt = d.ownBAt.data();
  d.bCount = (int64_t)d.ownBAt.size();
  d.bDiag = d.ownBDiag.data();
  d.ownTInB.resize((size_t)(n > 0 ? n : 1));
  for (int64_t x = 0; x < n; x++) d.ownTInB[(size_t)x] = std::lower_bound(d.bAt, d.bAt + d.bCount, d.tAt[x]) - d.bAt;
  d.tInB = d.ownTInB.data();
  if (!setUp || w->tPatternStart != d.tStart) return;
  auto* at = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * d.bCount, 0x3006));
  auto* diag = at ? static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * q, 0x3006)) : nullptr;
  auto* inB = diag ? static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006)) : nullptr;
  if (!inB) {
    if (diag) vmfree_handler(s->byGroupPool, diag, -1, 4);
    if (at) vmfree_handler(s->byGroupPool, at, -1, 4);
    return;
  }
  std::memcpy(at, d.bAt, sizeof(int64_t) * (size_t)d.bCount);
  std::memcpy(diag, d.bDiag, sizeof(int64_t) * (size_t)q);
  if (n > 0) std::memcpy(inB, d.tInB, sizeof(int64_t) * (size_t)n);
  w->bPatternAt = at;
  w->bPatternCount = d.bCount;
  w->bPatternDiag = diag;
  w->tPatternInB = inB;
}

int32_t scalePosition(const TvlProcState* s, const TvlLapWork* w) {
  const TvlDistTable* t = s->distTable;
  const int32_t code = s->distCode;
  const int32_t k = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
  return k >= 0 && k < w->scaleCount ? w->fixedCount + w->covCount + k : -1;
}

// Column j of the design as a parameter position, -1 for a singular column.
void fixedPositions(const TvlProcState* s, std::vector<int32_t>* at) {
  at->assign((size_t)s->xColumns, -1);
  int32_t k = 0;
  for (int64_t j = 0; j < s->xColumns; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') (*at)[(size_t)j] = k++;
}

}  // namespace

namespace {

// dG / d theta as a packed q matrix, or (diagonal) its diagonal alone.
int32_t formGdot(TvlProcState* s, TvlCovParm* parm, double* out, bool diagonal) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  std::memset(out, 0, sizeof(double) * (size_t)(diagonal ? q : q * (q + 1) / 2));
  if (!parm || parm->residual || !parm->block) return 1;
  TvlRandomEffect* b = tvlStatementBlock(parm->block);
  if (!b || !b->derivBuffer) return 1;
  tvlgd(s, parm);
  if (s->zeroDerivFlags && s->zeroDerivFlags[parm->ordinal]) return 1;
  const TvlMatrixCache* c = s->matrixCache;
  int64_t offset = 0;
  for (int32_t k = 0; k < c->gBlockCount; k++) {
    const int64_t d = c->gBlockDims[k];
    if (c->gBlockRecords[k] == b && diagonal) {
      for (int64_t i = 0; i < d && offset + i < q; i++)
        out[offset + i] = b->singleColumn ? b->derivBuffer[i] : b->derivBuffer[i * (i + 1) / 2 + i];
    } else if (c->gBlockRecords[k] == b) {
      for (int64_t i = 0; i < d && offset + i < q; i++)
        for (int64_t j = 0; j <= i; j++)
          out[lapAt(offset + i, offset + j)] =
              b->singleColumn ? (i == j ? b->derivBuffer[i] : 0.0) : b->derivBuffer[i * (i + 1) / 2 + j];
    }
    offset += d;
  }
  return 0;
}

}  // namespace

// dG / d theta of one covariance parameter as a packed q matrix; 1 when the
// parameter has no G derivative.
int32_t GetGdot(TvlProcState* s, TvlCovParm* parm, double* out) { return formGdot(s, parm, out, false); }

// The dL of the Cholesky factor L (packed, order n) of A for dA: with
// Phi = L^-1 dA L^-T, dL = L (the lower part of Phi, its diagonal halved).
void CholDer(int64_t n, const double* L, const double* dA, double* out, double* work) {
  // work: n x n dense: X = L^-1 dA, then Phi.
  std::vector<double> X((size_t)(n * n)), P((size_t)(n * n));
  for (int64_t c = 0; c < n; c++)
    for (int64_t i = 0; i < n; i++) {
      double sum = dA[lapAt(i, c)];
      for (int64_t k = 0; k < i; k++) sum -= L[lapAt(i, k)] * X[(size_t)(k * n + c)];
      X[(size_t)(i * n + c)] = sum / L[lapAt(i, i)];
    }
  // Phi = X L^-T: rows of X solved against L.
  for (int64_t r = 0; r < n; r++)
    for (int64_t i = 0; i < n; i++) {
      double sum = X[(size_t)(r * n + i)];
      for (int64_t k = 0; k < i; k++) sum -= L[lapAt(i, k)] * P[(size_t)(r * n + k)];
      P[(size_t)(r * n + i)] = sum / L[lapAt(i, i)];
    }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      double sum = 0;
      for (int64_t k = j; k <= i; k++) {
        const double phi = k == j ? 0.5 * P[(size_t)(k * n + j)] : P[(size_t)(k * n + j)];
        sum += L[lapAt(i, k)] * phi;
      }
      out[lapAt(i, j)] = sum;
    }
  (void)work;
}

// The subject's explicit derivatives at its EBE: dl/dtheta, dl/du, the
// cross derivatives and the Hessian derivative blocks. 0 or 13.
int32_t FunctionalDer(TvlProcState* s, int64_t subject, void* area) {
  DerivWork& d = *static_cast<DerivWork*>(area);
  TvlLapWork* w = s->lapWork;
  const int64_t q = d.q, m = d.m;
  std::fill(d.gradL.begin(), d.gradL.end(), 0.0);
  std::fill(d.gradU.begin(), d.gradU.end(), 0.0);
  std::fill(d.cross.begin(), d.cross.end(), 0.0);
  std::fill(d.blocks.begin(), d.blocks.end(), 0.0);
  std::fill(d.tValue.begin(), d.tValue.end(), 0.0);
  if (s->distCode == 14)
    return MultiFunctionalDer(s, subject, d.gradL.data(), d.gradU.data(), d.cross.data(), d.blocks.data()) ? 13 : 0;
  std::vector<int32_t> at;
  fixedPositions(s, &at);
  const int32_t sp = scalePosition(s, w);
  const double* u = w->ebe + subject * q;
  // The random effects the observation loads (the terms of the others are
  // 0): with one subject of every effect only a few of q.
  std::vector<int64_t> nz((size_t)q), pairAt;
  std::vector<double> zv((size_t)q);
  for (int64_t o = w->subjectStart[subject]; o < w->subjectStart[subject + 1]; o++) {
    const double* x = w->xRows + o * s->xColumns;
    double zu = 0;
    const int32_t* loaded = nullptr;
    const double* values = nullptr;
    int64_t count = tvlLapLoadedEffects(w, o, &loaded, &values);
    if (count < 0) {
      const double* z = w->zRows + o * q;
      count = 0;
      for (int64_t j = 0; j < q; j++) {
        zu += z[j] * u[j];
        if (z[j] != 0) {
          zv[(size_t)count] = z[j];
          nz[(size_t)count++] = j;
        }
      }
    } else {
      for (int64_t x1 = 0; x1 < count; x1++) {
        nz[(size_t)x1] = loaded[x1];
        zv[(size_t)x1] = values[x1];
        zu += values[x1] * u[loaded[x1]];
      }
    }
    tvlLapLoadObservation(s, o);
    const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, 3);
    if (std::isnan(l) || std::isnan(w->obsD1) || std::isnan(w->obsD2) || std::isnan(w->obsD3)) return 13;
    // B (packed) += f z z' over the loaded effects (zv holds their values).
    auto outer = [&](double* B, double f) {
      for (int64_t x1 = 0; x1 < count; x1++) {
        const int64_t a = nz[(size_t)x1];
        for (int64_t x2 = 0; x2 <= x1; x2++) {
          const int64_t b = nz[(size_t)x2];
          B[lapAt(a, b)] += f * zv[(size_t)x1] * zv[(size_t)x2];
        }
      }
    };
    // The explicit blocks by the pattern: each pair's element in it.
    if (d.patternBlocks) {
      pairAt.clear();
      for (int64_t x1 = 0; x1 < count; x1++)
        for (int64_t x2 = 0; x2 <= x1; x2++)
          pairAt.push_back(std::lower_bound(d.bAt, d.bAt + d.bCount, lapAt(nz[(size_t)x1], nz[(size_t)x2])) - d.bAt);
    }
    auto explicitOuter = [&](int64_t k, double f) {
      if (!d.patternBlocks) return outer(d.blocks.data() + k * d.qq, f);
      double* B = d.blocks.data() + k * d.bStride;
      size_t y = 0;
      for (int64_t x1 = 0; x1 < count; x1++)
        for (int64_t x2 = 0; x2 <= x1; x2++) B[pairAt[y++]] += f * zv[(size_t)x1] * zv[(size_t)x2];
    };
    for (int64_t j = 0; j < s->xColumns; j++) {
      const int32_t k = at[(size_t)j];
      if (k < 0 || x[j] == 0) continue;
      d.gradL[(size_t)k] += w->obsD1 * x[j];
      for (int64_t x1 = 0; x1 < count; x1++) {
        const int64_t a = nz[(size_t)x1];
        d.cross[(size_t)(k * q + a)] += w->obsD2 * x[j] * zv[(size_t)x1];
      }
      explicitOuter(k, w->obsD3 * x[j]);
    }
    if (sp >= 0) {
      d.gradL[(size_t)sp] += w->obsScaleD1;
      for (int64_t x1 = 0; x1 < count; x1++) {
        const int64_t a = nz[(size_t)x1];
        d.cross[(size_t)(sp * q + a)] += w->obsScaleD2 * zv[(size_t)x1];
      }
      explicitOuter(sp, w->obsScaleD3);
    }
    // The observation's slots in the pattern, when its effects are those of
    // the index as set up.
    const int64_t* slot = d.tObsSlot && loaded == w->zLoadColumn + w->zLoadStart[o] ? d.tObsSlot + d.tObsSlotStart[o]
                                                                                   : nullptr;
    for (int64_t x1 = 0; x1 < count; x1++) {
      const int64_t k = nz[(size_t)x1];
      d.gradU[(size_t)k] += w->obsD1 * zv[(size_t)x1];
      if (d.sparseT && slot) {
        const double f = w->obsD3 * zv[(size_t)x1];
        for (int64_t y1 = 0; y1 < count; y1++)
          for (int64_t y2 = 0; y2 <= y1; y2++) d.tValue[(size_t)*slot++] += f * zv[(size_t)y1] * zv[(size_t)y2];
        continue;
      }
      if (!d.sparseT) {
        outer(d.blocks.data() + (m + k) * d.qq, w->obsD3 * zv[(size_t)x1]);
        continue;
      }
      const int64_t* at = d.tAt + d.tStart[k];
      const int64_t* atEnd = d.tAt + d.tStart[k + 1];
      double* value = d.tValue.data() + d.tStart[k];
      const double f = w->obsD3 * zv[(size_t)x1];
      for (int64_t y1 = 0; y1 < count; y1++) {
        const int64_t a = nz[(size_t)y1];
        for (int64_t y2 = 0; y2 <= y1; y2++) {
          const int64_t b = nz[(size_t)y2];
          const size_t e = (size_t)(std::lower_bound(at, atEnd, lapAt(a, b)) - at);
          value[e] += f * zv[(size_t)y1] * zv[(size_t)y2];
        }
      }
    }
  }
  return 0;
}

namespace {

// The G terms of the covariance parameters for the subject's EBE.
void gTerms(TvlProcState* s, DerivWork& d, const double* u) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = d.q;
  std::vector<double> Gu((size_t)q);
  FormInvGu(s, Gu.data(), u);
  for (int32_t k = 0; k < w->covCount; k++) {
    if (!d.hasG[(size_t)k]) continue;
    const int64_t pos = w->fixedCount + k;
    const double* DG = d.dGinv.data() + k * d.dGinvStride;
    double* R = d.cross.data() + pos * q;
    double uGu = 0;
    if (w->diagonalG && !w->singularG) {
      // G^-1 dG G^-1 is diagonal: element by element.
      double* B = d.blocks.data() + pos * (d.patternBlocks ? d.bStride : d.qq);
      const bool packed = d.dGinvStride == d.qq;
      for (int64_t a = 0; a < q; a++) {
        const double e = DG[packed ? lapAt(a, a) : a];
        R[a] += e * u[a];
        uGu += e * u[a] * u[a];
        B[d.patternBlocks ? d.bDiag[a] : lapAt(a, a)] += e;
      }
      d.uGu[(size_t)k] = uGu;
      continue;
    }
    for (int64_t a = 0; a < q; a++) {
      double sum = 0;
      for (int64_t b = 0; b < q; b++) sum += DG[lapAt(a, b)] * u[b];
      R[a] += sum;
      uGu += u[a] * sum;
    }
    d.uGu[(size_t)k] = uGu;
    double* B = d.blocks.data() + pos * d.qq;
    for (int64_t e = 0; e < d.qq; e++) B[e] += DG[e];
  }
}

// dG in the coordinates of the root of a singular G: rootPinv dG rootPinv'.
// With G = I there it is the derivative along the changes of G within its
// span (exact for a parameter held, or whose dG lies in that span).
void rootDerivative(const TvlLapWork* w, double* dG) { tvlLapCongruence(w->rootPinv, dG, dG, w->q); }

// The dimensions and zeroed areas of the derivative pass, and the G terms
// that are the same for every subject: G^-1 dG G^-1 and tr(G^-1 dG) of each
// covariance parameter with a G derivative (dG kept in the work's dG).
void beginDerivWork(TvlProcState* s, DerivWork& d) {
  TvlLapWork* w = s->lapWork;
  const int64_t m = w->parmCount, q = w->q, qq = q * (q + 1) / 2;
  if (w->derivRowsU) std::memset(w->derivRowsU, 0, (size_t)m);
  d.m = m;
  d.q = q;
  d.qq = qq;
  d.gradL.assign((size_t)m, 0.0);
  d.gradU.assign((size_t)q, 0.0);
  d.cross.assign((size_t)(m * q), 0.0);
  d.sparseT = w->sparseSet && s->distCode != 14;
  // The elements of each -dH/du_k: those of the effects observed with k.
  if (d.sparseT) usePattern(s, d);
  d.patternBlocks = d.sparseT && w->diagonalG && !w->singularG;
  d.bStride = d.patternBlocks ? d.bCount : qq;
  passAssign(s, kPassBlocks, &d.blocks, (size_t)(d.sparseT ? m * d.bStride : (m + q) * qq));
  d.implicit.assign((size_t)(m * q), 0.0);
  d.trGdot.assign((size_t)w->covCount + 1, 0.0);
  d.uGu.assign((size_t)w->covCount + 1, 0.0);
  d.logDetDeriv.assign((size_t)m, 0.0);
  // A diagonal G (outside quadrature, which reads them packed) keeps each
  // G^-1 dG G^-1 by its diagonal alone.
  d.dGinvStride = diagonalDGinv(w) ? q : qq;
  passAssign(s, kPassDGinv, &d.dGinv, (size_t)((w->covCount + 1) * d.dGinvStride));
  d.hasG.assign((size_t)w->covCount + 1, 0);
  // X (q x q) serves the G blocks that are not diagonal. Each dG is formed
  // in one area; the work's dG keeps it (by its diagonal for a diagonal G)
  // for the one-sided derivatives.
  d.dGStride = w->diagonalG && !w->singularG ? q : qq;
  passAssign(s, kPassDG, &d.dGKept, (size_t)((w->covCount > 0 ? w->covCount : 1) * d.dGStride));
  w->dG = d.dGKept.data();
  const bool diagonal = d.dGStride == q;
  // A diagonal G forms each dG's diagonal in its place, the others in the one area.
  if (!diagonal) passAssign(s, kPassGdot, &d.gdot, (size_t)qq);
  std::vector<double> X;
  int32_t k = 0;
  for (TvlCovParm* c = s->covParmList; c && k < w->covCount; c = c->next, k++) {
    double* dG = diagonal ? w->dG + k * q : d.gdot.data();
    if (formGdot(s, c, dG, diagonal) != 0) continue;
    if (w->singularG) {
      if (d.dGu.empty()) d.dGu.assign((size_t)((w->covCount + 1) * qq), 0.0);
      std::memcpy(d.dGu.data() + k * qq, dG, sizeof(double) * (size_t)qq);
      rootDerivative(w, dG);
    }
    d.hasG[(size_t)k] = 1;
    if (!diagonal) std::memcpy(w->dG + k * qq, dG, sizeof(double) * (size_t)qq);
    if (diagonal) {
      // tr(G^-1 dG) and G^-1 dG G^-1 from the diagonals: g_m dG_m, dG_m g_m^2.
      double tr = 0;
      double* DG = d.dGinv.data() + k * d.dGinvStride;
      const bool packed = d.dGinvStride == qq;
      for (int64_t a = 0; a < q; a++) {
        const double g = w->gInv[tvlLapGDiagAt(w, a)], e = dG[a];
        tr += g * e;
        DG[packed ? lapAt(a, a) : a] = e * g * g;
      }
      d.trGdot[(size_t)k] = tr;
      continue;
    }
    X.resize((size_t)(q * q));
    for (int64_t a = 0; a < q; a++)
      for (int64_t b = 0; b < q; b++) {
        double sum = 0;
        for (int64_t e = 0; e < q; e++) sum += tvlLapGElement(w, w->gInv, a, e) * dG[lapAt(e, b)];
        X[(size_t)(a * q + b)] = sum;
      }
    double tr = 0;
    for (int64_t a = 0; a < q; a++) tr += X[(size_t)(a * q + a)];
    d.trGdot[(size_t)k] = tr;
    double* DG = d.dGinv.data() + k * d.dGinvStride;
    for (int64_t a = 0; a < q; a++)
      for (int64_t b = 0; b <= a; b++) {
        double sum = 0;
        for (int64_t e = 0; e < q; e++) sum += X[(size_t)(a * q + e)] * tvlLapGElement(w, w->gInv, e, b);
        DG[lapAt(a, b)] = sum;
      }
  }
}

// Subject i's explicit derivatives and its implicit ones, du/dtheta = D =
// R H^-1 (m rows of q), into d.implicit and the subject's rows of
// ebeDerivs: 0, or 13 when the derivative functional fails.
int32_t subjectEbeDerivs(TvlProcState* s, int64_t i, DerivWork& d) {
  TvlLapWork* w = s->lapWork;
  const int64_t m = d.m, q = d.q, qq = d.qq;
  if (FunctionalDer(s, i, &d) != 0) return 13;
  gTerms(s, d, w->ebe + i * q);
  // Without a SUBJECT= effect each row is solved with the sparse factor.
  const bool stored = tvlLapStoredSolveRows(s, d.cross.data(), d.implicit.data(), m);
  if (!stored && !tvlLapStoredInverseNow(s)) return 13;
  const double* Hinv = w->inverses + i * qq;
  if (!stored)
    for (int64_t j = 0; j < m; j++)
      for (int64_t a = 0; a < q; a++) {
        double sum = 0;
        for (int64_t b = 0; b < q; b++) sum += d.cross[(size_t)(j * q + b)] * Hinv[lapAt(b, a)];
        d.implicit[(size_t)(j * q + a)] = sum;
      }
  for (int64_t e = 0; e < m * q; e++)
    if (std::isnan(d.implicit[(size_t)e])) return 13;
  std::memcpy(w->ebeDerivs + i * m * q, d.implicit.data(), sizeof(double) * (size_t)(m * q));
  return 0;
}

// The one-sided derivative of subject i's -log L at a free variance
// component t = 0 (its effects J left out of the point, dGDiag the diagonal
// of its G derivative): with u_J = t D g_J to first order (D the diagonal of dG on
// J, g = dl/du and A = -d2l/du du' at the mode, H_oo the Hessian of the
// other effects),
//   1/2 [ -g_J' D g_J + tr(D A_JJ) - tr(D A_Jo H_oo^-1 A_oJ) + tr(H_oo^-1 dA_oo/dt) ],
// the last term through the third derivatives and the modes' movement
// du_o/dt = -H_oo^-1 A_oJ D g_J. NaN when an observation fails.
double nullVarianceGradient(TvlProcState* s, int64_t i, const double* dGDiag) {
  if (s->distCode == 14) return tvlMultiNullVarianceGradient(s, i, dGDiag);
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  if (!tvlLapStoredInverseNow(s)) return std::nan("");
  const double* Hinv = w->inverses + i * qq;
  const double* u = w->ebe + i * q;
  std::vector<char> other((size_t)q);
  for (int64_t a = 0; a < q; a++) other[(size_t)a] = !tvlLapIsNullEffect(s, a);
  const int64_t first = w->subjectStart[i], count = w->subjectStart[i + 1] - first;
  // -d2l/du du' by the columns of the left-out effects J alone (the terms
  // read no others): q values for each.
  std::vector<int64_t> jColumn((size_t)q, -1);
  int64_t columns = 0;
  for (int64_t a = 0; a < q; a++)
    if (!other[(size_t)a] && dGDiag[a] != 0) jColumn[(size_t)a] = columns++;
  std::vector<double> g((size_t)q, 0.0), A((size_t)(columns * q), 0.0), d3((size_t)count);
  // Each observation's terms over the effects it loads, every effect as set
  // up (the others' terms are 0 and leave the sums as they are).
  const int64_t* start = w->zLoadStart;
  const int32_t* column = w->zLoadColumn;
  const double* value = w->zLoadValue;
  for (int64_t o = first; o < first + count; o++) {
    double zu = 0;
    for (int64_t k = start[o]; k < start[o + 1]; k++)
      if (other[(size_t)column[k]]) zu += value[k] * u[column[k]];
    tvlLapLoadObservation(s, o);
    const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, 3);
    if (std::isnan(l) || std::isnan(w->obsD1) || std::isnan(w->obsD2) || std::isnan(w->obsD3)) return std::nan("");
    d3[(size_t)(o - first)] = w->obsD3;
    for (int64_t k = start[o]; k < start[o + 1]; k++) {
      const int64_t a = column[k];
      g[(size_t)a] += w->obsD1 * value[k];
      for (int64_t e = start[o]; e < start[o + 1]; e++)
        if (jColumn[(size_t)column[e]] >= 0) A[(size_t)(jColumn[(size_t)column[e]] * q + a)] -= w->obsD2 * value[k] * value[e];
    }
  }
  std::vector<double> du((size_t)q);
  double result = tvlLapNullVarianceTerms(s, dGDiag, g.data(), A.data(), jColumn.data(), Hinv, du.data());
  std::vector<int64_t> nz;
  for (int64_t o = first; o < first + count; o++) {
    double deta = 0, zHz = 0;
    nz.clear();
    for (int64_t k = start[o]; k < start[o + 1]; k++) {
      deta += value[k] * du[(size_t)column[k]];
      if (other[(size_t)column[k]]) nz.push_back(k);
    }
    for (int64_t x : nz)
      for (int64_t y : nz) zHz += value[x] * Hinv[lapAt(column[x], column[y])] * value[y];
    result -= d3[(size_t)(o - first)] * deta * zHz;
  }
  return 0.5 * result;
}

// The G-side derivatives of subject i's -log L under Laplace at a singular
// G, in the coordinates of u, where the root's coordinates do not see the
// changes of G out of its span. With a = dl/du and H_d = -d2l/du du' at the
// mode and K = root H_b^-1 root' (the modes' covariance), for each dG
//   1/2 [ -a'dG a + tr(H_d dG) - tr(H_d K H_d dG) - sum_o d3_o (z_o'du)(z_o'K z_o) ]
// with du = (I - K H_d) dG a the movement of the mode (at a positive
// definite G this is the regular gradient). Into g at the parameters'
// positions; false when an observation fails.
bool singularGGradient(TvlProcState* s, int64_t i, const DerivWork& d, double* g) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = d.q, qq = d.qq;
  if (!tvlLapStoredInverseNow(s)) return false;
  const double* R = w->root;
  const double* P = w->inverses + i * qq;
  const double* b = w->ebe + i * q;
  std::vector<double> Kp((size_t)qq), K((size_t)(q * q)), a((size_t)q, 0.0), H((size_t)(q * q), 0.0);
  tvlLapCongruence(R, P, Kp.data(), q);
  for (int64_t r = 0; r < q; r++)
    for (int64_t k = 0; k < q; k++) K[(size_t)(r * q + k)] = Kp[(size_t)lapAt(r, k)];
  const int64_t first = w->subjectStart[i], count = w->subjectStart[i + 1] - first;
  std::vector<double> d3((size_t)count), zKz((size_t)count);
  for (int64_t o = first; o < first + count; o++) {
    const double* zb = w->zRowsRoot + o * q;
    const double* z = w->zRowsOriginal + o * q;
    double eta = 0;
    for (int64_t j = 0; j < q; j++) eta += zb[j] * b[j];
    tvlLapLoadObservation(s, o);
    const double l = GetCMPlogl(tvlLapXbeta(s, o), eta, s, 3);
    if (std::isnan(l) || std::isnan(w->obsD1) || std::isnan(w->obsD2) || std::isnan(w->obsD3)) return false;
    d3[(size_t)(o - first)] = w->obsD3;
    double v = 0;
    for (int64_t r = 0; r < q; r++) {
      if (z[r] == 0) continue;
      a[(size_t)r] += w->obsD1 * z[r];
      for (int64_t k = 0; k < q; k++) {
        H[(size_t)(r * q + k)] -= w->obsD2 * z[r] * z[k];
        v += z[r] * K[(size_t)(r * q + k)] * z[k];
      }
    }
    zKz[(size_t)(o - first)] = v;
  }
  // HKH and I - K H_d.
  std::vector<double> KH((size_t)(q * q)), HKH((size_t)(q * q)), dGa((size_t)q), du((size_t)q);
  for (int64_t r = 0; r < q; r++)
    for (int64_t k = 0; k < q; k++) {
      double sum = 0;
      for (int64_t j = 0; j < q; j++) sum += K[(size_t)(r * q + j)] * H[(size_t)(j * q + k)];
      KH[(size_t)(r * q + k)] = sum;
    }
  for (int64_t r = 0; r < q; r++)
    for (int64_t k = 0; k < q; k++) {
      double sum = 0;
      for (int64_t j = 0; j < q; j++) sum += H[(size_t)(r * q + j)] * KH[(size_t)(j * q + k)];
      HKH[(size_t)(r * q + k)] = sum;
    }
  for (int32_t k = 0; k < w->covCount; k++) {
    if (!d.hasG[(size_t)k]) continue;
    const double* dG = d.dGu.data() + k * qq;
    double aGa = 0, trH = 0, trHKH = 0;
    for (int64_t r = 0; r < q; r++) {
      double sum = 0;
      for (int64_t j = 0; j < q; j++) {
        const double e = dG[lapAt(r, j)];
        sum += e * a[(size_t)j];
        trH += H[(size_t)(j * q + r)] * e;
        trHKH += HKH[(size_t)(j * q + r)] * e;
      }
      dGa[(size_t)r] = sum;
      aGa += a[(size_t)r] * sum;
    }
    for (int64_t r = 0; r < q; r++) {
      double sum = dGa[(size_t)r];
      for (int64_t j = 0; j < q; j++) sum -= KH[(size_t)(r * q + j)] * dGa[(size_t)j];
      du[(size_t)r] = sum;
    }
    double third = 0;
    for (int64_t o = first; o < first + count; o++) {
      const double* z = w->zRowsOriginal + o * q;
      double zdu = 0;
      for (int64_t r = 0; r < q; r++) zdu += z[r] * du[(size_t)r];
      third += d3[(size_t)(o - first)] * zdu * zKz[(size_t)(o - first)];
    }
    g[w->fixedCount + k] = 0.5 * (-aGa + trH - trHKH - third);
    // The mode's movement, in the coordinates of u (the root's do not hold it).
    std::memcpy(w->ebeDerivs + (i * d.m + w->fixedCount + k) * q, du.data(), sizeof(double) * (size_t)q);
    w->derivRowsU[w->fixedCount + k] = 1;
  }
  return true;
}

}  // namespace

int32_t PrepCovU(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w) return 13;
  // The solutions at the point (an unchanged point keeps them).
  if (TVLlap(s) != 0) return 13;
  const int64_t m = w->parmCount, q = w->q;
  if (w->gRootUnavailable) {
    std::memset(w->ebeDerivs, 0, sizeof(double) * (size_t)(w->subjects * m * q));
    return 0;
  }
  DerivWork d;
  beginDerivWork(s, d);
  tvlLoadPassBegin(s);
  int32_t rc = 0;
  for (int64_t i = 0; i < w->subjects && rc == 0; i++) rc = subjectEbeDerivs(s, i, d);
  tvlLoadPassEnd(s);
  return rc;
}

namespace {

// The areas of one subject's gradient beyond the derivative work, reused
// from subject to subject; a worker's are its own (no pool areas).
struct GradientScratch {
  bool ownAreas = false;
  bool byPattern = false;  // B_j by the explicit blocks' pattern (bj)
  std::vector<double> Gu, L, dA, dL, bj, diagOfDG;
  PassArray Bj;
  std::vector<std::vector<int64_t>> held;
};

void scratchArea(TvlProcState* s, GradientScratch& x, int32_t slot, PassArray* a, size_t n) {
  if (!x.ownAreas) return passAssign(s, slot, a, n);
  a->own.assign(n > 0 ? n : 1, 0.0);
  a->p = a->own.data();
  a->n = n;
}

void beginScratch(TvlProcState* s, const DerivWork& d, bool ownAreas, GradientScratch& x) {
  TvlLapWork* w = s->lapWork;
  const int64_t m = w->parmCount, q = w->q, qq = q * (q + 1) / 2;
  x.ownAreas = ownAreas;
  // The factor of H^-1 and its derivatives serve the quadrature alone.
  const size_t quadQQ = w->quad ? (size_t)qq : 0;
  x.Gu.assign((size_t)q, 0.0);
  x.L.assign(quadQQ, 0.0);
  x.dA.assign(quadQQ, 0.0);
  x.dL.assign(quadQQ * (size_t)m, 0.0);
  // B_j whole, or by the explicit blocks' pattern (bj) when the factor's
  // trace reads it so; whole from the first B_j it does not.
  x.byPattern = d.patternBlocks && !w->quad;
  if (!x.byPattern) scratchArea(s, x, kPassBj, &x.Bj, (size_t)qq);
  x.bj.assign(x.byPattern ? (size_t)d.bCount : 0, 0.0);
  x.held.assign((size_t)q, {});
}

// Subject i's share of the gradient of -log L (its weight applied) into g
// (m values): 0, or 13 when a derivative or the quadrature fails. nullFree
// marks the free variance components at 0.
int32_t subjectGradient(TvlProcState* s, int64_t i, DerivWork& d, GradientScratch& x, const char* nullFree,
                        double* g) {
  TvlLapWork* w = s->lapWork;
  const int64_t m = w->parmCount, q = w->q, qq = q * (q + 1) / 2;
  const bool byPattern = x.byPattern;
  PassArray& Bj = x.Bj;
  std::vector<double>& bj = x.bj;
  std::vector<double>& L = x.L;
  std::vector<double>& dL = x.dL;
  const double* u = w->ebe + i * q;
  if (subjectEbeDerivs(s, i, d) != 0) return 13;
  const double* Hinv = w->inverses + i * qq;
  // B_j = -dH/dtheta_j in total; tr(H^-1 B_j).
  if (w->quad) tvlLapChol(w->inverses + i * qq, L.data(), q, 0, nullptr);
  // The elements each third-derivative block T_k holds (with one subject
  // of every effect only those of the effects observed with k).
  for (int64_t k = 0; k < q && !d.sparseT; k++) {
    std::vector<int64_t>& at = x.held[(size_t)k];
    at.clear();
    const double* T = d.blocks.data() + (m + k) * qq;
    for (int64_t e = 0; e < qq; e++)
      if (T[e] != 0) at.push_back(e);
  }
  for (int64_t j = 0; j < m; j++) {
    double tr = 0;
    if (byPattern) {
      const double* Bp = d.blocks.data() + j * d.bStride;
      std::copy(Bp, Bp + d.bCount, bj.begin());
      for (int64_t k = 0; k < q; k++) {
        const double f = d.implicit[(size_t)(j * q + k)];
        for (int64_t e = d.tStart[k]; e < d.tStart[k + 1]; e++) bj[(size_t)d.tInB[e]] += f * d.tValue[(size_t)e];
      }
      if (tvlLapStoredTracePattern(s, d.bAt, bj.data(), d.bCount, &tr)) {
        if (std::isnan(tr)) return 13;
        d.logDetDeriv[(size_t)j] = tr;
        continue;
      }
      // Every element Bj can hold is set anew.
      if (Bj.empty()) scratchArea(s, x, kPassBj, &Bj, (size_t)qq);
      for (int64_t e = 0; e < d.bCount; e++) Bj[(size_t)d.bAt[e]] = bj[(size_t)e];
    } else {
      std::copy(d.blocks.begin() + j * qq, d.blocks.begin() + (j + 1) * qq, Bj.begin());
    }
    // (bj holds the third-derivative terms already.)
    for (int64_t k = 0; k < q && !byPattern; k++) {
      const double f = d.implicit[(size_t)(j * q + k)];
      if (d.sparseT) {
        for (int64_t e = d.tStart[k]; e < d.tStart[k + 1]; e++) Bj[(size_t)d.tAt[e]] += f * d.tValue[(size_t)e];
        continue;
      }
      const double* T = d.blocks.data() + (m + k) * qq;
      for (int64_t e : x.held[(size_t)k]) Bj[(size_t)e] += f * T[e];
    }
    if (!tvlLapStoredTrace(s, Bj.data(), &tr)) {
      tr = tvlLapStoredInverseNow(s) ? 0.0 : std::nan("");
      for (int64_t a = 0; a < q && !std::isnan(tr); a++)
        for (int64_t b = 0; b < q; b++) tr += w->inverses[i * qq + lapAt(a, b)] * Bj[(size_t)lapAt(b, a)];
    }
    if (std::isnan(tr)) return 13;
    d.logDetDeriv[(size_t)j] = tr;
    if (w->quad) {
      // d(2 H^-1) = 2 H^-1 B_j H^-1, and the derivative of its factor
      // (the factor of H^-1 times sqrt 2).
      for (int64_t a = 0; a < q; a++)
        for (int64_t b = 0; b <= a; b++) {
          double sum = 0;
          for (int64_t e = 0; e < q; e++)
            for (int64_t f = 0; f < q; f++) sum += Hinv[lapAt(a, e)] * Bj[(size_t)lapAt(e, f)] * Hinv[lapAt(f, b)];
          x.dA[(size_t)lapAt(a, b)] = sum;
        }
      CholDer(q, L.data(), x.dA.data(), dL.data() + j * qq, nullptr);
      for (int64_t e = 0; e < qq; e++) dL[(size_t)(j * qq + e)] *= 1.4142135623730951;
    }
  }
  if (w->quad) {
    w->quadDerivs = dL.data();
    w->quadImplicit = d.implicit.data();
    w->quadDGinv = d.dGinv.data();
    w->quadHasG = d.hasG.data();
    std::memcpy(w->hInv, Hinv, sizeof(double) * (size_t)qq);
    w->logDetInverse = 0;
    double ldH = 0;
    std::vector<double> Lh((size_t)qq);
    tvlLapChol(Hinv, Lh.data(), q, 0, &ldH);
    w->logDetInverse = ldH;
    QuadScale(s);
    if (QuadAccum(s, i, 1) != 0) return 13;
    for (int64_t j = 0; j < m; j++) g[j] = w->quad->gradientQ[j] - 0.5 * d.logDetDeriv[(size_t)j];
    for (int32_t k = 0; k < w->covCount; k++) g[w->fixedCount + k] += 0.5 * d.trGdot[(size_t)k];
  } else {
    FormInvGu(s, x.Gu.data(), u);
    for (int64_t j = 0; j < m; j++) {
      double sum = d.gradL[(size_t)j];
      for (int64_t a = 0; a < q; a++) sum += d.implicit[(size_t)(j * q + a)] * (d.gradU[(size_t)a] - x.Gu[(size_t)a]);
      g[j] = -sum - 0.5 * d.logDetDeriv[(size_t)j];
    }
    for (int32_t k = 0; k < w->covCount; k++)
      g[w->fixedCount + k] += 0.5 * d.trGdot[(size_t)k] - 0.5 * d.uGu[(size_t)k];
    // A free variance component at 0: its effects are out of the point,
    // and its derivative is the one-sided one from above.
    for (int32_t k = 0; k < w->covCount && w->nullCount > 0; k++) {
      if (!nullFree[k]) continue;
      const double* dGDiag = w->dG + k * q;
      if (d.dGStride != q) {
        x.diagOfDG.resize((size_t)q);
        for (int64_t a = 0; a < q; a++) x.diagOfDG[(size_t)a] = w->dG[k * qq + lapAt(a, a)];
        dGDiag = x.diagOfDG.data();
      }
      const double v = nullVarianceGradient(s, i, dGDiag);
      if (std::isnan(v)) return 13;
      g[w->fixedCount + k] = v;
    }
    if (w->singularG && !singularGGradient(s, i, d, g)) return 13;
  }
  // The subject's weight multiplies its whole term.
  if (w->subjectWeight)
    for (int64_t j = 0; j < m; j++) g[j] *= w->subjectWeight[i];
  return 0;
}

// Subject i's share g added to the sums of the pass, in subject order.
void addSubjectGradient(TvlProcState* s, int64_t i, const double* g) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t m = w->parmCount;
  for (int64_t j = 0; j < m; j++) pb->gradient[j] += g[j];
  // The subject's share of the gradient of -2 log L, for SUBGRADIENT=
  // (the pass at the final estimates leaves the values it writes).
  if (double* share = tvlOutSubjectGradient(s, i, m, w->subjects))
    for (int64_t j = 0; j < m; j++) share[j] = 2 * g[j];
  if (w->sandwichMeat)
    for (int64_t a = 0; a < m; a++)
      for (int64_t b = 0; b <= a; b++) w->sandwichMeat[lapAt(a, b)] += g[a] * g[b];
}

// The gradient pass on the step's threads: each worker forms whole
// subjects' shares into their own slots, added afterwards in subject order
// on this thread, so the sums are those of the serial loop. A subject a
// worker cannot finish (an observation the native family leaves to the
// program, a failed derivative) is formed again here, where the serial loop
// would have formed it.
struct GradientPass {
  TvlLapSubjects range;
  int64_t m = 0;
  const char* nullFree = nullptr;
  std::vector<double> g;          // subjects x m
  std::vector<double> negLogLik;  // the quadrature's -log L_i
  std::vector<char> redo;
};

struct GradientWorker : TvlLapWorker {
  DerivWork d;
  GradientScratch x;
  std::vector<double> pointDerivs, gradientQ;
  GradientPass* pass;
};

int32_t processGradient(void* buffer) {
  GradientWorker* k = static_cast<GradientWorker*>(static_cast<TvlLapWorker*>(buffer));
  GradientPass* p = k->pass;
  for (int64_t i = k->first; i < k->last; i++) {
    if (k->w.quad) k->quad.negLogLik = 0;
    p->redo[(size_t)i] = subjectGradient(&k->s, i, k->d, k->x, p->nullFree, p->g.data() + i * p->m) != 0 ? 1 : 0;
    p->negLogLik[(size_t)i] = k->w.quad ? k->quad.negLogLik : 0;
  }
  return 0;
}

void prepareGradientWorker(TvlProcState* s, const DerivWork& d, GradientPass* pass, GradientWorker* k) {
  const TvlLapWork* w = s->lapWork;
  tvlLapPrepareWorker(s, k);
  k->pass = pass;
  k->subjects = &pass->range;
  // The per-point G terms are read where the procedure's thread formed them;
  // the per-subject areas are the worker's.
  k->d = d;
  k->d.blocks.own.assign(d.blocks.n > 0 ? d.blocks.n : 1, 0.0);
  k->d.blocks.p = k->d.blocks.own.data();
  beginScratch(&k->s, k->d, true, k->x);
  if (w->quad) {
    k->pointDerivs.assign((size_t)((w->parmCount + w->q) * k->quad.gridCapacity), 0.0);
    k->gradientQ.assign((size_t)w->parmCount, 0.0);
    k->quad.pointDerivs = k->pointDerivs.data();
    k->quad.gradientQ = k->gradientQ.data();
  }
}

// The subjects' shares on the threads, added in order: 0, 13 at the first
// subject that fails here too, or -1 when the pass is not threaded (the
// caller loops).
int32_t threadedGradient(TvlProcState* s, DerivWork& d, GradientScratch& x, const char* nullFree) {
  TvlLapWork* w = s->lapWork;
  // (A singular G marks the rows of the modes' derivatives it forms.)
  const int32_t workers = w->singularG ? 0 : tvlLapWorkersOf(s);
  if (workers == 0) return -1;
  const int64_t N = w->subjects, m = w->parmCount;
  GradientPass pass;
  tvlLapBeginSubjects(&pass.range, 0, N, workers);
  pass.m = m;
  pass.nullFree = nullFree;
  pass.g.assign((size_t)(N * m), 0.0);
  pass.negLogLik.assign((size_t)N, 0.0);
  pass.redo.assign((size_t)N, 0);
  std::vector<GradientWorker> team((size_t)workers);
  std::vector<void*> buffers((size_t)workers);
  for (int32_t k = 0; k < workers; k++) {
    prepareGradientWorker(s, d, &pass, &team[(size_t)k]);
    buffers[(size_t)k] = static_cast<TvlLapWorker*>(&team[(size_t)k]);
  }
  // Without the workers every subject is formed here.
  if (tvlLapRunWorkers(buffers.data(), workers, processGradient) != ZCT_OK)
    std::fill(pass.redo.begin(), pass.redo.end(), 1);
  std::vector<double> g((size_t)m);
  for (int64_t i = 0; i < N; i++) {
    const double* share = pass.g.data() + i * m;
    if (pass.redo[(size_t)i]) {
      if (subjectGradient(s, i, d, x, nullFree, g.data()) != 0) return 13;
      share = g.data();
    } else if (w->quad) {
      w->quad->negLogLik += pass.negLogLik[(size_t)i];
    }
    addSubjectGradient(s, i, share);
  }
  return 0;
}

}  // namespace

int32_t TVLlapd(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t m = w->parmCount;
  std::memset(pb->gradient, 0, sizeof(double) * (size_t)m);
  // With quadrature the grid is walked once, by the pass below, for the
  // objective and the gradient together.
  w->deferQuad = w->quad ? 1 : 0;
  const int32_t rc = TVLlap(s);
  w->deferQuad = 0;
  if (rc != 0) return rc;
  if (w->quad) w->quad->negLogLik = 0;
  DerivWork d;
  beginDerivWork(s, d);
  std::vector<char> nullFree((size_t)w->covCount + 1, 0);
  {
    int32_t k = 0;
    for (TvlCovParm* c = s->covParmList; c && k < w->covCount; c = c->next, k++)
      nullFree[(size_t)k] = d.hasG[(size_t)k] && w->nullCount > 0 && tvlLapFreeNullVariance(s, c, k);
  }
  GradientScratch x;
  beginScratch(s, d, false, x);
  tvlLoadPassBegin(s);
  int32_t result = threadedGradient(s, d, x, nullFree.data());
  if (result < 0) {
    result = 0;
    std::vector<double> g((size_t)m);
    for (int64_t i = 0; i < w->subjects && result == 0; i++)
      if ((result = subjectGradient(s, i, d, x, nullFree.data(), g.data())) == 0) addSubjectGradient(s, i, g.data());
  }
  tvlLoadPassEnd(s);
  w->quadDerivs = w->quadImplicit = w->quadDGinv = nullptr;
  w->quadHasG = nullptr;
  if (result != 0) {
    // The quadrature sums of the point are incomplete: the point is solved again.
    if (w->quad) w->havePoint = 0;
    return result;
  }
  FormObjVal(s);
  for (int64_t j = 0; j < m; j++) pb->gradient[j] *= 2;
  return 0;
}
