// Symbolic and numeric U'DU factorization of a reordered symmetric AVL matrix,
// the dense generalized Cholesky kernel, the driver and the factor queries.
#include <algorithm>

#include "zsm_internal.h"

using namespace zsm;

namespace {

// Grows the workspace to words, keeping its first keep words.
void growWorkspace(ZsmMatrix* m, int64_t words, int64_t keep) {
  int64_t* fresh = takeArray<int64_t>(m->pool, words, false);
  if (keep > 0) std::memcpy(fresh, m->workspace, (size_t)keep * sizeof(int64_t));
  give(m->pool, m->workspace);
  m->workspace = fresh;
  m->workWords = words;
}

// The numeric views after the integer part of g words.
void numericViews(ZsmMatrix* m, int64_t g) {
  // A double fills one int64 word, so integers and doubles can share the block: n words of
  // cursors, n of reciprocal pivots, then the off-diagonal values to the end.
  const int64_t n = m->nRows;
  m->factorWork = reinterpret_cast<double*>(m->workspace + g);
  m->factorDiag = reinterpret_cast<double*>(m->workspace + g + n);
  m->factorValues = reinterpret_cast<double*>(m->workspace + g + 2 * n);
}

// The integer part is n run starts, n + 1 row starts, n list links and then the shared column
// index. With n = 4 and 5 indices that is 18 words, the parts starting at 0, 4, 9 and 13.
inline int64_t integerWords(const ZsmMatrix* m, int64_t indexCount) { return 3 * m->nRows + 1 + indexCount; }

}  // namespace

namespace zsm {

// A binary search, so it needs the ascending runs that zsmsymbfact writes. The result is a
// position in factorValues, not in factorColIndex: rows may share index runs, but each has its own
// values. The diagonal is in no run, so c = k gives -1.
int64_t factorFind(const ZsmMatrix* m, int64_t k, int64_t c) {
  const int64_t* idx = m->factorColIndex + m->factorColPtr[k];
  int64_t lo = 0, hi = m->factorRowStart[k + 1] - m->factorRowStart[k] - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (idx[mid] == c) return m->factorRowStart[k] + mid;
    if (idx[mid] < c)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

}  // namespace zsm

extern "C" {

// Finds the pattern of U without its values: row k gets its own columns beyond k plus those of the
// earlier rows whose first off-diagonal column is k. The stage advances only on success, so after
// an error the matrix still counts as reordered and the step can be repeated.
int32_t zsmsymbfact(ZsmMatrix* m) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (!isSymAvl(m)) return ZSM_UNSUPPORTED;
  if (m->stage >= ZSM_STAGE_SYMBOLIC) return ZSM_OK;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->stage != ZSM_STAGE_REORDERED) return ZSM_STEP_ORDER;
  const int64_t n = m->nRows;
  // Row structures go into a growing index list; a row whose structure is the
  // run of a merged row without its first entry shares that run.
  int64_t capacity = std::max<int64_t>(m->nStored, 16), used = 0;
  int64_t* index = takeArray<int64_t>(m->pool, capacity, false);
  int64_t* colPtr = takeArray<int64_t>(m->pool, n, false);
  int64_t* rowStart = takeArray<int64_t>(m->pool, n + 1, false);
  int64_t* merge = takeArray<int64_t>(m->pool, n, false);  // head of column k, then link of row k
  int64_t* mark = takeArray<int64_t>(m->pool, n, false);
  int64_t* list = takeArray<int64_t>(m->pool, n, false);
  for (int64_t i = 0; i < n; i++) {
    merge[i] = -1;
    mark[i] = -1;
  }
  rowStart[0] = 0;
  int32_t rc = ZSM_OK;
  for (int64_t k = 0; k < n && rc == ZSM_OK; k++) {
    const int64_t r = m->perm[k];
    int64_t len = 0;
    for (int64_t p = m->rowStart[r]; p < m->rowStart[r + 1]; p++) {
      const int64_t v = m->invPerm[m->colIndex[p]];
      if (v <= k) continue;
      // The row's own columns are scanned before any merged run has set marks, so a mark already
      // equal to k is a true repeat within the stored row.
      if (mark[v] == k) {
        rc = ZSM_DUPLICATE;
        break;
      }
      mark[v] = k;
      list[len++] = v;
    }
    if (rc != ZSM_OK) break;
    int64_t longest = -1, longestLen = -1;
    for (int64_t i = merge[k]; i >= 0;) {
      const int64_t next = merge[i];
      const int64_t cnt = rowStart[i + 1] - rowStart[i];
      const int64_t* run = index + colPtr[i];
      // run[0] is k itself, the column that put row i into this list, so copying starts at 1.
      for (int64_t t = 1; t < cnt; t++)
        if (mark[run[t]] != k) {
          mark[run[t]] = k;
          list[len++] = run[t];
        }
      if (cnt - 1 > longestLen) {
        longestLen = cnt - 1;
        longest = i;
      }
      i = next;
    }
    // A merged run without its first entry is a subset of the new row, so equal length means equal
    // sets. If row 0 holds {1, 3, 4} and row 1 itself only {3}, row 1 becomes {3, 4} and points
    // one past the start of row 0's run.
    if (longest >= 0 && longestLen == len) {
      colPtr[k] = colPtr[longest] + 1;
    } else {
      std::sort(list, list + len);
      if (used + len > capacity) {
        int64_t grown = std::max(capacity * 2, used + len);
        int64_t* fresh = takeArray<int64_t>(m->pool, grown, false);
        std::memcpy(fresh, index, (size_t)used * sizeof(int64_t));
        give(m->pool, index);
        index = fresh;
        capacity = grown;
      }
      std::memcpy(index + used, list, (size_t)len * sizeof(int64_t));
      colPtr[k] = used;
      used += len;
    }
    rowStart[k + 1] = rowStart[k] + len;
    // merge[k] has served as list head by now and turns into a link. A row with a single column
    // has nothing to pass on once that column is skipped, so it joins no list.
    if (len > 1) {
      const int64_t parent = index[colPtr[k]];
      merge[k] = merge[parent];
      merge[parent] = k;
    }
  }
  if (rc == ZSM_OK) {
    // Computed in double, so that the size test itself cannot overflow int64. Values are counted
    // by rowStart[n] because they are not shared, the index by used.
    const double words = (double)integerWords(m, used) + 2.0 * (double)n + (double)rowStart[n];
    if (words * (double)m->indexPerWord >= kTwo53) rc = ZSM_TOO_MANY;
  }
  if (rc == ZSM_OK) {
    const int64_t g = integerWords(m, used);
    const int64_t words = g + 2 * n + rowStart[n];
    // Nothing is kept, since the workspace is rewritten from word 0. The n words from 2n + 1 stay
    // unset here; zsmnumfact fills them with its row lists.
    if (m->workWords < words) growWorkspace(m, words, 0);
    int64_t* ws = m->workspace;
    std::memcpy(ws, colPtr, (size_t)n * sizeof(int64_t));
    std::memcpy(ws + n, rowStart, (size_t)(n + 1) * sizeof(int64_t));
    if (used > 0) std::memcpy(ws + 3 * n + 1, index, (size_t)used * sizeof(int64_t));
    m->factorColPtr = ws;
    m->factorRowStart = ws + n;
    m->factorColIndex = ws + 3 * n + 1;
    numericViews(m, g);
    m->stage = ZSM_STAGE_SYMBOLIC;
  }
  give(m->pool, list);
  give(m->pool, mark);
  give(m->pool, merge);
  give(m->pool, rowStart);
  give(m->pool, colPtr);
  give(m->pool, index);
  return rc;
}

// Row k is the stored row minus the contributions of the finished rows that have an entry in
// column k; the lists find those rows by their next open column. For [[4, 2], [2, 3]] in natural
// order the pivots are 4 and 3 - 2 * 2 / 4 = 2, so factorDiag ends as 0.25 and 0.5, the
// off-diagonal value as -0.5 and logDet as log 8.
int32_t zsmnumfact(ZsmMatrix* m) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (!isSymAvl(m)) return ZSM_UNSUPPORTED;
  if (m->stage >= ZSM_STAGE_FACTORED) return ZSM_OK;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->stage != ZSM_STAGE_SYMBOLIC) return ZSM_STEP_ORDER;
  const int64_t n = m->nRows;
  dropSelectedInverse(m);
  m->posDef = 1;
  const int64_t* rs = m->factorRowStart;
  const int64_t* cp = m->factorColPtr;
  const int64_t* ci = m->factorColIndex;
  const int64_t room = m->workWords - 2 * n - ((int64_t*)m->factorWork - m->workspace);
  if (room < rs[n]) {
    m->posDef = 0;
    return ZSM_NO_POOL;
  }
  // acc shares the array of factorDiag: below k it holds final reciprocals, from k on the sums of
  // the row in progress. This works because updates reach only column k and later ones, and each
  // sum is cleared once it is gathered.
  double* acc = m->factorDiag;
  double* fv = m->factorValues;
  int64_t* cursor = reinterpret_cast<int64_t*>(m->factorWork);
  // Row lists: link[k] holds the head of column k's list until row k is
  // done, then row k's successor in the list it joins.
  int64_t* link = m->workspace + 2 * n + 1;
  for (int64_t i = 0; i < n; i++) {
    acc[i] = 0.0;
    link[i] = -1;
  }
  const double tol = m->context->pivotTol;
  int64_t rank = 0;
  double logDet = 0.0;
  for (int64_t k = 0; k < n; k++) {
    const int64_t r = m->perm[k];
    for (int64_t p = m->rowStart[r]; p < m->rowStart[r + 1]; p++) {
      const int64_t v = m->invPerm[m->colIndex[p]];
      if (v >= k) acc[v] = m->closedValues[p];
    }
    double dk = acc[k];
    for (int64_t i = link[k]; i >= 0;) {
      const int64_t next = link[i];
      const int64_t p = cursor[i];
      const double u = fv[p];
      // fv[p] still holds D_i * U_ik, and scaling by the reciprocal pivot gives the final -U_ik.
      // The entries behind p must stay unscaled until their own column comes up, because the
      // update below multiplies them by mult. A dropped row i has a zero reciprocal and so
      // contributes nothing.
      const double mult = -u * m->factorDiag[i];
      dk += mult * u;
      fv[p] = mult;
      const int64_t end = rs[i + 1];
      const int64_t* cols = ci + cp[i] - rs[i];
      for (int64_t j = p + 1; j < end; j++) acc[cols[j]] += mult * fv[j];
      if (p + 1 < end) {
        cursor[i] = p + 1;
        const int64_t c = cols[p + 1];
        link[i] = link[c];
        link[c] = i;
      }
      i = next;
    }
    // The first stored value of the row sets the scale of the test, so the row has to begin with
    // its diagonal.
    const double ref = std::fabs(m->closedValues[m->rowStart[r]]);
    // A pivot at or under the threshold is dropped with a zero reciprocal and left out of rank and
    // logDet; only one below kNegativePivot is an error. After that error the stage is still
    // symbolic, and a new call starts from cleared sums and lists.
    if (dk <= ref * tol) {
      if (dk < kNegativePivot) {
        m->posDef = 0;
        return ZSM_NOT_PSD;
      }
      m->factorDiag[k] = 0.0;
    } else {
      m->factorDiag[k] = 1.0 / dk;
      rank++;
      logDet += std::log(dk);
    }
    const int64_t* cols = ci + cp[k];
    const int64_t cnt = rs[k + 1] - rs[k];
    // The symbolic pattern covers the columns the updates touched, so this loop also resets acc
    // for the next row.
    for (int64_t t = 0; t < cnt; t++) {
      fv[rs[k] + t] = acc[cols[t]];
      acc[cols[t]] = 0.0;
    }
    // Unlike in the symbolic step, a row with one column is linked too: its value has still to be
    // scaled and to reduce that column's pivot.
    if (cnt > 0) {
      cursor[k] = rs[k];
      link[k] = link[cols[0]];
      link[cols[0]] = k;
    }
  }
  m->rank = rank;
  m->logDet = logDet;
  m->stage = ZSM_STAGE_FACTORED;
  return ZSM_OK;
}

// Works on the packed upper triangle of a. A mode below 6 factors A = R'R, and 5 stops there; the
// other modes go on to the generalized inverse. From 6 on, a must already hold R, and the rank,
// logDet and posDef pointers are not touched.
int32_t ginverse2(double* a, int64_t n, double* logDet, int64_t* rank, int32_t mode, int32_t storage,
                  double tol, int16_t* posDef) {
  if (std::isnan(tol)) tol = 1.110223024625157e-12;
  if (n <= 0) {
    if (mode < 6) {
      *rank = 0;
      *logDet = 0.0;
      *posDef = 1;
    }
    return ZSM_OK;
  }
  Gcb* gcb = qorGcb();
  MemPool* stepPool = gcb && gcb->task ? gcb->task->taskPool : nullptr;
  double* s = takeArray<double>(stepPool, n, false);
  auto at = [&](int64_t i, int64_t j) -> double& {
    return a[storage == ZSM_BY_ROWS ? byRows(n, i, j) : byCols(i, j)];
  };
  for (int64_t i = 0; i < n; i++) s[i] = std::fabs(at(i, i));
  if (mode < 6) {
    int64_t rk = 0;
    double ld = 0.0;
    *posDef = 1;
    for (int64_t i = 0; i < n; i++) {
      double f = at(i, i);
      for (int64_t k = 0; k < i; k++) f -= at(k, i) * at(k, i);
      if (f > s[i] * tol) {
        ld += std::log(f);
        rk++;
        const double rii = std::sqrt(f);
        at(i, i) = rii;
        for (int64_t j = i + 1; j < n; j++) {
          double v = at(i, j);
          for (int64_t q = 0; q < i; q++) v -= at(q, i) * at(q, j);
          at(i, j) = v / rii;
        }
      } else {
        if (f < kNegativePivot) {
          *posDef = 0;
          give(stepPool, s);
          return ZSM_NOT_PSD;
        }
        // A zero row takes the dropped variable out of the later sums.
        for (int64_t j = i; j < n; j++) at(i, j) = 0.0;
      }
    }
    *rank = rk;
    *logDet = ld;
    if (mode == 5) {
      give(stepPool, s);
      return ZSM_OK;
    }
  }
  // W = R^-1 in place, row by row.
  for (int64_t i = 0; i < n; i++) {
    // Going left to right, entry (i, j) combines finished W entries of row i with column j of R,
    // whose rows from i down to j have not been overwritten yet.
    const double rii = at(i, i);
    if (rii <= s[i] * tol) {
      for (int64_t j = i; j < n; j++) at(i, j) = 0.0;
      continue;
    }
    at(i, i) = 1.0 / rii;
    for (int64_t j = i + 1; j < n; j++) {
      const double rjj = at(j, j);
      if (rjj <= tol) {
        at(i, j) = 0.0;
        continue;
      }
      double v = 0.0;
      for (int64_t q = i; q < j; q++) v += at(q, j) * at(i, q);
      at(i, j) = -v / rjj;
    }
  }
  // W W' in place: (i, l), l >= i, reads only rows i and l from column l on.
  for (int64_t i = 0; i < n; i++)
    for (int64_t l = i; l < n; l++) {
      double v = 0.0;
      for (int64_t q = l; q < n; q++) v += at(i, q) * at(l, q);
      at(i, l) = v;
    }
  give(stepPool, s);
  return ZSM_OK;
}

int32_t zsmfact(ZsmMatrix* m, int16_t inPlace) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->stage == ZSM_STAGE_FACTORED) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (m->stage == ZSM_STAGE_INVERTED) return ZSM_INVERTED;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  const double tol = m->context->pivotTol;
  if (m->type == ZSM_SYMMETRIC && m->storage == ZSM_AVL) {
    int32_t rc = ZSM_OK;
    // Each guard skips what is already done, so after a change of values alone only the numeric
    // step runs.
    if (m->stage == ZSM_STAGE_CLOSED) rc = zsmmd(m);
    if (rc == ZSM_OK && m->stage < ZSM_STAGE_REORDERED) rc = zsmreorder(m);
    if (rc == ZSM_OK && m->stage < ZSM_STAGE_SYMBOLIC) rc = zsmsymbfact(m);
    if (rc == ZSM_OK && m->stage < ZSM_STAGE_FACTORED) rc = zsmnumfact(m);
    return rc;
  }
  if (m->type == ZSM_SYMMETRIC && isDense(m)) {
    double* f = m->values;
    // Without inPlace the factor goes to factorCopy and the values stay readable. A null
    // factorCopy at the factored stage is how zsmpivot and the form routines recognise that the
    // values were overwritten.
    if (!inPlace) {
      if (!m->factorCopy) m->factorCopy = takeArray<double>(m->pool, denseCount(m), false);
      std::memcpy(m->factorCopy, m->values, (size_t)denseCount(m) * sizeof(double));
      f = m->factorCopy;
    } else {
      give(m->pool, m->factorCopy);
      m->factorCopy = nullptr;
    }
    const int32_t rc = ginverse2(f, m->nRows, &m->logDet, &m->rank, 5, m->storage, tol, &m->posDef);
    if (rc != ZSM_OK) return rc;
    m->stage = ZSM_STAGE_FACTORED;
    return ZSM_OK;
  }
  if (m->type == ZSM_DIAGONAL) {
    double* f = m->values;
    if (!inPlace) {
      if (!m->factorCopy) m->factorCopy = takeArray<double>(m->pool, m->nRows, false);
      std::memcpy(m->factorCopy, m->values, (size_t)m->nRows * sizeof(double));
      f = m->factorCopy;
    } else {
      give(m->pool, m->factorCopy);
      m->factorCopy = nullptr;
    }
    m->posDef = 1;
    m->logDet = 0.0;
    m->rank = 0;
    for (int64_t i = 0; i < m->nRows; i++) {
      const double e = f[i];
      // The tolerance is absolute here, not scaled by the diagonal. An element 9 is stored as its
      // root 3 and adds log 9 to logDet; a dropped one is stored as 0.
      if (e <= tol) {
        if (e < kNegativePivot) {
          m->posDef = 0;
          return ZSM_NOT_PSD;
        }
        f[i] = 0.0;
      } else {
        m->logDet += std::log(e);
        f[i] = std::sqrt(e);
        m->rank++;
      }
    }
    m->stage = ZSM_STAGE_FACTORED;
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// Factors on demand, into a copy. Dropped pivots add nothing, so a singular matrix gives the log
// of the product of its kept pivots rather than minus infinity.
double zsmlogdet(ZsmMatrix* m) {
  if (m->nStored <= 0 || m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN || m->nRows != m->nCols ||
      (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL))
    return missing();
  if (m->stage < ZSM_STAGE_FACTORED && zsmfact(m, 0) != ZSM_OK) return missing();
  return m->logDet;
}

int64_t zsmrank(ZsmMatrix* m) {
  if (m->nStored <= 0 || m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN || m->nRows != m->nCols ||
      (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL))
    return 0;
  if (m->stage < ZSM_STAGE_FACTORED && zsmfact(m, 0) != ZSM_OK) return 0;
  return m->rank;
}

// Writes n characters without a terminating zero, '1' for a kept pivot and '0' for a dropped one,
// in the order of the matrix rows.
int32_t zsmpivot(ZsmMatrix* m, char* pivots) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->nRows != m->nCols) return ZSM_NOT_SQUARE;
  if (m->type == ZSM_GENERAL) return ZSM_UNSUPPORTED;
  if (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows;
  if (m->stage < ZSM_STAGE_FACTORED) {
    const int32_t rc = zsmfact(m, 0);
    if (rc != ZSM_OK) return rc;
  }
  if (isDense(m) && !m->factorCopy) return ZSM_NO_COPY;
  std::memset(pivots, '0', (size_t)n);
  if (m->storage == ZSM_AVL) {
    // factorDiag is in elimination order: with perm = {2, 0, 1} and reciprocals {0.25, 0, 0.5} the
    // result is 011.
    for (int64_t k = 0; k < n; k++)
      if (m->factorDiag[k] > 0) pivots[m->perm[k]] = '1';
  } else if (m->type == ZSM_SYMMETRIC) {
    for (int64_t i = 0; i < n; i++)
      if (m->factorCopy[packedAt(m->storage, n, i, i)] > 0) pivots[i] = '1';
  } else {
    for (int64_t i = 0; i < n; i++)
      if (m->factorCopy[i] > 0) pivots[i] = '1';
  }
  return ZSM_OK;
}
}
