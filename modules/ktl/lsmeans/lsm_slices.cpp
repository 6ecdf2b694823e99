// The slices of an LS-means effect: within each level of a slice effect, the
// F test that the estimable LS-means falling into it are equal
// ("SlicedANOVA", with the effect-size columns of the source tables).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lsmeans/ktl_lsmeans.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

// Turns the LS-means of each slice into a set of differences and tests them jointly against the
// error row. SimpleEffects assigns every LS-mean to a slice, subtracts the others from the first
// estimable one, and builds a packed lower triangle X from those contrasts, w->ginv and the
// estimates. lsmSweepContrasts then reduces X in place and returns the degrees of freedom, with
// the sum of squares in ss. The table columns are bound to the addresses of row and of the text
// buffers, so a slice must fill these before ktltput sends its line.
int32_t lsmSweepContrasts(double* X, int32_t v, double singular, double* ss) {
  // The tolerance of a pivot comes from its diagonal before any sweep: a
  // contrast that earlier pivots made dependent is left at rounding level
  // and must not be swept.
  std::vector<double> tolerance((size_t)std::max(v, 1));
  for (int32_t k = 0; k < v; k++) tolerance[(size_t)k] = singular * X[lsmLower(k, k)];
  int32_t swept = 0;
  // The last row holds the contrast estimates, not a contrast, so the loop stops before it. With v
  // = 2, form 4 and estimate 6, X is 4, 6, 0; the one sweep leaves 0 - 6 * 6 / 4 = -9 in the
  // corner, so ss is 9 with one degree of freedom.
  for (int32_t k = 0; k + 1 < v; k++) {
    const double d = X[lsmLower(k, k)];
    // Written as a negated comparison so that a NaN pivot is skipped along with zero and negative
    // ones.
    if (!(d > 0) || d <= tolerance[(size_t)k]) continue;
    for (int32_t i = 0; i < v; i++) {
      if (i == k) continue;
      const double xik = X[lsmLower(i, k)];
      for (int32_t j = 0; j <= i; j++) {
        if (j == k) continue;
        X[lsmLower(i, j)] -= xik * X[lsmLower(k, j)] / d;
      }
    }
    // Column k may be scaled only now, since the update above divides by d itself and needs the
    // unscaled values.
    for (int32_t i = 0; i < v; i++)
      if (i != k) X[lsmLower(i, k)] /= d;
    X[lsmLower(k, k)] = -1 / d;
    swept++;
  }
  *ss = -X[lsmLower(v - 1, v - 1)];
  return swept;
}

// Either early return logs a message and opens no table. estimates holds the m retained
// parameters, while w->coef has all p columns; w->compact maps between the two.
void SimpleEffects(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const LevelizeEffect* slice,
                   const double* estimates) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t p = w->p, m = w->m, k = w->level_count, ny = w->ny;
  // The slice's variables must be variables of the effect.
  std::vector<int32_t> q((size_t)std::max(slice->classCount, 1), -1);
  bool contained = slice->classCount > 0;
  for (int32_t s = 0; s < slice->classCount && contained; s++) {
    // q[s] becomes the position of slice variable s inside the effect. For an effect over (A, B)
    // sliced by B, q is {1}, so the comparison below reads the second level of each LS-mean.
    for (int32_t i = 0; i < effect->classCount; i++)
      if (effect->classVars[i] == slice->classVars[s]) q[(size_t)s] = i;
    contained = q[(size_t)s] >= 0;
  }
  if (!contained) {
    xpmlog(172, 261, (int)std::strlen(slice->name), slice->name, (int)std::strlen(effect->name), effect->name);
    return;
  }
  const int32_t c = slice->classCount;
  // The slice of each LS-mean: its slice-variable levels among the slice's rows.
  const int32_t slices = slice->levelCount;
  // An LS-mean whose levels match no slice row keeps -1 and is left out of the counts and
  // contrasts.
  std::vector<int32_t> sliceOf((size_t)std::max(k, 1), -1);
  for (int32_t j = 0; j < k; j++)
    for (int32_t s = 0; s < slices && sliceOf[(size_t)j] < 0; s++) {
      bool same = true;
      for (int32_t v = 0; v < c && same; v++)
        same = effect->levelTable[(int64_t)j * effect->classCount + q[(size_t)v]] ==
               slice->levelTable[(int64_t)s * c + v];
      if (same) sliceOf[(size_t)j] = s;
    }
  std::vector<int32_t> counts((size_t)std::max(slices, 1), 0);
  for (int32_t j = 0; j < k; j++)
    if (sliceOf[(size_t)j] >= 0 && !qorIsMissing(w->lsmeans[(int64_t)j * ny + dependent])) counts[(size_t)sliceOf[(size_t)j]]++;
  const int32_t largest = slices > 0 ? *std::max_element(counts.begin(), counts.end()) : 0;
  const char* yname = lsmDependentName(ctx, dependent);
  // One estimable LS-mean gives nothing to compare, so at least one slice must hold two. Slices
  // that fall short in a table that does open still get a line, with zero degrees of freedom.
  if (largest < 2) {
    xpmlog(172, 270, slice->name, effect->name, yname);
    return;
  }
  KtlAnovaRow row, error;
  std::memset(&row, 0, sizeof row);
  std::memset(&error, 0, sizeof error);
  ktlRowClear(&row);
  ktlRowClear(&error);
  error.df = w->error_df;
  error.ss = w->error_ss[dependent];
  error.ms = error.df > 0 ? error.ss / error.df : 0;
  ktltsu(rec, "SlicedANOVA", 331);
  ktlief(ctx, dependent, &row, &error);
  ktltdyn(rec, "ef1name", effect->name);
  ktltdyn(rec, "ef2name", slice->name);
  ktltdyn(rec, "yname", yname);
  std::vector<std::vector<char>> values((size_t)c);
  std::vector<std::string> names((size_t)c);
  for (int32_t v = 0; v < c; v++) {
    const LevelizeClassVar& cv = model->classVars[slice->classVars[v]];
    names[(size_t)v] = std::string(cv.hostVar->name, (size_t)cv.hostVar->nameLength);
    values[(size_t)v].assign((size_t)cv.formatWidth + 1, ' ');
  }
  for (int32_t v = 0; v < c; v++)
    ktltas(rec, model->classVars[slice->classVars[v]].formatWidth, values[(size_t)v].data(), names[(size_t)v].c_str());
  ktltad(rec, &row.df, "DF", 0, -1, 109);
  ktltad(rec, &row.ss, "SS", 12, 98, 101);
  ktltad(rec, &row.ms, "MS", 12, 98, 102);
  ktltad(rec, &row.fValue, "FValue", 0, -1, 103);
  ktltad(rec, &row.probF, "ProbF", 0, -1, 110);
  ktladef(ctx, &row);
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMSlice");
  std::vector<double> K((size_t)std::max<int64_t>((int64_t)largest * m, 1)), X, b((size_t)std::max(m, 1));
  for (int32_t s = 0; s < slices; s++) {
    for (int32_t v = 0; v < c; v++) {
      const LevelizeClassVar& cv = model->classVars[slice->classVars[v]];
      // Overwrites the bound buffer in place; resizing it could move the text away from the
      // address given to ktltas.
      std::memcpy(values[(size_t)v].data(), cv.levelTexts[slice->levelTable[(int64_t)s * c + v]], (size_t)cv.formatWidth);
    }
    // The reference row and the contrasts against it, over the retained columns.
    int32_t count = 0;
    std::vector<double> reference((size_t)std::max(m, 1));
    for (int32_t j = 0; j < k; j++) {
      if (sliceOf[(size_t)j] != s || qorIsMissing(w->lsmeans[(int64_t)j * ny + dependent])) continue;
      const double* L = w->coef + (int64_t)j * p;
      // The first estimable LS-mean of the slice is the reference and yields no contrast, so n
      // LS-means fill n - 1 rows of K. The choice of reference does not change the joint test.
      if (count == 0) {
        for (int32_t col = 0; col < p; col++)
          if (w->columnStatus[col]) reference[(size_t)w->compact[col]] = L[col];
      } else {
        double* r = &K[(size_t)(count - 1) * m];
        for (int32_t col = 0; col < p; col++)
          if (w->columnStatus[col]) r[w->compact[col]] = reference[(size_t)w->compact[col]] - L[col];
      }
      count++;
    }
    const int32_t v = count;
    row.df = row.ss = 0;
    if (v >= 2) {
      X.assign((size_t)v * (v + 1) / 2, 0.0);
      // Row a gets K G K' for contrasts up to a, and the last row gets the contrast estimates. The
      // last diagonal stays 0, which the sweep relies on to collect the sum of squares.
      for (int32_t a = 0; a < v - 1; a++) {
        const double* ka = &K[(size_t)a * m];
        for (int32_t cc = 0; cc <= a; cc++) {
          const double* kc = &K[(size_t)cc * m];
          double form = 0;
          for (int32_t x = 0; x < m; x++)
            for (int32_t y = 0; y < m; y++) form += ka[x] * w->ginv[lsmUpper(x, y, m)] * kc[y];
          // Rounding can push the form of a null contrast just below zero; at 0 the sweep passes
          // over it.
          if (a == cc && form < 0) form = 0;
          X[lsmLower(a, cc)] = form;
        }
        double kb = 0;
        for (int32_t x = 0; x < m; x++) kb += ka[x] * estimates[x];
        X[lsmLower(v - 1, a)] = kb;
      }
      double ss = 0;
      row.df = lsmSweepContrasts(X.data(), v, ctx->singular > 0 ? ctx->singular : 1.110223024625157e-9, &ss);
      // With nothing swept the corner is still 0 and its negation would be -0, so a plain 0 is
      // stored.
      row.ss = row.df > 0 ? ss : 0;
    }
    ktlfaov(ctx, &row, &error);
    ktltput(rec);
  }
  ktltcls(rec);
}
