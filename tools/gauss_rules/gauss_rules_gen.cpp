// Build-time generator of the Gauss-Laguerre, Gauss-Legendre and Gauss-Hermite
// rules for n = 2..100. Nodes come from the Jacobi matrix eigenvalues (double)
// polished by Newton's method in MPFR; weights and log weights are formed in
// MPFR because the largest Laguerre nodes carry weights near exp(-372).
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const mpfr_prec_t kPrec = 320;
const int kMinN = 2;
const int kMaxN = 100;

enum Family { Laguerre, Legendre, Hermite };

// Eigenvalues of a symmetric tridiagonal matrix (diagonal d, off-diagonal e[1..n-1])
// by the implicit QL method; good starting points for the Newton polish.
bool TridiagonalEigenvalues(std::vector<double>& d, std::vector<double> e) {
  int n = (int)d.size();
  for (int i = 1; i < n; i++) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  for (int l = 0; l < n; l++) {
    int iter = 0;
    int m;
    do {
      for (m = l; m < n - 1; m++) {
        double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) <= 1e-17 * dd) break;
      }
      if (m != l) {
        if (iter++ == 200) return false;
        double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
        double r = std::hypot(g, 1.0);
        g = d[m] - d[l] + e[l] / (g + (g >= 0 ? std::fabs(r) : -std::fabs(r)));
        double s = 1.0, c = 1.0, p = 0.0;
        int i;
        for (i = m - 1; i >= l; i--) {
          double f = s * e[i];
          double b = c * e[i];
          r = std::hypot(f, g);
          e[i + 1] = r;
          if (r == 0.0) {
            d[i + 1] -= p;
            e[m] = 0.0;
            break;
          }
          s = f / r;
          c = g / r;
          g = d[i + 1] - p;
          r = (d[i] - g) * s + 2.0 * c * b;
          p = s * r;
          d[i + 1] = g + p;
          g = c * r - b;
        }
        if (r == 0.0 && i >= l) continue;
        d[l] -= p;
        e[l] = g;
        e[m] = 0.0;
      }
    } while (m != l);
  }
  return true;
}

// Starting nodes in ascending order.
std::vector<double> StartingNodes(Family fam, int n) {
  std::vector<double> d(n), e(n, 0.0);
  for (int i = 0; i < n; i++) {
    if (fam == Laguerre) {
      d[i] = 2.0 * i + 1.0;
      if (i > 0) e[i] = (double)i;
    } else if (fam == Legendre) {
      d[i] = 0.0;
      if (i > 0) e[i] = i / std::sqrt(4.0 * i * i - 1.0);
    } else {
      d[i] = 0.0;
      if (i > 0) e[i] = std::sqrt(i / 2.0);
    }
  }
  if (!TridiagonalEigenvalues(d, e)) {
    std::fprintf(stderr, "gauss_rules: eigenvalue iteration failed (n=%d)\n", n);
    std::exit(1);
  }
  std::vector<double> s = d;
  for (size_t i = 1; i < s.size(); i++)  // insertion sort: n is small
    for (size_t j = i; j > 0 && s[j - 1] > s[j]; j--) std::swap(s[j - 1], s[j]);
  return s;
}

struct Mp {
  mpfr_t v;
  Mp() { mpfr_init2(v, kPrec); mpfr_set_ui(v, 0, MPFR_RNDN); }
  ~Mp() { mpfr_clear(v); }
  Mp(const Mp&) = delete;
  Mp& operator=(const Mp&) = delete;
};

// p = P_n(x), dp = P_n'(x) for the family's standard polynomial, and q = P_(n-1)(x).
void EvalPoly(Family fam, int n, const mpfr_t x, mpfr_t p, mpfr_t dp, mpfr_t q) {
  Mp p0, p1, t, u;
  mpfr_set_ui(p0.v, 1, MPFR_RNDN);  // P_0
  // P_1
  if (fam == Laguerre) {
    mpfr_ui_sub(p1.v, 1, x, MPFR_RNDN);
  } else if (fam == Legendre) {
    mpfr_set(p1.v, x, MPFR_RNDN);
  } else {
    mpfr_mul_ui(p1.v, x, 2, MPFR_RNDN);
  }
  for (int k = 1; k < n; k++) {
    // p2 = next from p1 (degree k) and p0 (degree k-1)
    if (fam == Laguerre) {
      // (k+1) L_{k+1} = (2k+1-x) L_k - k L_{k-1}
      mpfr_ui_sub(t.v, 2 * k + 1, x, MPFR_RNDN);
      mpfr_mul(t.v, t.v, p1.v, MPFR_RNDN);
      mpfr_mul_ui(u.v, p0.v, k, MPFR_RNDN);
      mpfr_sub(t.v, t.v, u.v, MPFR_RNDN);
      mpfr_div_ui(t.v, t.v, k + 1, MPFR_RNDN);
    } else if (fam == Legendre) {
      // (k+1) P_{k+1} = (2k+1) x P_k - k P_{k-1}
      mpfr_mul(t.v, x, p1.v, MPFR_RNDN);
      mpfr_mul_ui(t.v, t.v, 2 * k + 1, MPFR_RNDN);
      mpfr_mul_ui(u.v, p0.v, k, MPFR_RNDN);
      mpfr_sub(t.v, t.v, u.v, MPFR_RNDN);
      mpfr_div_ui(t.v, t.v, k + 1, MPFR_RNDN);
    } else {
      // H_{k+1} = 2x H_k - 2k H_{k-1}
      mpfr_mul(t.v, x, p1.v, MPFR_RNDN);
      mpfr_mul_ui(t.v, t.v, 2, MPFR_RNDN);
      mpfr_mul_ui(u.v, p0.v, 2 * k, MPFR_RNDN);
      mpfr_sub(t.v, t.v, u.v, MPFR_RNDN);
    }
    mpfr_set(p0.v, p1.v, MPFR_RNDN);
    mpfr_set(p1.v, t.v, MPFR_RNDN);
  }
  mpfr_set(p, p1.v, MPFR_RNDN);
  mpfr_set(q, p0.v, MPFR_RNDN);
  // Derivatives from the degree n and n-1 values.
  if (fam == Laguerre) {
    // x L_n' = n (L_n - L_{n-1})
    mpfr_sub(t.v, p1.v, p0.v, MPFR_RNDN);
    mpfr_mul_ui(t.v, t.v, n, MPFR_RNDN);
    mpfr_div(dp, t.v, x, MPFR_RNDN);
  } else if (fam == Legendre) {
    // (1 - x^2) P_n' = n (P_{n-1} - x P_n)
    mpfr_mul(t.v, x, p1.v, MPFR_RNDN);
    mpfr_sub(t.v, p0.v, t.v, MPFR_RNDN);
    mpfr_mul_ui(t.v, t.v, n, MPFR_RNDN);
    mpfr_sqr(u.v, x, MPFR_RNDN);
    mpfr_ui_sub(u.v, 1, u.v, MPFR_RNDN);
    mpfr_div(dp, t.v, u.v, MPFR_RNDN);
  } else {
    // H_n' = 2n H_{n-1}
    mpfr_mul_ui(dp, p0.v, 2 * n, MPFR_RNDN);
  }
}

// Polishes one node by Newton's method; the result is exact to far beyond double.
void PolishNode(Family fam, int n, double start, mpfr_t x) {
  Mp p, dp, q, step, tol;
  mpfr_set_d(x, start, MPFR_RNDN);
  for (int it = 0; it < 200; it++) {
    EvalPoly(fam, n, x, p.v, dp.v, q.v);
    mpfr_div(step.v, p.v, dp.v, MPFR_RNDN);
    mpfr_sub(x, x, step.v, MPFR_RNDN);
    mpfr_abs(tol.v, x, MPFR_RNDN);
    if (mpfr_cmp_ui(tol.v, 1) < 0) mpfr_set_ui(tol.v, 1, MPFR_RNDN);
    mpfr_mul_2si(tol.v, tol.v, -(long)(kPrec - 40), MPFR_RNDN);
    mpfr_abs(step.v, step.v, MPFR_RNDN);
    if (mpfr_cmp(step.v, tol.v) <= 0) return;
  }
  std::fprintf(stderr, "gauss_rules: Newton polish did not settle (n=%d, x=%g)\n", n, start);
  std::exit(1);
}

// Natural log of the weight at node x.
void LogWeight(Family fam, int n, const mpfr_t x, mpfr_t lw) {
  Mp p, dp, q, t, u;
  EvalPoly(fam, n, x, p.v, dp.v, q.v);
  if (fam == Laguerre) {
    // w = 1 / (x L_n'(x)^2)
    mpfr_sqr(t.v, dp.v, MPFR_RNDN);
    mpfr_mul(t.v, t.v, x, MPFR_RNDN);
    mpfr_log(t.v, t.v, MPFR_RNDN);
    mpfr_neg(lw, t.v, MPFR_RNDN);
  } else if (fam == Legendre) {
    // w = 2 / ((1 - x^2) P_n'(x)^2)
    mpfr_sqr(t.v, dp.v, MPFR_RNDN);
    mpfr_sqr(u.v, x, MPFR_RNDN);
    mpfr_ui_sub(u.v, 1, u.v, MPFR_RNDN);
    mpfr_mul(t.v, t.v, u.v, MPFR_RNDN);
    mpfr_ui_div(t.v, 2, t.v, MPFR_RNDN);
    mpfr_log(lw, t.v, MPFR_RNDN);
  } else {
    // w = 2^(n+1) n! sqrt(pi) / H_n'(x)^2
    Mp fact, pi;
    mpfr_fac_ui(fact.v, n, MPFR_RNDN);
    mpfr_const_pi(pi.v, MPFR_RNDN);
    mpfr_sqrt(pi.v, pi.v, MPFR_RNDN);
    mpfr_mul(t.v, fact.v, pi.v, MPFR_RNDN);
    mpfr_mul_2si(t.v, t.v, n + 1, MPFR_RNDN);
    mpfr_sqr(u.v, dp.v, MPFR_RNDN);
    mpfr_div(t.v, t.v, u.v, MPFR_RNDN);
    mpfr_log(lw, t.v, MPFR_RNDN);
  }
}

struct Rule {
  std::vector<double> nodes;    // table order
  std::vector<double> weights;  // plain (Legendre) or log weights (Laguerre, Hermite)
};

// Builds the table of one family and n in the layout the lookups expect, and checks
// that the weights sum to the family's total in high precision.
Rule MakeRule(Family fam, int n) {
  std::vector<double> start = StartingNodes(fam, n);
  int count = n;
  Rule r;
  Mp x, lw, sum, w, total;
  mpfr_set_ui(sum.v, 0, MPFR_RNDN);
  std::vector<double> nodes, weights;
  // Descending order: the largest node first.
  for (int i = n - 1; i >= 0; i--) {
    double s = start[i];
    if (fam != Laguerre && n % 2 == 1 && i == n / 2) s = 0.0;  // the exact centre node
    if (fam != Laguerre && s < 0.0) continue;                  // symmetric: non-negative half
    if (s == 0.0 && fam != Laguerre) {
      mpfr_set_ui(x.v, 0, MPFR_RNDN);
    } else {
      PolishNode(fam, n, s, x.v);
    }
    LogWeight(fam, n, x.v, lw.v);
    mpfr_exp(w.v, lw.v, MPFR_RNDN);
    if (fam != Laguerre && !mpfr_zero_p(x.v)) mpfr_mul_2si(w.v, w.v, 1, MPFR_RNDN);
    mpfr_add(sum.v, sum.v, w.v, MPFR_RNDN);
    nodes.push_back(mpfr_get_d(x.v, MPFR_RNDN));
    if (fam == Legendre) {
      mpfr_exp(w.v, lw.v, MPFR_RNDN);
      weights.push_back(mpfr_get_d(w.v, MPFR_RNDN));
    } else {
      weights.push_back(mpfr_get_d(lw.v, MPFR_RNDN));
    }
  }
  // Strictly descending distinct nodes, and the right number of them.
  int expected = fam == Laguerre ? n : (n + 1) / 2;
  if ((int)nodes.size() != expected) {
    std::fprintf(stderr, "gauss_rules: wrong node count (family %d, n=%d)\n", (int)fam, n);
    std::exit(1);
  }
  for (size_t i = 1; i < nodes.size(); i++) {
    if (!(nodes[i] < nodes[i - 1])) {
      std::fprintf(stderr, "gauss_rules: nodes not distinct (family %d, n=%d)\n", (int)fam, n);
      std::exit(1);
    }
  }
  if (fam == Laguerre) {
    mpfr_set_ui(total.v, 1, MPFR_RNDN);
  } else if (fam == Legendre) {
    mpfr_set_ui(total.v, 2, MPFR_RNDN);
  } else {
    mpfr_const_pi(total.v, MPFR_RNDN);
    mpfr_sqrt(total.v, total.v, MPFR_RNDN);
  }
  mpfr_sub(sum.v, sum.v, total.v, MPFR_RNDN);
  mpfr_abs(sum.v, sum.v, MPFR_RNDN);
  if (mpfr_get_d(sum.v, MPFR_RNDN) > 1e-60) {
    std::fprintf(stderr, "gauss_rules: weights do not sum to the total (family %d, n=%d)\n",
                 (int)fam, n);
    std::exit(1);
  }
  r.nodes = nodes;
  r.weights = weights;
  if (fam == Legendre) {  // trailing zeros fill the table to n entries
    r.nodes.resize(n, 0.0);
    r.weights.resize(n, 0.0);
  }
  (void)count;
  return r;
}

void WriteArray(std::FILE* f, const char* name, int n, const std::vector<double>& v) {
  std::fprintf(f, "extern const double %s%d[%zu];\nconst double %s%d[%zu] = {", name, n, v.size(),
               name, n, v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (i % 3 == 0) std::fprintf(f, "\n   ");
    std::fprintf(f, " %.17g,", v[i]);
  }
  std::fprintf(f, "\n};\n");
}

void WriteIndex(std::FILE* f, const char* name) {
  std::fprintf(f, "const double* const k%s[%d] = {\n  nullptr, nullptr,", name, kMaxN + 1);
  for (int n = kMinN; n <= kMaxN; n++) {
    if ((n - kMinN) % 4 == 0) std::fprintf(f, "\n ");
    std::fprintf(f, " %s%d,", name, n);
  }
  std::fprintf(f, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output.cpp\n", argv[0]);
    return 2;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(f,
               "// Generated by tools/gauss_rules: Gauss-Laguerre, Gauss-Legendre and Gauss-Hermite\n"
               "// rules for n = %d..%d. Do not edit.\n"
               "#include \"distributions/gauss_rule_tables.h\"\n\n",
               kMinN, kMaxN);
  const struct {
    Family fam;
    const char* knots;
    const char* weights;
  } families[] = {{Laguerre, "GaussLaguerreKnots", "LogGaussLaguerreWeights"},
                  {Legendre, "GaussLegendreKnots", "GaussLegendreWeights"},
                  {Hermite, "GaussHermiteKnots", "LogGaussHermiteWeights"}};
  for (const auto& fm : families) {
    for (int n = kMinN; n <= kMaxN; n++) {
      Rule r = MakeRule(fm.fam, n);
      WriteArray(f, fm.knots, n, r.nodes);
      WriteArray(f, fm.weights, n, r.weights);
    }
    std::fprintf(f, "\n");
    WriteIndex(f, fm.knots);
    WriteIndex(f, fm.weights);
  }
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  mpfr_free_cache();
  return 0;
}
