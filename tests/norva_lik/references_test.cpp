// objective + nstar log(2 pi) at fixed parameter values against independent
// references: the gls values (REPEATED only, profiled at the ratios and
// unprofiled at the parameters), the dense base-R values of the structures
// gls lacks, and the fitted RANDOM + REPEATED models through the subject-wise
// form.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_models.h"
#include "pass_driver.h"
#include "state/nrv_context.h"

namespace norva_lik_references_test {

using namespace liktest;

namespace {

enum Data { kOrthodont, kBodyweight, kSpatialOne, kSpatialGrp, kOats };

// One reference case. caseName is the key matched against the "case" column of the reference file,
// so it must be spelled as there. names is read by thetaOf only; the dense cases leave it empty
// and take theta by position.
struct Kind {
  const char* caseName;
  Data data;
  covtest::Shape shape;
  // theta in the structure's order by reference name; "-" is a parameter
  // the structure has but the case sets to 0 (the band of UN(1)).
  std::vector<const char*> names;
};

// Looks the values up by name, so the order of names fixes the order of theta, whatever order the
// reference file uses. A name missing from parms makes at() throw instead of passing a silent 0.
// For UN(1) of dimension 4 the names give the packed lower triangle v11, 0, v22, 0, 0, v33, 0, 0,
// 0, v44: each variance closes its row and the covariances before it are 0.
std::vector<double> thetaOf(const std::map<std::string, double>& parms, const std::vector<const char*>& names) {
  std::vector<double> out;
  for (const char* n : names) out.push_back(std::string(n) == "-" ? 0.0 : parms.at(n));
  return out;
}

// Both spatial data sets go through the default branch and differ in the last argument, which is
// true only for kSpatialGrp. oats takes no profile, so a profiled request for it would have no
// effect; the oats cases run with profile 0 only.
std::unique_ptr<LikFixture> build(const Kind& k, const std::vector<double>& theta, int method, int profile) {
  switch (k.data) {
    case kOrthodont: return orthodont(k.shape, theta, method, profile);
    case kBodyweight: return bodyweight(k.shape, theta, method, profile);
    case kOats: return oats(k.shape, theta, method);
    default: return spatial36(k.shape, theta, method, profile, k.data == kSpatialGrp);
  }
}

// Shorthand for the tables below, where it stands third in a shape and asks for all bands. A 1 in
// that place keeps only the diagonal, as in orthodont_un1, which otherwise has the shape of
// orthodont_un.
const int U = NRV_UNBANDED;

}  // namespace

TEST(SubjectReferences, GlsAtFixedParameters) {
  // Some cases share a shape and differ only in the parameters of their reference rows, as
  // orthodont_ar1 and orthodont_ar1neg do. The spatial cases come in pairs: dimension 36 for the
  // data as one subject, 18 for the grouped data.
  const Kind kinds[] = {
      {"orthodont_cs", kOrthodont, {2, 4, 1, 1}, {"Residual", "CS"}},
      {"orthodont_ar1", kOrthodont, {4, 4, 1, 1}, {"Residual", "AR(1)"}},
      {"orthodont_ar1neg", kOrthodont, {4, 4, 1, 1}, {"Residual", "AR(1)"}},
      {"orthodont_arma11", kOrthodont, {13, 4, 1, 1}, {"Residual", "Rho", "Gamma"}},
      {"orthodont_toep", kOrthodont, {6, 4, U, 1}, {"Residual", "TOEP(2)", "TOEP(3)", "TOEP(4)"}},
      {"orthodont_un",
       kOrthodont,
       {3, 4, U},
       {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)", "UN(4,4)"}},
      {"orthodont_csh", kOrthodont, {17, 4}, {"Var(1)", "Var(2)", "Var(3)", "Var(4)", "CSH"}},
      {"orthodont_arh1", kOrthodont, {5, 4}, {"Var(1)", "Var(2)", "Var(3)", "Var(4)", "ARH(1)"}},
      {"orthodont_toeph",
       kOrthodont,
       {18, 4, U},
       {"Var(1)", "Var(2)", "Var(3)", "Var(4)", "TOEPH(1)", "TOEPH(2)", "TOEPH(3)"}},
      {"orthodont_un1", kOrthodont, {3, 4, 1}, {"UN(1,1)", "-", "UN(2,2)", "-", "-", "UN(3,3)", "-", "-", "-", "UN(4,4)"}},
      {"bodyweight_pow", kBodyweight, {7, 11, NRV_SP_POW, 1, 1}, {"Residual", "SP(POW)"}},
      {"bodyweight_exp", kBodyweight, {7, 11, NRV_SP_EXP, 1, 1}, {"Residual", "SP(EXP)"}},
      {"spatial36_exp_one", kSpatialOne, {7, 36, NRV_SP_EXP, 1, 2}, {"Residual", "SP(EXP)"}},
      {"spatial36_exp_grp", kSpatialGrp, {7, 18, NRV_SP_EXP, 1, 2}, {"Residual", "SP(EXP)"}},
      {"spatial36_gau_one", kSpatialOne, {7, 36, NRV_SP_GAU, 1, 2}, {"Residual", "SP(GAU)"}},
      {"spatial36_gau_grp", kSpatialGrp, {7, 18, NRV_SP_GAU, 1, 2}, {"Residual", "SP(GAU)"}},
      {"spatial36_sph_one", kSpatialOne, {7, 36, NRV_SP_SPH, 1, 2}, {"Residual", "SP(SPH)"}},
      {"spatial36_sph_grp", kSpatialGrp, {7, 18, NRV_SP_SPH, 1, 2}, {"Residual", "SP(SPH)"}},
      {"spatial36_lin_one", kSpatialOne, {7, 36, NRV_SP_LIN, 1, 2}, {"Residual", "SP(LIN)"}},
      {"spatial36_lin_grp", kSpatialGrp, {7, 18, NRV_SP_LIN, 1, 2}, {"Residual", "SP(LIN)"}},
      {"bodyweight_localexp", kBodyweight, {9, 1, 1, 1, 1}, {"Variance", "EXP Time"}},
      {"bodyweight_pom", kBodyweight, {10, 1, 1, 1}, {"Variance", "POM"}},
  };
  int checked = 0;
  // Rows whose case is not in the table are passed over without a message, and so is a table entry
  // that has no row. The count at the end is what catches the second.
  for (const auto& row : readQuotedCsv("reference/covariance/gls_fixed.csv")) {
    for (const Kind& k : kinds) {
      if (row.at("case") != k.caseName) continue;
      int method = row.at("method") == "ML" ? 1 : 0;
      double want = std::stod(row.at("neg2loglik"));
      // The same reference value must come out both ways: with 2 the scale is factored out and
      // theta holds ratios to it, with 0 theta holds the parameters themselves. Each setting
      // therefore reads its own column of the row.
      for (int profile : {2, 0}) {
        SCOPED_TRACE(::testing::Message() << k.caseName << " " << row.at("method") << (profile ? " profiled" : ""));
        auto theta = thetaOf(parmList(row.at(profile ? "our_ratios" : "our_parms")), k.names);
        auto fx = build(k, theta, method, profile);
        double f = fx->objective();
        NrvContext* c = fx->ctx();
        // The objective leaves out the constant nstar log(2 pi), which the reference includes.
        // nstar depends on the method, since REML takes the fixed-effect rank off the number of
        // observations, so it is read from the context and not computed here. The tolerance is
        // relative to want, which has to be positive for the bound to hold at all.
        EXPECT_NEAR(f + c->nstar * std::log(2 * M_PI), want, 1e-8 * want);
        if (profile) {
          // Only the profiled pass estimates the scale. The value alone would not show that the
          // right scale was recovered, so it is compared too.
          EXPECT_NEAR(c->sigma2, std::stod(row.at("sigma2")), 1e-8 * c->sigma2);
        }
        ++checked;
      }
    }
  }
  // Two rows per case times two profile settings: with 22 cases, 88 checks. A misspelled case name
  // lowers the count and fails here instead of dropping out unseen.
  EXPECT_EQ(checked, 4 * (int)(sizeof kinds / sizeof kinds[0]));
}

// SP(EXP) with a local part: R = sigma2 (C / r + I) with the local part r as
// the residual variance, profiled at the ratio Variance / r.
TEST(SubjectReferences, GlsWithALocalPart) {
  int checked = 0;
  for (const auto& row : readQuotedCsv("reference/covariance/gls_fixed.csv")) {
    const std::string name = row.at("case");
    if (name != "spatial36_exp_nugget_one" && name != "spatial36_exp_nugget_grp") continue;
    SCOPED_TRACE(name + " " + row.at("method"));
    const int method = row.at("method") == "ML" ? 1 : 0;
    auto p = parmList(row.at("our_parms"));
    const bool grp = name == "spatial36_exp_nugget_grp";
    // Only the variance is divided by the local part; the SP(EXP) parameter describes the decay
    // with distance and has no scale. With Variance 6 and Residual 2 the ratio is 3, and the
    // diagonal of R is 2 * (3 + 1) = 8, the sum of the two.
    auto fx = spatial36({7, grp ? 18 : 36, NRV_SP_EXP, 1, 2}, {p.at("Variance") / p.at("Residual"), p.at("SP(EXP)")},
                        method, 2, grp);
    NrvContext* c = fx->ctx();
    c->extraResidual = 1;
    const double f = fx->objective(), want = std::stod(row.at("neg2loglik"));
    EXPECT_NEAR(f + c->nstar * std::log(2 * M_PI), want, 1e-8 * want);
    // Theta was divided by Residual, so the profiled scale has to come back as that same value.
    EXPECT_NEAR(c->sigma2, p.at("Residual"), 1e-8 * p.at("Residual"));
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

// Structures that gls lacks, against the dense base-R values (unprofiled,
// the parameters in the structure's order).
TEST(SubjectReferences, DenseStructures) {
  const Kind kinds[] = {
      {"orthodont_hf", kOrthodont, {16, 4}, {}},
      {"orthodont_ante1", kOrthodont, {20, 4}, {}},
      {"orthodont_toeph", kOrthodont, {18, 4, U}, {}},
      {"orthodont_unr", kOrthodont, {21, 4, U}, {}},
      {"orthodont_fa1_2", kOrthodont, {14, 4, 2, 0, 0, 0, 0, 1}, {}},
      {"orthodont_fa_2", kOrthodont, {14, 4, 2}, {}},
      {"spatial36_pow", kSpatialOne, {7, 36, NRV_SP_POW, 1, 2}, {}},
      {"spatial36_powa", kSpatialOne, {7, 36, NRV_SP_POWA, 1, 2}, {}},
      {"spatial36_expa", kSpatialOne, {7, 36, NRV_SP_EXPA, 1, 2}, {}},
      {"spatial36_matern_nu0.5", kSpatialOne, {7, 36, NRV_SP_MATERN, 1, 2}, {}},
      {"spatial36_matern_nu1.5", kSpatialOne, {7, 36, NRV_SP_MATERN, 1, 2}, {}},
      {"spatial36_matern_nu2.5", kSpatialOne, {7, 36, NRV_SP_MATERN, 1, 2}, {}},
      {"spatial36_mathsw_nu1.5", kSpatialOne, {7, 36, NRV_SP_MATHSW, 1, 2}, {}},
      {"spatial36_expga", kSpatialOne, {7, 36, NRV_SP_EXPGA, 1, 2}, {}},
      {"spatial36_gauga", kSpatialOne, {7, 36, NRV_SP_GAUGA, 1, 2}, {}},
      {"spatial36_sphga", kSpatialOne, {7, 36, NRV_SP_SPHGA, 1, 2}, {}},
      {"spatial36_lear", kSpatialOne, {7, 36, NRV_SP_LEAR, 1, 2}, {}},
      {"orthodont_lin2", kOrthodont, {15, 4, 2}, {}},
      {"orthodont_quad", kOrthodont, {11, 1, 1, 1, 1}, {}},
      {"orthodont_add", kOrthodont, {8, 1}, {}},
      {"oats_unar1_pos", kOats, {22, 12, 1, 0, 0, 3, 4}, {}},
      {"oats_unar1_neg", kOats, {22, 12, 1, 0, 0, 3, 4}, {}},
      {"oats_uncs", kOats, {23, 12, 1, 0, 0, 3, 4}, {}},
      {"oats_unun", kOats, {24, 12, 1, 0, 0, 3, 4}, {}},
  };
  int checked = 0;
  for (const auto& row : readQuotedCsv("reference/covariance/dense_fixed.csv"))
    for (const Kind& k : kinds) {
      if (row.at("case") != k.caseName) continue;
      SCOPED_TRACE(::testing::Message() << k.caseName << " " << row.at("method"));
      int method = row.at("method") == "ML" ? 1 : 0;
      // Taken by position, without names: the row must list its parameters in the order the
      // structure expects.
      std::vector<double> theta = parmValues(row.at("our_parms"));
      std::unique_ptr<LikFixture> fx;
      // For the spatial structures the order field holds the kind of spatial function, which is
      // why it is compared with an NRV_SP constant.
      if (k.shape.order == NRV_SP_LEAR) {
        // dmin and dmax are the set-up's, not parameters.
        auto parms = parmList(row.at("our_parms"));
        fx = build(k, {parms.at("Variance"), parms.at("Rho"), parms.at("Decay")}, method, 0);
        // Done after build, because the structure exists in the context only then, and before the
        // objective, which needs both distances.
        fx->cov.setLear(&fx->ctx()->covStructs[0], parms.at("dmin"), parms.at("dmax"));
      } else {
        fx = build(k, theta, method, 0);
      }
      // The 20 numbers are two packed lower triangles of a 4 x 4 matrix, 10 each, stored by rows.
      // Element (3,0) of the second is at 10 + 3 * 4 / 2 + 0 = 16 and holds 0.5^3 = 0.125.
      if (k.shape.code == 15) {
        // LIN(2) on the R side: I and 0.5^|i-j|, packed.
        fx->cov.setLin(&fx->ctx()->covStructs[0], {1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0.5, 1, 0.25, 0.5, 1, 0.125, 0.25, 0.5, 1},
                       true);
      }
      double want = std::stod(row.at("neg2loglik"));
      double f = fx->objective();
      EXPECT_NEAR(f + fx->ctx()->nstar * std::log(2 * M_PI), want, 1e-8 * want);
      ++checked;
    }
  // Two rows per case, unprofiled only: 24 cases make 48 checks.
  EXPECT_EQ(checked, 2 * (int)(sizeof kinds / sizeof kinds[0]));
}

// RANDOM + REPEATED through the subject-wise form with G positive definite
// (R-side mode: the equations formed per subject, or once over the random
// effects of all subjects): the dense value of
// sleepstudy UN(2) + AR(1), and bodyweight's random intercept + SP(POW) at the
// fitted values, unprofiled and profiled at the ratios.
TEST(SubjectReferences, RandomAndRepeatedThroughTheSubjectWiseForm) {
  int checked = 0;
  for (const auto& row : readQuotedCsv("reference/covariance/dense_fixed.csv")) {
    if (row.at("case") != "sleepstudy_un2_ar1") continue;
    int method = row.at("method") == "ML" ? 1 : 0;
    auto p = parmList(row.at("our_parms"));
    for (int perSubject : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "sleepstudy " << row.at("method") << " per subject " << perSubject);
      // The last argument is the opposite of perSubject: solving once over all subjects needs
      // random-effect columns for all of them, solving per subject does not. It must agree with
      // mmePerSubject, by which evaluateObjective calls nrvw inside the subject loop or once after
      // it.
      auto fx = sleepstudyUnAr1({p.at("UN(1,1)"), p.at("UN(2,1)"), p.at("UN(2,2)"), p.at("Residual"), p.at("AR(1)")},
                                method, 0, !perSubject);
      fx->ctx()->mmePerSubject = perSubject;
      double f = fx->objective();
      // Guards the path taken. In marginal mode the value could agree as well, without the mixed
      // model equations having been used.
      EXPECT_EQ(fx->ctx()->gPosDef, 1);
      double want = std::stod(row.at("neg2loglik"));
      EXPECT_NEAR(f + fx->ctx()->nstar * std::log(2 * M_PI), want, 1e-8 * want);
      ++checked;
    }
  }
  nlohmann::json ref = readReference("reference/covariance/bodyweight_ri_pow.json");
  for (const auto& fit : ref["fits"]) {
    int method = fit["method"] == "ML" ? 1 : 0;
    double tau = fit["our_parms"]["Intercept Rat"], phi = fit["our_parms"]["SP(POW)"],
           s2 = fit["our_parms"]["Residual"], want = fit["neg2loglik"];
    for (int profile : {0, 2})
      for (int perSubject : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "bodyweight " << fit["method"] << (profile ? " profiled" : "")
                                          << " per subject " << perSubject);
        // Profiled, both variances are divided by s2 while phi stays as it is. With tau 8 and s2 4
        // the residual becomes 1 and the intercept ratio 2, and sigma2 must come back as 4.
        auto fx = profile ? bodyweight({7, 11, NRV_SP_POW, 1, 1}, {1.0, phi}, method, profile, tau / s2, !perSubject)
                          : bodyweight({7, 11, NRV_SP_POW, 1, 1}, {s2, phi}, method, profile, tau, !perSubject);
        NrvContext* c = fx->ctx();
        c->mmePerSubject = perSubject;
        double f = fx->objective();
        EXPECT_EQ(c->gPosDef, 1);
        EXPECT_NEAR(f + c->nstar * std::log(2 * M_PI), want, 1e-8 * want);
        if (profile) {
          EXPECT_NEAR(c->sigma2, s2, 1e-8 * s2);
        }
        ++checked;
      }
  }
  // Two sleepstudy rows times two perSubject settings, plus two bodyweight fits times two profile
  // and two perSubject settings.
  EXPECT_EQ(checked, 4 + 8);
}

}  // namespace norva_lik_references_test
