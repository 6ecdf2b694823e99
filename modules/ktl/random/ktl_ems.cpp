// Expected mean squares: for a hypothesis of rows L, the quadratic form
// Q = L'(L G L')^- L of its sum of squares in the parameters; the coefficient
// of a random effect is the trace of Q over the effect's columns divided by
// the rank, and a fixed effect enters the quadratic form when Q does not
// vanish on its columns.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/ktl_random.h"
#include "state/ktl_context.h"

// Turns the rows L of a hypothesis into its expected mean square, and derives the error terms that
// such expectations call for. ktlEmsWorkArea has to run first, after which the caller fills G;
// each compc call then writes its rows behind G, factors them in place and leaves L* in w->rows
// until the next call overwrites it. The coefficient row compc fills is what emsout turns into
// text. ktlClassifyErrorTerm and ktlSynthesizedError work only on their arguments and do not touch
// the work area.
void ktlEmsWorkArea(KtlEmsWork* w, int32_t rows) {
  KtlContext* ctx = w->ctx;
  const int64_t r = (int64_t)w->kept.size(), p = w->p, o = std::max(rows, 1);
  // r cannot exceed p, so p * (p + 1) / 2 doubles are enough for G, and the rows of a hypothesis
  // shrink by one entry each. With p = 3 and one row this is 8 * (1 + 3 + 6) = 80 bytes.
  const int64_t need = 8 * (o * (o + 1) / 2 + o * p + p * (p + 1) / 2);
  // Growing frees the old block first and copies nothing, so G must be filled after this call, not
  // before it.
  if (ctx->abaseBytes < need) {
    if (ctx->abase) vmfree_handler(ctx->abasePool, ctx->abase, ctx->abaseBytes, 0);
    ctx->abase = nullptr;
    ctx->abaseBytes = 0;
    if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("abase freed in ktlrand need= %7ld", (long)need);
    if (!ctx->abasePool) ctx->abasePool = xmpoolc(0, 4096, 0);
    if (ctx->abasePool) ctx->abase = static_cast<double*>(vmalcp_handler(ctx->abasePool, need, 0));
    if (!ctx->abase) {
      xmemmsg(nullptr);
      xexit(QOR_RC_NO_MEMORY, 0);
    }
    ctx->abaseBytes = need;
  }
  w->G.resize((size_t)r);
  double* at = ctx->abase;
  for (int64_t i = 0; i < r; i++) {
    w->G[(size_t)i] = at - i;
    at += r - i;
  }
  w->rows.reserve((size_t)o);
  w->gather.assign((size_t)r, 0.0);
  w->product.assign((size_t)r, 0.0);
}

// coef must arrive zeroed: only entries above 1e-8 are written, and a hypothesis of rank 0 returns
// before any of them is.
double compc(KtlEmsWork* w, const double* L, int32_t R, double tolerance, double* coef) {
  const int32_t p = w->p, r = (int32_t)w->kept.size(), width = R + p;
  // The rows go into the work area after G: [L G L' | L], upper part of the product.
  double* at = w->ctx->abase + (int64_t)r * (r + 1) / 2;
  w->rows.resize((size_t)R);
  for (int32_t i = 0; i < R; i++) {
    w->rows[(size_t)i] = at - i;
    at += width - i;
  }
  double* g = w->gather.data();
  double* lg = w->product.data();
  for (int32_t i = 0; i < R; i++) {
    const double* li = L + (int64_t)i * p;
    double* row = w->rows[(size_t)i];
    for (int32_t k = 0; k < r; k++) g[k] = li[w->kept[(size_t)k]];
    // L_i G with G symmetric, stored upper.
    for (int32_t k = 0; k < r; k++) lg[k] = 0;
    // Each stored entry (k, j) with j > k is used twice, for column j through lg[j] and for column
    // k through s, so the lower half of G is not needed.
    for (int32_t k = 0; k < r; k++) {
      const double* gk = w->G[(size_t)k];
      const double lk = g[k];
      double s = lk * gk[k];
      for (int32_t j = k + 1; j < r; j++) {
        lg[j] += lk * gk[j];
        s += g[j] * gk[j];
      }
      lg[k] += s;
    }
    for (int32_t q = i; q < R; q++) {
      const double* lq = L + (int64_t)q * p;
      double s = 0;
      for (int32_t k = 0; k < r; k++) s += lg[k] * lq[w->kept[(size_t)k]];
      row[q] = s;
    }
    for (int32_t c = 0; c < p; c++) row[R + c] = li[c];
  }
  // Row-wise factoring: the L part becomes (U')^-1 L with U'U = L G L'.
  int32_t rank = 0;
  for (int32_t j = 0; j < R; j++) {
    double* rj = w->rows[(size_t)j];
    const double pivot = rj[j];
    // The negated comparison also skips a NaN pivot. A skipped row does not count in the rank and
    // is not used to reduce the rows below. For L G L' = [4 2; 2 5] the first pivot 4 gives the
    // row (2, 1), the second becomes 5 - 1 * 1 = 4, and the rank is 2.
    if (!(pivot > tolerance)) continue;
    const double s = std::sqrt(pivot);
    for (int32_t c = j; c < width; c++) rj[c] /= s;
    for (int32_t q = j + 1; q < R; q++) {
      const double a = rj[q];
      double* rq = w->rows[(size_t)q];
      for (int32_t c = q; c < width; c++) rq[c] -= a * rj[c];
    }
    rank++;
  }
  // From here the row pointers address L*.
  for (int32_t i = 0; i < R; i++) w->rows[(size_t)i] += R;
  w->R = R;
  if (rank == 0) return 0;
  double largest = 0;
  const ZktPass* pass = &w->ctx->pass;
  for (int32_t e = w->first; e <= w->n; e++) {
    const LevelizeEffect& eff = pass->model->effects[e - pass->firstEffect];
    double total = 0, u = 0;
    for (int32_t c = eff.firstColumn; c < eff.firstColumn + eff.columnCount; c++) {
      double s = 0;
      for (int32_t i = 0; i < R; i++) s += w->rows[(size_t)i][c] * w->rows[(size_t)i][c];
      total += s;
      u = std::max(u, s);
    }
    // total is the trace of Q over the effect's columns: 12 with rank 3 gives the coefficient 4.
    if (w->random[(size_t)e]) {
      if (total / rank > 1e-8) coef[e] = total / rank;
    } else if (u > 1e-8) {
      // Stored as exactly 1 because emsout and matout select the fixed effects by comparing with
      // 1.
      coef[e] = 1;
      largest = std::max(largest, u);
    }
  }
  return largest;
}

std::string ktlEmsCoefficient(double value) {
  char field[64];
  const int64_t n = xpfs(-6, 99, field, value);
  std::string s(field, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof field - 1)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s == "1" ? "" : s;
}

std::string emsout(const KtlEmsWork* w, const double* coef) {
  const ZktPass* pass = &w->ctx->pass;
  const std::string V = std::string(vepgstr(vepmsg(172, 166))) + "(";
  std::string text = V + w->ctx->sourceKinds[0] + ")";
  bool fixed = false;
  // Random effects are written from the last to the first; fixed effects are only noted here and
  // share one closing term, in ascending order.
  for (int32_t e = w->n; e >= w->first; e--) {
    if (!(coef[e] > 1e-8)) continue;
    if (!w->random[(size_t)e]) {
      fixed = true;
      continue;
    }
    const std::string c = ktlEmsCoefficient(coef[e]);
    text += " + " + c + (c.empty() ? "" : " ") + V + pass->model->effects[e - pass->firstEffect].name + ")";
  }
  if (fixed) {
    text += std::string(" + ") + vepgstr(vepmsg(172, 212)) + "(";
    bool firstName = true;
    for (int32_t e = w->first; e <= w->n; e++)
      if (!w->random[(size_t)e] && coef[e] == 1) {
        const char* name = pass->model->effects[e - pass->firstEffect].name;
        text += (firstName ? "" : ",") + std::string(name ? name : "Intercept");
        firstName = false;
      }
    text += ")";
  }
  return text;
}

// With randomEffects {2, 4, 5}, the weights (0, 1, 0) give code 4, while (0.5, 0.5, 0) gives
// *nextCode, or the code of an earlier term with the same weights.
int32_t ktlClassifyErrorTerm(const std::vector<KtlErrorTerm>& earlier, const std::vector<double>& x,
                             const std::vector<int32_t>& randomEffects, int32_t* nextCode) {
  int32_t nonzero = 0, last = -1;
  for (size_t b = 0; b < x.size(); b++)
    if (std::fabs(x[b]) > 1e-8) {
      nonzero++;
      last = (int32_t)b;
    }
  if (nonzero == 0) return 0;
  if (nonzero == 1 && std::fabs(x[(size_t)last] - 1) <= 1e-8) return randomEffects[(size_t)last];
  for (const KtlErrorTerm& g : earlier) {
    if (!g.defined || g.code >= 0) continue;
    double d = 0;
    for (size_t b = 0; b < x.size(); b++) d += std::fabs(x[b] - g.x[b]);
    if (d < 1e-10) return g.code;
  }
  return (*nextCode)--;
}

// For weights (0.5, 0.5), mean squares (20, 10), DF (4, 5) and xErr = 0, m is 10 + 5 = 15, S is
// 100 / 4 + 25 / 5 = 30, and the degrees of freedom are 225 / 30 = 7.5.
void ktlSynthesizedError(const std::vector<double>& x, const std::vector<double>& ms, const std::vector<double>& df,
                         double xErr, double mse, double dfe, double* msE, double* dfE) {
  double m = xErr * mse, S = 0;
  for (size_t b = 0; b < x.size(); b++) {
    const double t = x[b] * ms[b];
    m += t;
    // A weight of exactly 0 skips the division, so the degrees of freedom of an unused effect do
    // not matter.
    if (x[b] != 0) S += t * t / df[b];
  }
  *msE = m;
  *dfE = S != 0 ? m * m / (S + xErr * mse * xErr * mse / dfe) : dfe;
}
