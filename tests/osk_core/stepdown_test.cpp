// Step-down adjusted p-values (free and with logical constraints, all pairs
// and against a control) of the LS-means of a least-squares fit of
// warpbreaks, held against multcomp's glht in R: through the linear-model
// procedure's own LSMEANS and through the Dru procedure on a stored mixed
// fit without random effects (the same fit, on its residual df).
#include <algorithm>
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
using oskprog::tablesNamed;
using oskprog::text;

std::string trimmed(const nlohmann::json& c) {
  std::string s = c.is_number() ? std::to_string(c.get<double>()) : text(c);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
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
  // Rows whose reference value is off the truth by more than its tolerance:
  // held against the truth to 1e-8 instead.
  std::map<std::string, double> truth = {};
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
      const bool byTruth = c.truth.count(label) > 0;
      const double want = byTruth ? c.truth.at(label) : row[c.column].get<double>();
      const double tol = byTruth ? 1e-8 : std::max(1e-6, c.tolerance * want);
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

// The 15 cell pairs at the reference's stated tolerance (1e-4 relative or
// 1e-6 absolute). Its integration is off by more than that at AL-AM and AL-BL
// (3.2e-6 and 7.3e-6): those two are held against the truth, the free
// step-down's sets of the six independent cell means (9 a cell) integrated
// by nested adaptive quadrature over the chi scale, the cell means outside
// the clique and the clique's smallest mean, to about 1e-12 (the same
// decomposition gives R's ptukey for a clique to 5e-12; a lattice rule of 1e8
// points over the multivariate t agrees to 2e-8 at AL-AM).
TEST(StepDown, FifteenCellPairsEqualTheReference) {
  checkCases({{"cell_pairs",
               {"wool", "tension"},
               "pdiff adjust=tukey stepdown(type=free)",
               "p_free",
               1e-4,
               {{"AL-AM", 0.00278674192755378}, {"AL-BL", 0.025368669757313}}}});
}

// A NORVA fit's SLICE steps down on the fit's own df: the nitro differences
// within Golden Rain of the oats split plot, on the 45 df of the subplots
// (the within stratum of R's aov; the fit without its random effects has 60).
// The cell means of a slice have equal variances and covariances. Truth: the
// first step R's ptukey, the last 2 pt(-|t|, 45), the others the nested
// quadrature of the comment above with t from aov's within mean square (R's
// pmvt agrees to 1e-8 but at 0-0.4, where it stops 5e-8 off).
TEST(StepDown, NorvaSliceStepsDownOnTheFitsDf) {
  const auto run = runProgram(
      "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;"
      " random Block Block*Variety;\nslice Variety*nitro / sliceby=Variety diff adjust=tukey stepdown;\nrun;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  const auto slices = tablesNamed(doc, "SliceDiffs");
  ASSERT_EQ(slices.size(), 3u);
  const nlohmann::json& t = *slices[0];
  struct Row {
    double nitro, other, adjp;
  };
  const Row want[] = {{0.0, 0.6, 3.21318271856441e-06}, {0.0, 0.4, 0.000218993671176771},
                      {0.2, 0.6, 0.00484591439610633}, {0.0, 0.2, 0.0543602934357027},
                      {0.2, 0.4, 0.0744092639730359},  {0.4, 0.6, 0.192428055329546}};
  ASSERT_EQ(t["rows"].size(), 6u);
  for (const Row& w : want) {
    bool found = false;
    for (const auto& row : t["rows"]) {
      if (std::fabs(number(row[(size_t)columnOf(t, "nitro")]) - w.nitro) > 1e-9 ||
          std::fabs(number(row[(size_t)columnOf(t, "_nitro")]) - w.other) > 1e-9)
        continue;
      found = true;
      EXPECT_EQ(number(row[(size_t)columnOf(t, "DF")]), 45.0);
      EXPECT_NEAR(number(row[(size_t)columnOf(t, "Adjp")]), w.adjp, 1e-10 + 1e-8 * w.adjp) << w.nitro << "-" << w.other;
    }
    EXPECT_TRUE(found) << w.nitro << "-" << w.other;
  }
}

namespace {

// Holm's closed forms from the table's own unadjusted p-values: the rows
// tested in order (by increasing p, or as written), step j with the
// multiplier of its step, each adjusted p-value the running maximum.
enum class Form { Bonferroni, Sidak };
std::vector<double> closedForm(const std::vector<double>& raw, Form form, bool byRows,
                               const std::vector<int>& multipliers) {
  const size_t m = raw.size();
  std::vector<size_t> order(m);
  for (size_t i = 0; i < m; i++) order[i] = i;
  if (!byRows) std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return raw[a] < raw[b]; });
  std::vector<double> adj(m);
  double running = 0;
  for (size_t j = 0; j < m; j++) {
    const double p = raw[order[j]], c = multipliers.empty() ? (double)(m - j) : multipliers[j];
    const double v = form == Form::Bonferroni ? std::min(1.0, c * p) : 1.0 - std::pow(1.0 - p, c);
    running = std::max(running, v);
    adj[order[j]] = running;
  }
  return adj;
}

}  // namespace

// STEPDOWN in ESTIMATE and LSMESTIMATE over the three differences of the
// tension LS-means (any two of them give the third, so after one rejection
// the other two cannot both be true: Shaffer's multipliers 3, 1, 1).
TEST(StepDownEstimates, BonferroniAndSidakFamiliesAreHolmsClosedForms) {
  struct EstimateCase {
    const char* options;
    Form form;
    bool byRows;
    std::vector<int> multipliers;  // empty: m - j + 1
  };
  const std::vector<EstimateCase> cases = {
      {"stepdown", Form::Bonferroni, false, {}},
      {"adjust=sidak stepdown(type=free order=pvalue)", Form::Sidak, false, {}},
      {"adjust=bon stepdown(order=rows)", Form::Bonferroni, true, {}},
      {"adjust=bon stepdown(type=logical)", Form::Bonferroni, false, {3, 1, 1}},
      {"adjust=sidak stepdown(type=logical)", Form::Sidak, false, {3, 1, 1}},
      // Logical constraints in the first step only: the free multipliers.
      {"stepdown(type=logical(1) maxtime=30)", Form::Bonferroni, false, {}},
      {"adjust=bon stepdown(type=logical(2 l) order=pval report)", Form::Bonferroni, false, {3, 1, 1}},
  };
  // Levels H, L, M; the rows M-L, L-H, M-H (tested in another order by p).
  const std::string lsme = "lsmestimate tension 'M-L' 0 -1 1, 'L-H' -1 1 0, 'M-H' -1 0 1 / ";
  const std::string est = "estimate 'M-L' tension 0 -1 1, 'L-H' tension -1 1 0, 'M-H' tension -1 0 1 / ";
  // The Dru procedure on the stored fit, and LSMESTIMATE in the fitting step.
  const std::string fit = "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;";
  std::string program = fit + " store work.wb; run;\nproc dru restore=work.wb noinfo;\n", norva = fit + "\n";
  for (const EstimateCase& c : cases) {
    program += lsme + c.options + ";\n" + est + c.options + ";\n";
    norva += lsme + c.options + ";\n";
  }
  program += "run;\n";
  // The fitting step's SLICE: Holm within each slice.
  norva += "slice wool*tension / sliceby=wool diff stepdown(type=free maxtime=30);\nrun;\n";
  const auto run = runProgram(program), inFit = runProgram(norva);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_EQ(inFit.exitCode, 0) << inFit.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json), fitDoc = nlohmann::json::parse(inFit.json);
  const auto lsmTables = tablesNamed(doc, "LSMEstimates"), estTables = tablesNamed(doc, "Estimates");
  const auto fitTables = tablesNamed(fitDoc, "LSMEstimates");
  ASSERT_EQ(lsmTables.size(), cases.size());
  ASSERT_EQ(estTables.size(), cases.size());
  ASSERT_EQ(fitTables.size(), cases.size());
  auto check = [](const nlohmann::json& t, const EstimateCase& c) {
    std::vector<double> raw, adj;
    for (const auto& row : t["rows"]) {
      raw.push_back(number(row[(size_t)columnOf(t, "Probt")]));
      adj.push_back(number(row[(size_t)columnOf(t, "Adjp")]));
    }
    ASSERT_EQ(raw.size(), 3u) << c.options;
    const std::vector<double> want = closedForm(raw, c.form, c.byRows, c.multipliers);
    for (size_t i = 0; i < raw.size(); i++)
      EXPECT_NEAR(adj[i], want[i], 1e-12 * std::max(1.0, want[i]) + 1e-15)
          << t["name"] << " " << c.options << " row " << i + 1;
  };
  for (size_t k = 0; k < cases.size(); k++)
    for (const nlohmann::json* t : {lsmTables[k], estTables[k], fitTables[k]}) check(*t, cases[k]);
  const auto slices = tablesNamed(fitDoc, "SliceDiffs");
  ASSERT_EQ(slices.size(), 2u);
  for (const nlohmann::json* t : slices) check(*t, cases[0]);
}

// The free step-down of the two differences against H by simulation, held
// against the reference's integral (the simulation's error, below 1e-3 at
// the default accuracy, is far below the gap of 0.13 to the single-step
// value of the second row); REPORT writes the simulated subsets.
TEST(StepDownEstimates, SimulatedFreeStepDownOfTwoRowsMeetsTheReference) {
  const nlohmann::json ref = nlohmann::json::parse(oskprog::readFile(qortest::sharedPath("reference/stepdown/stepdown.json")));
  const std::string program =
      "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension; store work.wb; run;\n"
      "proc dru restore=work.wb noinfo;\n"
      "lsmestimate tension 'L-H' -1 1 0, 'M-H' -1 0 1 / adjust=simulate(seed=7) stepdown(report) cl;\n"
      "run;\n";
  const auto run = runProgram(program);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_NE(run.log.find("step-down method"), std::string::npos) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  EXPECT_EQ(tablesNamed(doc, "SubsetSim").size(), 1u);
  std::map<std::string, double> want;
  for (const auto& row : ref["tension_vs_H"]["rows"]) want[row["label"].get<std::string>()] = row["p_free"].get<double>();
  const auto tables = tablesNamed(doc, "LSMEstimates");
  ASSERT_EQ(tables.size(), 1u);
  const nlohmann::json& t = *tables[0];
  ASSERT_EQ(t["rows"].size(), 2u);
  // With CL the title says that only the p-values step down.
  EXPECT_NE(t["title"].get<std::string>().find("Step-Down p-Values (Limits Single-Step)"), std::string::npos)
      << t["title"];
  for (const auto& row : t["rows"]) {
    const std::string label = trimmed(row[(size_t)columnOf(t, "Label")]);
    ASSERT_TRUE(want.count(label)) << label;
    EXPECT_NEAR(number(row[(size_t)columnOf(t, "Adjp")]), want[label], 0.1 * want[label] + 1e-3) << label;
  }
}

// Rows with their own df (Kenward-Roger: a Variety difference on the whole
// plots' df, nitro differences on the subplots') step down only with
// ADJDFE=ROW, and then each on its own df: Holm's closed form of the rows'
// own p-values.
TEST(StepDownEstimates, KenwardRogerRowsStepDownOnTheirOwnDfWithAdjdfeRow) {
  const std::string program =
      "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro / ddfm=kr;"
      " random Block Block*Variety; store work.oa; run;\nproc dru restore=work.oa noinfo;\n"
      "estimate 'v' Variety 1 -1 0, 'n' nitro 1 -1 0 0 / stepdown;\n"
      "estimate 'v' Variety 1 -1 0, 'n' nitro 1 -1 0 0, 'n2' nitro 1 0 -1 0 / stepdown adjdfe=row;\n"
      "lsmestimate Variety*nitro 'v' 1 0 0 0 -1, 'n' 1 -1, 'n2' 1 0 -1 / stepdown adjdfe=row;\n"
      "run;\n";
  const auto run = runProgram(program);
  EXPECT_NE(run.log.find("needs ADJDFE=ROW"), std::string::npos) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  const auto est = tablesNamed(doc, "Estimates"), lsme = tablesNamed(doc, "LSMEstimates");
  ASSERT_EQ(est.size(), 2u);
  ASSERT_EQ(lsme.size(), 1u);
  EXPECT_EQ(columnOf(*est[0], "Adjp"), -1);
  for (const nlohmann::json* t : {est[1], lsme[0]}) {
    std::vector<double> raw, adj, df;
    for (const auto& row : (*t)["rows"]) {
      raw.push_back(number(row[(size_t)columnOf(*t, "Probt")]));
      adj.push_back(number(row[(size_t)columnOf(*t, "Adjp")]));
      df.push_back(number(row[(size_t)columnOf(*t, "DF")]));
    }
    ASSERT_EQ(raw.size(), 3u);
    ASSERT_GT(std::fabs(df[0] - df[1]), 5.0) << (*t)["name"];
    const std::vector<double> want = closedForm(raw, Form::Bonferroni, false, {});
    for (size_t i = 0; i < raw.size(); i++) EXPECT_NEAR(adj[i], want[i], 1e-12 + 1e-10 * want[i]) << (*t)["name"] << i;
  }
}

}  // namespace osk_core_stepdown_test
