// The Laplace and quadrature evaluations at the reference points: each case
// runs its program's step up to the fit, evaluates the objective (and the
// gradient) at the reference's points, writes tvlfit_<case>.json with the
// reference keys into the test's temporary directory and compares it with
// the reference at the tolerances its README states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

// Each call parses the whole file afresh, so a test owns its copy. Malformed text makes
// json::parse throw, which fails that test.
json reference() {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
}

// The two tolerances add up: want 2 with rel 1e-5 and abs 1e-4 allows 1.2e-4. At want 0 only abs
// is left, and a NaN fails because the comparison is false.
void expectNear(const std::string& what, double got, double want, double rel, double abs) {
  EXPECT_LE(std::fabs(got - want), rel * std::fabs(want) + abs) << what << ": " << got << " against " << want;
}

// Recurses through nested arrays, so flat lists and lists of matrices share one check. A size
// mismatch returns from the current call only; the enclosing loop goes on to its next element.
void expectRows(const std::string& what, const json& got, const json& want, double rel, double abs) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].is_array()) {
      expectRows(what + "[" + std::to_string(i) + "]", got[i], want[i], rel, abs);
      continue;
    }
    expectNear(what + "[" + std::to_string(i) + "]", got[i].get<double>(), want[i].get<double>(), rel, abs);
  }
}

// Expands the packed triangle to the full square, reading each off-diagonal entry twice: {4, 1, 3}
// with n = 2 gives [[4, 1], [1, 3]]. This relies on lapAt giving (i, j) and (j, i) the same slot.
json packedRows(const double* H, int64_t n) {
  json rows = json::array();
  for (int64_t i = 0; i < n; i++) {
    json row = json::array();
    for (int64_t j = 0; j < n; j++) row.push_back(H[lapAt(i, j)]);
    rows.push_back(row);
  }
  return rows;
}

// The EBEs and Hessians as the reference keys them: q per subject, a
// scalar per subject when q is 1.
json subjectValues(const TvlLapWork* w, bool hessian) {
  json all = json::array();
  // qq is the packed length of one subject's Hessian and so the stride between subjects: with q =
  // 3 it is 6, and subject 2 starts at entry 12.
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  for (int64_t i = 0; i < w->subjects; i++) {
    if (hessian) {
      if (q == 1) all.push_back(w->hessians[i]);
      else all.push_back(packedRows(w->hessians + i * qq, q));
    } else {
      for (int64_t j = 0; j < q; j++) all.push_back(w->ebe[i * q + j]);
    }
  }
  return all;
}

// The bridge double: its covariance operation leaves half the reference's
// covariance of the estimates, so that C (twice it) equals the reference.
std::vector<double> gBridgeMatrix;
// Hands out a pointer into the global vector, so that vector must not be resized while the result
// is in use. An empty matrix is reported as a failure through the return code.
int32_t bridgeCovariance(TvlBridgeLink* area) {
  area->resultMatrix = gBridgeMatrix.data();
  return gBridgeMatrix.empty() ? 1 : 0;
}

// Runs the after-fit routine on the state as the last evaluation left it. Call it before anything
// moves the point, since the covariance belongs to that point.
json afterFit(TvlProcState* s, const json& cov) {
  const int64_t n = (int64_t)cov.size();
  gBridgeMatrix.assign((size_t)(n * (n + 1) / 2), 0.0);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) gBridgeMatrix[(size_t)lapAt(i, j)] = 0.5 * cov[i][j].get<double>();
  static TvlNloOps ops;
  ops.slot[10] = bridgeCovariance;
  TvlBridgeLink area{};
  area.state = s;
  s->nloOps = &ops;
  s->nloBridge = &area;
  json r;
  r["rc"] = tvllpaf(s);
  const TvlLapWork* w = s->lapWork;
  json pev = json::array();
  for (int64_t i = 0; i < w->subjects * w->q; i++) pev.push_back(w->ebeCov[i]);
  r["pev"] = pev;
  // area is a local of this function, so the state must drop its pointer to it before returning.
  s->nloOps = nullptr;
  s->nloBridge = nullptr;
  return r;
}

// Central differences of the analytic gradient (a Hessian) and of the
// objective (a gradient) at the point.
// The gradient at the point.
std::vector<double> gradientAt(TvlProcState* s, const std::vector<double>& x) {
  TvlParmBlock* pb = s->parmBlock;
  std::copy(x.begin(), x.end(), pb->point);
  // Level 2 makes tvllp fill the gradient. The state's point stays at x afterwards, so callers set
  // it again before relying on it.
  s->fitDerivLevel = 2;
  EXPECT_EQ(tvllp(s), 0);
  return std::vector<double>(pb->gradient, pb->gradient + pb->parmCount);
}

// The steps follow the curvature: the reference Hessian's diagonal, or
// where the reference has none a forward difference of the gradient.
json centralDifferences(TvlProcState* s, const json& point, const json* hessian, json* objectiveDifferences) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t n = pb->parmCount;
  std::vector<std::vector<double>> H((size_t)n, std::vector<double>((size_t)n));
  std::vector<double> fd((size_t)n);
  for (int32_t j = 0; j < n; j++) {
    const double x = point[j].get<double>();
    double curvature;
    if (hessian) {
      curvature = (*hessian)[j][j].get<double>();
    } else {
      std::vector<double> at = point.get<std::vector<double>>();
      // The step is relative for large parameters and has a floor of 1e-6 for small ones: x = -3
      // gives 3e-6, x = 0.1 gives 1e-6.
      const double h0 = 1e-6 * std::max(1.0, std::fabs(x));
      const double g0 = gradientAt(s, at)[(size_t)j];
      at[(size_t)j] += h0;
      curvature = (gradientAt(s, at)[(size_t)j] - g0) / h0;
    }
    // Scaling by the curvature changes the objective's second-order term by about 5e-7 for every
    // parameter, whatever its scale: curvature 4 gives h = 5e-4. The absolute value admits a
    // negative curvature; it must not be zero.
    const double h = 1e-3 / std::sqrt(std::fabs(curvature));
    std::vector<double> g[2];
    double f[2];
    for (int side = 0; side < 2; side++) {
      // The whole point is reset for each side, because the previous evaluation left one
      // coordinate shifted.
      for (int32_t i = 0; i < n; i++) pb->point[i] = point[i].get<double>();
      pb->point[j] = side ? x + h : x - h;
      s->fitDerivLevel = 2;
      EXPECT_EQ(tvllp(s), 0);
      f[side] = pb->objective;
      g[side].assign(pb->gradient, pb->gradient + n);
    }
    fd[(size_t)j] = (f[1] - f[0]) / (2 * h);
    // Moving parameter j yields column j of the Hessian, one row per gradient component.
    for (int32_t i = 0; i < n; i++) H[(size_t)i][(size_t)j] = (g[1][(size_t)i] - g[0][(size_t)i]) / (2 * h);
  }
  *objectiveDifferences = fd;
  // The two estimates of each off-diagonal entry come from different steps, so both are replaced
  // by their mean: 1.0 and 1.2 become 1.1.
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j < i; j++) H[(size_t)i][(size_t)j] = H[(size_t)j][(size_t)i] = 0.5 * (H[(size_t)i][(size_t)j] + H[(size_t)j][(size_t)i]);
  return H;
}

// Matrices: relative to each entry and to the matrix's largest entry.
void expectMatrix(const std::string& what, const json& got, const json& want, double rel) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0;
  for (const auto& row : want)
    for (const auto& v : row) largest = std::max(largest, std::fabs(v.get<double>()));
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++) {
      const double w = want[i][j].get<double>(), g = got[i][j].get<double>();
      // The floor of a thousandth of the largest entry keeps near-zero entries from demanding
      // unreachable precision: with a largest entry of 100 and rel 1e-4, an entry of 0.001 may be
      // off by 1e-5, an entry of 50 by 5e-3.
      EXPECT_LE(std::fabs(g - w), rel * std::max(std::fabs(w), largest * 1e-3))
          << what << "(" << i << "," << j << "): " << g << " against " << w;
    }
}

json evaluateCase(const std::string& name, const json& c) {
  std::string data;
  const std::string rest = programOf(c["program"].get<std::string>(), &data);
  json doc = {{"case", name}};
  const int fits = fitStep(data, rest, [&](TvlProcState* s) {
    OwnParmBlock own;
    const int32_t n = (int32_t)c["parms"].size();
    own.install(s, n);
    ASSERT_EQ(tvlLapSetup(s), 0);
    ASSERT_EQ(s->lapWork->parmCount, n);
    for (const auto& at : c["at"]) {
      json e;
      for (int32_t i = 0; i < n; i++) s->parmBlock->point[i] = at["point"][i].get<double>();
      s->fitDerivLevel = 1;
      e["rc"] = tvllp(s);
      e["objective"] = s->parmBlock->objective;
      // Copied before the level 2 call, so the stored EBEs and Hessians are those of the level 1
      // evaluation.
      e["ebe"] = subjectValues(s->lapWork, false);
      e["ebe_hessian"] = subjectValues(s->lapWork, true);
      s->fitDerivLevel = 2;
      e["rc2"] = tvllp(s);
      e["objective2"] = s->parmBlock->objective;
      e["gradient"] = json(std::vector<double>(s->parmBlock->gradient, s->parmBlock->gradient + n));
      // d(ebe)/d(point): a row per random effect, a column per parameter.
      const TvlLapWork* w = s->lapWork;
      json rows = json::array();
      for (int64_t i = 0; i < w->subjects; i++)
        for (int64_t a = 0; a < w->q; a++) {
          json row = json::array();
          // ebeDerivs runs by subject, then parameter, then effect, and is transposed here. With n
          // = 5 and q = 2, subject 1, parameter 3, effect 1 is at (5 + 3) * 2 + 1 = 17.
          for (int32_t j = 0; j < n; j++) row.push_back(w->ebeDerivs[(i * n + j) * w->q + a]);
          rows.push_back(row);
        }
      e["ebe_deriv"] = rows;
      if (at.contains("cov")) {
        const json a = afterFit(s, at["cov"]);
        e["after_fit_rc"] = a["rc"];
        e["pev"] = a["pev"];
      }
      // Comes last because the differences move the point and overwrite the gradient, both already
      // used above. The pointer into e stays valid while the other key is added, as json objects
      // are node-based maps by default.
      e["hessian"] = centralDifferences(s, at["point"], at.contains("hessian") ? &at["hessian"] : nullptr, &e["objective_differences"]);
      doc["at"].push_back(e);
    }
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << name << "\n" << logText();
  // Written before any comparison, so the values can be inspected when a case fails.
  std::ofstream(::testing::TempDir() + "/tvlfit_" + name + ".json") << doc.dump(1) << "\n";
  return doc;
}

// The objective and gradient are compared at every point; the other reference values only where
// the reference holds their key.
void compareCase(const std::string& name, const json& got, const json& ref) {
  ASSERT_EQ(got["at"].size(), ref["at"].size()) << name;
  for (size_t i = 0; i < ref["at"].size(); i++) {
    const json &g = got["at"][i], &w = ref["at"][i];
    const std::string at = name + " point " + std::to_string(i + 1);
    EXPECT_EQ(g["rc"], 0) << at;
    expectNear(at + " objective", g["objective"].get<double>(), w["objective"].get<double>(), 1e-9, 0);
    if (w.contains("ebe")) expectRows(at + " ebe", g["ebe"], w["ebe"], 1e-6, 1e-8);
    if (w.contains("ebe_by_location")) {
      // Each location's intercept, then its broods; the subject's columns of
      // broods it does not have stay 0.
      const json& want = w["ebe_by_location"];
      // q is the padded width shared by all subjects: 12 EBEs over 3 locations give 4 each, and a
      // location with 2 values must show exact zeros in the last two.
      const size_t q = g["ebe"].size() / want.size();
      for (size_t i = 0; i < want.size(); i++)
        for (size_t k = 0; k < q; k++) {
          const double got = g["ebe"][i * q + k].get<double>();
          const std::string what = at + " ebe_by_location[" + std::to_string(i) + "][" + std::to_string(k) + "]";
          if (k < want[i].size()) expectNear(what, got, want[i][k].get<double>(), 1e-6, 1e-8);
          else EXPECT_EQ(got, 0) << what;
        }
    }
    if (w.contains("ebe_hessian")) expectRows(at + " ebe_hessian", g["ebe_hessian"], w["ebe_hessian"], 1e-6, 0);
    EXPECT_EQ(g["rc2"], 0) << at;
    expectNear(at + " objective at level 2", g["objective2"].get<double>(), w["objective"].get<double>(), 1e-9, 0);
    expectRows(at + " gradient", g["gradient"], w["gradient"], 1e-5, 1e-4);
    // The analytic gradient is the derivative of the objective, and its own
    // derivative the reference Hessian.
    expectRows(at + " gradient against differences", g["gradient"], g["objective_differences"], 1e-5, 1e-4);
    if (w.contains("hessian")) expectMatrix(at + " hessian", g["hessian"], w["hessian"], 1e-4);
    // A point with pev must also give cov, since afterFit runs only then and supplies both values
    // read here.
    if (w.contains("pev")) {
      EXPECT_EQ(g["after_fit_rc"], 0) << at;
      expectRows(at + " pev", g["pev"], w["pev"], 1e-5, 0);
    }
    if (w.contains("ebe_deriv")) expectRows(at + " ebe_deriv", g["ebe_deriv"], w["ebe_deriv"], 1e-5, 1e-7);
  }
}

class LaplaceReference : public ::testing::TestWithParam<std::string> {};

TEST_P(LaplaceReference, ObjectiveEbesAndHessiansAtBothPoints) {
  const json ref = reference();
  const std::string name = GetParam();
  compareCase(name, evaluateCase(name, ref[name]), ref[name]);
}

// Each name is a key of the reference file and part of the output file's name. A new case needs
// program, parms and at, with point, objective and gradient for every point.
INSTANTIATE_TEST_SUITE_P(Cases, LaplaceReference,
                         ::testing::Values("cbpp_laplace", "cbpp_quad5", "cbpp_quad9", "contraception_laplace",
                                           "contraception_quad3", "grouseticks_negbin_laplace", "sleepstudy_laplace",
                                           "grouseticks_laplace"));

}  // namespace
