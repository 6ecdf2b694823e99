// CONTRAST and ESTIMATE rows: each entry's numbers placed in its effect's
// columns (positionally or as value sets), and optionally carried into the
// effects that contain a named effect and that the row does not name.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "qor/effects/item_lists.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/levelize.h"
#include "qor/effects/model_building.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/services.h"
#include "step_pool.h"

namespace {

// The name shown in messages: the base name when it is present and not empty, otherwise the
// effect's own name.
const char* Label(const LevelizeEffect* x) { return x->baseName && x->baseName[0] ? x->baseName : x->name; }
int Len(const char* s) { return (int)std::strlen(s); }

const LevelizeEft* Component(const LevelizeEffect* x, int32_t i) {
  const LevelizeModel* m = x->eftTable ? x->eftTable : x->model;
  return &m->efts[x->efts[i]];
}

// An index outside the model's CLASS list, or a variable without a host description, yields an
// empty name of length 0, so messages can still be written.
const char* ClassName(const LevelizeModel* m, int32_t v, int* length) {
  const QorVarDesc* d = v >= 0 && v < m->classCount ? m->classVars[v].hostVar : nullptr;
  *length = d ? (int)d->nameLength : 0;
  return d ? d->name : "";
}

// Cumulative to per-entry counts and back.
void ToCounts(int32_t* a, int32_t n) {
  // Runs from the end so that a[k - 1] is still cumulative when it is subtracted: 2, 5, 9 becomes
  // 2, 3, 4. ToCumulative runs forward for the matching reason and restores 2, 5, 9.
  for (int32_t k = n - 1; k >= 1; k--) a[k] -= a[k - 1];
}
void ToCumulative(int32_t* a, int32_t n) {
  for (int32_t k = 1; k < n; k++) a[k] += a[k - 1];
}

// The temporary handle of a call without one.
struct TempHandle {
  LevelizeHandle h{};
  MemPool* pool = nullptr;
  bool made = false;
};

// Points the request at the caller's TempHandle, which must therefore outlive every use of
// q->handle until FreeHandle resets it. Returns false when one of the buffers could not be had.
bool MakeHandle(ContrastRequest* q, TempHandle* t) {
  LevelizeModel* m = q->model;
  t->pool = q->pool;
  t->h.model = m;
  int32_t maxLevels = 1;
  // The scratch buffer has to hold the levels of the largest CLASS variable. The maximum starts at
  // 1, so a model without CLASS variables still asks for one element.
  for (int32_t j = 0; j < m->classCount; j++) maxLevels = std::max(maxLevels, m->classVars[j].levelCount);
  t->h.maxLevelCount = maxLevels;
  t->h.contValues = qorHypAlloc<double>(q->pool, m->contCount > 0 ? m->contCount : 1);
  t->h.levels = qorHypAlloc<int32_t>(q->pool, m->classCount > 0 ? m->classCount : 1);
  t->h.scratch = qorHypAlloc<double>(q->pool, maxLevels);
  // Set before the buffers are checked, so FreeHandle also cleans up after a partial failure.
  t->made = true;
  q->handle = &t->h;
  return t->h.contValues && t->h.levels && t->h.scratch;
}

// Does nothing when the caller supplied its own handle. The sizes repeat those of MakeHandle, so a
// change in one must be made in the other.
void FreeHandle(ContrastRequest* q, TempHandle* t) {
  if (!t->made) return;
  LevelizeModel* m = q->model;
  qorHypFree(t->pool, t->h.contValues, m->contCount > 0 ? m->contCount : 1);
  qorHypFree(t->pool, t->h.levels, m->classCount > 0 ? m->classCount : 1);
  qorHypFree(t->pool, t->h.scratch, t->h.maxLevelCount);
  q->handle = nullptr;
}

int32_t ClassLevel(const LevelizeEffect* x, int32_t level, int32_t k) {
  // The table is stored level by level: with 3 CLASS variables, level 2 and variable 1 are at 2 *
  // 3 + 1 = 7.
  return x->levelTable ? x->levelTable[(int64_t)level * x->classCount + k] : -1;
}

// Spreads each nonzero a[l] evenly over the levels g of F with same(l, g).
template <class Same>
void Spread(const double* a, int32_t na, double* f, int32_t nf, Same same) {
  for (int32_t l = 0; l < na; l++) {
    if (a[l] == 0.0) continue;
    int32_t matches = 0;
    for (int32_t g = 0; g < nf; g++) matches += same(l, g) ? 1 : 0;
    // A level without a match is dropped before its value is divided by zero, and a share that
    // underflows to zero is not worth a second pass.
    if (matches == 0 || a[l] / matches == 0.0) continue;
    const double v = a[l] / matches;
    for (int32_t g = 0; g < nf; g++)
      if (same(l, g)) f[g] += v;
  }
}

// Fill of F from Ea in row r; false when it cannot be done.
bool FillFrom(const LevelizeEffect* Ea, const LevelizeEffect* F, double* r) {
  const double* a = r + Ea->firstColumn;
  double* f = r + F->firstColumn;
  if (Ea->eftCount == 0 && F->eftCount == 0) {
    // Ea has a single level and no CLASS variable to match on, so its one coefficient is divided
    // evenly: 1 over 4 levels adds 0.25 to each column.
    if (Ea->classCount == 0 && Ea->levelCount == 1) {
      const double v = a[0] / F->levelCount;
      for (int32_t j = 0; j < F->columnCount; j++) f[j] += v;
      return true;
    }
    // Positions of the shared CLASS variables in each list. The buffers hold 64, so the join runs
    // only when both counts fit.
    int32_t pa[64], pf[64];
    const int32_t pairs = Ea->classCount <= 64 && F->classCount <= 64
                              ? zlstjn(Ea->classVars, Ea->classCount, pa, F->classVars, F->classCount, pf, 4)
                              : 0;
    // The smaller of levels and columns keeps the loops inside both the level table and the
    // effect's columns.
    const int32_t na = std::min(Ea->levelCount, Ea->columnCount), nf = std::min(F->levelCount, F->columnCount);
    // Two levels match when they agree on every shared CLASS variable. With A carried into A*B and
    // 3 levels of B, a 1 on the first level of A puts 1/3 on each of its three cells.
    Spread(a, na, f, nf, [&](int32_t l, int32_t g) {
      for (int32_t k = 0; k < pairs; k++)
        if (ClassLevel(Ea, l, pa[k]) != ClassLevel(F, g, pf[k])) return false;
      return true;
    });
    return true;
  }
  // From here at least one effect has components. Such an effect is walked by columns, a plain one
  // by levels.
  const int32_t nEa = Ea->eftCount > 0 ? Ea->columnCount : Ea->levelCount;
  const int32_t nF = F->eftCount > 0 ? F->columnCount : F->levelCount;
  // Ea has neither components nor CLASS variables. An even spread is allowed in two cases: no
  // continuous variable anywhere in either effect, or equal continuous lists with F built from
  // pure CLASS collections. Anything else is reported as a failed fill.
  if (Ea->eftCount == 0 && Ea->classCount == 0) {
    bool fContMembers = false;
    bool allClassCollections = true;
    for (int32_t i = 0; i < F->eftCount; i++) {
      const LevelizeEft* c = Component(F, i);
      fContMembers = fContMembers || c->contCount > 0;
      allClassCollections = allClassCollections && c->type == QOR_EFT_COLLECTION && c->contCount == 0;
    }
    const bool plain = Ea->contCount == 0 && F->contCount == 0 && !fContMembers;
    const bool cont = Ea->contCount > 0 && F->contCount > 0 && allClassCollections &&
                      zlstcmpMul(Ea->contVars, Ea->contCount, F->contVars, F->contCount, 4) == 0;
    if (!plain && !cont) return false;
    for (int32_t j = 0; j < nF; j++) f[j] += a[0] / nF;
    return true;
  }
  // Members: -1 - component index per component, then the CLASS variables.
  std::vector<int32_t> ma, mf, pa, pf;
  // The negative codes keep components apart from CLASS indices, which start at 0: component 0
  // becomes -1 and component 2 becomes -3. One join can then match both kinds.
  for (int32_t i = 0; i < Ea->eftCount; i++) ma.push_back(-1 - Ea->efts[i]);
  for (int32_t i = 0; i < Ea->classCount; i++) ma.push_back(Ea->classVars[i]);
  for (int32_t i = 0; i < F->eftCount; i++) mf.push_back(-1 - F->efts[i]);
  for (int32_t i = 0; i < F->classCount; i++) mf.push_back(F->classVars[i]);
  // Room for every possible pair, plus one so that the vectors are never empty.
  pa.resize(ma.size() * mf.size() + 1);
  pf.resize(ma.size() * mf.size() + 1);
  const int32_t pairs = zlstjn(ma.data(), (int32_t)ma.size(), pa.data(), mf.data(), (int32_t)mf.size(), pf.data(), 4);
  if (pairs == 0) return false;
  auto entry = [](const LevelizeEffect* x, int32_t level, int32_t member) {
    // The column table lists component members first and then CLASS variables, the same order as
    // ma and mf, so a joined position indexes it directly. The level table has CLASS variables
    // only, hence the shift by eftCount below.
    if (x->columnTable && x->columnTableWidth > 0) return x->columnTable[(int64_t)level * x->columnTableWidth + member];
    return ClassLevel(x, level, member - x->eftCount);
  };
  Spread(a, nEa, f, nF, [&](int32_t l, int32_t g) {
    for (int32_t k = 0; k < pairs; k++)
      if (entry(Ea, l, pa[k]) != entry(F, g, pf[k])) return false;
    return true;
  });
  return true;
}

// For an effect with components this counts the CLASS variables inside them too, so that overlap
// is measured on everything the effect involves.
int32_t FullClassCount(const LevelizeEffect* x) { return x->eftCount > 0 ? x->allClassCount : x->classCount; }
const int32_t* FullClassVars(const LevelizeEffect* x) { return x->eftCount > 0 ? x->allClassVars : x->classVars; }

bool SplineOrPoly(const LevelizeEffect* x) {
  if (x->eftCount != 1) return false;
  const int32_t t = Component(x, 0)->type;
  return t == QOR_EFT_SPLINE || t == QOR_EFT_POLYNOMIAL;
}

// The fill of one row; returns the number of fills that failed.
int32_t FillRow(ContrastRequest* q, const int32_t* effects, int32_t n, int32_t* named, double* r) {
  LevelizeModel* m = q->model;
  std::vector<int32_t> listed(effects, effects + n);
  // Split spline and polynomial heads stand for their split effects.
  std::vector<int32_t> expanded;
  int32_t total = 0;
  bool any = false;
  for (int32_t i = 0; i < n; i++) {
    const LevelizeEffect* x = &m->effects[effects[i]];
    // Only the first piece of a split effect is expanded; continuations are reached by counting on
    // from it. A head at effect 4 with 3 pieces contributes 4, 5 and 6.
    if (!SplineOrPoly(x) || !Component(x, 0)->isPiece || Component(x, 0)->isContinuation) continue;
    const LevelizeEft* c = Component(x, 0);
    const int32_t k = q->splitSelection ? q->splitSelection[effects[i]] : c->pieceCount;
    any = true;
    total += k;
    for (int32_t j = 0; j < k && effects[i] + j < m->effectCount; j++) expanded.push_back(effects[i] + j);
  }
  if (any && total > n) listed = expanded;
  int32_t failed = 0;
  for (int32_t ea : listed) {
    const LevelizeEffect* Ea = &m->effects[ea];
    for (int32_t fi = 0; fi < m->effectCount; fi++) {
      if (named[fi]) continue;
      const LevelizeEffect* F = &m->effects[fi];
      // The code -1 means that F contains Ea, the only direction in which coefficients are
      // carried.
      if (zlevefc(Ea, F) != -1) continue;
      const int32_t nA = FullClassCount(Ea);
      // The intercept is not spread into effects with continuous variables.
      if (nA + Ea->contCount == 0 && F->contCount > 0) continue;
      bool larger = false;
      for (int32_t eb : listed) {
        const LevelizeEffect* Eb = &m->effects[eb];
        if (zlevefc(Ea, Eb) != -1) continue;
        const bool plain = F->eftCount == 0 && Eb->eftCount == 0;
        const int32_t shared = plain ? zlstjn(F->classVars, F->classCount, nullptr, Eb->classVars, Eb->classCount, nullptr, 4)
                                     : zlstjn(FullClassVars(F), FullClassCount(F), nullptr, FullClassVars(Eb),
                                              FullClassCount(Eb), nullptr, 4);
        // Another listed effect that contains Ea and shares more CLASS variables with F is the
        // closer source. If the row names A and A*B, then for F = A*B*C the effect A*B shares 2
        // against A's 1, so only A*B fills F and it is not filled twice.
        if (shared > nA) larger = true;
      }
      if (larger) continue;
      if (F->firstColumn < 0 || Ea->firstColumn < 0) continue;
      if (!FillFrom(Ea, F, r)) failed++;
      // Marking F stops the remaining pieces of a split effect from filling the same columns
      // again. The marks last for one row, since zlevcon clears them at the start of each.
      if (SplineOrPoly(Ea)) named[fi] = 1;
    }
  }
  return failed;
}

}  // namespace

extern "C" {

int32_t zlevcnx(ContrastRequest* q, const EffectSpec* const* parsed) {
  if (q->entries <= 0) {
    q->entryEffects = nullptr;
    return 0;
  }
  q->entryEffects = qorHypAlloc<int32_t>(q->pool, q->entries);
  int32_t result = 0;
  for (int32_t k = 0; k < q->entries; k++) {
    // The index starts at -1, which zlevcon later rejects as an entry without a usable effect.
    int32_t index = -1, count = 0;
    result = zlevMatchKTLEfToEf(parsed[k], q->model, q->splitSelection, &index, &count);
    q->entryEffects[k] = index;
  }
  return result;
}

// Builds the matrix row by row from running pointers into the numbers, weights and set ends. The
// caller's end arrays are turned into counts for the duration and restored on the way out, also
// after an error. Returns null on failure.
LMatrix* zlevcon(ContrastRequest* q) {
  LevelizeModel* m = q->model;
  const int32_t E = m->effectCount, p = m->columnCount;
  // Checks every entry before anything is changed, so this early return leaves the request's
  // arrays untouched.
  for (int32_t k = 0; k < q->entries; k++) {
    const int32_t e = q->entryEffects ? q->entryEffects[k] : -1;
    if (e < 0 || e >= E || m->effects[e].columnCount < 1) return nullptr;
  }
  const bool sets = q->setWeights != nullptr;
  ToCounts(q->entryEnds, q->endCount);
  if (sets) ToCounts(q->setCounts, q->endCount);
  bool error = false;
  int32_t fillFailures = 0;
  LMatrix* L = zlevLMatrixNew(q->pool, m, q->rows);
  TempHandle temp;
  int32_t* named = nullptr;
  if (L && q->entries > 0) {
    // A handle is needed only for components or value sets. Plain positional entries are copied
    // without one.
    if (!q->handle && (m->eftCount > 0 || sets) && !MakeHandle(q, &temp)) error = true;
    named = qorHypAlloc<int32_t>(q->pool, E);
    const double* numbers = q->numbers;
    const double* weights = q->setWeights;
    int32_t* setEnds = q->setEnds;
    int32_t entry = 0;
    for (int32_t row = 0; row < q->rows && entry < q->entries && !error; row++) {
      // rowEnds[row] is already a count at this point, because each earlier row has taken its
      // entries off the later ends. Ends of 2, 5, 6 give rows of 2, 3 and 1 entries. Without row
      // ends, all entries go to the first row.
      int32_t inRow = q->rowEnds ? q->rowEnds[row] : q->entries;
      if (inRow > q->entries - entry) inRow = q->entries - entry;
      if (inRow <= 0) continue;
      for (int32_t j = 0; j < E; j++) named[j] = 0;
      double* r = L->values + (int64_t)row * p;
      for (int32_t i = 0; i < inRow && !error; i++) {
        const int32_t k = entry + i;
        const int32_t e = q->entryEffects[k];
        const LevelizeEffect* X = &m->effects[e];
        const int32_t count = q->entryEnds[k];
        const int32_t s = sets ? q->setCounts[k] : 0;
        const int32_t selection = q->splitSelection ? q->splitSelection[e] : 0;
        const int32_t npar = X->eftCount == 0 ? X->columnCount : GetNpar(q->handle, X, selection);
        int32_t c = 0;
        if (s > 0) {
          // The number of values each set must supply, so s sets need s * c numbers. With s = 2
          // and c = 3, seven numbers bring a message and processing goes on, while five stop the
          // whole matrix.
          c = zlevconCountCoefs(X);
          if ((int64_t)s * c < count) {
            if (!q->quiet) xpmlog(174, 37, Len(Label(X)), Label(X));
          } else if ((int64_t)s * c > count) {
            if (!q->quiet) {
              int32_t lags = 0;
              const LevelizeEft* lag = nullptr;
              for (int32_t j = 0; j < X->eftCount; j++)
                if (Component(X, j)->type == QOR_EFT_LAG) {
                  lags++;
                  lag = Component(X, j);
                }
              // With exactly one lag component the message can name its lagged and period
              // variables; otherwise it reports the expected count.
              if (lags == 1 && lag->lag) {
                int l2 = 0, l1 = 0;
                const char* n2 = ClassName(m, lag->lag->laggedVar, &l2);
                const char* n1 = ClassName(m, lag->lag->periodVar, &l1);
                xpmlog(174, 80, Len(X->name), X->name, l2, n2, l1, n1);
              } else {
                xpmlog(174, 36, Len(Label(X)), Label(X), c + 1);
              }
            }
            // Set outside the quiet test: suppressing messages does not turn the failure into a
            // success.
            error = true;
            break;
          }
        } else if (count > npar && !q->quiet) {
          if (sets) xpmlog(174, 37, Len(Label(X)), Label(X));
          else xpmlog(172, 236, Len(Label(X)), Label(X));
        }
        named[e] = 1;
        if (X->contCount == 0 && X->classCount == 0) {
          for (int32_t j = 0; j < X->eftCount; j++) {
            const LevelizeEft* cmp = Component(X, j);
            if (cmp->type != QOR_EFT_SPLINE || !cmp->isPiece) continue;
            // The later pieces of a split spline belong to the named head, so they are marked too
            // and receive no fill. A split selection smaller than the piece count limits how many.
            int32_t more = cmp->pieceCount;
            if (q->splitSelection && q->splitSelection[e] < more) more = q->splitSelection[e];
            for (int32_t g = 1; g < more && e + g < E; g++) named[e + g] = 1;
          }
        }
        if (X->eftCount == 0 && s == 0) {
          // Surplus numbers are ignored. Values are assigned, so naming a plain effect twice in a
          // row keeps the later numbers where both supply them.
          const int32_t n = count < npar ? count : npar;
          for (int32_t j = 0; j < n; j++) r[X->firstColumn + j] = numbers[j];
        } else {
          // The entry's set ends as per-set counts for the expansion.
          const int32_t start = (int32_t)(numbers - q->numbers);
          const bool rebase = setEnds && s > 0;
          if (rebase) {
            ToCounts(setEnds, s);
            // Set ends are cumulative over the whole request, so after ToCounts the first still
            // includes all numbers before this entry. With start 6, ends 8 and 10 become 8, 2 and
            // then 2, 2.
            setEnds[0] -= start;
          }
          const int32_t ok = zlevconGetEftCoefs(q->handle, X, numbers, count, s > 0 ? weights : nullptr,
                                                rebase ? setEnds : nullptr, s, s > 0 ? c : 0, e, r, 1,
                                                q->splitSelection, q->quiet);
          // Undoes the two steps in reverse order, and does so before the result is tested, so the
          // caller's array is restored even when the expansion fails.
          if (rebase) {
            setEnds[0] += start;
            ToCumulative(setEnds, s);
          }
          if (!ok) {
            error = true;
            break;
          }
          if (setEnds) setEnds += s;
        }
        // Advances by the count given, not by the count used; otherwise surplus numbers would
        // shift every later entry.
        numbers += count;
        if (weights) weights += s;
      }
      if (error) break;
      // Runs once the whole row is placed, because a fill needs all of the row's coefficients and
      // the complete set of named effects.
      if (q->fill) fillFailures += FillRow(q, q->entryEffects + entry, inRow, named, r);
      entry += inRow;
      // Turns the next end into a count for its own row by removing the entries just used. This
      // rewrites the caller's array.
      if (q->rowEnds)
        for (int32_t later = row + 1; later < q->rows; later++) q->rowEnds[later] -= inRow;
    }
  }
  if (fillFailures > 0 && !q->quiet) xpmlog(183, 300);
  ToCumulative(q->entryEnds, q->endCount);
  if (sets) ToCumulative(q->setCounts, q->endCount);
  if (named) qorHypFree(q->pool, named, E);
  FreeHandle(q, &temp);
  if (error) {
    zlevLMatrixFree(q->pool, L);
    return nullptr;
  }
  return L;
}

}  // extern "C"
