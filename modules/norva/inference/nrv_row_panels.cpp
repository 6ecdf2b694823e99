// The row-wise factor of a large packed triangle by panels of rows. Panel I
// holds rows [s_I, e_I) row by row, each padded to e_I entries, so that its
// rows over any columns [0, c) form a column-major matrix (leading dimension
// e_I) of the transposed rows: the columns of a panel before another's
// diagonal block come by one product and one triangular solve, its own
// diagonal block after one symmetric update. The panels take a little more
// than the packed rows and lie at or past them, so the triangle turns into
// panels in its own area from the last row back, and back again from the
// first row on.
#include "inference/nrv_row_panels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"

namespace {

// Rows of a panel, and the panels whose columns before their group's first
// panel are formed apart (over the threads) before the group's own columns.
constexpr int64_t kPanelRows = 128;
constexpr int64_t kPanelGroup = 8;

struct Panels {
  double* A = nullptr;
  std::vector<int64_t> start;   // first row of each panel, then end
  std::vector<int64_t> offset;  // where each panel begins in A, then its total
  std::vector<char> dead;       // rows whose pivot did not count
  const double* diag = nullptr;
  double tol = 0.0;
  int64_t count() const { return (int64_t)start.size() - 1; }
  double* at(int64_t I) const { return A + offset[(size_t)I]; }
};

// Panels of kPanelRows rows from row 0 to first and from first to end.
void layout(int64_t first, int64_t end, Panels* P) {
  P->start.clear();
  for (int64_t s = 0; s < first; s += kPanelRows) P->start.push_back(s);
  for (int64_t s = first; s < end; s += kPanelRows) P->start.push_back(s);
  P->start.push_back(end);
  P->offset.assign(P->start.size(), 0);
  for (size_t I = 0; I + 1 < P->start.size(); ++I)
    P->offset[I + 1] = P->offset[I] + (P->start[I + 1] - P->start[I]) * P->start[I + 1];
}

// Packed rows into panels, from the last row back (each row moves to or past
// where it was, beyond every row not yet moved). A factored row whose pivot
// did not count becomes a unit row, which the solves then leave alone.
void unpack(Panels* P, int64_t first) {
  for (int64_t I = P->count() - 1; I >= 0; --I) {
    const int64_t s = P->start[(size_t)I], e = P->start[(size_t)I + 1];
    for (int64_t k = e - 1; k >= s; --k) {
      double* to = P->at(I) + (k - s) * e;
      std::memmove(to, P->A + k * (k + 1) / 2, sizeof(double) * (size_t)(k + 1));
      std::fill(to + k + 1, to + e, 0.0);
      if (k < first && to[k] == 0.0) {
        P->dead[(size_t)k] = 1;
        std::fill(to, to + k, 0.0);
        to[k] = 1.0;
      }
    }
  }
}

// Panels into packed rows, from the first row on; a row whose pivot did not
// count is zero.
void pack(Panels* P) {
  for (int64_t I = 0; I < P->count(); ++I) {
    const int64_t s = P->start[(size_t)I], e = P->start[(size_t)I + 1];
    for (int64_t k = s; k < e; ++k) {
      double* to = P->A + k * (k + 1) / 2;
      std::memmove(to, P->at(I) + (k - s) * e, sizeof(double) * (size_t)(k + 1));
      if (P->dead[(size_t)k]) std::fill(to, to + k + 1, 0.0);
    }
  }
}

// Panel I's columns of panel J (J < I): L_IJ = (A_IJ - L_I,<J L_J,<J') L_JJ'^-1,
// held transposed; a column whose pivot did not count is zero.
void columnsOf(const Panels& P, int64_t I, int64_t J) {
  const int64_t sJ = P.start[(size_t)J], eJ = P.start[(size_t)J + 1], eI = P.start[(size_t)I + 1];
  const int kj = (int)(eJ - sJ), ki = (int)(eI - P.start[(size_t)I]), sj = (int)sJ, ldj = (int)eJ, ldi = (int)eI;
  const double one = 1.0, minusOne = -1.0;
  double* B = P.at(I) + sJ;
  if (sj > 0) dgemm_("T", "N", &kj, &ki, &sj, &minusOne, P.at(J), &ldj, P.at(I), &ldi, &one, B, &ldi);
  dtrsm_("L", "U", "T", "N", &kj, &ki, &one, P.at(J) + sJ, &ldj, B, &ldi);
  for (int64_t t = 0; t < kj; ++t)
    if (P.dead[(size_t)(sJ + t)])
      for (int64_t r = 0; r < ki; ++r) B[t + r * ldi] = 0.0;
}

// Panel I's diagonal block after its columns before it: row by row as zchol
// does. Returns its pivots that count.
int32_t diagonalOf(Panels* P, int64_t I) {
  const int64_t s = P->start[(size_t)I], e = P->start[(size_t)I + 1];
  const int ki = (int)(e - s), si = (int)s, ld = (int)e;
  const double one = 1.0, minusOne = -1.0;
  double* R = P->at(I);
  if (si > 0) dsyrk_("U", "T", &ki, &si, &minusOne, R, &ld, &one, R + s, &ld);
  int32_t r = 0;
  for (int64_t k = s; k < e; ++k) {
    double* Lk = R + (k - s) * e;
    for (int64_t j = s; j <= k; ++j) {
      const double* Lj = R + (j - s) * e;
      double v = Lk[j];
      for (int64_t m = s; m < j; ++m) v -= Lk[m] * Lj[m];
      if (j < k) {
        Lk[j] = P->dead[(size_t)j] ? 0.0 : v / Lj[j];
        continue;
      }
      const double d = std::fabs(P->diag[k]);
      const double tol = d != 0.0 ? P->tol * d : P->tol;
      if (v > tol) {
        Lk[k] = std::sqrt(v);
        ++r;
      } else {
        P->dead[(size_t)k] = 1;
        std::fill(Lk, Lk + k, 0.0);
        Lk[k] = 1.0;
      }
    }
  }
  return r;
}

struct GroupItem {
  const Panels* P;
  int64_t I;      // the panel
  int64_t upTo;   // its columns of the panels before this one
};

void groupRoutine(void*, void* item) {
  const GroupItem* g = static_cast<const GroupItem*>(item);
  for (int64_t J = 0; J < g->upTo; ++J) columnsOf(*g->P, g->I, J);
}

}  // namespace

int64_t nrvRowPanelsArea(int64_t end) {
  // Each panel pads its rows by at most kPanelRows(kPanelRows-1)/2, and the
  // break at the first row adds at most one panel.
  return end * (end + 1) / 2 + (end / kPanelRows + 2) * (kPanelRows * (kPanelRows - 1) / 2);
}

int32_t nrvFactorRowPanels(double* A, int64_t first, int64_t end, const double* diag, double tol, int32_t threads) {
  if (first >= end) return 0;
  Panels P;
  P.A = A;
  P.diag = diag;
  P.tol = tol;
  P.dead.assign((size_t)end, 0);
  layout(first, end, &P);
  unpack(&P, first);
  int64_t I0 = 0;
  while (P.start[(size_t)I0] < first) ++I0;
  const int64_t panels = P.count();
  zlinalgBlasSerialBegin();
  ThreadPuddle puddle{};
  const bool threaded = threads > 1 && panels - I0 > 1 &&
                        zpudi(&puddle, (int32_t)std::min<int64_t>(threads, kPanelGroup), 0, groupRoutine) == 0;
  std::vector<GroupItem> items;
  int32_t r = 0;
  for (int64_t g0 = I0; g0 < panels; g0 += kPanelGroup) {
    const int64_t g1 = std::min(panels, g0 + kPanelGroup);
    items.clear();
    for (int64_t I = g0; I < g1; ++I) items.push_back(GroupItem{&P, I, g0});
    if (threaded && g0 > 0) {
      for (GroupItem& it : items) zpudenq(&puddle, &it);
      zpudwt(&puddle);
    } else {
      for (GroupItem& it : items) groupRoutine(nullptr, &it);
    }
    for (int64_t I = g0; I < g1; ++I) {
      for (int64_t J = g0; J < I; ++J) columnsOf(P, I, J);
      r += diagonalOf(&P, I);
    }
  }
  if (threaded) zpudt(&puddle);
  zlinalgBlasSerialEnd();
  pack(&P);
  return r;
}
