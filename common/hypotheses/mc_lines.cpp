// Lines display: Shell sort of the means, the group end of each position from
// the non-significant comparisons, and letters drawn into 60 columns searched
// from the middle outwards.
#include <cmath>
#include <cstring>

#include "qor/hypotheses/mc_lines.h"
#include "qor/mempool.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Builds the lines display, in which means that do not differ share a letter. zmclsml sorts the
// positions by falling mean, finds how far each position's group reaches, draws a letter for each
// group not already covered, then sorts the lines and renumbers their columns. The grid has a row
// for each mean and one between neighbours. The result is 0 when done, 2 or 3 when the estimates
// or the adjusted p-values are absent or flagged by wzmisn, and 1 when there is no room for
// another letter.
const char kAlphabet[] = "ZABCDEFGHIJKLMNOPQRSTUVWXY0123456789abcdefghijklmnopqrstuvwxyz";
// Columns are 1-based here; the table covers 1 to 23 once each, and the search goes on with 24 and
// up.
const int32_t kSearch[] = {16, 8, 20, 12, 4, 22, 18, 14, 10, 6, 2, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1};

void* Take(MemPool* pool, int64_t bytes, int64_t flags) {
  void* p = pool->allocate(pool, bytes > 0 ? bytes : 1, flags);
  if (!p) qorOutOfMemory();
  return p;
}

// Position of the comparison of the means at two positions, or -1.
int32_t ComparisonOf(const McRequest* r, const int32_t* order, int32_t p, int32_t q) {
  // For this family the comparison is numbered by the mean at q alone.
  if (r->family == -5) return order[q];
  if (r->family <= -1 && r->family >= -4) return DiffIdx(r, order[p], order[q]);
  return -1;
}

bool LessEntry(const McLineEntry& a, const McLineEntry& b) {
  if (a.column != b.column) return a.column < b.column;
  if (a.first != b.first) return a.first < b.first;
  return a.last < b.last;
}

}  // namespace

int32_t zmclsml(const McRequest* r, McLines* L) {
  L->order = nullptr;
  L->used = nullptr;
  L->groupEnds = nullptr;
  L->grid = nullptr;
  L->lines = nullptr;
  L->lineCount = 0;
  L->usedColumns = 0;
  const int32_t k = r->estimateCount;
  if (!r->estimates || wzmisn(r->estimates, k)) return 2;
  if (!r->adjustedP || wzmisn(r->adjustedP, r->comparisonCount)) return 3;
  MemPool* pool = L->pool;
  L->order = (int32_t*)Take(pool, (int64_t)k * 4, 0x3004);
  double* x = (double*)Take(pool, (int64_t)k * 8, 0x3004);
  L->groupEnds = (int32_t*)Take(pool, (int64_t)k * 4, 0x3004);
  for (int32_t i = 0; i < k; i++) {
    L->order[i] = i;
    x[i] = r->estimates[i];
  }
  int32_t h = 2;
  while (h < k) h *= 2;
  // h starts at the first power of two not below k and is halved before use, so k = 5 runs the
  // gaps 4, 2 and 1. order moves along with the copy x, and the request's estimates stay as they
  // are.
  do {
    h /= 2;
    for (int32_t i = 0; i + h < k; i++)
      for (int32_t j = i; j >= 0 && x[j + h] > x[j]; j -= h) {
        double t = x[j];
        x[j] = x[j + h];
        x[j + h] = t;
        int32_t o = L->order[j];
        L->order[j] = L->order[j + h];
        L->order[j + h] = o;
      }
  } while (h > 1);
  pool->free(pool, x, (int64_t)k * 8, 0);

  int32_t g = 0;
  for (int32_t p = 0; p < k; p++) {
    // Scans from the far end, so the first non-significant pair gives the farthest reach, even
    // past significant pairs in between. g never falls: a position that reaches less far keeps the
    // previous end and needs no letter of its own.
    for (int32_t q = k - 1; q >= (p > g ? p : g); q--) {
      if (q == p) {
        if (g < p) g = p;
        break;
      }
      const int32_t c = ComparisonOf(r, L->order, p, q);
      if (c >= 0 && c < r->comparisonCount && r->adjustedP[c] > r->alpha) {
        g = q;
        break;
      }
    }
    if (g < p) g = p;
    L->groupEnds[p] = g;
  }

  L->lines = (McLineEntry*)Take(pool, (int64_t)(k > 0 ? k : 1) * (int64_t)sizeof(McLineEntry), 0x3004);
  if (k > 0) L->grid = (char*)Take(pool, (int64_t)(2 * k - 1) * MC_LINES_COLUMNS, 0x3004);
  char row[MC_LINES_COLUMNS];
  int16_t ends[MC_LINES_COLUMNS];
  std::memset(row, ' ', sizeof row);
  for (int32_t c = 0; c < MC_LINES_COLUMNS; c++) ends[c] = -1;
  int32_t letter = 0;
  for (int32_t p = 0; p < k; p++) {
    bool need = true;
    for (int32_t c = 0; c < MC_LINES_COLUMNS; c++) {
      if (ends[c] < p) {
        row[c] = ' ';
      } else if (ends[c] >= L->groupEnds[p]) {
        need = false;
      }
    }
    // Copied after ended lines are cleared and before a new letter is set, so the row between two
    // means shows just the lines that join them.
    if (p > 0) std::memcpy(L->grid + (size_t)(2 * p - 1) * MC_LINES_COLUMNS, row, MC_LINES_COLUMNS);
    if (need) {
      letter = (letter + 1) % 62;
      int32_t col = -1;
      for (int32_t s = 0; s < MC_LINES_COLUMNS && col < 0; s++) {
        const int32_t c = s < 23 ? kSearch[s] : s + 1;
        if (row[c - 1] == ' ') col = c;
      }
      // Leaves the arrays built so far in L, with used still null.
      if (col < 0 || L->lineCount >= MC_LINES_COLUMNS) return 1;
      row[col - 1] = kAlphabet[letter];
      ends[col - 1] = (int16_t)L->groupEnds[p];
      McLineEntry& e = L->lines[L->lineCount++];
      e.column = col;
      e.first = p;
      e.last = L->groupEnds[p];
      e.letter = kAlphabet[letter];
    }
    std::memcpy(L->grid + (size_t)(2 * p) * MC_LINES_COLUMNS, row, MC_LINES_COLUMNS);
  }
  const int32_t n = L->lineCount;
  for (int32_t gap = n / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < n; i++)
      for (int32_t j = i - gap; j >= 0 && LessEntry(L->lines[j + gap], L->lines[j]); j -= gap) {
        McLineEntry t = L->lines[j];
        L->lines[j] = L->lines[j + gap];
        L->lines[j + gap] = t;
      }
  int32_t rank = 0, prev = -1;
  for (int32_t i = 0; i < n; i++) {
    // Lines that share a grid column share a rank: columns 8, 16, 16 become 1, 2, 2. From here on
    // column no longer indexes the grid.
    if (i == 0 || L->lines[i].column != prev) rank++;
    prev = L->lines[i].column;
    L->lines[i].column = rank;
  }
  L->used = (int32_t*)Take(pool, MC_LINES_COLUMNS * 4, 0x3006);
  for (int32_t c = 0; c < MC_LINES_COLUMNS; c++) {
    L->used[c] = 0;
    for (int32_t rr = 0; rr < 2 * k - 1; rr++)
      if (L->grid[(size_t)rr * MC_LINES_COLUMNS + c] != ' ') L->used[c] = 1;
    L->usedColumns += L->used[c];
  }
  return 0;
}
