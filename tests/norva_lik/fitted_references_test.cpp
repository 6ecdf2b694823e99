// -2 log likelihood at the estimates of fits by independent packages: the
// R-side fits of orthodont and spatial100 through the subject-wise form
// (REPEATED only) and the random-effect fits through both likelihood forms,
// profiled at the ratios.
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_models.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using namespace liktest;

namespace {

// Accepts a single number as well as an array, so a fit with one correlation can be read as c[0]
// like the others. Null or any other kind gives an empty vector.
std::vector<double> numbers(const nlohmann::json& j) {
  std::vector<double> out;
  if (j.is_array())
    for (const auto& v : j) out.push_back(v.get<double>());
  else if (j.is_number())
    out.push_back(j.get<double>());
  return out;
}

// theta (ratios to sigma2) of the R-side fits from nlme's parameterization:
// correlations, and standard-deviation ratios to the first level.
struct RFit {
  const char* file;
  covtest::Shape shape;
  // Returns theta in the order the structure of `shape` expects. A fit without standard-deviation
  // ratios gets an empty sd, which its function must not index.
  std::function<std::vector<double>(const std::vector<double>& corr, const std::vector<double>& sd)> ratios;
};

// Builds the covariances d[i] * d[j] * C[i][j] and returns the lower triangle by rows, ten values
// for four ages. With d = (1, 1.2, ...) and a first correlation of 0.5 the list begins 1, 0.6,
// 1.44.
std::vector<double> unstructured(const std::vector<double>& c, const std::vector<double>& d) {
  // nlme's corSymm order (1,2), (1,3), (1,4), (2,3), (2,4), (3,4).
  double C[4][4] = {{1, c[0], c[1], c[2]}, {c[0], 1, c[3], c[4]}, {c[1], c[3], 1, c[5]}, {c[2], c[4], c[5], 1}};
  std::vector<double> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) out.push_back(d[i] * d[j] * C[i][j]);
  return out;
}

}  // namespace

TEST(FittedReferences, RSideFitsAtTheirEstimates) {
  const int U = NRV_UNBANDED;
  // Squares the standard-deviation ratios into variances and puts the correlation parameter last:
  // (1, 1.2, 1.1, 1.3) with 0.5 becomes (1, 1.44, 1.21, 1.69, 0.5).
  auto var4 = [](const std::vector<double>& d, double last) {
    std::vector<double> v;
    for (double x : d) v.push_back(x * x);
    v.push_back(last);
    return v;
  };
  // The total variance is 1 in the homogeneous fits, because theta is relative to sigma2. Compound
  // symmetry splits that 1 into 1 - c[0] and the shared covariance c[0], so a correlation of 0.6
  // gives 0.4 and 0.6.
  const RFit fits[] = {
      {"orthodont_cs.json", {2, 4, 1, 1}, [](auto& c, auto&) { return std::vector<double>{1 - c[0], c[0]}; }},
      {"orthodont_ar1.json", {4, 4, 1, 1}, [](auto& c, auto&) { return std::vector<double>{1, c[0]}; }},
      {"orthodont_arh1.json", {5, 4}, [&](auto& c, auto& d) { return var4(d, c[0]); }},
      {"orthodont_csh.json", {17, 4}, [&](auto& c, auto& d) { return var4(d, c[0]); }},
      {"orthodont_arma11.json",
       {13, 4, 1, 1},
       [](auto& c, auto&) {
         // The third parameter is the lag-one correlation of an ARMA(1,1) process, not the
         // moving-average coefficient. For phi = 0.5 and th = 0.2 it is 1.1 * 0.7 / 1.24 = 0.621;
         // with th = 0 it reduces to phi, the AR(1) case.
         const double phi = c[0], th = c[1];
         return std::vector<double>{1, phi, (1 + phi * th) * (phi + th) / (1 + 2 * phi * th + th * th)};
       }},
      {"orthodont_un_hetero.json", {3, 4, U}, [](auto& c, auto& d) { return unstructured(c, d); }},
      {"orthodont_un_ml.json", {3, 4, U}, [](auto& c, auto& d) { return unstructured(c, d); }},
      {"spatial_exp.json", {7, 100, NRV_SP_EXP, 1, 2}, [](auto& c, auto&) { return std::vector<double>{1, c[0]}; }},
      {"spatial_gau.json", {7, 100, NRV_SP_GAU, 1, 2}, [](auto& c, auto&) { return std::vector<double>{1, c[0]}; }},
      {"spatial_sph.json", {7, 100, NRV_SP_SPH, 1, 2}, [](auto& c, auto&) { return std::vector<double>{1, c[0]}; }},
  };
  for (const RFit& f : fits) {
    SCOPED_TRACE(f.file);
    nlohmann::json ref = readReference(std::string("reference/models/") + f.file);
    const int method = ref["method"] == "ML" ? 1 : 0;
    // Indexing the non-const ref with a key it lacks yields null, which numbers() turns into an
    // empty vector.
    std::vector<double> sd = numbers(ref["variance_ratios"]);
    auto theta = f.ratios(numbers(ref["corr"]), sd);
    auto fx = f.shape.code == NRV_COV_SP ? spatial100(f.shape, theta, method, 2) : orthodont(f.shape, theta, method, 2);
    // The objective leaves out the constant nstar * log(2 pi), which the reference value includes.
    const double got = fx->objective() + fx->ctx()->nstar * std::log(2 * M_PI);
    const double want = ref["neg2loglik"];
    EXPECT_NEAR(got, want, 1e-7 * want);
    // Under profiling sigma2 is not part of theta but a result of the evaluation, so it is checked
    // on its own.
    EXPECT_NEAR(fx->ctx()->sigma2, ref["sigma2"].get<double>(), 1e-6 * ref["sigma2"].get<double>());
  }
}

namespace {

// RANDOM-only group with R = sigma2 I: y, X rows and Z rows per subject from
// the data file, the structures of theta (ratios) given by `structures`.
std::unique_ptr<LikFixture> randomGroup(const std::string& file, int subjectColumn,
                                        const std::function<void(covtest::CovFixture&)>& structures,
                                        const std::function<void(const std::vector<std::string>&, Subject&)>& row,
                                        int p, int form, int method) {
  auto fx = std::make_unique<LikFixture>();
  // Comes before prepare, and the order in which the callback adds structures is the order of
  // theta.
  structures(fx->cov);
  fx->p = p;
  // Form 1 works on each subject's [X Z y] crossproducts, form 2 on its rows, so these are asked
  // for in form 1 alone.
  fx->crossproducts = form == 1;
  auto rows = qortest::readCsvRows(qortest::sharedPath(file));
  std::map<std::string, size_t> at;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string& key = rows[i][subjectColumn];
    if (!at.count(key)) {
      at[key] = fx->subjects.size();
      fx->subjects.emplace_back();
    }
    row(rows[i], fx->subjects[at[key]]);
  }
  fx->prepare(form, method, 2);
  NrvContext* c = fx->ctx();
  c->extraResidual = 1;
  c->gNonlinear = 1;
  // Each subject's Z holds just its own random effects, so the equations of form 2 can be formed
  // and solved subject by subject.
  c->mmePerSubject = form == 2 ? 1 : 0;
  return fx;
}

}  // namespace

TEST(FittedReferences, RandomEffectFitsThroughBothForms) {
  struct Fit {
    const char* file;
    const char* data;
    int subjectColumn, p;
    std::function<void(covtest::CovFixture&, const std::map<std::string, double>&)> structures;
    std::function<void(const std::vector<std::string>&, Subject&)> row;
  };
  auto intercept = [](int yColumn) {
    // Captures yColumn by value, because the returned function outlives this call.
    return [yColumn](const std::vector<std::string>& r, Subject& s) {
      s.x.push_back(1.0);
      s.z.push_back(1.0);
      s.y.push_back(std::stod(r[yColumn]));
    };
  };
  auto sleep = [](const std::vector<std::string>& r, Subject& s) {
    const double d = std::stod(r[1]);
    s.x.insert(s.x.end(), {1.0, d});
    s.z.insert(s.z.end(), {1.0, d});
    s.y.push_back(std::stod(r[0]));
  };
  auto un = [](covtest::CovFixture& fx, const std::map<std::string, double>& v) {
    // The keys are the term names built from covparms below; at() throws if the reference lacks
    // one, instead of putting in a zero.
    NrvCovStruct* s = fx.add({3, 2}, {v.at("(Intercept)"), v.at("(Intercept):Days"), v.at("Days")});
    s->order = NRV_UNBANDED;
  };
  auto vc1 = [](covtest::CovFixture& fx, const std::map<std::string, double>& v) { fx.add({1, 1}, {v.at("(Intercept)")}); };
  const Fit fits[] = {
      {"dyestuff.json", "data/dyestuff.csv", 0, 1, vc1, intercept(1)},
      {"rail.json", "data/rail.csv", 0, 1, vc1, intercept(1)},
      {"sleepstudy_vc.json", "data/sleepstudy.csv", 2, 2,
       [](covtest::CovFixture& fx, const std::map<std::string, double>& v) {
         // Two separate one-dimensional structures leave intercept and slope uncorrelated, unlike
         // `un`, which also takes their covariance.
         fx.add({1, 1}, {v.at("(Intercept)")});
         fx.add({1, 1}, {v.at("Days")});
       },
       sleep},
      {"sleepstudy_vc_ml.json", "data/sleepstudy.csv", 2, 2,
       [](covtest::CovFixture& fx, const std::map<std::string, double>& v) {
         fx.add({1, 1}, {v.at("(Intercept)")});
         fx.add({1, 1}, {v.at("Days")});
       },
       sleep},
      {"sleepstudy_un.json", "data/sleepstudy.csv", 2, 2, un, sleep},
      {"sleepstudy_ml.json", "data/sleepstudy.csv", 2, 2, un, sleep},
  };
  for (const Fit& f : fits) {
    nlohmann::json ref = readReference(std::string("reference/models/") + f.file);
    const int method = ref["method"] == "ML" ? 1 : 0;
    // Variances and covariances over sigma2, by term.
    double s2 = 0;
    // A pass of its own, since every ratio below needs s2 and the Residual entry may come after
    // the other terms.
    for (const auto& cp : ref["covparms"])
      if (cp["grp"] == "Residual") s2 = cp["estimate"];
    std::map<std::string, double> ratios;
    for (const auto& cp : ref["covparms"]) {
      if (cp["grp"] == "Residual") continue;
      std::string name = cp["var1"].get<std::string>();
      // A covariance names two terms and becomes "(Intercept):Days"; a variance has no string in
      // var2 and keeps the plain name.
      if (cp.contains("var2") && cp["var2"].is_string()) name += ":" + cp["var2"].get<std::string>();
      ratios[name] = cp["estimate"].get<double>() / s2;
    }
    // Both forms have to reach the same reference, so an error in just one of them shows up under
    // its own trace.
    for (int form : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << f.file << " form " << form);
      auto fx = randomGroup(
          f.data, f.subjectColumn, [&](covtest::CovFixture& c) { f.structures(c, ratios); }, f.row, f.p, form, method);
      const double obj = fx->objective();
      // DBL_MAX stands for an evaluation that gave no likelihood. The assertion leaves the whole
      // test, so later forms and fits are not run after it.
      ASSERT_NE(obj, DBL_MAX);
      const double want = ref["neg2loglik"];
      EXPECT_NEAR(obj + fx->ctx()->nstar * std::log(2 * M_PI), want, 1e-7 * want);
      EXPECT_NEAR(fx->ctx()->sigma2, s2, 1e-6 * s2);
    }
  }
}
