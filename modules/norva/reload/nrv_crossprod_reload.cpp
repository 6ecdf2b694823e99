// Putting the group's crossproducts back before a likelihood pass. The
// passes reduce C in place, so each starts from the record again. With
// crossed random factors most of the record is the leading factor's
// diagonal block, whose zeros left of the diagonal the block form of the
// elimination never writes: while C still holds those zeros bit for bit,
// only the rest is put back, from runs of it kept in memory where it is
// mostly zeros (then the record need not be written at all), else read
// from the record; the result is the record either way. A factor nested in
// a narrow one written before it (`lea school(lea)`) leads the same way: the
// rows and columns of the effects in front of its run are kept with X's.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "state/nrv_utility_records.h"
#include "memory/nrv_area.h"
#include "memory/nrv_pass_areas.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

int32_t nrvReloadTestWhole = 0;
int64_t nrvReloadTestLeadFirst = -1;

namespace {

// Fewest leading rows worth the bookkeeping.
constexpr int64_t kMinLeadRows = 64;
// Doubles compared at a time against the record.
constexpr int64_t kSliceDoubles = 1 << 17;

inline int64_t Tri(int64_t n) { return n * (n + 1) / 2; }

inline bool ZeroBit(const double* a) {
  uint64_t b;
  std::memcpy(&b, a, sizeof b);
  return b == 0;
}

// Every bit of a[0..n) is zero (-0.0 is not: the record's zeros are +0.0).
// A block at a time, stopping at the first block that is not.
bool ZeroBits(const double* a, int64_t n) {
  constexpr int64_t kBlock = 64;
  int64_t k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    // Four lanes apart, so that the loads do not wait on one another.
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int64_t j = k; j < k + kBlock; j += 4) {
      uint64_t b0, b1, b2, b3;
      std::memcpy(&b0, a + j, 8);
      std::memcpy(&b1, a + j + 1, 8);
      std::memcpy(&b2, a + j + 2, 8);
      std::memcpy(&b3, a + j + 3, 8);
      a0 |= b0;
      a1 |= b1;
      a2 |= b2;
      a3 |= b3;
    }
    if ((a0 | a1) | (a2 | a3)) return false;
  }
  uint64_t any = 0;
  for (; k < n; ++k) {
    uint64_t b;
    std::memcpy(&b, a + k, sizeof b);
    any |= b;
  }
  return any == 0;
}

// Zeros between two runs that are not worth a run of their own.
constexpr int64_t kRunGap = 16;

// The rows behind the leading effect over its columns, [Tri(k) + p,
// Tri(k) + p + na) for rows k0..k1-1, while the lead store holds them. While
// it is apart, C holds zeros there (the store takes every product there):
// those ranges are passed over unread. They are longer than kRunGap (the
// kept leading rows are at least kMinLeadRows), so no run would have crossed
// them: the runs are the same.
struct StoreColumns {
  bool on;     // the ranges are known
  bool zeros;  // B holds zeros there
  int64_t p, na, k0, k1;
};

StoreColumns StoreColumnsOf(const NrvContext* c, const double* B) {
  StoreColumns s{false, false, 0, 0, 0, 0};
  const NrvLeadStore* st = c->leadStore;
  // A record whose rows behind the leading ones start past its columns has
  // no place for them.
  if (!st || st->na <= kRunGap || (B == c->crossprod && c->crossForm.na > 0)) return s;
  s.on = true;
  s.zeros = B == c->crossprod && !c->leadStoreInC;
  s.p = c->nFixedColumns;
  s.na = st->na;
  s.k0 = s.p + st->na;
  s.k1 = s.k0 + st->m;
  return s;
}

// The row of packed position x.
int64_t RowAt(int64_t x) {
  int64_t k = (int64_t)((std::sqrt(8.0 * (double)x + 1.0) - 1.0) / 2.0);
  while (k > 0 && Tri(k) > x) --k;
  while (Tri(k + 1) <= x) ++k;
  return k;
}

// outside(a, b) for the parts of [from, to) outside the store's ranges and
// inside(a, b) for those in them, ascending.
template <class Out, class In>
void SplitAtStoreColumns(const StoreColumns& s, int64_t from, int64_t to, Out outside, In inside) {
  if (!s.on) {
    if (to > from) outside(from, to);
    return;
  }
  int64_t at = from;
  for (int64_t k = std::max(s.k0, RowAt(from)); k < s.k1 && at < to; ++k) {
    const int64_t r0 = Tri(k) + s.p, r1 = r0 + s.na;
    if (r1 <= at) continue;
    if (r0 >= to) break;
    if (r0 > at) outside(at, r0);
    inside(std::max(at, r0), std::min(r1, to));
    at = std::max(at, r1);
  }
  if (to > at) outside(at, to);
}

// The record past its leading rows, [from, n), as runs of values with
// zeros between them, when it is mostly zeros; otherwise it is read back.
void KeepRest(NrvContext* c, const double* C, int64_t from, int64_t n) {
  c->rawRestRunCount = -1;
  std::vector<std::pair<int64_t, int64_t>> parts;
  StoreColumns skip = StoreColumnsOf(c, C);
  skip.on = skip.on && skip.zeros;
  SplitAtStoreColumns(
      skip, from, n, [&](int64_t a, int64_t b) { parts.emplace_back(a, b); }, [](int64_t, int64_t) {});
  int64_t runs = 0, values = 0;
  for (int pass = 0; pass < 2; ++pass) {
    int64_t* R = pass ? c->rawRestRuns : nullptr;
    double* V = pass ? c->rawRestValues : nullptr;
    int64_t r = 0, v = 0;
    for (const auto& part : parts) {
      const int64_t to = part.second;
      int64_t at = part.first;
      while (at < to) {
        // The next value that is not zero, then the run up to zeros that are.
        while (at < to && ZeroBit(C + at)) ++at;
        if (at >= to) break;
        int64_t end = at + 1;
        for (int64_t zeros = 0; end < to; ++end) {
          zeros = ZeroBit(C + end) ? zeros + 1 : 0;
          if (zeros > kRunGap) {
            end -= zeros - 1;
            break;
          }
        }
        if (end >= to) {
          end = to;
          while (end > at && ZeroBit(C + end - 1)) --end;
        }
        if (pass) {
          R[2 * r] = at;
          R[2 * r + 1] = end - at;
          std::memcpy(V + v, C + at, sizeof(double) * (size_t)(end - at));
        }
        ++r;
        v += end - at;
        at = end;
      }
    }
    if (pass == 0) {
      // Worth it only when small beside the part it saves reading, or
      // beside the record (a nested run's rows leave only the response's).
      if (4 * (2 * r + v) > n - from && 64 * (2 * r + v) > n) return;
      runs = r;
      values = v;
      if (c->rawRestRunCap < 2 * runs) {
        c->rawRestRuns = static_cast<int64_t*>(nrvTake(c, c->workPool, (double)std::max<int64_t>(2 * runs, 1), 8, 0));
        c->rawRestRunCap = 2 * runs;
      }
      if (c->rawRestValueCap < values) {
        c->rawRestValues = nrvTakeDoubles(c, c->workPool, (double)std::max<int64_t>(values, 1));
        c->rawRestValueCap = values;
      }
    }
  }
  c->rawRestRunCount = runs;
}

// Zeros into B[from, to), a page at a time where it does not hold them
// already: a page never written stays so (a gap may span the zeros of many
// rows beside the few entries a pass changed).
void ClearGap(double* B, int64_t from, int64_t to) {
  constexpr int64_t kPageDoubles = 512;
  for (int64_t at = from; at < to;) {
    const int64_t end = std::min(to, (at / kPageDoubles + 1) * kPageDoubles);
    if (!ZeroBits(B + at, end - at)) std::memset(B + at, 0, sizeof(double) * (size_t)(end - at));
    at = end;
  }
}

// Zeros into B[from, to) without reading what is not already in memory: the
// whole pages inside go back to the system (private anonymous memory: they
// read as zeros again, and a page never written stays unwritten); the parts
// of the pages at its ends, which hold the values beside it, are written
// where they are not zero.
void DropToZeros(double* B, int64_t from, int64_t to) {
  if (to <= from) return;
  static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  const uintptr_t a = (uintptr_t)(B + from), b = (uintptr_t)(B + to);
  const uintptr_t lo = page > 0 ? (a + page - 1) / page * page : b, hi = page > 0 ? b / page * page : b;
  if (hi <= lo || madvise((void*)lo, hi - lo, MADV_DONTNEED) != 0) {
    if (!ZeroBits(B + from, to - from)) std::memset(B + from, 0, sizeof(double) * (size_t)(to - from));
    return;
  }
  double* head = B + from;
  const int64_t nh = (int64_t)((lo - a) / sizeof(double));
  if (!ZeroBits(head, nh)) std::memset(head, 0, sizeof(double) * (size_t)nh);
  double* tail = reinterpret_cast<double*>(hi);
  const int64_t nt = (int64_t)((b - hi) / sizeof(double));
  if (!ZeroBits(tail, nt)) std::memset(tail, 0, sizeof(double) * (size_t)nt);
}

// The kept runs into B[from, end) with zeros between them; zeros are
// written only where B does not hold them already. Over the store's ranges
// nothing is read: C holds zeros there while the store is apart, else they
// are put there without reading (most of them are pages never written).
void PutBackRest(const NrvContext* c, double* B, int64_t from, int64_t end) {
  const StoreColumns ranges = StoreColumnsOf(c, B);
  auto clear = [&](int64_t a, int64_t b) {
    SplitAtStoreColumns(
        ranges, a, b, [&](int64_t x, int64_t y) { ClearGap(B, x, y); },
        [&](int64_t x, int64_t y) {
          if (!ranges.zeros) DropToZeros(B, x, y);
        });
  };
  const int64_t* R = c->rawRestRuns;
  const double* V = c->rawRestValues;
  int64_t at = from;
  for (int64_t r = 0; r < c->rawRestRunCount && at < end; ++r) {
    const int64_t start = std::min(R[2 * r], end), len = std::min(R[2 * r + 1], end - start);
    if (start > at) clear(at, start);
    std::memcpy(B + start, V, sizeof(double) * (size_t)len);
    V += R[2 * r + 1];
    at = start + len;
  }
  if (end > at) clear(at, end);
}

// The columns before the leading rows, kept with X's: the rows of X and of
// the random effects in front of the leading run.
int64_t KeptColumns(const NrvContext* c) { return c->nFixedColumns + c->rawLeadFirst; }

// What is kept of a leading row: its columns [0, p) and [p + s, P), then
// its diagonal. The s columns after X, the lead store's, hold zeros in the
// rows of a run behind them.
struct LeadRowParts {
  int64_t p, s, P;
  int64_t Width() const { return P - s + 1; }
};

LeadRowParts PartsOf(const NrvContext* c) { return {c->nFixedColumns, c->rawLeadApart, KeptColumns(c)}; }

// Zeros over the leading columns left of the diagonal of the leading rows
// P + 1..P + na - 1 of B (in the form f), and over the store's columns of
// each, whatever B held there: no page of them is read.
void ClearLeadGaps(double* B, const NrvCrossForm& f, const LeadRowParts& r, int64_t na) {
  const int64_t P = r.P;
  for (int64_t i = 0; i < na; ++i) {
    const int64_t z = nrvCrossRowZ(f, P + i);
    if (r.s > 0) DropToZeros(B, z + r.p, z + r.p + r.s);
    if (i > 0) DropToZeros(B, z + std::max(P, nrvCrossFirst(f, P + i)), z + P + i);
  }
}

// The leading random-effect rows that hold zeros over the random columns
// left of their diagonal.
int64_t ZeroLeadRows(const double* C, const NrvCrossForm& f, int64_t q) {
  const int64_t p = f.p;
  int64_t n = 0;
  while (n < q) {
    const int64_t g = std::max(p, std::min(p + n, nrvCrossFirst(f, p + n)));
    if (!ZeroBits(C + nrvCrossRowZ(f, p + n) + g, p + n - g)) break;
    ++n;
  }
  return n;
}

// C equal to record key bit for bit: the leading rows and what of them is
// not zero. fromPass: C as the data pass left it, whose leading rows the lead
// store vouches for (nothing was written left of their diagonal).
void KeepLead(NrvContext* c, const double* C, int64_t key, bool fromPass) {
  const int64_t p = c->nFixedColumns, q = c->nColsZ;
  // What is kept is record 0 itself while that is held in memory.
  if (c->rawRecordHeld && key != 0) nrvutWriteHeldRecord(c);
  c->rawLeadRows = 0;
  c->rawLeadFirst = 0;
  c->rawLeadApart = 0;
  if (nrvReloadTestWhole) return;
  // With the lead store the rows behind the leading effect hold zeros over
  // its columns in C: the leading rows end with the effect.
  const NrvLeadStore* st = c->leadStore;
  const bool vouched = fromPass && st && !c->leadStoreInC && C == c->crossprod;
  int64_t a0 = 0, na = 0, apart = 0;
  if (vouched && st->runRowsClear && !nrvRecordCompact(c)) {
    // A nested effect's run behind the effect it is nested in, wider than
    // that: its rows lead, the rows and columns in front of it kept whole
    // with X's (a few), but for the store's columns, which it takes whole.
    a0 = st->runFirst - p;
    na = st->runCount;
    apart = st->na;
  } else {
    na = vouched && st->leadRowsClear
             ? st->na
             : ZeroLeadRows(C, C == c->crossprod ? nrvRecordForm(c) : NrvCrossForm{p, 0, p + q}, st ? st->na : q);
  }
  const LeadRowParts parts{p, apart, p + a0};
  const int64_t P = parts.P, width = parts.Width();
  // The kept part must be small beside the part it saves reading.
  if (na < kMinLeadRows || 4 * width > na || !c->workPool) return;
  const int64_t need = Tri(P) + na * width;
  if (c->rawLeadKeptCap < need) {
    c->rawLeadKept = nrvTakeDoubles(c, c->workPool, (double)need, 0);
    c->rawLeadKeptCap = need;
  }
  double* k = c->rawLeadKept;
  std::memcpy(k, C, sizeof(double) * (size_t)Tri(P));
  k += Tri(P);
  const NrvCrossForm f = nrvRecordForm(c);
  for (int64_t i = 0; i < na; ++i, k += width) {
    std::memcpy(k, C + nrvCrossRowStart(f, P + i), sizeof(double) * (size_t)p);
    std::memcpy(k + p, C + nrvCrossRowZ(f, P + i) + p + apart, sizeof(double) * (size_t)(P - p - apart));
    k[width - 1] = C[nrvCrossAt(f, P + i, P + i)];
  }
  c->rawLeadRows = na;
  c->rawLeadFirst = a0;
  c->rawLeadApart = apart;
  nrvReloadTestLeadFirst = a0;
  c->rawLeadSubject = key;
  KeepRest(c, C, nrvCrossRowStart(f, P + na), nrvRecordDoubles(c));
}

// The kept part of the record into B (in the form f): the rows before the
// leading ones, each leading row's part before them and diagonal.
void PutBackLead(const NrvContext* c, double* B, const NrvCrossForm& f) {
  const LeadRowParts r = PartsOf(c);
  const int64_t P = r.P, na = c->rawLeadRows, width = r.Width();
  const double* k = c->rawLeadKept;
  std::memcpy(B, k, sizeof(double) * (size_t)Tri(P));
  k += Tri(P);
  for (int64_t i = 0; i < na; ++i, k += width) {
    std::memcpy(B + nrvCrossRowStart(f, P + i), k, sizeof(double) * (size_t)r.p);
    std::memcpy(B + nrvCrossRowZ(f, P + i) + r.p + r.s, k + r.p, sizeof(double) * (size_t)(P - r.p - r.s));
    B[nrvCrossAt(f, P + i, P + i)] = k[width - 1];
  }
}

void HoldsRecord(NrvContext* c) {
  c->crossprodAsRecord = 1;
  c->crossprodRecordKey = c->currentSubject;
}

}  // namespace

void nrvReloadCrossprod(NrvContext* c) {
  double* C = c->crossprod;
  const int64_t bytes = nrvRecordDoubles(c) * 8;
  const int64_t P = KeptColumns(c), na = c->rawLeadRows;
  if (na > 0 && c->rawLeadSubject == c->currentSubject) {
    // Whatever a pass wrote left of the leading rows' diagonal is cleared
    // without reading those zeros (most of C).
    PutBackLead(c, C, nrvRecordForm(c));
    ClearLeadGaps(C, nrvRecordForm(c), PartsOf(c), na);
    const int64_t from = nrvCrossRowStart(nrvRecordForm(c), P + na);
    if (c->rawRestRunCount >= 0) PutBackRest(c, C, from, nrvRecordDoubles(c));
    else nrvutReadPart(c, NRV_UT_RAW, c->currentSubject, bytes, from * 8, C + from, bytes - from * 8);
    c->leadRowsClear = na;
  } else {
    nrvutRead(c, NRV_UT_RAW, c->currentSubject, C, bytes);
    KeepLead(c, C, c->currentSubject, false);
    c->leadRowsClear = 0;
  }
  nrvLeadStoreReset(c);
  HoldsRecord(c);
}

void nrvKeepRecordLead(NrvContext* c) { KeepLead(c, c->crossprod, 0, true); }

bool nrvHoldRecord(NrvContext* c) {
  c->rawRecordHeld = 0;
  KeepLead(c, c->crossprod, 0, true);
  c->rawRecordHeld = c->rawLeadRows > 0 && c->rawRestRunCount >= 0 ? 1 : 0;
  return c->rawRecordHeld != 0;
}

void nrvHeldRecordPieces(const NrvContext* c, void (*put)(void*, int64_t, const double*, int64_t), void* data) {
  const LeadRowParts r = PartsOf(c);
  const int64_t P = r.P, na = c->rawLeadRows, width = r.Width();
  const NrvCrossForm f = nrvRecordForm(c);
  const double* k = c->rawLeadKept;
  if (P > 0) put(data, 0, k, Tri(P));
  k += Tri(P);
  for (int64_t i = 0; i < na; ++i, k += width) {
    if (r.p > 0) put(data, nrvCrossRowStart(f, P + i), k, r.p);
    if (P > r.p + r.s) put(data, nrvCrossRowZ(f, P + i) + r.p + r.s, k + r.p, P - r.p - r.s);
    put(data, nrvCrossAt(f, P + i, P + i), k + width - 1, 1);
  }
  const int64_t* R = c->rawRestRuns;
  const double* V = c->rawRestValues;
  for (int64_t r = 0; r < c->rawRestRunCount; ++r) {
    put(data, R[2 * r], V, R[2 * r + 1]);
    V += R[2 * r + 1];
  }
}

void nrvRecordPiecesRead(NrvContext* c, int64_t end, void (*put)(void*, int64_t, const double*, int64_t), void* data) {
  nrvHeldRecordPieces(c, put, data);
  if (c->rawRestRunCount >= 0 || c->rawLeadRows <= 0) return;
  const int64_t bytes = nrvRecordDoubles(c) * 8;
  std::vector<double> slice((size_t)kSliceDoubles);
  for (int64_t at = nrvCrossRowStart(nrvRecordForm(c), KeptColumns(c) + c->rawLeadRows); at < end;
       at += kSliceDoubles) {
    const int64_t len = std::min(kSliceDoubles, end - at);
    nrvutReadPart(c, NRV_UT_RAW, 0, bytes, at * 8, slice.data(), len * 8);
    put(data, at, slice.data(), len);
  }
}

bool nrvRecordPiecesKept(const NrvContext* c) {
  return c->rawLeadRows > 0 && c->rawLeadSubject == c->currentSubject && c->rawRestRunCount >= 0;
}

void nrvHeldRecordRead(const NrvContext* c, int64_t from, double* part, int64_t count) {
  struct Window {
    int64_t from, count;
    double* part;
  } w{from, count, part};
  std::memset(part, 0, sizeof(double) * (size_t)count);
  nrvHeldRecordPieces(c,
                      [](void* data, int64_t at, const double* v, int64_t n) {
                        const Window& w = *static_cast<const Window*>(data);
                        const int64_t lo = std::max(at, w.from), hi = std::min(at + n, w.from + w.count);
                        if (hi > lo) std::memcpy(w.part + (lo - w.from), v + (lo - at), sizeof(double) * (size_t)(hi - lo));
                      },
                      &w);
}

// The final pass of one record of all data starts from the record itself:
// its copy of the crossproduct (as large as C) is read back from the record
// when the degrees of freedom want it, after C is given back, instead of
// being written beside C. Checked bit for bit, a slice at a time, unless C
// is as the reload of that record just left it.
bool nrvKeepCrossproductAsRecord(NrvContext* c, const double* C, bool reloaded) {
  c->xpxBufferInRecord = 0;
  const int64_t p = c->nFixedColumns, q = c->nColsZ;
  const int64_t n = Tri(p + q);
  // The compact record vouches for the copy where none was taken (the packed
  // triangle would not fit): the copy is formed through its form if at all.
  const bool compact = nrvRecordCompact(c);
  if (compact && c->xpxBuffer) return false;
  if (c->fitForm != 1 || !c->utRaw || (!c->xpxBuffer && !c->wholeFormDeferred) || C != c->mmeXpx ||
      c->currentSubject != 0 ||
      c->solutionCovSize > n || n > c->mmeyPackedSize)
    return false;
  // C as the reload just left it is the record.
  if (reloaded) {
    c->xpxBufferInRecord = 1;
    return true;
  }
  std::vector<double> slice((size_t)kSliceDoubles);
  const int64_t bytes = (compact ? nrvRecordDoubles(c) : c->mmeyPackedSize) * 8;
  const int64_t held = compact ? nrvCrossRowStart(nrvRecordForm(c), p + q) : n;
  for (int64_t at = 0; at < held; at += kSliceDoubles) {
    const int64_t len = std::min(kSliceDoubles, held - at);
    nrvutReadPart(c, NRV_UT_RAW, 0, bytes, at * 8, slice.data(), len * 8);
    if (std::memcmp(slice.data(), C + at, (size_t)len * 8) != 0) return false;
  }
  c->xpxBufferInRecord = 1;
  return true;
}

int64_t nrvKeptCrossproductMaterialize(NrvContext* c) {
  if (!c->xpxBufferInRecord) return 0;
  c->xpxBufferInRecord = 0;
  nrvDfCrossproductArea(c);
  if (!c->xpxBuffer) return 0;
  const int64_t p = c->nFixedColumns, q = c->nColsZ, na = c->rawLeadRows, P = KeptColumns(c);
  const int64_t n = Tri(p + q), bytes = c->mmeyPackedSize * 8;
  double* B = c->xpxBuffer;
  if (nrvRecordCompact(c)) {
    // Row by row out of the record's form; its leading rows hold nothing
    // left of their diagonal over the random columns.
    const int64_t doubles = nrvRecordDoubles(c);
    std::vector<double> record((size_t)doubles);
    nrvutReadPart(c, NRV_UT_RAW, 0, doubles * 8, 0, record.data(), doubles * 8);
    nrvCrossToPacked(nrvRecordForm(c), record.data(), B, p + q);
    return c->crossForm.na;
  }
  if (na > 0 && c->rawLeadSubject == 0 && c->rawLeadFirst + na <= q) {
    PutBackLead(c, B, NrvCrossForm{p, 0, p + q});
    // The zeros of the leading rows are most of the buffer, which the final
    // pass left unwritten: pages never written stay so.
    ClearLeadGaps(B, NrvCrossForm{p, 0, p + q}, PartsOf(c), na);
    const int64_t from = Tri(P + na);
    if (c->rawRestRunCount >= 0) PutBackRest(c, B, from, n);
    else nrvutReadPart(c, NRV_UT_RAW, 0, bytes, from * 8, B + from, (n - from) * 8);
    // The rows known clear are those at the first random column.
    return c->rawLeadFirst == 0 ? na : 0;
  }
  nrvutReadPart(c, NRV_UT_RAW, 0, bytes, 0, B, n * 8);
  return 0;
}
