// Deletion-set lists, tuple enumeration and ranking, and the small routines
// every influence engine shares.
#include <cmath>
#include <cstring>

#include "influence/nrv_influence.h"
#include "qor/mempool.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

// Gives the influence engines zeroed pool memory, reset result rows, linked lists of deletion-set
// members, stepping through combinations, a bounded ranking of tuple results, and columns built
// from packed symmetric matrices. The two set builders append at the tail, so a chain keeps the
// order of the calls; the block pointer and fill count they advance belong to the caller, who
// passes them back from call to call. CombInit has to run before CombNext, and CheckTuples expects
// the row computed for the combination it is given. Nodes are never released here, so the lists
// live as long as their pool.
void* InfluenceAlloc(InfluenceOptions* opt, int64_t bytes) {
  if (!opt || !opt->pool || bytes <= 0) return nullptr;
  void* p = opt->pool->allocate(opt->pool, bytes, QOR_ALLOC_ZERO);
  if (p) std::memset(p, 0, (size_t)bytes);
  return p;
}

void DiagInit(InfluenceRow* row) {
  // Statistics start as missing rather than zero, so one that is not computed later cannot pass
  // for a real 0. The estimates array is not reset.
  const double m = qorMissing();
  double* stats[] = {&row->residual, &row->pressResidual, &row->student,  &row->rstudent,   &row->leverage,
                     &row->observed, &row->predicted,     &row->predictedDeleted, &row->rmse, &row->cookD,
                     &row->dffits,   &row->covRatio,      &row->likDistance, &row->mdffits, &row->covTrace,
                     &row->press,    &row->cookDCP,       &row->mdffitsCP, &row->covRatioCP, &row->covTraceCP};
  for (double* s : stats) *s = m;
  row->iter = row->nobs = row->levelNumber = -1;
  row->obsNumber = -1;
}

void CombInit(TupleCombination* c) {
  for (int32_t i = 0; i < c->k; i++) c->members[i] = i + 1;
}

// Steps in lexicographic order and returns 1 once the last combination is reached, leaving members
// as they are. With n = 4 and k = 2, (1,4) becomes (2,3): position 2 is at its limit 4, position 1
// is raised to 2, and position 2 restarts one above it.
int32_t CombNext(TupleCombination* c) {
  const int32_t k = c->k, n = c->n;
  if (k <= 0) return 1;
  int32_t i = k;  // 1-based position
  while (i >= 1 && c->members[i - 1] >= n - k + i) i--;
  if (i < 1) return 1;
  c->members[i - 1]++;
  for (int32_t j = i + 1; j <= k; j++) c->members[j - 1] = c->members[j - 2] + 1;
  return 0;
}

// Returns 1 for equal, the reverse of memcmp's zero; a length of zero or less counts as equal.
int32_t CompareSweeps(const char* a, const char* b, int32_t length) {
  return length <= 0 || std::memcmp(a, b, (size_t)length) == 0 ? 1 : 0;
}

int32_t AddObsToList(MemPool* pool, int32_t record, DeletionSet* sets, SetMember** block, int32_t* used,
                     int32_t blockSize, int32_t setIndex) {
  SetMember* node;
  // A null block is tested first, so used needs no starting value. A full block is simply
  // replaced: its nodes stay linked in their lists.
  if (!*block || *used >= blockSize) {
    *block = static_cast<SetMember*>(pool->allocate(pool, (int64_t)sizeof(SetMember) * blockSize, QOR_ALLOC_ZERO));
    // On failure the set is still untouched, and the null block makes the next call allocate
    // again.
    if (!*block) return 1;
    node = *block;
    *used = 1;
  } else {
    node = *block + *used;
    ++*used;
  }
  node->record = record;
  node->next = nullptr;
  DeletionSet& s = sets[setIndex];
  if (s.count == 0 || !s.head) {
    s.index = setIndex;
    s.head = s.tail = node;
    s.count = 1;
  } else {
    static_cast<SetMember*>(s.tail)->next = node;
    s.tail = node;
    s.count++;
  }
  return 0;
}

int32_t AddLevSubList(MemPool* pool, int32_t record, int32_t subject, int32_t position, int32_t flags,
                      DeletionSet* sets, DeletionObs** block, int32_t* used, int32_t, int32_t setIndex) {
  const int32_t kBlock = 100;
  DeletionObs* node;
  if (!*block || *used >= kBlock) {
    *block = static_cast<DeletionObs*>(pool->allocate(pool, (int64_t)sizeof(DeletionObs) * kBlock, QOR_ALLOC_ZERO));
    if (!*block) return 1;
    node = *block;
    *used = 1;
  } else {
    node = *block + *used;
    ++*used;
  }
  node->record = record;
  node->subject = subject;
  node->position = position;
  // Bit 0 marks a missing response and bit 1 an invalid weight, so flags = 3 sets both. LoadSubObs
  // passes over a node with either mark.
  node->responseMissing = (int16_t)(flags & 1);
  node->weightInvalid = (int16_t)((flags >> 1) & 1);
  node->next = nullptr;
  DeletionSet& s = sets[setIndex];
  if (s.count == 0 || !s.head) {
    s.index = setIndex;
    s.head = s.tail = node;
  } else {
    static_cast<DeletionObs*>(s.tail)->next = node;
    s.tail = node;
  }
  if (subject >= 0) s.count++;
  return 0;
}

void AddSubList(MemPool* pool, int32_t subject, SubjectList* list) {
  SubjectNode* last = nullptr;
  // One walk both rejects a duplicate and finds the tail, so subjects stay in first-seen order at
  // a cost that grows with the list.
  for (SubjectNode* n = list->head; n; n = n->next) {
    if (n->subject == subject) return;
    last = n;
  }
  SubjectNode* node = static_cast<SubjectNode*>(pool->allocate(pool, sizeof(SubjectNode), QOR_ALLOC_ZERO));
  if (!node) qorOutOfMemory();
  node->subject = subject;
  node->next = nullptr;
  if (last) last->next = node;
  else list->head = node;
  list->count++;
}

void CopyRows(const double* S, int32_t r, int32_t n, double* dest, int32_t j) {
  double* out = dest + (int64_t)j * n;
  // S is a lower triangle packed by rows, so the part right of the diagonal is read down column r.
  // For r = 1 and n = 3 the sources are S[1], S[2] and S[4].
  const double* row = S + (int64_t)r * (r + 1) / 2;
  for (int32_t k = 0; k <= r; k++) out[k] = row[k];
  for (int32_t k = r + 1; k < n; k++) out[k] = S[(int64_t)k * (k + 1) / 2 + r];
}

void CheckTuples(KeptTuples* kept, int32_t rankPosition, InfluenceOptions* opt, const InfluenceRow* row,
                 const TupleCombination* comb, int32_t fixedCount, int32_t iterative) {
  // Within a row, PRESS lies 1 past the nobs cell, or 2 when iter is stored between them; a larger
  // offset means ranking by likelihood distance.
  const bool byLd = rankPosition - opt->tupleSize > 2;
  const double v = byLd ? row->likDistance : row->press;
  if (std::isnan(v)) {
    opt->skippedTuples += 1;
    return;
  }
  // The strict test drops a value equal to the threshold, so with a full list a later tie does not
  // displace an earlier tuple.
  if (!(v > kept->threshold)) return;
  const int32_t k = opt->tupleSize, width = k + opt->statWidth;
  // After every kept row whose value is not below v: equal values stay ahead.
  int32_t at = 0;
  while (at < kept->count && !(kept->rows[(int64_t)at * width + rankPosition] < v)) at++;
  if (at >= kept->keepCount) return;
  // A full list loses its last row: with keepCount = 3 and at = 1, row 1 moves onto row 2 and the
  // old row 2 is gone.
  const int32_t last = kept->count < kept->keepCount ? kept->count : kept->keepCount - 1;
  for (int32_t r = last; r > at; r--)
    std::memcpy(kept->rows + (int64_t)r * width, kept->rows + (int64_t)(r - 1) * width, sizeof(double) * width);
  double* out = kept->rows + (int64_t)at * width;
  int32_t j = 0;
  // Members count from 1 in the combination but are stored from 0. The order of the writes below
  // defines the row layout that rankPosition indexes.
  for (int32_t m = 0; m < k; m++) out[j++] = comb->members[m] - 1;
  out[j++] = row->nobs;
  if (iterative) out[j++] = row->iter;
  out[j++] = row->press;
  out[j++] = row->cookD;
  out[j++] = row->mdffits;
  out[j++] = row->covRatio;
  out[j++] = row->covTrace;
  if (iterative) {
    out[j++] = row->cookDCP;
    out[j++] = row->mdffitsCP;
    out[j++] = row->covRatioCP;
    out[j++] = row->covTraceCP;
  }
  out[j++] = row->rmse;
  out[j++] = row->likDistance;
  if (opt->showEstimates && row->estimates) {
    const int32_t e = fixedCount + (iterative ? opt->numCovEstimates : 0);
    for (int32_t i = 0; i < e && j < width; i++) out[j++] = row->estimates[i];
  }
  if (kept->count < kept->keepCount) kept->count++;
  // The threshold moves only when the list is full; until then the starting value decides what
  // enters.
  if (kept->count >= kept->keepCount) kept->threshold = kept->rows[(int64_t)(kept->count - 1) * width + rankPosition];
}

int32_t LoadSubObs(const DeletionObs* head, int32_t subject, int32_t* index, int32_t mMax, int32_t slot,
                   const int32_t* skipped) {
  int32_t found = 0, ordinal = 0;
  for (const DeletionObs* d = head; d; d = d->next) {
    if (d->responseMissing || d->weightInvalid) continue;
    if (d->subject == subject) {
      // Row slot gets the storage position less its skipped count, and row slot + 2 the member's
      // rank among the usable members of the whole set. For usable subjects 4, 7, 4, subject 4
      // gets ranks 0 and 2.
      index[(int64_t)slot * mMax + found] = d->position - (skipped ? skipped[d->position] : 0);
      index[(int64_t)(slot + 2) * mMax + found] = ordinal;
      found++;
    }
    ordinal++;
  }
  return found;
}

void FormUpV(const double* Z, int32_t nRows, int32_t q, const int32_t* positions, int32_t c, const double* Minv,
             double* out, const double* weights, double sigma2, double* work) {
  // Column t becomes (W - W Z Minv Z' W) / sigma2 for row f, with unit weights when none are
  // given. With q = 1, Z = (2, 1), Minv = 0.1, f = 0 and sigma2 = 1, work is 0.2 and the column is
  // (0.6, -0.2).
  for (int32_t t = 0; t < c; t++) {
    const int32_t f = positions[t];
    const double* zf = Z + (int64_t)f * q;
    for (int32_t i = 0; i < q; i++) work[i] = 0;
    for (int32_t i = 0; i < q; i++) {
      if (zf[i] == 0) continue;  // a missing value is not 0 and takes part
      const double* rowI = Minv + (int64_t)i * (i + 1) / 2;
      for (int32_t k = 0; k <= i; k++) work[k] += zf[i] * rowI[k];
      for (int32_t k = i + 1; k < q; k++) work[k] += zf[i] * Minv[(int64_t)k * (k + 1) / 2 + i];
    }
    double* o = out + (int64_t)t * nRows;
    const double wf = weights ? weights[f] : 1.0;
    for (int32_t k = 0; k < nRows; k++) {
      double s = 0;
      const double* zk = Z + (int64_t)k * q;
      for (int32_t i = 0; i < q; i++) s += work[i] * zk[i];
      o[k] = weights ? -s * wf * weights[k] : -s;
    }
    // The diagonal term has to follow the loop, which assigns o[f] rather than adding to it.
    o[f] += wf;
  }
  if (sigma2 != 1.0)
    for (int64_t e = 0; e < (int64_t)c * nRows; e++) out[e] *= 1.0 / sigma2;
}
