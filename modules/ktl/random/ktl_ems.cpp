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

#include "qor/services.h"
#include "random/ktl_random.h"
#include "state/ktl_context.h"

double compc(KtlEmsWork* w, const double* L, int32_t R, double tolerance, double* coef) {
  const int32_t p = w->p, r = (int32_t)w->kept.size(), width = R + p;
  // [L G L' | L], upper triangle of the product.
  std::vector<double> A((size_t)R * width, 0.0), g((size_t)r);
  for (int32_t i = 0; i < R; i++) {
    const double* li = L + (int64_t)i * p;
    for (int32_t j = 0; j < r; j++) {
      double s = 0;
      for (int32_t k = 0; k < r; k++) s += li[w->kept[(size_t)k]] * w->G[(size_t)k * r + j];
      g[(size_t)j] = s;
    }
    for (int32_t q = i; q < R; q++) {
      const double* lq = L + (int64_t)q * p;
      double s = 0;
      for (int32_t k = 0; k < r; k++) s += g[(size_t)k] * lq[w->kept[(size_t)k]];
      A[(size_t)i * width + q] = s;
    }
    for (int32_t c = 0; c < p; c++) A[(size_t)i * width + R + c] = li[c];
  }
  // Row-wise factoring: the L part becomes (U')^-1 L with U'U = L G L'.
  int32_t rank = 0;
  for (int32_t j = 0; j < R; j++) {
    double* rj = &A[(size_t)j * width];
    const double pivot = rj[j];
    if (!(pivot > tolerance)) continue;
    const double s = std::sqrt(pivot);
    for (int32_t c = j; c < width; c++) rj[c] /= s;
    for (int32_t q = j + 1; q < R; q++) {
      const double a = rj[q];
      double* rq = &A[(size_t)q * width];
      for (int32_t c = q; c < width; c++) rq[c] -= a * rj[c];
    }
    rank++;
  }
  w->R = R;
  w->Lstar.assign((size_t)R * p, 0.0);
  for (int32_t i = 0; i < R; i++)
    for (int32_t c = 0; c < p; c++) w->Lstar[(size_t)i * p + c] = A[(size_t)i * width + R + c];
  if (rank == 0) return 0;
  double largest = 0;
  const ZktPass* pass = &w->ctx->pass;
  for (int32_t e = w->first; e <= w->n; e++) {
    const LevelizeEffect& eff = pass->model->effects[e - pass->firstEffect];
    double total = 0, u = 0;
    for (int32_t c = eff.firstColumn; c < eff.firstColumn + eff.columnCount; c++) {
      double s = 0;
      for (int32_t i = 0; i < R; i++) s += w->Lstar[(size_t)i * p + c] * w->Lstar[(size_t)i * p + c];
      total += s;
      u = std::max(u, s);
    }
    if (w->random[(size_t)e]) {
      if (total / rank > 1e-8) coef[e] = total / rank;
    } else if (u > 1e-8) {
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

void ktlSynthesizedError(const std::vector<double>& x, const std::vector<double>& ms, const std::vector<double>& df,
                         double xErr, double mse, double dfe, double* msE, double* dfE) {
  double m = xErr * mse, S = 0;
  for (size_t b = 0; b < x.size(); b++) {
    const double t = x[b] * ms[b];
    m += t;
    if (x[b] != 0) S += t * t / df[b];
  }
  *msE = m;
  *dfE = S != 0 ? m * m / (S + xErr * mse * xErr * mse / dfe) : dfe;
}
