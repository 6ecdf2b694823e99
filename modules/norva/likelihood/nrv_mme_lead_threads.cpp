// The leading block's pivots of the elimination on several threads. The
// leading block is diagonal and no row of it below the diagonal reaches it,
// so no leading pivot changes what another one reads: its pivot, its row and
// its column are what the reload left. Each pivot's scaled nonzeros are read
// first, pivots shared out in chunks; then the rank-one updates go to the
// rows they change, each thread owning some of the fixed and tail rows and
// walking every pivot in order, so that every entry takes its updates in the
// pivot order of the loop, and each pivot's own row and column (no other
// pivot touches them) are updated by the chunk that read it. The fill the
// loop tracks (the rows below a column, each row's first column) is gathered
// per thread and put in afterwards: neither depends on the order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "likelihood/nrv_mme_internal.h"
#include "qor/linalg/thread_puddle.h"
#include "state/nrv_context.h"

int64_t nrvLeadThreadsMin = 256;
int64_t nrvLeadThreadedTestRuns = 0;

namespace {

// Pivots read by one item: at least this many.
constexpr int64_t kChunkMin = 256;

struct Fill {
  int64_t column;  // below[column] takes row
  int64_t row;
};

struct Shared {
  const MmeLeadPass* s;
  // Per pivot: its nonzeros' rows and values (in the reading items) and count.
  std::vector<const int64_t*> idx;
  std::vector<const double*> val;
  std::vector<int64_t> count;
  std::vector<double> logPivot;
  std::vector<char> dropped;
  // The shared rows' group, -1 for the rows of the leading block.
  std::vector<int32_t> group;
};

struct ReadItem {
  Shared* sh;
  int64_t i0, i1;
  std::vector<int64_t> idx;
  std::vector<double> val;
  std::vector<int64_t> count;
};

struct UpdateItem {
  Shared* sh;
  int32_t group;  // the rows of this group (rows); -1: the pivots i0..i1's own entries
  int64_t i0, i1;
  std::vector<Fill> below;
  std::vector<Fill> lead;  // lead[row] takes column when smaller
};

bool inStore(const MmeLeadPass& s, int64_t k, int64_t i) {
  return s.apart && i < s.apart->na && k >= s.p + s.apart->na && k < s.p + s.q;
}

void readRoutine(void*, void* item) {
  ReadItem& it = *static_cast<ReadItem*>(item);
  Shared& sh = *it.sh;
  const MmeLeadPass& s = *sh.s;
  const NrvCrossForm& F = *s.F;
  const double* C = s.C;
  const int64_t p = s.p, lo = s.lo;
  for (int64_t i = it.i0; i < it.i1; ++i) {
    const double m = C[nrvCrossAt(F, p + i, p + i)] + s.Gi[i];
    sh.dropped[(size_t)i] = s.tol > m || (s.gSingular && s.tol > s.Gi[i]);
    if (sh.dropped[(size_t)i]) {
      it.count.push_back(0);
      continue;
    }
    sh.logPivot[(size_t)i] = std::log(m);
    const double sc = 1.0 / std::sqrt(m);
    const size_t before = it.idx.size();
    auto add = [&](int64_t j, double v) {
      if (v != 0.0) it.idx.push_back(j), it.val.push_back(v);
    };
    const double* Cx = C + nrvCrossRowStart(F, p + i);
    const double* Ci = C + nrvCrossRowZ(F, p + i);
    for (int64_t j = lo; j < p; ++j) add(j, Cx[j] * sc);
    const int64_t zEnd = p + i + 1;
    const int64_t zFrom = std::max(std::max(lo, (*s.lead)[(size_t)(p + i)]), nrvCrossFirst(F, p + i));
    for (int64_t j = mmeNextNonzero(Ci, zFrom, zEnd); j < zEnd; j = mmeNextNonzero(Ci, j + 1, zEnd))
      add(j, Ci[j] * sc);
    std::vector<int64_t>& rowsBelow = (*s.below)[(size_t)i];
    std::sort(rowsBelow.begin(), rowsBelow.end());
    rowsBelow.erase(std::unique(rowsBelow.begin(), rowsBelow.end()), rowsBelow.end());
    for (int64_t k : rowsBelow)
      add(k, (inStore(s, k, i) ? *nrvLeadStoreSlot(s.ctx, k - p - s.apart->na, i) : C[nrvCrossRowZ(F, k) + p + i]) * sc);
    it.count.push_back((int64_t)(it.idx.size() - before));
  }
}

// The update of entry (k, j) of pivot i, as the loop makes it; the fill it
// brings goes to the item's lists.
inline void updateEntry(const MmeLeadPass& s, UpdateItem& it, int64_t i, int64_t k, int64_t j, double product,
                        double* Ck) {
  double& e = j == s.p + i && inStore(s, k, i) ? *nrvLeadStoreSlot(s.ctx, k - s.p - s.apart->na, i) : Ck[j];
  const bool wasZero = e == 0.0;
  e -= product;
  if (wasZero && e != 0.0) {
    if (j >= s.p && j < (*s.lead)[(size_t)k]) it.lead.push_back({j, k});
    if (j > s.p + i && j < k && j < s.p + s.q) it.below.push_back({j - s.p, k});
  }
}

void updateRoutine(void*, void* item) {
  UpdateItem& it = *static_cast<UpdateItem*>(item);
  const Shared& sh = *it.sh;
  const MmeLeadPass& s = *sh.s;
  const NrvCrossForm& F = *s.F;
  double* C = s.C;
  const int64_t p = s.p;
  const bool own = it.group < 0;
  for (int64_t i = it.i0; i < it.i1; ++i) {
    const int64_t* nz = sh.idx[(size_t)i];
    const double* r = sh.val[(size_t)i];
    const int64_t n = sh.count[(size_t)i];
    int64_t nx = 0;
    while (nx < n && nz[nx] < p) ++nx;
    // The pivot's own column among its nonzeros (n when it has none).
    int64_t ai = nx;
    while (ai < n && nz[ai] != p + i) ++ai;
    for (int64_t a = 0; a < n; ++a) {
      const int64_t k = nz[a];
      const bool mine = own ? k == p + i : sh.group[(size_t)k] == it.group;
      if (!mine && !(own && ai < n && a >= ai)) continue;
      double* Cx = C + nrvCrossRowStart(F, k);
      double* Ck = C + nrvCrossRowZ(F, k);
      const double rk = r[a];
      if (own && k != p + i) {
        // A row of another group: only its entry in the pivot's column.
        if (ai <= a) updateEntry(s, it, i, k, p + i, rk * r[ai], Ck);
        continue;
      }
      const int64_t bx = a < nx ? a + 1 : nx;
      for (int64_t b = 0; b < bx; ++b) Cx[nz[b]] -= rk * r[b];
      for (int64_t b = bx; b <= a; ++b) {
        if (!own && nz[b] == p + i) continue;  // the pivot's own column: its chunk's
        updateEntry(s, it, i, k, nz[b], rk * r[b], Ck);
      }
    }
  }
  // The lists of rows below the pivots' columns are done with.
  if (own)
    for (int64_t i = it.i0; i < it.i1; ++i) std::vector<int64_t>().swap((*s.below)[(size_t)i]);
}

}  // namespace

bool mmeEliminateLeadThreaded(const MmeLeadPass& s, int32_t threads, double* L, int64_t* lastNonzeros) {
  const int64_t na = s.na, p = s.p, nY = s.nY, lo = s.lo;
  if (threads <= 1 || na < nrvLeadThreadsMin) return false;
  // No pivot's fill can pass the budget: the shared rows cannot fill more
  // entries than their triangle holds.
  const int64_t sharedRows = (p - lo) + (nY - p - na);
  if (*s.belowCount + sharedRows * (sharedRows + 1) / 2 > s.belowBudget) return false;
  Shared sh;
  sh.s = &s;
  sh.logPivot.assign((size_t)na, 0.0);
  sh.dropped.assign((size_t)na, 0);
  const int64_t chunk = std::max<int64_t>(kChunkMin, (na + 4 * threads - 1) / (4 * threads));
  std::vector<ReadItem> reads;
  for (int64_t i0 = 0; i0 < na; i0 += chunk) reads.push_back(ReadItem{&sh, i0, std::min(na, i0 + chunk), {}, {}, {}});
  // A pivot to be dropped changes the loop's course: it runs instead, from
  // an untouched C (the reading changes only the leading columns' lists of
  // rows below, which it sorts as the loop would).
  zpudRunItems(reads, threads, readRoutine);
  for (char d : sh.dropped)
    if (d) return false;
  sh.idx.assign((size_t)na, nullptr);
  sh.val.assign((size_t)na, nullptr);
  sh.count.assign((size_t)na, 0);
  for (ReadItem& it : reads) {
    size_t at = 0;
    for (int64_t i = it.i0; i < it.i1; ++i) {
      const int64_t c = it.count[(size_t)(i - it.i0)];
      sh.idx[(size_t)i] = it.idx.data() + at;
      sh.val[(size_t)i] = it.val.data() + at;
      sh.count[(size_t)i] = c;
      at += (size_t)c;
    }
  }
  // The shared rows into groups of about equal work, in index order.
  std::vector<int64_t> work((size_t)nY, 0);
  int64_t all = 0;
  for (int64_t k = 0; k < na; ++k)
    for (int64_t z = 0; z < sh.count[(size_t)k]; ++z) {
      const int64_t row = sh.idx[(size_t)k][z];
      if (row == p + k) continue;
      work[(size_t)row] += z + 1;
      all += z + 1;
    }
  const int64_t groups = 2 * (int64_t)threads;
  sh.group.assign((size_t)nY, -1);
  int64_t done = 0;
  for (int64_t k = 0; k < nY; ++k) {
    if (k >= p && k < p + na) continue;
    if (k < lo) continue;
    sh.group[(size_t)k] = (int32_t)std::min<int64_t>(groups - 1, all > 0 ? done * groups / all : 0);
    done += work[(size_t)k];
  }
  std::vector<UpdateItem> updates;
  for (int32_t g = 0; g < groups; ++g) updates.push_back(UpdateItem{&sh, g, 0, na, {}, {}});
  for (const ReadItem& it : reads) updates.push_back(UpdateItem{&sh, -1, it.i0, it.i1, {}, {}});
  zpudRunItems(updates, threads, updateRoutine);
  for (const UpdateItem& it : updates) {
    for (const Fill& f : it.lead)
      if (f.column < (*s.lead)[(size_t)f.row]) (*s.lead)[(size_t)f.row] = f.column;
    for (const Fill& f : it.below) (*s.below)[(size_t)f.column].push_back(f.row);
    *s.belowCount += (int64_t)it.below.size();
  }
  double sum = *L;
  for (double x : sh.logPivot) sum += x;
  *L = sum;
  *lastNonzeros = sh.count[(size_t)na - 1];
  ++nrvLeadThreadedTestRuns;
  return true;
}
