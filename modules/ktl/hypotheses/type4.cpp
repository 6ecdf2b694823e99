// Type IV hypotheses: each row of the tested effect, with the cells of every
// effect containing it balanced, so that a cell gets its level's coefficient
// divided by the number of cells of that effect sharing the level. A cell no
// remaining row reaches makes the hypothesis one of several (not unique).
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "state/ktl_context.h"

namespace {

struct Type4Work {
  KtlContext* ctx;
  double** L;
  int32_t* active;
  int32_t p;
  double zeta;
  int32_t g, h;  // first and last active row at the start
};

const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

// Position within e of the column of e that has the levels of e's CLASS
// variables that column c of C has; -1 when there is none.
int32_t cellOf(const LevelizeEffect& e, const LevelizeEffect& C, int32_t c) {
  if (e.classCount == 0) return 0;
  std::vector<int32_t> at((size_t)e.classCount, -1);
  for (int32_t a = 0; a < e.classCount; a++)
    for (int32_t b = 0; b < C.classCount; b++)
      if (C.classVars[b] == e.classVars[a]) at[(size_t)a] = b;
  for (int32_t l = 0; l < e.columnCount; l++) {
    bool same = true;
    for (int32_t a = 0; a < e.classCount && same; a++)
      same = at[(size_t)a] >= 0 &&
             e.levelTable[(int64_t)l * e.classCount + a] == C.levelTable[(int64_t)c * C.classCount + at[(size_t)a]];
    if (same) return l;
  }
  return -1;
}

// Makes row r the pivot of column m (scaled to 1 there), removes column m
// from every other active row and deactivates r.
void pivot(Type4Work& w, int32_t r, int32_t m) {
  double* row = w.L[r];
  if (row[m] != 0) {
    const double d = row[m];
    for (int32_t j = 0; j < w.p; j++) row[j] /= d;
    for (int32_t s = 0; s < w.p; s++) {
      if (s == r || !w.active[s]) continue;
      double* other = w.L[s];
      if (std::fabs(other[m]) > w.zeta) {
        const double f = other[m];
        for (int32_t j = 0; j < w.p; j++) other[j] -= f * row[j];
      }
      other[m] = 0;
    }
  }
  w.active[r] = 0;
}

// The last active row among g .. h, other than skip and outside [from, to),
// whose coefficient at column m is above ZETA; -1 none.
int32_t lastReaching(const Type4Work& w, int32_t m, int32_t skip, int32_t from, int32_t to) {
  for (int32_t r = w.h; r >= w.g; r--)
    if (r != skip && w.active[r] && !(r >= from && r < to) && std::fabs(w.L[r][m]) > w.zeta) return r;
  return -1;
}

void storeRow(KtlContext* ctx, const double* row, int32_t rowOf, KtlHypothesis* out) {
  const int32_t p = ctx->pass.p;
  int32_t first = -1, last = -1;
  for (int32_t j = 0; j < p; j++)
    if (std::fabs(row[j]) >= ctx->zeta) {
      if (first < 0) first = j;
      last = j;
    }
  if (first < 0) return;
  double* to = out->L + (int64_t)out->rows * p;
  for (int32_t j = first; j <= last; j++) to[j] = row[j];
  out->rowOf[out->rows++] = rowOf;
}

}  // namespace

void type4(KtlContext* ctx, double** L, int32_t* active, double** saved, const int32_t* savedActive, int32_t e,
              KtlHypothesis* out) {
  ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p;
  const LevelizeEffect& E = effectOf(ctx, e);
  const int32_t fe = E.firstColumn, ne = E.columnCount;
  std::vector<int32_t> code((size_t)p, -1), savedCode;
  std::vector<int32_t> level((size_t)pass->lastEffect + 1, 0);
  // Set-up: the cells of the containing effects.
  level[(size_t)e] = E.classCount;
  for (int32_t C = 1; C <= pass->lastEffect; C++) {
    if (C == e || C < pass->firstEffect || !ktlContains(ctx, C, e)) continue;
    const LevelizeEffect& X = effectOf(ctx, C);
    level[(size_t)C] = X.classCount;
    for (int32_t c = 0; c < X.columnCount; c++) code[(size_t)(X.firstColumn + c)] = cellOf(E, X, c);
  }
  const int32_t X0 = level[(size_t)e];
  level[(size_t)e] = 0;
  ctx->type4Unique[e] = 1;
  out->rows = 0;
  out->rowOf = ktlHypAlloc<int32_t>(ctx, ne);
  out->L = ktlHypAlloc<double>(ctx, (int64_t)ne * p);

  Type4Work w{ctx, L, active, p, ctx->zeta, -1, -1};
  for (int32_t i = 0; i < p; i++)
    if (active[i]) {
      if (w.g < 0) w.g = i;
      w.h = i;
    }
  if (w.g < 0) return;
  if (w.g >= fe && w.h < fe + ne) {
    for (int32_t i = w.g; i <= w.h; i++)
      if (active[i]) storeRow(ctx, L[i], i, out);
    return;
  }
  std::vector<int32_t> rows;
  for (int32_t c = 0; c < ne; c++)
    if (active[fe + c]) rows.push_back(fe + c);
  if (rows.empty()) return;
  for (int32_t c = 0; c < ne; c++) code[(size_t)(fe + c)] = c;
  if (rows.size() >= 2) savedCode = code;
  int32_t T0 = 0;
  for (int32_t v : level) T0 = std::max(T0, v);

  for (size_t k = 0; k < rows.size(); k++) {
    const int32_t G = rows[k];
    if (k > 0) {
      for (int32_t i = 0; i < p; i++) {
        std::memcpy(L[i], saved[i], sizeof(double) * (size_t)p);
        active[i] = savedActive[i];
      }
      code = savedCode;
    }
    for (int32_t c = 0; c < ne; c++)
      if (fe + c != G) active[fe + c] = 0;
    // Levels of e whose coefficient is zero leave the row with their cells.
    for (int32_t c = 0; c < ne; c++) {
      const int32_t l = fe + c, cell = code[(size_t)l];
      if (std::fabs(L[G][l]) > w.zeta) continue;
      L[G][l] = 0;
      code[(size_t)l] = -1;
      if (cell < 0) continue;
      for (int32_t m = 0; m < p; m++) {
        if (code[(size_t)m] != cell) continue;
        const int32_t r = lastReaching(w, m, G, 0, 0);
        if (r >= 0 && L[r][m] != 0) pivot(w, r, m);
        code[(size_t)m] = -1;
      }
    }
    // Cells that no row reaches make the hypothesis one of several.
    for (int32_t m = 0; m < p; m++) {
      if ((m >= fe && m < fe + ne) || code[(size_t)m] < 0) continue;
      if (lastReaching(w, m, -1, 0, 0) < 0) {
        code[(size_t)m] = -1;
        ctx->type4Unique[e] = 0;
      }
    }
    // Balancing, from the effects with the most CLASS variables down.
    int32_t I = 0;
    for (int32_t r = w.g; r <= w.h; r++) I += active[r] ? 1 : 0;
    for (int32_t T = T0; X0 < T && I > 1; T--) {
      for (int32_t C = 1; C <= pass->lastEffect; C++) {
        if (level[(size_t)C] != T || C < pass->firstEffect) continue;
        const LevelizeEffect& X = effectOf(ctx, C);
        for (int32_t q = fe; q < fe + ne; q++) {
          const int32_t cell = code[(size_t)q];
          if (cell < 0) continue;
          int32_t n = 0;
          for (int32_t t = 0; t < X.columnCount; t++) n += code[(size_t)(X.firstColumn + t)] == cell ? 1 : 0;
          const double a = n > 0 ? L[G][q] / n : 0;
          for (int32_t t = X.firstColumn; t < X.firstColumn + X.columnCount; t++) {
            if (code[(size_t)t] != cell) continue;
            const int32_t r = lastReaching(w, t, -1, fe, fe + ne);
            if (r < 0) continue;
            if (L[r][t] != 0) pivot(w, r, t);
            for (int32_t j = 0; j < p; j++) L[G][j] += a * L[r][j];
            I--;
          }
        }
      }
    }
    for (int32_t i = 0; i < p; i++) active[i] = i == G ? 1 : 0;
    storeRow(ctx, L[G], G, out);
  }
}
