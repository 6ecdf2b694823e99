#include "covariance/nrv_gderiv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/nrv_covelem.h"
#include "crossprod/nrv_lead_store.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_rblock.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/numerics/small_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

enum Kind { kIdentity, kOnes, kUnPair, kGeneral };

// What dG/dtheta_p looks like: the owning structure, its rows o .. e - 1 in
// blocks of ns, and for UN the element (i, j) (zero outside the band).
struct Pattern {
  Kind kind;
  NrvCovStruct* cs;
  int32_t local;  // index of p within the structure
  int64_t o, e;
  int32_t ns, blocks;
  int32_t i, j;
  bool zero;
};

Pattern patternOf(NrvContext* ctx, int32_t p) {
  Pattern t{};
  if (ctx->unstructObsIndex) {
    t.cs = &ctx->covStructs[0];
    t.kind = kUnPair;
    zmxun(p, &t.j, &t.i);
    t.o = 0;
  } else {
    t.cs = nrvParmOwner(ctx, p);
    t.local = p - t.cs->parmOffset;
    t.o = nrvGFirstRow(ctx, t.cs);
    int code = t.cs->code;
    if (code == NRV_COV_VC || (code == NRV_COV_CS && t.cs->hasVariance && t.local == 0)) {
      t.kind = kIdentity;
    } else if (code == NRV_COV_CS) {
      t.kind = kOnes;
    } else if (code == NRV_COV_UN) {
      t.kind = kUnPair;
      zmxun(t.local, &t.j, &t.i);
      t.zero = t.i - t.j >= t.cs->order;
    } else {
      t.kind = kGeneral;
    }
  }
  t.ns = t.cs->dim;
  t.blocks = nrvGSubjectBlocks(t.cs);
  t.e = t.o + (int64_t)t.ns * t.blocks;
  return t;
}

inline double sym(const double* S, int64_t r, int64_t c) {
  return r >= c ? S[r * (r + 1) / 2 + c] : S[c * (c + 1) / 2 + r];
}

// u = row r of the packed S (n elements).
void gatherRow(const double* S, int64_t r, int32_t n, double* u) {
  for (int32_t c = 0; c < n; ++c) u[c] = sym(S, r, c);
}

// f(c) for c in [a, b) outside the run [g0, g1) of columns that hold zeros,
// in ascending order: a zero adds a zero product to a sum that started at +0
// (and so is never -0), which changes no bit.
template <class F>
inline void outsideGap(int64_t a, int64_t b, int64_t g0, int64_t g1, F f) {
  const int64_t m = std::min(b, g0);
  for (int64_t c = a; c < m; ++c) f(c);
  for (int64_t c = std::max(a, g1); c < b; ++c) f(c);
}

// f(c, S(R, c)) for the columns c in [a, b) of row R (at row) outside its
// run of zeros [g0, g1), ascending. With a lead store (rows from its na on
// hold their columns below na there, by their nonzeros) those columns are
// read from the store: the columns it leaves out hold zeros.
template <class F>
inline void rowColumns(const double* row, int64_t R, int64_t a, int64_t b, int64_t g0, int64_t g1,
                       const NrvLeadStore* ls, F f) {
  if (ls && R >= ls->na && a < ls->na) {
    const int64_t t = R - ls->na, end = std::min(b, ls->na);
    for (int64_t z = ls->rowStart[t]; z < ls->rowStart[t + 1]; ++z) {
      const int64_t c = ls->col[z];
      if (c >= a && c < end) f(c, ls->hw[z]);
    }
    a = ls->na;
  }
  outsideGap(a, b, g0, g1, [&](int64_t c) { f(c, row[c]); });
}

// Row R of S: at at[R] when given (the compact record's rows), else at
// R(R+1)/2 + shift R.
inline const double* leadRow(const double* S, int64_t R, int64_t shift, const int64_t* at) {
  return S + (at ? at[R] : R * (R + 1) / 2 + shift * R);
}

// For the rows r in [o, e) of the packed S of order n: T(c, c) += S(r, c)^2
// for c < e and t += v[r] S(r, .), read row by row through the packed storage
// (not column by column); each sum still runs over r in ascending order. The
// diagonal is summed in d (n doubles, zero on entry) and stored into T's
// whole diagonal at the end: its elements lie far apart in the packed T, one
// cache line each. Nothing off T's diagonal is written.
void identityRowsDiagonal(const double* S, int32_t n, int64_t o, int64_t e, const double* v, double* T, double* t,
                          double* d, const int32_t* lead, const int32_t* gap, int64_t shift, const int64_t* at,
                          const NrvLeadStore* ls, bool diagonalOnly) {
  for (int64_t R = 0; R < n; ++R) {
    const double* row = leadRow(S, R, shift, at);
    const bool rowIsR = R >= o && R < e;
    const int64_t last = std::min<int64_t>(R, e);  // columns c < R that are rows of the range
    double tR = t[R], TR = R < e ? d[R] : 0.0;
    // The columns c < R below the range and within it (rows of the range).
    const int64_t lo = std::min<int64_t>(o, R), hi = std::max<int64_t>(lo, last);
    // Columns before the row's first nonzero, and those of its longest run
    // of zeros after it, add zero products: skipped.
    const int64_t first = lead ? lead[R] : 0;
    const int64_t g0 = gap ? gap[2 * R] : R, g1 = gap ? gap[2 * R + 1] : R;
    if (rowIsR) {
      const double vR = v[R];
      rowColumns(row, R, first, lo, g0, g1, ls, [&](int64_t c, double x) {
        d[c] += x * x;
        t[c] += vR * x;
      });
      rowColumns(row, R, std::max(lo, first), hi, g0, g1, ls, [&](int64_t c, double x) {
        TR += x * x;
        tR += v[c] * x;
        d[c] += x * x;
        t[c] += vR * x;
      });
      const double x = row[R];
      TR += x * x;
      tR += vR * x;
    } else {
      // A row above the range adds to t only; one below it meets no row of it.
      rowColumns(row, R, std::max(lo, first), hi, g0, g1, ls, [&](int64_t c, double x) { tR += v[c] * x; });
    }
    t[R] = tR;
    if (R < e) d[R] = TR;
  }
  for (int64_t c = 0; c < n; ++c) T[diagonalOnly ? c : c * (c + 1) / 2 + c] = d[c];
}

// R_k(c) += X_k(r) S(r, c) for the rows r in [o, e) and the columns c < e,
// k < m (X and R m rows of n), read row by row through the packed S; each sum
// runs over r in ascending order, and a zero X_k(r) adds nothing.
void identityRowsCross(const double* S, int32_t n, int64_t o, int64_t e, const double* X, int32_t m, double* R,
                       const int32_t* lead, const int32_t* gap, int64_t shift, const int64_t* at,
                       const NrvLeadStore* ls) {
  // A row Rw below o meets neither a row nor a column of the range.
  for (int64_t Rw = o; Rw < e; ++Rw) {
    const double* row = leadRow(S, Rw, shift, at);
    // Columns before the row's first nonzero and in its longest run of
    // zeros add zero products: skipped.
    const int64_t first = lead ? lead[Rw] : 0, from = std::max(o, first);
    const int64_t g0 = gap ? gap[2 * Rw] : Rw, g1 = gap ? gap[2 * Rw + 1] : Rw;
    for (int32_t k = 0; k < m; ++k) {
      const double* Xk = X + (int64_t)k * n;
      double* Rk = R + (int64_t)k * n;
      const double xR = Xk[Rw];
      double acc = Rk[Rw];
      if (xR != 0.0) {
        rowColumns(row, Rw, first, o, g0, g1, ls, [&](int64_t c, double x) { Rk[c] += xR * x; });
        // S(c, Rw) for a row c of the range, then S(Rw, c) for the row Rw.
        rowColumns(row, Rw, from, Rw, g0, g1, ls, [&](int64_t c, double x) {
          if (Xk[c] != 0.0) acc += Xk[c] * x;
          Rk[c] += xR * x;
        });
        acc += xR * row[Rw];
      } else {
        rowColumns(row, Rw, from, Rw, g0, g1, ls, [&](int64_t c, double x) {
          if (Xk[c] != 0.0) acc += Xk[c] * x;
        });
      }
      Rk[Rw] = acc;
    }
  }
}

// The first row of block b of the pattern's structure, and the rows of its
// unit pair there.
inline int64_t blockRow(const Pattern& t, int32_t b) { return t.o + (int64_t)b * t.ns; }

double sumRange(const double* x, int64_t from, int64_t to) {
  double s = 0.0;
  for (int64_t k = from; k < to; ++k) s += x[k];
  return s;
}

int64_t gStorage(const NrvContext* ctx) { return ctx->gDiagonal ? ctx->nColsZ : ctx->gPackedSize; }

// Element derivative of the structure's block, at the coordinates of block b
// for SP.
template <class F>
void fillBlocks(NrvCovStruct* cs, int64_t o, bool diagOnly, double* out, F elem) {
  int32_t n = cs->dim, B = nrvGSubjectBlocks(cs);
  bool perBlock = cs->code == NRV_COV_SP;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = diagOnly ? i : 0; j <= i; ++j) {
      double v = perBlock ? 0.0 : elem(i, j, 0);
      for (int32_t b = 0; b < B; ++b) {
        if (perBlock) v = elem(i, j, b * n);
        int64_t r = o + (int64_t)b * n + i, c = o + (int64_t)b * n + j;
        if (diagOnly)
          out[r] = v;
        else
          out[r * (r + 1) / 2 + c] = v;
      }
    }
}

}  // namespace

bool nrvgdIdentity(NrvContext* ctx, int32_t p) { return patternOf(ctx, p).kind == kIdentity; }

bool nrvgdIdentityRows(NrvContext* ctx, int32_t p, int64_t* first, int64_t* end) {
  const Pattern t = patternOf(ctx, p);
  if (t.kind != kIdentity) return false;
  *first = t.o;
  *end = t.e;
  return true;
}

void nrvgd(NrvContext* ctx, int32_t p, double* out) {
  int64_t size = gStorage(ctx);
  if (size > 0) std::memset(out, 0, sizeof(double) * size);
  if (ctx->gdata) return;
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  int k = p - cs->parmOffset;
  fillBlocks(cs, nrvGFirstRow(ctx, cs), ctx->gDiagonal != 0, out, [&](int i, int j, int shift) {
    return nrvvd(ctx, cs, k, i, j, i + shift, j + shift, 0, 0);
  });
}

int32_t nrvgdd(NrvContext* ctx, int32_t p, int32_t p2) {
  if (ctx->gPackedSize > 0) std::memset(ctx->gDeriv2, 0, sizeof(double) * ctx->gPackedSize);
  if (ctx->gdata || ctx->mivque0Pending || ctx->fisherScoring) return 0;
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  int c = cs->code;
  switch (c) {
    case 4: case 5: case 7: case 9: case 10: case 11: case 13: case 14: case 17: case 18: case 19: case 20:
    case 21: case 22: case 23: case 24:
      break;
    default:
      return 0;
  }
  if (nrvParmOwner(ctx, p2) != cs) return 0;
  int k = p - cs->parmOffset, l = p2 - cs->parmOffset;
  if ((c == 4 || c == 7 || c == 9 || c == 10 || c == 13) && cs->hasVariance && k == 0 && l == 0) return 0;
  if (k < l) {
    int t = k;
    k = l;
    l = t;
  }
  bool nonzero = false;
  fillBlocks(cs, nrvGFirstRow(ctx, cs), false, ctx->gDeriv2, [&](int i, int j, int shift) {
    double v = nrvvdd(ctx, cs, k, l, i, j, i + shift, j + shift, 0, 0);
    if (v != 0.0) nonzero = true;  // a NaN counts as nonzero
    return v;
  });
  return nonzero ? 1 : 0;
}

double nrvgda(NrvContext* ctx, int32_t p, int32_t n, const double* A) {
  Pattern t = patternOf(ctx, p);
  double s = 0.0;
  switch (t.kind) {
    case kIdentity: {
      const bool lead = A == ctx->leadMatrix;
      const int64_t shift = lead ? ctx->leadRowShift : 0;
      const int64_t* at = lead ? ctx->leadRowAt : nullptr;
      if (A && A == ctx->leadDiagonal)
        for (int64_t r = t.o; r < t.e; ++r) s += A[r];
      else
        for (int64_t r = t.o; r < t.e; ++r) s += leadRow(A, r, shift, at)[r];
      return s;
    }
    case kOnes:
      for (int32_t b = 0; b < t.blocks; ++b) {
        int64_t f = blockRow(t, b);
        for (int64_t r = f; r < f + t.ns; ++r) {
          const double* row = A + r * (r + 1) / 2;
          s += row[r] + 2.0 * sumRange(row, f, r);
        }
      }
      return s;
    case kUnPair:
      if (t.zero) return 0.0;
      for (int32_t b = 0; b < t.blocks; ++b) s += sym(A, blockRow(t, b) + t.i, blockRow(t, b) + t.j);
      return t.i == t.j ? s : 2.0 * s;
    default:
      break;
  }
  double* dG = ctx->gDerivWork;
  nrvgd(ctx, p, dG);
  if (!ctx->gDiagonal) return zmxins(A, dG, n);
  for (int32_t r = 0; r < n; ++r) s += A[(int64_t)r * (r + 1) / 2 + r] * dG[r];
  return s;
}

void nrvgdab(NrvContext* ctx, int32_t p, int32_t n, const double* M, int32_t m, const double* b, double* out) {
  if (m > 0) std::memset(out, 0, sizeof(double) * m);
  Pattern t = patternOf(ctx, p);
  switch (t.kind) {
    case kIdentity:
      for (int32_t k = 0; k < m; ++k) out[k] = hzinner(M + (int64_t)k * n + t.o, b + t.o, (int32_t)(t.e - t.o));
      return;
    case kOnes:
      for (int32_t g = 0; g < t.blocks; ++g) {
        int64_t f = blockRow(t, g);
        double sb = sumRange(b, f, f + t.ns);
        for (int32_t k = 0; k < m; ++k) out[k] += sumRange(M + (int64_t)k * n, f, f + t.ns) * sb;
      }
      return;
    case kUnPair:
      if (t.zero) return;
      for (int32_t g = 0; g < t.blocks; ++g) {
        int64_t I = blockRow(t, g) + t.i, J = blockRow(t, g) + t.j;
        for (int32_t k = 0; k < m; ++k) {
          const double* Mk = M + (int64_t)k * n;
          out[k] += I == J ? Mk[I] * b[I] : Mk[I] * b[J] + Mk[J] * b[I];
        }
      }
      return;
    default:
      break;
  }
  double* dG = ctx->gDerivWork;
  nrvgd(ctx, p, dG);
  if (!ctx->gDiagonal) {
    for (int32_t k = 0; k < m; ++k) out[k] = zmxbi(M + (int64_t)k * n, b, dG, n);
    return;
  }
  for (int32_t r = 0; r < n; ++r)
    if (dG[r] != 0.0 && b[r] != 0.0) zvxay1j(out, M + r, n, m, dG[r] * b[r]);
}

double nrvgdat(NrvContext* ctx, int32_t p, int32_t n, const double* A, const double* B, int32_t m) {
  Pattern t = patternOf(ctx, p);
  double s = 0.0;
  switch (t.kind) {
    case kIdentity:
      for (int32_t k = 0; k < m; ++k)
        s += hzinner(A + (int64_t)k * n + t.o, B + (int64_t)k * n + t.o, (int32_t)(t.e - t.o));
      return s;
    case kOnes:
      for (int32_t g = 0; g < t.blocks; ++g) {
        int64_t f = blockRow(t, g);
        for (int32_t k = 0; k < m; ++k)
          s += sumRange(A + (int64_t)k * n, f, f + t.ns) * sumRange(B + (int64_t)k * n, f, f + t.ns);
      }
      return s;
    case kUnPair:
      if (t.zero) return 0.0;
      for (int32_t g = 0; g < t.blocks; ++g) {
        int64_t I = blockRow(t, g) + t.i, J = blockRow(t, g) + t.j;
        for (int32_t k = 0; k < m; ++k) {
          const double *Ak = A + (int64_t)k * n, *Bk = B + (int64_t)k * n;
          s += I == J ? Ak[I] * Bk[I] : Ak[I] * Bk[J] + Ak[J] * Bk[I];
        }
      }
      return s;
    default:
      break;
  }
  double* dG = ctx->gDerivWork;
  nrvgd(ctx, p, dG);
  if (!ctx->gDiagonal) {
    for (int32_t k = 0; k < m; ++k) s += zmxbi(A + (int64_t)k * n, B + (int64_t)k * n, dG, n);
    return s;
  }
  for (int32_t r = 0; r < n; ++r)
    if (dG[r] != 0.0) s += dG[r] * zvdotjj(A + r, n, B + r, n, m);
  return s;
}

void nrvgdav(NrvContext* ctx, int32_t p, int32_t n, const double* S, const double* v, double* T, double* t) {
  double* u = ctx->gDeriv2;
  if (n > 0) {
    std::memset(t, 0, sizeof(double) * n);
    std::memset(u, 0, sizeof(double) * n);
  }
  Pattern pt = patternOf(ctx, p);
  if (pt.kind == kIdentity && ctx->gDiagonal) {
    const bool lead = S == ctx->leadMatrix;
    identityRowsDiagonal(S, n, pt.o, pt.e, v, T, t, u, lead ? ctx->leadColumn : nullptr, lead ? ctx->leadGap : nullptr,
                         lead ? ctx->leadRowShift : 0, lead ? ctx->leadRowAt : nullptr,
                         lead ? ctx->leadPrefix : nullptr, T == ctx->leadDiagonal);
    return;
  }
  int64_t h = nrvPackedCount((double)n);
  if (h > 0) std::memset(T, 0, sizeof(double) * h);
  switch (pt.kind) {
    case kIdentity:
      for (int64_t r = pt.o; r < pt.e; ++r) {
        gatherRow(S, r, n, u);
        zmxsc1(u, n, T);
        hzvaxpy(t, t, u, n, v[r]);
      }
      return;
    case kOnes:
      for (int32_t g = 0; g < pt.blocks; ++g) {
        int64_t f = blockRow(pt, g);
        std::memset(u, 0, sizeof(double) * n);
        for (int64_t r = f; r < f + pt.ns; ++r)
          for (int32_t c = 0; c < n; ++c) u[c] += sym(S, r, c);
        zmxsc1(u, n, T);
        hzvaxpy(t, t, u, n, sumRange(v, f, f + pt.ns));
      }
      return;
    case kUnPair: {
      if (pt.zero) return;
      double* u2 = u + n;
      for (int32_t g = 0; g < pt.blocks; ++g) {
        int64_t I = blockRow(pt, g) + pt.i, J = blockRow(pt, g) + pt.j;
        gatherRow(S, I, n, u);
        if (I == J) {
          zmxsc1(u, n, T);
          hzvaxpy(t, t, u, n, v[I]);
          continue;
        }
        gatherRow(S, J, n, u2);
        for (int64_t c = 0; c < n; ++c) {
          double* row = T + c * (c + 1) / 2;
          for (int64_t d = 0; d <= c; ++d) row[d] += u[c] * u2[d] + u2[c] * u[d];
        }
        hzvaxpy(t, t, u, n, v[J]);
        hzvaxpy(t, t, u2, n, v[I]);
      }
      return;
    }
    default:
      break;
  }
  if (!ctx->gDiagonal) {
    nrvgd(ctx, p, T);
    zmxsr(T, v, u, n, 1);
    zmxsr(S, u, t, n, 1);
    zmxsss(S, T, n, u);
    return;
  }
  double* dG = ctx->gDerivWork;
  nrvgd(ctx, p, dG);
  zvme111(u, v, dG, n);
  zmxsr(S, u, t, n, 1);
  for (int32_t r = 0; r < n; ++r) {
    if (dG[r] == 0.0) continue;
    gatherRow(S, r, n, u);
    zmxscp(u, n, T, dG[r]);
  }
}

void nrvgdaa(NrvContext* ctx, int32_t p, int32_t n, const double* X, int32_t m, const double* S, double* O,
             double* R, double* w) {
  int64_t h = nrvPackedCount((double)m);
  if (h > 0) std::memset(O, 0, sizeof(double) * h);
  if ((double)n * (double)m > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  if ((int64_t)n * m > 0) std::memset(R, 0, sizeof(double) * n * m);
  double* u = ctx->gDeriv2;
  Pattern pt = patternOf(ctx, p);
  auto column = [&](int64_t r, double a) {
    for (int32_t k = 0; k < m; ++k) w[k] = a * X[(int64_t)k * n + r];
  };
  switch (pt.kind) {
    case kIdentity:
      for (int64_t r = pt.o; r < pt.e; ++r) {
        column(r, 1.0);
        zmxsc1(w, m, O);
      }
      {
        const bool lead = S == ctx->leadMatrix;
        identityRowsCross(S, n, pt.o, pt.e, X, m, R, lead ? ctx->leadColumn : nullptr, lead ? ctx->leadGap : nullptr,
                          lead ? ctx->leadRowShift : 0, lead ? ctx->leadRowAt : nullptr,
                         lead ? ctx->leadPrefix : nullptr);
      }
      return;
    case kOnes:
      for (int32_t g = 0; g < pt.blocks; ++g) {
        int64_t f = blockRow(pt, g);
        for (int32_t k = 0; k < m; ++k) w[k] = sumRange(X + (int64_t)k * n, f, f + pt.ns);
        std::memset(u, 0, sizeof(double) * n);
        for (int64_t r = f; r < f + pt.ns; ++r)
          for (int32_t c = 0; c < n; ++c) u[c] += sym(S, r, c);
        zmxsc1(w, m, O);
        zmxout(w, u, R, m, n);
      }
      return;
    case kUnPair: {
      if (pt.zero) return;
      double* u2 = u + n;
      for (int32_t g = 0; g < pt.blocks; ++g) {
        int64_t I = blockRow(pt, g) + pt.i, J = blockRow(pt, g) + pt.j;
        gatherRow(S, I, n, u);
        gatherRow(S, J, n, u2);
        for (int32_t k = 0; k < m; ++k) {
          const double* Xk = X + (int64_t)k * n;
          double* Rk = R + (int64_t)k * n;
          double* Ok = O + (int64_t)k * (k + 1) / 2;
          hzvaxpy(Rk, Rk, u2, n, Xk[I]);
          for (int32_t l = 0; l <= k; ++l) Ok[l] += Xk[I] * X[(int64_t)l * n + J];
          if (I == J) continue;
          hzvaxpy(Rk, Rk, u, n, Xk[J]);
          for (int32_t l = 0; l <= k; ++l) Ok[l] += Xk[J] * X[(int64_t)l * n + I];
        }
      }
      return;
    }
    default:
      break;
  }
  double* dG = ctx->gDeriv;
  nrvgd(ctx, p, dG);
  if (!ctx->gDiagonal) {
    if (m > 0) zqform(dG, n, X, m, O, u, 0);
    zmxss(dG, S, u, n);
    zmxrr(X, u, R, m, n, n);
    return;
  }
  for (int32_t r = 0; r < n; ++r) {
    if (dG[r] == 0.0) continue;
    column(r, 1.0);
    zmxscp(w, m, O, dG[r]);
    for (int32_t k = 0; k < m; ++k) w[k] *= dG[r];
    gatherRow(S, r, n, u);
    zmxout(w, u, R, m, n);
  }
}
