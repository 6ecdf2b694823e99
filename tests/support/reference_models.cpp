// The covariance parameters of the reference fits, mapped to CovParms order:
// lme4 fits list them by group and terms; nlme's R-side fits give a variance,
// correlation parameters and standard-deviation ratios.
#include "reference_models.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qortest {

std::vector<double> referenceCovParms(const std::string& name, const nlohmann::json& r) {
  auto cp = [&](const char* grp, const char* v1 = nullptr, const char* v2 = nullptr) {
    for (const auto& c : r["covparms"]) {
      if (c["grp"] != grp) continue;
      if (v1 && (!c.contains("var1") || c["var1"].is_null() || c["var1"] != v1)) continue;
      bool hasV2 = c.contains("var2") && !c["var2"].is_null();
      if ((v2 != nullptr) != hasV2) continue;
      if (v2 && c["var2"] != v2) continue;
      return c["estimate"].get<double>();
    }
    ADD_FAILURE() << "no reference for " << grp;
    return 0.0;
  };
  if (name == "dyestuff") return {cp("Batch"), cp("Residual")};
  if (name == "rail") return {cp("Rail"), cp("Residual")};
  if (name == "penicillin") return {cp("plate"), cp("sample"), cp("Residual")};
  if (name.rfind("machines", 0) == 0) return {cp("Worker"), cp("Worker:Machine"), cp("Residual")};
  if (name.rfind("oats", 0) == 0) return {cp("Block"), cp("Block:Variety"), cp("Residual")};
  if (name == "sleepstudy_un" || name == "sleepstudy_ml")
    return {cp("Subject", "(Intercept)"), cp("Subject", "(Intercept)", "Days"), cp("Subject", "Days"),
            cp("Residual")};
  if (name == "sleepstudy_vc_ml") return {cp("Subject", "(Intercept)"), cp("Subject.1", "Days"), cp("Residual")};
  double s2 = r.value("sigma2", 0.0);
  if (name == "orthodont_cs") {
    double rho = r["corr"].get<double>();
    return {rho * s2, (1 - rho) * s2};
  }
  if (name == "orthodont_ar1") return {r["corr"].get<double>(), s2};
  if (name.rfind("spatial", 0) == 0) return {r["corr"].get<double>(), s2};  // the range, then the sill
  if (name == "orthodont_arma11") {
    // Rho is phi; Gamma is the lag-1 correlation of the ARMA(1,1) process.
    const double phi = r["corr"][0], th = r["corr"][1];
    return {phi, (1 + phi * th) * (phi + th) / (1 + 2 * phi * th + th * th), s2};
  }
  if (name == "orthodont_csh" || name == "orthodont_arh1") {
    std::vector<double> out;
    for (double ratio : r["variance_ratios"]) out.push_back(s2 * ratio * ratio);
    out.push_back(r["corr"].get<double>());
    return out;
  }
  if (name != "orthodont_un_hetero") {
    ADD_FAILURE() << "no mapping of the reference fit " << name << " to CovParms";
    return {};
  }
  // Unstructured: UN(i, j) by rows of the lower triangle; the correlations
  // are listed by pairs (i < j) in order, the ratios are of standard deviations.
  std::vector<double> sd, corr = r["corr"].get<std::vector<double>>(), out;
  for (double ratio : r["variance_ratios"]) sd.push_back(std::sqrt(s2) * ratio);
  auto at = [&](int i, int j) {
    int k = 0;
    for (int a = 0; a < 4; a++)
      for (int b = a + 1; b < 4; b++, k++)
        if (a == j && b == i) return corr[k];
    return 1.0;
  };
  for (int i = 0; i < 4; i++)
    for (int j = 0; j <= i; j++) out.push_back(i == j ? sd[i] * sd[i] : at(i, j) * sd[i] * sd[j]);
  return out;
}

}  // namespace qortest
