// Step-down adjusted p-values (free and with logical constraints, all pairs
// and against a control) of the LS-means of a least-squares fit of
// warpbreaks, held against multcomp's glht in R: through the linear-model
// procedure's own LSMEANS and through the Dru procedure on a stored mixed
// fit without random effects (the same fit, on its residual df).
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_cells.h"
#include "osk_program.h"

namespace osk_core_stepdown_test {
namespace {

using oskprog::columnOf;
using oskprog::number;
using oskprog::runProgram;
using oskprog::text;

std::string trimmed(const nlohmann::json& c) {
  std::string s = c.is_number() ? std::to_string(c.get<double>()) : text(c);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

std::vector<const nlohmann::json*> tablesNamed(const nlohmann::json& doc, const std::string& name) {
  std::vector<const nlohmann::json*> out;
  for (const auto& t : doc["tables"])
    if (t["name"] == name) out.push_back(&t);
  return out;
}

// The adjusted p-values of a Dru "Diffs" table by "first-second" label.
std::map<std::string, double> druAdjusted(const nlohmann::json& t, const std::vector<std::string>& vars) {
  std::map<std::string, double> out;
  for (const auto& row : t["rows"]) {
    std::string a, b;
    for (const std::string& v : vars) {
      a += trimmed(row[(size_t)columnOf(t, v)]);
      b += trimmed(row[(size_t)columnOf(t, "_" + v)]);
    }
    // A difference and its reverse share their p-value.
    out[a + "-" + b] = out[b + "-" + a] = number(row[(size_t)columnOf(t, "Adjp")]);
  }
  return out;
}

// The adjusted p-values of the procedure's "Diff" matrix, its rows and
// columns the LS-mean numbers of the "LSMeans" table.
std::map<std::string, double> ktlAdjusted(const nlohmann::json& lsm, const nlohmann::json& diff,
                                          const std::vector<std::string>& vars) {
  std::vector<std::string> level;
  for (const auto& row : lsm["rows"]) {
    std::string l;
    for (const std::string& v : vars) l += trimmed(row[(size_t)columnOf(lsm, v)]);
    level.push_back(l);
  }
  std::map<std::string, double> out;
  for (size_t i = 0; i < level.size(); i++)
    for (size_t j = 0; j < level.size(); j++)
      if (i != j) out[level[i] + "-" + level[j]] = number(diff["rows"][i][j + 1]);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> vars;
  const char* options;
  const char* column;  // p_free or p_logical
  double tolerance;
};

// Runs the cases through both paths and holds each adjusted p-value
// against the reference.
void checkCases(const std::vector<Case>& cases) {
  const nlohmann::json ref = nlohmann::json::parse(oskprog::readFile(qortest::sharedPath("reference/stepdown/stepdown.json")));
  std::string ktl = "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;\n";
  std::string dru = "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;"
                    " store work.wb; run;\nproc dru restore=work.wb noinfo;\n";
  for (const Case& c : cases) {
    const std::string effect = c.vars.size() == 1 ? "tension" : "wool*tension";
    ktl += "lsmeans " + effect + " / " + c.options + ";\n";
    dru += "lsmeans " + effect + " / " + c.options + ";\n";
  }
  ktl += "run; quit;\n";
  dru += "run;\n";
  const auto fromKtl = runProgram(ktl);
  const auto fromDru = runProgram(dru);
  ASSERT_EQ(fromKtl.exitCode, 0) << fromKtl.log;
  ASSERT_EQ(fromDru.exitCode, 0) << fromDru.log;
  const nlohmann::json ktlDoc = nlohmann::json::parse(fromKtl.json), druDoc = nlohmann::json::parse(fromDru.json);
  const auto ktlLsm = tablesNamed(ktlDoc, "LSMeans");
  const auto ktlDiff = tablesNamed(ktlDoc, "Diff");
  const auto druDiffs = tablesNamed(druDoc, "Diffs");
  ASSERT_EQ(ktlLsm.size(), cases.size());
  ASSERT_EQ(druDiffs.size(), cases.size());
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    const auto dru = druAdjusted(*druDiffs[k], c.vars);
    const bool control = std::string(c.options).find("control") != std::string::npos;
    std::map<std::string, double> ktlP;
    if (control) {
      // Against the control the LS-means table holds each level's p-value.
      const nlohmann::json& t = *ktlLsm[k];
      for (const auto& row : t["rows"])
        ktlP[trimmed(row[(size_t)columnOf(t, "tension")]) + "-H"] = number(row[(size_t)columnOf(t, "ProbtDiff")]);
    } else {
      ASSERT_LT(k, ktlDiff.size());
      ktlP = ktlAdjusted(*ktlLsm[k], *ktlDiff[k], c.vars);
    }
    for (const auto& row : ref[c.name]["rows"]) {
      const std::string label = row["label"];
      const double want = row[c.column].get<double>();
      const double tol = std::max(1e-6, c.tolerance * want);
      ASSERT_TRUE(dru.count(label)) << c.options << " " << label;
      EXPECT_NEAR(dru.at(label), want, tol) << "dru " << c.options << " " << label;
      ASSERT_TRUE(ktlP.count(label)) << c.options << " " << label;
      EXPECT_NEAR(ktlP.at(label), want, tol) << "ktl " << c.options << " " << label;
    }
  }
}

}  // namespace

// The reference integrates to about 1e-6; these families are exact here (one
// or two comparisons, one-factor correlations, the whole family by its own
// distribution).
TEST(StepDown, ThreeMeansAndAControlEqualTheReference) {
  checkCases({
      {"tension_pairs", {"tension"}, "pdiff adjust=tukey stepdown(type=free)", "p_free", 1e-6},
      {"tension_pairs", {"tension"}, "pdiff adjust=tukey stepdown(type=logical)", "p_logical", 1e-6},
      {"tension_vs_H", {"tension"}, "pdiff=control('H') adjust=dunnett stepdown", "p_free", 1e-6},
  });
}

// The subsets of the 15 cell pairs are 14-variate of rank 5, whose
// probabilities the lattice rule of the comparison service reaches to about
// 1e-5 in the points it is given.
TEST(StepDown, FifteenCellPairsNearTheReference) {
  checkCases({{"cell_pairs", {"wool", "tension"}, "pdiff adjust=tukey stepdown(type=free)", "p_free", 3e-3}});
}

}  // namespace osk_core_stepdown_test
