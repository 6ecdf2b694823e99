// The fit driver of the linearized reference evaluations: every evaluation of
// linearized.json under every strategy its case lists is run through the
// objective, gradient, Hessian, mixed-model-equation and random-effect entries;
// the results go to tvlfit_<case>.json in the test's temporary directory and
// are compared with the reference at the tolerances its README states.
#include <fstream>

#include "linearized_case.h"
#include "qor/hk_handle.h"
#include "startvalues/tvl_startvalues.h"

using namespace tvllintest;

namespace {

struct Entry {
  const char* name;
  Kind kind;
};
const Entry kCases[] = {{"sleepstudy_vc", Kind::SleepVC},
                        {"sleepstudy_un", Kind::SleepUN},
                        {"sleepstudy_ar1", Kind::SleepAR1},
                        {"cbpp_pl", Kind::Cbpp},
                        {"grouseticks_pl", Kind::Grouse}};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

// A vector of the reference: a number is one element.
Vec vectorOf(const json& v) { return v.is_number() ? Vec{v.get<double>()} : v.get<Vec>(); }
// A square matrix of the reference given by rows (one element: a list of one).
std::vector<Vec> matrixOf(const json& v) {
  if (v.is_number()) return {{v.get<double>()}};
  if (!v.empty() && v[0].is_number()) return {v.get<Vec>()};
  return v.get<std::vector<Vec>>();
}
double at(const Vec& packed, size_t i, size_t j) { return i >= j ? packed[i * (i + 1) / 2 + j] : packed[j * (j + 1) / 2 + i]; }
json rowsOf(const Vec& packed, size_t n) {
  json rows = json::array();
  for (size_t i = 0; i < n; i++) {
    json row = json::array();
    for (size_t j = 0; j < n; j++) row.push_back(at(packed, i, j));
    rows.push_back(row);
  }
  return rows;
}

void near(const std::string& what, double got, double want, double rel, double abs) {
  EXPECT_LE(std::fabs(got - want), rel * std::fabs(want) + abs) << what << ": " << got << " against " << want;
}
void nearVector(const std::string& what, const json& got, const Vec& want, double rel, double abs) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) near(what + "[" + std::to_string(i) + "]", got[i].get<double>(), want[i], rel, abs);
}
// Matrices relative to each entry and to the largest entry.
void nearMatrix(const std::string& what, const json& got, const std::vector<Vec>& want, double rel) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0;
  for (const Vec& r : want)
    for (double v : r) largest = std::max(largest, std::fabs(v));
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++)
      EXPECT_LE(std::fabs(got[i][j].get<double>() - want[i][j]), rel * std::max(std::fabs(want[i][j]), 1e-3 * largest))
          << what << "(" << i << "," << j << ")";
}

// Every entry at one point under one strategy.
json evaluate(const Entry& e, const json& ref, const json& ev, int32_t strategy) {
  const bool profiled = ev["profiled"].get<bool>(), restricted = ev["restricted"].get<bool>();
  // grouseticks by location (its one-block form is checked by the W-transform tests).
  LinCase f(e.kind, caseData(e.kind, ref, e.kind == Kind::Grouse), vectorOf(ev["point"]), profiled, restricted);
  // The engine's random effects in the reference's order.
  std::vector<int64_t> order;
  const int64_t q = f.s.subjectRandomColumns;
  if (e.kind == Kind::Grouse) {
    order.resize(vectorOf(ev["ebe"]).size());
    for (size_t i = 0; i < f.data.broodOf.size(); i++) {
      order[i] = (int64_t)i * q;
      for (size_t k = 0; k < f.data.broodOf[i].size(); k++)
        order[f.data.broodOf.size() + (size_t)f.data.broodOf[i][k]] = (int64_t)i * q + 1 + (int64_t)k;
    }
  } else {
    for (int64_t j = 0; j < f.s.subjectCount * q; j++) order.push_back(j);
  }
  auto inOrder = [&](const double* v) {
    Vec out;
    for (int64_t j : order) out.push_back(v[j]);
    return out;
  };
  f.s.likeStrategy = strategy;
  f.s.ebeCovWanted = 1;
  const size_t p = (size_t)f.s.xColumns, k = f.point.size();
  json out = {{"point", ev["point"]}, {"strategy", strategy}};
  std::vector<int32_t> rc;
  rc.push_back(tvllik(&f.s));
  const double scale = profiled ? f.s.currentScale : 1.0;
  const double d = (double)f.n - (restricted ? (double)p : 0);
  const TvlObjTerms& t = f.terms;
  out["objective_nc"] = t.logDetV + (profiled ? d * std::log(t.quadForm) : t.quadForm) + (restricted ? t.logDetXVX : 0);
  out["logDetV"] = t.logDetV;
  out["quadForm"] = t.quadForm;
  out["logDetXVX"] = t.logDetXVX;
  out["beta"] = Vec(f.solution.begin(), f.solution.end());
  Vec covb(f.mme.begin(), f.mme.begin() + (int64_t)f.s.fixedXpxLength);
  for (double& v : covb) v *= scale;
  out["covb"] = rowsOf(covb, p);
  if (profiled) out["scale"] = f.s.currentScale;
  // The random-effect solutions from the objective's state.
  const double* b = f.s.fixedXpx + f.s.fixedXpxLength;
  const Vec beta(b, b + p);
  rc.push_back(tvlblup(&f.s, beta.data(), 1));
  const int64_t reTotal = f.s.subjectCount * f.s.subjectRandomColumns;
  out["ebe"] = inOrder(f.s.ebeSolutions);
  out["pev"] = inOrder(f.s.ebeCov);
  rc.push_back(tvllikd(&f.s));
  out["gradient"] = Vec(f.gradient.begin(), f.gradient.end());
  const int32_t loadsBefore = f.loads;
  rc.push_back(tvlmmeq(&f.s));
  // Under the W transform with a subject effect the equations come from the
  // stored blocks: no subject is loaded.
  out["mmeq_loads"] = f.loads - loadsBefore;
  out["mmeq_from_blocks"] = strategy == TVL_STRATEGY_W && f.s.subjectCount > 1;
  {
    const double* A = f.s.mme;
    const int64_t y = f.s.mmeLastRow;
    out["beta_mmeq"] = Vec(A + y, A + y + p);
    Vec block(A, A + f.s.fixedXpxLength);
    for (double& v : block) v *= scale;
    out["covb_mmeq"] = rowsOf(block, p);
    Vec pev;
    for (int64_t j = (int64_t)p; j < (int64_t)p + reTotal; j++) pev.push_back(A[j * (j + 3) / 2] * scale);
    out["ebe_mmeq"] = inOrder(A + y + p);
    out["pev_mmeq"] = inOrder(pev.data());
  }
  rc.push_back(tvllikh(&f.s));
  // The transform the Hessian came from (0: the Q pass answered).
  std::vector<int32_t> transforms{f.s.lastTransform};
  out["gradient_hessian"] = Vec(f.gradient.begin(), f.gradient.end());
  out["hessian"] = rowsOf(Vec(f.hessian.begin(), f.hessian.begin() + (int64_t)(k * (k + 1) / 2)), k);
  if (ev.contains("hessian_expected")) {
    f.s.expectedHessian = 1;
    rc.push_back(tvllikh(&f.s));
    transforms.push_back(f.s.lastTransform);
    f.s.expectedHessian = 0;
    out["hessian_expected"] = rowsOf(Vec(f.hessian.begin(), f.hessian.begin() + (int64_t)(k * (k + 1) / 2)), k);
  }
  // The starting values of the quadratic-form system at the point, on a
  // fresh state (a profiled scale gets its place after the parameters; the
  // pseudo-data cases have an R without a parameter, a known part of V).
  if (ev.contains("mvq_solution")) {
    LinCase m(e.kind, caseData(e.kind, ref, e.kind == Kind::Grouse), vectorOf(ev["point"]), profiled, restricted);
    m.s.likeStrategy = strategy;
    if (profiled) m.parms.push_back(0);
    m.s.covParmVector = m.parms.data();
    const uint32_t options[4] = {1, 0, 0, 0};
    m.s.workPool = hkPoolCreate(Exported_HKHandle, options, 0, "starting values");
    rc.push_back(tvlmvq(&m.s));
    transforms.push_back(m.s.lastTransform);
    m.s.workPool->ops->destroy(m.s.workPool);
    Vec solution;
    if (profiled) {
      for (double v : m.point) solution.push_back(v * m.s.currentScale);
      solution.push_back(m.s.currentScale);
    } else {
      solution.assign(m.parms.begin(), m.parms.begin() + (int64_t)m.point.size());
    }
    out["mvq_solution"] = solution;
  }
  out["rc"] = rc;
  out["hessian_transforms"] = transforms;
  return out;
}

void compare(const std::string& what, const json& g, const json& w) {
  for (int32_t r : g["rc"].get<std::vector<int32_t>>()) EXPECT_EQ(r, 0) << what;
  for (const char* key : {"objective_nc", "logDetV", "quadForm", "logDetXVX"})
    near(what + " " + key, g[key].get<double>(), w[key].get<double>(), 1e-10, 0);
  if (w.contains("scale") && !w["scale"].is_null()) near(what + " scale", g["scale"].get<double>(), w["scale"].get<double>(), 1e-10, 0);
  for (const char* key : {"beta", "beta_mmeq"}) nearVector(what + " " + key, g[key], vectorOf(w["beta"]), 1e-8, 0);
  for (const char* key : {"covb", "covb_mmeq"}) nearMatrix(what + " " + key, g[key], matrixOf(w["covb"]), 1e-8);
  for (const char* key : {"ebe", "ebe_mmeq"}) nearVector(what + " " + key, g[key], vectorOf(w["ebe"]), 1e-7, 1e-12);
  for (const char* key : {"pev", "pev_mmeq"}) nearVector(what + " " + key, g[key], vectorOf(w["pev"]), 1e-7, 0);
  const Vec gradient = vectorOf(w.contains("gradient_closed") ? w["gradient_closed"] : w["gradient"]);
  nearVector(what + " gradient", g["gradient"], gradient, 1e-6, 1e-5);
  // Unprofiled, the reference's own system differs from its hessian_expected
  // by up to 2.5e-6 (see the starting-value tests): 1e-6 there.
  if (w.contains("mvq_solution") && g.contains("mvq_solution"))
    nearVector(what + " mvq_solution", g["mvq_solution"], vectorOf(w["mvq_solution"]),
               w["profiled"].get<bool>() ? 1e-7 : 1e-6, 0);
  // The strategies whose Hessian passes form every term themselves.
  const int32_t strategy = g["strategy"].get<int32_t>();
  if (strategy == TVL_STRATEGY_W || strategy == TVL_STRATEGY_QW) {
    for (int32_t t : g["hessian_transforms"].get<std::vector<int32_t>>()) {
      EXPECT_EQ(t, strategy) << what << " Hessian by the Q pass";
    }
  }
  if (g["mmeq_from_blocks"].get<bool>()) {
    EXPECT_EQ(g["mmeq_loads"].get<int32_t>(), 0) << what << " mixed model equations loaded";
  }
  if (!g.contains("hessian")) return;
  nearVector(what + " gradient_hessian", g["gradient_hessian"], gradient, 1e-6, 1e-5);
  nearMatrix(what + " hessian", g["hessian"], matrixOf(w["hessian"]), 1e-5);
  if (w.contains("hessian_expected"))
    nearMatrix(what + " hessian_expected", g["hessian_expected"], matrixOf(w["hessian_expected"]), 1e-8);
}

class TvlLinearizedDriver : public ::testing::TestWithParam<Entry> {};

TEST_P(TvlLinearizedDriver, EveryEvaluationAndStrategyMatchesTheReference) {
  const Entry& e = GetParam();
  const json ref = linearizedReference()[e.name];
  json doc = {{"case", e.name}, {"evals", json::array()}};
  const int64_t stepRc = qortest::runInStep([&] {
    if (e.kind == Kind::Cbpp || e.kind == Kind::Grouse) {
      // The pseudo-data of the linearization, in data order.
      const CaseData d = caseData(e.kind, ref);
      const Vec response = ref["pseudo"]["response"].get<Vec>(), weight = ref["pseudo"]["weight"].get<Vec>();
      ASSERT_EQ(d.pseudoResponse.size(), response.size());
      for (size_t r = 0; r < response.size(); r++) {
        near("pseudo response " + std::to_string(r), d.pseudoResponse[r], response[r], 1e-10, 1e-12);
        near("pseudo weight " + std::to_string(r), d.pseudoWeight[r], weight[r], 1e-10, 0);
      }
    }
    int32_t checked = 0;
    for (const json& ev : ref["evals"]) {
      if (!ev.contains("logDetV")) continue;
      for (int32_t strategy : ref["strategies"].get<std::vector<int32_t>>()) {
        const std::string what = std::string(e.name) + " at " + ev["point"].dump() + " strategy " + std::to_string(strategy);
        const json got = evaluate(e, ref, ev, strategy);
        doc["evals"].push_back(got);
        compare(what, got, ev);
        checked++;
      }
    }
    EXPECT_GT(checked, 0);
  });
  // A step that ends early (an error of the engine) checks nothing.
  EXPECT_EQ(stepRc, 0) << e.name;
  std::ofstream(::testing::TempDir() + "/tvlfit_" + e.name + ".json") << doc.dump(1) << "\n";
}

std::string entryName(const ::testing::TestParamInfo<Entry>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, TvlLinearizedDriver, ::testing::ValuesIn(kCases), entryName);

}  // namespace
