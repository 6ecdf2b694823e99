#include "crossprod/nrv_lead_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "memory/nrv_area.h"
#include "state/nrv_context.h"

int32_t nrvLeadStoreTestOff = 0;
int64_t nrvLeadStoreTestEntries = -1;
int32_t nrvCompactRecordTest = 0;
int64_t nrvCompactRecordTestDoubles = -1;

namespace {

// Each entry's sum is formed in the order of the observations, as C's would
// be: the same bits. The rows may be cut into parts, each added to by one
// thread: part k holds rows [m k / n, m (k + 1) / n), so that the parts'
// sorted entries follow one another.
struct AccumPart {
  std::unordered_map<uint64_t, double> sums;  // key t * na + a
  std::vector<std::pair<uint64_t, double>> sorted;  // the sums by key, once the pass is done
  bool ready = false;                               // sorted holds them (sums is empty)
  bool leadGapWritten = false;  // an entry of a leading row left of its diagonal went to C
  bool runGapWritten = false;   // an entry of the run's rows left of their diagonal over it went to C
};

struct Accum {
  std::vector<AccumPart> parts;
  int64_t lo, hi;  // the rows taken: [lo, hi)
  int64_t p, na;
  int64_t r0, r1;  // the widest run's columns, when wider than the leading effect (else empty)
};

int32_t PartOfRow(const Accum* a, int64_t t) {
  return nrvLeadPartOf(NrvLeadParts{a->p, a->lo, a->hi, (int32_t)a->parts.size()}, a->lo + t, a->p);
}


// The leading effect's columns when the first random effect can lead the
// block form (one effect, no subjects, variance components), else 0. Only
// the passes that read C through the likelihood's elimination take the store:
// the steps that read the record or C on their own keep it whole.
int64_t LeadColumns(const NrvContext* c) {
  const int64_t q = c->nColsZ;
  if (c->fitForm != 1 || c->bySubject || q <= 0 || !c->gDiagonal || c->sparseOption ||
      c->sparseMme || !c->workPool || c->nSubjects > 1)
    return 0;
  if (c->estMethod >= 3 && c->estMethod <= 5) return 0;  // the method of moments reads every row
  if (c->influenceRequested || c->havePrior || c->posteriorSampling || c->needFullMme || c->haveOutp ||
      c->haveOutpm || c->residualOption || c->mStoreBySubject || c->keepSubjectM || c->bdata || c->gdata ||
      c->gNonlinear || c->anovaF || c->ddfMethod == 2 || c->ddfMethod == 4 || c->ddfMethod == 5 || c->empirical ||
      c->qDetail || c->printMmeq || c->printMmeqSol || c->fullRandomForm)
    return 0;
  const LevelizeModel* rm = c->randomModel;
  if (!rm) return 0;
  for (int32_t s = 0; s < c->nCovStructs; ++s) {
    const NrvCovStruct& d = c->covStructs[s];
    if (d.residualSide) continue;
    if (d.blockSubjects != 1 || d.nEffects < 1 || !d.effects) return 0;
    const int32_t e = d.effects[0];
    if (e < 0 || e >= rm->effectCount) return 0;
    const int64_t na = rm->effects[e].columnCount;
    return na >= 2 && na < q ? na : 0;
  }
  return 0;
}

}  // namespace

int64_t nrvLeadStoreColumns(const NrvContext* c) { return nrvLeadStoreTestOff ? 0 : LeadColumns(c); }

void nrvWidestEffectRun(const NrvContext* c, int64_t kMin, int64_t* first, int64_t* count) {
  *first = 0;
  *count = 0;
  const LevelizeModel* rm = c->randomModel;
  const int32_t nEffects = rm ? rm->effectCount : 0;
  const int64_t p = c->nFixedColumns, end = p + c->nColsZ;
  auto widthOf = [&](int32_t eff) -> int64_t {
    return (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
  };
  int64_t col = p, b0 = 0, w = kMin;
  for (int32_t s = 0; s < c->nCovStructs; ++s) {
    const NrvCovStruct* cs = &c->covStructs[s];
    if (cs->residualSide) continue;
    if (cs->blockSubjects < 1 || cs->nEffects < 1 || !cs->effects) return;
    if (cs->nEffects == 1 && cs->blockSubjects > 1) {
      const int64_t span = widthOf(cs->effects[0]) * cs->blockSubjects;
      if (col + span <= end && span > w) b0 = col, w = span;
    }
    for (int32_t sub = 0; sub < cs->blockSubjects; ++sub)
      for (int32_t e = 0; e < cs->nEffects; ++e) {
        const int64_t width = widthOf(cs->effects[e]);
        if (col + width > end) return;
        if (width > w) b0 = col, w = width;
        col += width;
      }
  }
  if (w > kMin) *first = b0, *count = w;
}

void nrvLeadStoreForget(NrvContext* c) {
  delete static_cast<Accum*>(c->leadAccum);
  c->leadAccum = nullptr;
  c->leadAccumCols = 0;
  c->leadStore = nullptr;
  c->leadStoreInC = 0;
  c->xpxBufferLacksLead = 0;
}

void nrvLeadStoreBegin(NrvContext* c) {
  nrvLeadStoreForget(c);
  nrvLeadStoreTestEntries = -1;
  const int64_t na = nrvLeadStoreColumns(c);
  // The compact record was taken for this store's columns.
  if (nrvRecordCompact(c) && na != c->crossForm.na) nrvRefuseCompactRecord(c);
  if (na == 0) return;
  Accum* a = new Accum;
  a->p = c->nFixedColumns;
  a->na = na;
  a->lo = a->p + na;
  a->hi = a->p + c->nColsZ;
  a->parts.resize(1);
  // A nested effect's run behind the leading effect: the reload keeps it
  // as the leading rows when nothing lands left of its rows' diagonal.
  int64_t r0 = 0, rw = 0;
  nrvWidestEffectRun(c, na, &r0, &rw);
  a->r0 = rw > 0 && r0 >= a->lo ? r0 : 0;
  a->r1 = rw > 0 && r0 >= a->lo ? r0 + rw : 0;
  c->leadAccum = a;
  c->leadAccumCols = na;
}

namespace {

bool AddInPart(Accum* a, AccumPart& part, int64_t i, int64_t j, double x) {
  if (part.ready) {
    // Sorted too early: the sums go back to go on in the order of the rows.
    for (const auto& e : part.sorted) part.sums.emplace(e.first, e.second);
    std::vector<std::pair<uint64_t, double>>().swap(part.sorted);
    part.ready = false;
  }
  if (i < a->lo || i >= a->hi || j < a->p || j >= a->lo) {
    if (i >= a->p && i < a->lo && j >= a->p && j < i) part.leadGapWritten = true;
    if (i < a->r1 && j >= a->r0 && j < i) part.runGapWritten = true;
    return false;
  }
  part.sums[(uint64_t)((i - a->lo) * a->na + (j - a->p))] += x;
  return true;
}

}  // namespace

bool nrvLeadStoreAdd(NrvContext* c, int64_t i, int64_t j, double x) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  const bool taken = i >= a->lo && i < a->hi;
  return AddInPart(a, a->parts[(size_t)(taken ? PartOfRow(a, i - a->lo) : 0)], i, j, x);
}

bool nrvLeadStoreSplit(NrvContext* c, int32_t parts) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  if (!a) return true;
  if (parts < 1 || a->parts.size() != 1 || !a->parts[0].sums.empty() || a->parts[0].leadGapWritten ||
      a->parts[0].runGapWritten)
    return a->parts.size() == (size_t)parts;
  a->parts.resize((size_t)parts);
  return true;
}

void nrvLeadStoreSortPart(NrvContext* c, int32_t part) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  if (!a || part < 0 || part >= (int32_t)a->parts.size() || a->parts[(size_t)part].ready) return;
  AccumPart& s = a->parts[(size_t)part];
  s.sorted.assign(s.sums.begin(), s.sums.end());
  std::unordered_map<uint64_t, double>().swap(s.sums);
  std::sort(s.sorted.begin(), s.sorted.end(),
            [](const std::pair<uint64_t, double>& x, const std::pair<uint64_t, double>& y) { return x.first < y.first; });
  s.ready = true;
}

NrvLeadParts nrvLeadStoreParts(const NrvContext* c) {
  const Accum* a = static_cast<const Accum*>(c->leadAccum);
  if (!a) return NrvLeadParts{0, 0, 0, 0};
  return NrvLeadParts{a->p, a->lo, a->hi, (int32_t)a->parts.size()};
}

bool nrvLeadStoreAddIn(NrvContext* c, int32_t part, int64_t i, int64_t j, double x) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  return AddInPart(a, a->parts[(size_t)part], i, j, x);
}

void nrvLeadStoreGiveUp(NrvContext* c, double* C) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  if (!a) return;
  // The compact record has no place for these entries.
  if (nrvRecordCompact(c)) nrvRefuseCompactRecord(c);
  auto put = [&](uint64_t key, double sum) {
    const int64_t t = (int64_t)(key / (uint64_t)a->na), col = (int64_t)(key % (uint64_t)a->na);
    C[nrvCrossAt(nrvRecordForm(c), a->lo + t, a->p + col)] = sum;
  };
  for (const AccumPart& part : a->parts) {
    for (const auto& e : part.sums) put(e.first, e.second);
    for (const auto& e : part.sorted) put(e.first, e.second);
  }
  nrvLeadStoreForget(c);
}

void nrvLeadStoreFinish(NrvContext* c) {
  Accum* a = static_cast<Accum*>(c->leadAccum);
  if (!a) return;
  // The parts hold rows one after the other: each sorted, they follow in order.
  size_t total = 0;
  bool leadGap = false, runGap = false;
  for (int32_t k = 0; k < (int32_t)a->parts.size(); k++) {
    nrvLeadStoreSortPart(c, k);
    const AccumPart& part = a->parts[(size_t)k];
    total += part.sorted.size();
    leadGap = leadGap || part.leadGapWritten;
    runGap = runGap || part.runGapWritten;
  }
  std::vector<std::pair<uint64_t, double>> entries;
  entries.reserve(total);
  for (AccumPart& part : a->parts) {
    entries.insert(entries.end(), part.sorted.begin(), part.sorted.end());
    std::vector<std::pair<uint64_t, double>>().swap(part.sorted);
  }
  const int64_t m = a->hi - a->lo, nnz = (int64_t)entries.size(), na = a->na;
  NrvLeadStore* s = static_cast<NrvLeadStore*>(nrvTake(c, c->workPool, 1, sizeof(NrvLeadStore), NRV_AREA_CLEAR));
  s->na = na;
  s->m = m;
  s->nnz = nnz;
  s->rowStart = static_cast<int64_t*>(nrvTake(c, c->workPool, (double)(m + 1), 8, NRV_AREA_CLEAR));
  s->col = nrvTakeInts(c, c->workPool, (double)std::max<int64_t>(nnz, 1));
  s->h0 = nrvTakeDoubles(c, c->workPool, (double)std::max<int64_t>(nnz, 1));
  s->hw = nrvTakeDoubles(c, c->workPool, (double)std::max<int64_t>(nnz, 1));
  for (int64_t z = 0; z < nnz; ++z) {
    const int64_t t = (int64_t)(entries[(size_t)z].first / (uint64_t)na);
    s->col[z] = (int32_t)(entries[(size_t)z].first % (uint64_t)na);
    s->h0[z] = entries[(size_t)z].second;
    ++s->rowStart[t + 1];
  }
  for (int64_t t = 0; t < m; ++t) s->rowStart[t + 1] += s->rowStart[t];
  std::memcpy(s->hw, s->h0, sizeof(double) * (size_t)nnz);
  s->leadRowsClear = leadGap ? 0 : 1;
  s->runFirst = a->r0;
  s->runCount = a->r1 - a->r0;
  s->runRowsClear = s->runCount > 0 && !runGap ? 1 : 0;
  delete a;
  c->leadAccum = nullptr;
  c->leadAccumCols = 0;
  c->leadStore = s;
  c->leadStoreInC = 0;
  nrvLeadStoreTestEntries = nnz;
}

void nrvLeadStoreReset(NrvContext* c) {
  NrvLeadStore* s = c->leadStore;
  if (!s) return;
  std::memcpy(s->hw, s->h0, sizeof(double) * (size_t)s->nnz);
  if (c->leadStoreInC && c->crossprod) {
    // A step read C whole and left the pages of these rows in memory; the
    // reload wrote zeros there. Whole pages of zeros go back to the system
    // (the area is private anonymous memory: they read as zeros again).
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const int64_t p = c->nFixedColumns;
    for (int64_t t = 0; t < s->m && page > 0; ++t) {
      const double* row = c->crossprod + nrvCrossRowZ(nrvRecordForm(c), p + s->na + t) + p;
      const uintptr_t lo = ((uintptr_t)row + page - 1) / page * page;
      const uintptr_t hi = (uintptr_t)(row + s->na) / page * page;
      if (hi > lo) madvise((void*)lo, hi - lo, MADV_DONTNEED);
    }
  }
  c->leadStoreInC = 0;
}

namespace {

// Into B in the form f.
void Scatter(const NrvContext* c, const double* v, double* B, const NrvCrossForm& f) {
  const NrvLeadStore* s = c->leadStore;
  const int64_t p = c->nFixedColumns;
  for (int64_t t = 0; t < s->m; ++t) {
    double* row = B + nrvCrossRowZ(f, p + s->na + t) + p;
    for (int64_t z = s->rowStart[t]; z < s->rowStart[t + 1]; ++z) row[s->col[z]] = v[z];
  }
}

}  // namespace

void nrvLeadStoreToC(NrvContext* c, double* C) {
  if (!c->leadStore || c->leadStoreInC) return;
  if (C == c->crossprod && nrvRecordCompact(c)) nrvRefuseCompactRecord(c);
  const NrvCrossForm packed{c->nFixedColumns, 0, (int64_t)c->nFixedColumns + c->nColsZ};
  Scatter(c, c->leadStore->hw, C, C == c->crossprod ? nrvRecordForm(c) : packed);
  c->leadStoreInC = 1;
}

void nrvLeadStorePutRecord(const NrvContext* c, double* B) {
  if (c->leadStore) Scatter(c, c->leadStore->h0, B, NrvCrossForm{c->nFixedColumns, 0, (int64_t)c->nFixedColumns + c->nColsZ});
}

double* nrvLeadStoreSlot(NrvContext* c, int64_t t, int64_t a) {
  NrvLeadStore* s = c->leadStore;
  const int32_t* b = s->col + s->rowStart[t];
  const int32_t* e = s->col + s->rowStart[t + 1];
  const int32_t* at = std::lower_bound(b, e, (int32_t)a);
  return s->hw + (at - s->col);
}

NrvLeadStore* nrvLeadStoreApart(NrvContext* c) { return c->leadStore && !c->leadStoreInC ? c->leadStore : nullptr; }
