/*
 * Builds reproducible likelihood test models and differentiates their objective numerically. The
 * covariance structures and the simulated subjects go into the fixture first and prepare runs on
 * the complete set; the gradient then perturbs theta of such a fixture in place.
 */
#include "models.h"

#include <random>

namespace liktest {

std::unique_ptr<LikFixture> buildModel(const ModelSetup& m, int form, int method, int profile) {
  auto fx = std::make_unique<LikFixture>();
  if (m.randomUn) {
    NrvCovStruct* un = fx->cov.add({3, 2}, {m.g11, m.g21, m.g22});
    un->order = NRV_UNBANDED;
    if (m.allColumns) fx->cov.setSubjectBlocks(un, m.subjects);
  }
  NrvCovStruct* ar = fx->cov.add({4, 8, 1, 1}, {m.rVar, m.rho});
  ar->residualSide = 1;
  fx->p = 3;
  std::mt19937 gen(1234);
  std::normal_distribution<double> e(0.0, 1.0);
  static const int sizes[] = {4, 5, 3, 6, 4, 5, 2, 6, 3, 5};
  for (int s = 0; s < m.subjects; ++s) {
    Subject sub;
    int n = m.size > 0 ? m.size : sizes[s % 10];
    for (int i = 0; i < n; ++i) {
      double t = i, u = e(gen);
      sub.x.insert(sub.x.end(), {1.0, t, u});
      if (m.randomUn)
        for (int k = 0; k < (m.allColumns ? m.subjects : 1); ++k) {
          // With allColumns every row spans the columns of all subjects and is zero outside its
          // own pair: subject 1 of 3 at t = 2 gives 0 0 1 2 0 0.
          const bool mine = !m.allColumns || k == s;
          sub.z.insert(sub.z.end(), {mine ? 1.0 : 0.0, mine ? t : 0.0});
        }
      sub.y.push_back(3.0 + 0.5 * t - 0.7 * u + 1.5 * e(gen));
    }
    if (m.twoBlocks && n >= 4) sub.blocks = {n / 2, n - n / 2};
    fx->subjects.push_back(sub);
  }
  fx->prepare(form, method, profile);
  NrvContext* c = fx->ctx();
  c->rNonlinear = 1;
  c->gNonlinear = 1;
  return fx;
}

std::vector<double> centralGradient(LikFixture& fx, double h) {
  NrvContext* c = fx.ctx();
  const int k = c->nCovParms;
  std::vector<double> g(k);
  for (int j = 0; j < k; ++j) {
    // The floor of 0.1 keeps the step above zero for a parameter at 0.
    double t0 = fx.theta()[j], step = h * std::max(std::fabs(t0), 0.1);
    fx.theta()[j] = t0 + step;
    double fp = fx.objective();
    fx.theta()[j] = t0 - step;
    double fm = fx.objective();
    fx.theta()[j] = t0;
    g[j] = (fp - fm) / (2 * step);
  }
  // Evaluates once more at the restored theta, so the context does not keep results of the last
  // shifted point.
  fx.objective();
  return g;
}

}  // namespace liktest
