// zlevhier: for every effect, the effects it contains and those containing
// it, by list comparisons only. A polynomial component stands for its
// variables (its settings' shared-variables byte is not read here, so every
// polynomial counts as unshared).
#include "qor/hypotheses/hierarchy.h"

#include <cstdlib>

#include "qor/effects/item_lists.h"
#include "qor/effects/levelize_handle.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "step_pool.h"

namespace {

// The sign of a count is only a marker, so comparisons need the magnitude as the list length.
int32_t Abs(int32_t n) { return n < 0 ? -n : n; }

// Multiset comparison: each item of x matched with the first unmatched equal item of y.
int32_t MultisetCode(const int32_t* x, int32_t a, const int32_t* y, int32_t b) {
  // d counts matched pairs, and each item of y can be used once. For x = {1, 1, 2} and y = {1, 2},
  // d is 2: y is used up and x has one item left, which gives 1.
  int32_t d = 0;
  bool marks[512] = {};
  // Up to 512 marks fit on the stack; a longer y takes a zeroed heap block, released before the
  // result is formed.
  bool* used = b <= 512 ? marks : static_cast<bool*>(std::calloc((size_t)b, 1));
  for (int32_t i = 0; i < a; i++)
    for (int32_t k = 0; k < b; k++)
      if (!used[k] && y[k] == x[i]) {
        used[k] = true;
        d++;
        break;
      }
  if (used != marks) std::free(used);
  if (d < a && d < b) return 999;
  if (d < a) return 1;
  if (d < b) return -1;
  return 0;
}

}  // namespace

extern "C" {

int32_t levefc_all(int32_t i, int32_t j, const HierarchyEntry* en) {
  if (i == j) return 0;
  const HierarchyEntry& x = en[i];
  const HierarchyEntry& y = en[j];
  const int32_t c = MultisetCode(x.contVars, Abs(x.contCount), y.contVars, Abs(y.contCount));
  const int32_t s = zlstcmp(x.classVars, Abs(x.classCount), y.classVars, Abs(y.classCount), 4);
  const int32_t g = MultisetCode(x.comps, Abs(x.compCount), y.comps, Abs(y.compCount));
  // A product of -1 means that one list says x is larger and another says y is, so neither effect
  // contains the other. With c = 1, s = 0 and g = -1 the result is 999; with g = 0 it would be 1.
  if (c == 999 || s == 999 || g == 999 || c * s == -1 || c * g == -1 || s * g == -1) return 999;
  return c ? c : s ? s : g;
}

int32_t levefc_class(int32_t i, int32_t j, const HierarchyEntry* en) {
  // Only pairs in which both effects lack CLASS variables are cut off here; a pair with one such
  // effect still gets the full comparison.
  if (en[i].classCount == 0 && en[j].classCount == 0) return i == j ? 0 : 999;
  return levefc_all(i, j, en);
}

int32_t zlevhier(HierarchyRequest* q) {
  Gcb* gcb = qorGcb();
  MemPool* temp = nullptr;
  // Entries, tallies and rebuilt lists all live in this temporary pool, so each later exit has to
  // release it; the result lists are allocated elsewhere.
  if (wmrpc(&temp, 0, 1024, 6, gcb && gcb->task ? gcb->task : nullptr) != 0 || !temp) return -2;
  const LevelizeModel* m = q->handle->model;
  const int32_t E = m->effectCount;
  HierarchyEntry* en = E > 0 ? qorHypAlloc<HierarchyEntry>(temp, E) : nullptr;
  int32_t* varTally = m->eftCount > 0 ? qorHypAlloc<int32_t>(temp, m->contCount > 0 ? m->contCount : 1) : nullptr;
  int32_t* eftTally = m->eftCount > 0 ? qorHypAlloc<int32_t>(temp, m->eftCount) : nullptr;
  if (!en || (m->eftCount > 0 && (!varTally || !eftTally))) {
    xmpoold(temp);
    return -2;
  }
  for (int32_t e = 0; e < E; e++) {
    const LevelizeEffect& x = m->effects[e];
    HierarchyEntry& h = en[e];
    h.classCount = x.classCount;
    h.classVars = x.classVars;
    h.contCount = x.contCount;
    h.contVars = x.contVars;
    h.compCount = x.eftCount;
    h.comps = x.efts;
    // An effect without components keeps pointing at the model's own lists, which are only read.
    if (x.eftCount == 0) continue;
    // The tallies are shared by all effects and must restart at zero for each one.
    for (int32_t v = 0; v < m->contCount; v++) varTally[v] = 0;
    for (int32_t k = 0; k < m->eftCount; k++) eftTally[k] = 0;
    int32_t others = 0, polyTotal = 0;
    for (int32_t i = 0; i < x.eftCount; i++) {
      const LevelizeEft& c = m->efts[x.efts[i]];
      if (c.type == QOR_EFT_POLYNOMIAL) {
        for (int32_t v = 0; v < c.contCount; v++) varTally[c.contVars[v]]++;
        polyTotal += c.contCount;
      } else {
        eftTally[x.efts[i]]++;
        others++;
      }
    }
    // The effect's own continuous variables join those of its polynomials, and the tally is
    // written out in ascending order with repeats. Own variable 0 plus a polynomial in 0 and 1
    // gives the list 0, 0, 1 and the count -3.
    if (polyTotal > 0) {
      for (int32_t v = 0; v < x.contCount; v++) varTally[x.contVars[v]]++;
      int32_t total = 0;
      for (int32_t v = 0; v < m->contCount; v++) total += varTally[v];
      int32_t* list = qorHypAlloc<int32_t>(temp, total > 0 ? total : 1);
      int32_t n = 0;
      for (int32_t v = 0; v < m->contCount; v++)
        for (int32_t r = 0; r < varTally[v]; r++) list[n++] = v;
      h.contVars = list;
      h.contCount = -total;
    }
    // Polynomials drop out of the component list, as their variables now stand for them. When
    // nothing else remains the count is 0 and comps is not read.
    h.compCount = -others;
    if (others != 0) {
      int32_t* list = qorHypAlloc<int32_t>(temp, others);
      int32_t n = 0;
      for (int32_t k = 0; k < m->eftCount; k++)
        for (int32_t r = 0; r < eftTally[k]; r++) list[n++] = k;
      h.comps = list;
    }
  }
  int32_t (*code)(int32_t, int32_t, const HierarchyEntry*) = &levefc_all;
  if (q->rule == 2) code = &levefc_class;
  else if (q->rule == 0 && q->selector != 3) {
    xmpoold(temp);
    return 0;
  }
  // When the model has an intercept, effect 0 is left out of the hierarchy and its counts and
  // lists are not touched.
  const int32_t first = (m->flags & QOR_LEV_NO_INTERCEPT) ? 0 : 1;
  // The first pass only counts, to size the lists. It adds to the caller's arrays, which is why
  // they must be zero on entry.
  for (int32_t i = first; i < E; i++)
    for (int32_t j = first; j < E; j++)
      if (code(i, j, en) == 1) {
        q->containsCounts[i]++;
        q->containedByCounts[j]++;
      }
  auto allocate = [&](int32_t n) -> int32_t* {
    const int64_t size = (int64_t)n * 4;
    if (q->usePool) return static_cast<int32_t*>(q->pool->allocate(q->pool, size, QOR_ALLOC_ZERO));
    return static_cast<int32_t*>(q->allocator->ops[3](q->allocator, size, 0));
  };
  for (int32_t e = first; e < E; e++) {
    if (q->containsCounts[e]) {
      q->containedLists[e] = allocate(q->containsCounts[e]);
      // The count returns to zero because the second pass uses it as the fill position and so
      // builds it up again. An effect with a zero count gets no list, and its pointer stays as the
      // caller left it.
      q->containsCounts[e] = 0;
      if (!q->containedLists[e]) {
        xmpoold(temp);
        return -2;
      }
    }
    if (q->containedByCounts[e]) {
      q->containingLists[e] = allocate(q->containedByCounts[e]);
      q->containedByCounts[e] = 0;
      if (!q->containingLists[e]) {
        xmpoold(temp);
        return -2;
      }
    }
  }
  // The second pass applies the same code to the same entries, so it finds exactly the pairs the
  // lists were sized for.
  for (int32_t i = first; i < E; i++) {
    for (int32_t j = first; j < E; j++)
      if (code(i, j, en) == 1) q->containedLists[i][q->containsCounts[i]++] = j;
    // Each contained effect j gets i appended to its containing list. Because i only grows, those
    // lists come out ascending without a sort.
    for (int32_t k = 0; k < q->containsCounts[i]; k++) {
      const int32_t j = q->containedLists[i][k];
      q->containingLists[j][q->containedByCounts[j]++] = i;
    }
  }
  xmpoold(temp);
  return 0;
}

}  // extern "C"
