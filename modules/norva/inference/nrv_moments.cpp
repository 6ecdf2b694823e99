// Moment equations: the mean square of every random source equated to its
// expectation, sum_j c_kj sigma2_j + sigma2_e, solved for the components.
#include "inference/nrv_moments.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qor/distributions/chisq_f_t.h"
#include "qor/numerics/lu_dense.h"
#include "qor/numerics/small_kernels.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Solves the moment equations of an analysis of variance and words the expected mean squares and
// error terms for its table. The solver normalises the coefficients in place, then inverts the
// random part of the system; that one inverse gives both the components and the weights of the
// error terms. The text functions read the normalised coefficients and the codes and weights, so
// the solver has to run before them. They append through a small writer that remembers an
// overflow, which lets a caller retry with a wider area.
const double kWTol = 1e-8;

// Appends text to the area; false when it does not fit.
struct Area {
  char* p;
  int32_t width;
  int32_t used;
  bool ok;
  void put(const char* s, size_t n) {
    // A piece that does not fit is left out whole and blocks the later ones, so result() reports
    // -1 rather than the length of a text with a gap.
    if (!ok) return;
    if (used + (int64_t)n > width) {
      ok = false;
      return;
    }
    std::memcpy(p + used, s, n);
    used += (int32_t)n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void message(int32_t number) {
    char buf[256];
    int64_t n = xpmstr(buf, sizeof buf, 337, number);
    if (n < 0) n = 0;
    if (n > (int64_t)sizeof buf) n = sizeof buf;
    put(buf, (size_t)n);
  }
  // A best-fit number of at most six characters (the host formatter).
  void number(double v) {
    char field[8];
    xpfs(6, 99, field, v);
    int a = 0, b = 6;
    while (a < b && field[a] == ' ') ++a;
    while (b > a && field[b - 1] == ' ') --b;
    put(field + a, (size_t)(b - a));
  }
  int32_t result() const { return ok ? used : -1; }
};

inline double coef(const NrvMomentsInput* in, int i, int j) { return in->emsCoef[(int64_t)i * (in->f + in->r + 1) + j]; }

}  // namespace

// On return 1 the components and tests are not set, but emsCoef is already normalised. Type 1
// coefficients must therefore be fresh totals on entry: a second call on the same array would
// divide by the df again.
int32_t nrvMomentsSolve(NrvMomentsInput* in, NrvMomentsResult* out) {
  const int f = in->f, r = in->r, s = f + r, width = s + 1;
  // Normalise: Type 1 coefficients are totals over the source's df.
  for (int i = 0; i < s; ++i) {
    double df = in->sourceDf[i];
    if (df == 0) continue;
    double* row = in->emsCoef + (int64_t)i * width;
    for (int j = i; j < s; ++j) {
      // A Type 1 total of 24 over 4 df becomes 6. The SS column lies past the loop and stays a sum
      // of squares.
      if (in->type == 1) row[j] /= df;
      if (row[j] < in->sweepTol) row[j] = 0.0;
    }
  }
  const double mse = in->errorDf > 0 ? in->errorSS / in->errorDf : 0.0;
  out->negative = 0;

  // A (r x r) and B = [I | rhs]; the solve gives [A^-1 | A^-1 rhs].
  std::vector<double> A((size_t)r * r, 0.0), X((size_t)r * (r + 1), 0.0), work(4 * (size_t)r + 4);
  for (int k = 0; k < r; ++k) {
    const int src = f + k;
    double df = in->sourceDf[src];
    X[(size_t)k * (r + 1) + k] = 1.0;
    if (df == 0) continue;
    for (int j = 0; j < r; ++j) A[(size_t)k * r + j] = coef(in, src, f + j);
    // The residual's share moves to the right side. With rows (6, 2) and (0, 2), mean squares 40
    // and 10 and an error mean square of 4, the right side is (36, 6) and the components are 5 and
    // 3.
    X[(size_t)k * (r + 1) + r] = coef(in, src, s) / df - mse;
  }
  if (r > 0) {
    std::vector<double> Acopy(A);
    int rc = zrecsol(Acopy.data(), X.data(), r, r + 1, work.data(), 0);
    if (rc != 0) {
      xpmlog(337, 760);
      return 1;
    }
  }
  // The floor keeps the ratios below from dividing by zero when the error mean square vanishes;
  // the equations above used the unfloored value.
  const double sigma2e = mse > in->sweepTol ? mse : in->sweepTol;
  out->sigma2e = sigma2e;
  for (int k = 0; k < r; ++k) {
    double v = X[(size_t)k * (r + 1) + r];
    out->sigma2[k] = v;
    out->theta[k] = v / sigma2e;
    // The test is on the ratio to the residual. A negative estimate is flagged for the caller and
    // stored as it is, not set to zero.
    if (out->theta[k] < -in->residVarMin) out->negative = 1;
  }
  out->sigma2[r] = sigma2e;
  out->theta[r] = sigma2e;

  // Error terms: w' = c' A^-1, c the source's components without its own.
  std::vector<double> c(r > 0 ? r : 1), Ainv((size_t)(r > 0 ? r : 1) * (r > 0 ? r : 1)), wrow(r > 0 ? r : 1);
  for (int a = 0; a < r; ++a)
    for (int b = 0; b < r; ++b) Ainv[(size_t)a * r + b] = X[(size_t)a * (r + 1) + b];
  std::vector<double> ms(r > 0 ? r : 1);
  for (int k = 0; k < r; ++k) {
    double df = in->sourceDf[f + k];
    ms[k] = df > 0 ? coef(in, f + k, s) / df : 0.0;
  }
  int32_t nextSynth = -1;
  for (int i = 0; i < s; ++i) {
    double* w = out->w + (size_t)i * (r + 1);
    for (int j = 0; j < r; ++j) c[j] = j + f >= i ? coef(in, i, f + j) : 0.0;
    // Without its own component the expectation is what the source's mean square would have if
    // that component were zero, which is what the denominator must match. In the example above,
    // source 0 keeps c = (0, 2), and c' A^-1 gives the weights (0, 1): the mean square of source
    // 1.
    if (i >= f) c[i - f] = 0.0;
    if (r > 0) hzmmult(wrow.data(), c.data(), Ainv.data(), 1, r, r);
    double sum = 0.0;
    int nonzero = 0, only = -1;
    for (int j = 0; j < r; ++j) {
      w[j] = std::fabs(wrow[j]) <= kWTol ? 0.0 : wrow[j];
      sum += w[j];
      if (w[j] != 0.0) {
        ++nonzero;
        only = j;
      }
    }
    // Each mean square carries the residual variance once, so the weights have to sum to 1 and the
    // residual takes the rest: 0.75 on one source leaves 0.25 here.
    w[r] = std::fabs(1.0 - sum) <= kWTol ? 0.0 : 1.0 - sum;
    if (nonzero == 0)
      out->codes[i] = r;
    else if (nonzero == 1 && std::fabs(w[only] - 1.0) <= kWTol)
      out->codes[i] = only;
    else
      out->codes[i] = nextSynth--;

    // The denominator of the F test and its df.
    double dms, ddf;
    // The residual's code r is also nonnegative, so it has to be tested before the codes of the
    // random sources.
    if (out->codes[i] == r) {
      dms = sigma2e;
      ddf = in->errorDf;
    } else if (out->codes[i] >= 0) {
      dms = ms[out->codes[i]];
      ddf = in->sourceDf[f + out->codes[i]];
    } else {
      dms = 0.0;
      double d = 0.0;
      for (int j = 0; j < r; ++j) {
        dms += w[j] * ms[j];
        double df = in->sourceDf[f + j];
        if (df != 0 && w[j] != 0 && ms[j] != 0) d += (w[j] * ms[j]) * (w[j] * ms[j]) / df;
      }
      if (in->errorDf != 0) {
        dms += w[r] * sigma2e;
        d += (w[r] * sigma2e) * (w[r] * sigma2e) / in->errorDf;
      }
      // Satterthwaite's df of a combination. Weighted terms 6 with 4 df and 1 with 20 df give 7 *
      // 7 / (36/4 + 1/20), about 5.41.
      ddf = d > 0 ? dms * dms / d : qorMissing();
      if (std::fabs(ddf - in->errorDf) <= kWTol) ddf = in->errorDf;
    }
    out->denMs[i] = dms;
    out->denDf[i] = ddf;
    double df = in->sourceDf[i];
    double msi = df > 0 ? coef(in, i, s) / df : 0.0;
    // With a zero denominator F is missing if the numerator is zero too; otherwise it is the
    // largest double with probability 0.
    if (dms == 0.0) {
      if (df == 0 || msi == 0) {
        out->fValue[i] = out->probF[i] = qorMissing();
      } else {
        out->fValue[i] = DBL_MAX;
        out->probF[i] = 0.0;
      }
    } else {
      out->fValue[i] = msi / dms;
      double p = zprbf(out->fValue[i], df, ddf);
      out->probF[i] = (p < 0 || std::isnan(ddf)) ? qorMissing() : p;
    }
  }
  return 0;
}

int32_t nrvEmsText(const NrvMomentsInput* in, const char* const* names, int32_t source, int32_t withCoef,
                   double df, char* area, int32_t width) {
  std::memset(area, ' ', (size_t)width);
  Area a{area, width, 0, true};
  if (df == 0) {
    a.put("0");
    return a.result();
  }
  a.message(750);
  a.put("(");
  a.message(277);
  a.put(")");
  // The residual is asked for without coefficients, since it has no row in emsCoef to read.
  if (!withCoef) return a.result();
  const int f = in->f, r = in->r;
  for (int k = r - 1; k >= 0; --k) {
    // Random sources ahead of this one have no stored coefficient in its row.
    if (f + k < source) continue;
    double cf = coef(in, source, f + k);
    if (!(cf > in->sweepTol)) continue;
    a.put(" + ");
    char field[8];
    xpfs(6, 99, field, cf);
    int b = 0, e = 6;
    while (b < e && field[b] == ' ') ++b;
    while (e > b && field[e - 1] == ' ') --e;
    // A coefficient that prints as 1 is dropped, so the term shows the name alone.
    if (!(e - b == 1 && field[b] == '1')) {
      a.put(field + b, (size_t)(e - b));
      a.put(" ");
    }
    a.message(750);
    a.put("(");
    a.put(names[f + k]);
    a.put(")");
  }
  bool first = true;
  for (int j = source; j < f; ++j) {
    if (coef(in, source, j) == 0.0) continue;
    if (first) {
      // The fixed effects share one pair of parentheses, opened by the first with a nonzero
      // coefficient; if that one has no name, the whole part is left out.
      if (!names[j] || !names[j][0]) break;
      a.put(" + ");
      a.message(751);
      a.put("(");
      a.put(names[j]);
      first = false;
    } else {
      a.put(",");
      a.put(names[j]);
    }
  }
  if (!first) a.put(")");
  return a.result();
}

int32_t nrvErrorTermText(const NrvMomentsInput* in, const NrvMomentsResult* res, const char* const* names,
                         int32_t source, char* area, int32_t width) {
  std::memset(area, ' ', (size_t)width);
  Area a{area, width, 0, true};
  const int f = in->f, r = in->r;
  if (source >= f + r) {
    a.put(".");
    return a.result();
  }
  const int32_t code = res->codes[source];
  auto msOf = [&](int j) {
    a.message(763);
    a.put("(");
    if (j == r)
      a.message(277);
    else
      a.put(names[f + j]);
    a.put(")");
  };
  if (code >= 0) {
    msOf(code);
    return a.result();
  }
  const double* w = res->w + (size_t)source * (r + 1);
  bool first = true;
  for (int j = 0; j <= r; ++j) {
    if (w[j] == 0.0) continue;
    // The sign is written apart from the size: weights -0.5 and 1.5 read as -0.5 of the first,
    // then + 1.5 of the second.
    if (first)
      a.put(w[j] < 0 ? "-" : "");
    else
      a.put(w[j] < 0 ? " - " : " + ");
    first = false;
    double m = std::fabs(w[j]);
    if (std::fabs(m - 1.0) > kWTol) {
      a.number(m);
      a.put(" ");
    }
    msOf(j);
  }
  return a.result();
}
