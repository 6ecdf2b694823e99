// Putting the group's crossproducts back before a likelihood pass. The
// passes reduce C in place, so each starts from the record again. With
// crossed random factors most of the record is the leading factor's
// diagonal block, whose zeros left of the diagonal the block form of the
// elimination never writes: while C still holds those zeros bit for bit,
// only the rest is read back, and the result is the record either way.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/nrv_utility_records.h"
#include "memory/nrv_area.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

namespace {

// Fewest leading rows worth the bookkeeping.
constexpr int64_t kMinLeadRows = 64;
// Doubles compared at a time against the record.
constexpr int64_t kSliceDoubles = 1 << 17;

inline int64_t Tri(int64_t n) { return n * (n + 1) / 2; }

// Every bit of a[0..n) is zero (-0.0 is not: the record's zeros are +0.0).
bool ZeroBits(const double* a, int64_t n) {
  uint64_t any = 0;
  for (int64_t k = 0; k < n; ++k) {
    uint64_t b;
    std::memcpy(&b, a + k, sizeof b);
    any |= b;
  }
  return any == 0;
}

// The leading random-effect rows that hold zeros over the random columns
// left of their diagonal.
int64_t ZeroLeadRows(const double* C, int64_t p, int64_t q) {
  int64_t n = 0;
  while (n < q && ZeroBits(C + Tri(p + n) + p, n)) ++n;
  return n;
}

bool LeadStillZero(const double* C, int64_t p, int64_t na) {
  for (int64_t i = 1; i < na; ++i)
    if (!ZeroBits(C + Tri(p + i) + p, i)) return false;
  return true;
}

// C equal to record key bit for bit: the leading rows and what of them is
// not zero.
void KeepLead(NrvContext* c, const double* C, int64_t key) {
  const int64_t p = c->nFixedColumns, q = c->nColsZ;
  c->rawLeadRows = 0;
  const int64_t na = ZeroLeadRows(C, p, q);
  // The kept part must be small beside the part it saves reading.
  if (na < kMinLeadRows || 4 * (p + 1) > na || !c->workPool) return;
  const int64_t need = Tri(p) + na * (p + 1);
  if (c->rawLeadKeptCap < need) {
    c->rawLeadKept = nrvTakeDoubles(c, c->workPool, (double)need, 0);
    c->rawLeadKeptCap = need;
  }
  double* k = c->rawLeadKept;
  std::memcpy(k, C, sizeof(double) * (size_t)Tri(p));
  k += Tri(p);
  for (int64_t i = 0; i < na; ++i, k += p + 1) {
    const double* row = C + Tri(p + i);
    std::memcpy(k, row, sizeof(double) * (size_t)p);
    k[p] = row[p + i];
  }
  c->rawLeadRows = na;
  c->rawLeadSubject = key;
}

// The kept part of the record into B: the rows of X, each leading row's X
// part and diagonal.
void PutBackLead(const NrvContext* c, double* B) {
  const int64_t p = c->nFixedColumns, na = c->rawLeadRows;
  const double* k = c->rawLeadKept;
  std::memcpy(B, k, sizeof(double) * (size_t)Tri(p));
  k += Tri(p);
  for (int64_t i = 0; i < na; ++i, k += p + 1) {
    double* row = B + Tri(p + i);
    std::memcpy(row, k, sizeof(double) * (size_t)p);
    row[p + i] = k[p];
  }
}

void HoldsRecord(NrvContext* c) {
  c->crossprodAsRecord = 1;
  c->crossprodRecordKey = c->currentSubject;
}

}  // namespace

void nrvReloadCrossprod(NrvContext* c) {
  double* C = c->crossprod;
  const int64_t bytes = c->mmeyPackedSize * 8;
  const int64_t p = c->nFixedColumns, na = c->rawLeadRows;
  if (na > 0 && c->rawLeadSubject == c->currentSubject && LeadStillZero(C, p, na)) {
    PutBackLead(c, C);
    const int64_t from = Tri(p + na);
    nrvutReadPart(c, NRV_UT_RAW, c->currentSubject, bytes, from * 8, C + from, bytes - from * 8);
    HoldsRecord(c);
    return;
  }
  nrvutRead(c, NRV_UT_RAW, c->currentSubject, C, bytes);
  KeepLead(c, C, c->currentSubject);
  HoldsRecord(c);
}

void nrvKeepRecordLead(NrvContext* c) { KeepLead(c, c->crossprod, 0); }

// The final pass of one record of all data starts from the record itself:
// its copy of the crossproduct (as large as C) is read back from the record
// when the degrees of freedom want it, after C is given back, instead of
// being written beside C. Checked bit for bit, a slice at a time, unless C
// is as the reload of that record just left it.
bool nrvKeepCrossproductAsRecord(NrvContext* c, const double* C, bool reloaded) {
  c->xpxBufferInRecord = 0;
  const int64_t p = c->nFixedColumns, q = c->nColsZ;
  const int64_t n = Tri(p + q);
  if (c->fitForm != 1 || !c->utRaw || !c->xpxBuffer || C != c->mmeXpx || c->currentSubject != 0 ||
      c->solutionCovSize > n || n > c->mmeyPackedSize)
    return false;
  // C as the reload just left it is the record.
  if (reloaded) {
    c->xpxBufferInRecord = 1;
    return true;
  }
  std::vector<double> slice((size_t)kSliceDoubles);
  const int64_t bytes = c->mmeyPackedSize * 8;
  for (int64_t at = 0; at < n; at += kSliceDoubles) {
    const int64_t len = std::min(kSliceDoubles, n - at);
    nrvutReadPart(c, NRV_UT_RAW, 0, bytes, at * 8, slice.data(), len * 8);
    if (std::memcmp(slice.data(), C + at, (size_t)len * 8) != 0) return false;
  }
  c->xpxBufferInRecord = 1;
  return true;
}

void nrvKeptCrossproductMaterialize(NrvContext* c) {
  if (!c->xpxBufferInRecord) return;
  c->xpxBufferInRecord = 0;
  if (!c->xpxBuffer) return;
  const int64_t p = c->nFixedColumns, q = c->nColsZ, na = c->rawLeadRows;
  const int64_t n = Tri(p + q), bytes = c->mmeyPackedSize * 8;
  double* B = c->xpxBuffer;
  if (na > 0 && c->rawLeadSubject == 0 && na <= q) {
    PutBackLead(c, B);
    // The zeros of the leading rows are most of the buffer, which the final
    // pass left unwritten: cleared only where they are not zero already, so
    // that pages never written stay so.
    for (int64_t i = 1; i < na; ++i) {
      double* z = B + Tri(p + i) + p;
      if (!ZeroBits(z, i)) std::memset(z, 0, sizeof(double) * (size_t)i);
    }
    const int64_t from = Tri(p + na);
    nrvutReadPart(c, NRV_UT_RAW, 0, bytes, from * 8, B + from, (n - from) * 8);
    return;
  }
  nrvutReadPart(c, NRV_UT_RAW, 0, bytes, 0, B, n * 8);
}
