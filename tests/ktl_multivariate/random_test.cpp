// The RANDOM statement through the qor program against expected mean squares
// synthesized in the observation space and the random-model tests built from
// them (ems.json: Hartley's synthesis, checked against aov strata and lme4).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "multivariate_support.h"
#include "qor_test.h"
#include "random/ktl_random.h"

namespace {

using ktltest::near;
using nlohmann::json;
using qor::host::OutputTable;

using mvtest::num;
using mvtest::tables;
using mvtest::trim;

const json& ems() { return mvtest::reference("ems.json"); }


// An EMS text as its terms: the variance coefficients by effect name (the
// error's under "Error") and the names of the quadratic form.
struct EmsTerms {
  std::map<std::string, double> var;
  std::vector<std::string> q;
};
EmsTerms parse(const std::string& text) {
  EmsTerms t;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t cut = rest.find(" + ");
    std::string term = rest.substr(0, cut);
    rest = cut == std::string::npos ? "" : rest.substr(cut + 3);
    const size_t open = term.find('('), close = term.rfind(')');
    const std::string head = term.substr(0, open), inside = term.substr(open + 1, close - open - 1);
    if (head == "Q") {
      std::stringstream ss(inside);
      std::string n;
      while (std::getline(ss, n, ',')) t.q.push_back(n);
    } else {
      const size_t sp = head.find(' ');
      t.var[inside] = sp == std::string::npos ? 1 : std::stod(head.substr(0, sp));
    }
  }
  return t;
}

// The effect names of our tables by the reference's names (the names follow
// the CLASS order here, MODEL order there).
std::map<std::string, std::string> names(const OutputTable* t, const json& rows) {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < rows.size(); i++) m[rows[i]["effect"].get<std::string>()] = trim(ktltest::text(t, i, "Source"));
  return m;
}

// Every ExpectedMeanSquares row of a type and every test of it.
void checkType(const ktltest::ProgramRun& run, const json& ref, size_t typeIndex, int typeNumber) {
  const auto emsTables = tables(run, "ExpectedMeanSquares");
  ASSERT_GT(emsTables.size(), typeIndex);
  const OutputTable* t = emsTables[typeIndex];
  const json& rows = ref["ems"];
  ASSERT_EQ(t->rows.size(), rows.size());
  std::map<std::string, std::string> ours = names(t, rows);
  for (size_t i = 0; i < rows.size(); i++) {
    const json& w = rows[i];
    SCOPED_TRACE(w["effect"].get<std::string>());
    const EmsTerms got = parse(trim(ktltest::text(t, i, "ExpectedMeanSquare")));
    EXPECT_EQ(got.var.at("Error"), 1.0);
    EXPECT_EQ(got.var.size(), w["random"].size() + 1);
    for (const auto& r : w["random"].items()) {
      const auto it = got.var.find(ours[r.key()]);
      ASSERT_NE(it, got.var.end()) << r.key();
      EXPECT_LE(std::fabs(it->second - r.value().get<double>()), 5e-5 * r.value().get<double>()) << r.key();
    }
    std::vector<std::string> q;
    const json& wq = w["quadratic_form"];
    if (wq.is_string()) {
      q.push_back(ours[wq.get<std::string>()]);
    } else {
      for (const auto& n : wq) q.push_back(ours[n.get<std::string>()]);
    }
    EXPECT_EQ(got.q, q);
  }
  // The tests: every hypothesis row in a table of its error term.
  std::vector<const OutputTable*> tests;
  for (const OutputTable* r : tables(run, "RandomModelANOVA"))
    if (ktltest::value(r, 0, "HypothesisType") == typeNumber) tests.push_back(r);
  ASSERT_FALSE(tests.empty());
  for (const json& w : ref["tests"]) {
    const std::string name = ours[w["effect"].get<std::string>()];
    SCOPED_TRACE(name);
    const OutputTable* found = nullptr;
    size_t row = 0;
    for (const OutputTable* r : tests)
      for (size_t i = 0; i < r->rows.size(); i++)
        if (trim(ktltest::text(r, i, "Source")) == name && trim(ktltest::text(r, i, "Control")).empty()) {
          found = r;
          row = i;
        }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(near(ktltest::value(found, row, "DF"), w["df"]));
    EXPECT_TRUE(near(ktltest::value(found, row, "MS"), w["ms"]));
    EXPECT_TRUE(near(ktltest::value(found, row, "FValue"), w["F"]));
    const double p = ktltest::value(found, row, "ProbF");
    if (w["p"].is_null()) {
      EXPECT_TRUE(std::isnan(p));
    } else {
      EXPECT_TRUE(near(p, w["p"], 1e-9) || std::fabs(p - num(w["p"])) < 1e-12) << p;
    }
    const size_t last = found->rows.size() - 1;
    EXPECT_EQ(trim(ktltest::text(found, last, "Control")), "1");
    EXPECT_TRUE(near(ktltest::value(found, last, "DF"), w["error_df"]));
    EXPECT_TRUE(near(ktltest::value(found, last, "MS"), w["error_ms"]));
    // The error term: the residual, one effect's mean square, or the
    // weights of the combination (shown in at most six characters).
    const std::string error = trim(ktltest::text(found, 0, "Error"));
    const int code = w["code"].get<int>();
    if (code == 0) {
      EXPECT_EQ(error, "Error");
    } else if (code > 0) {
      EXPECT_EQ(error, ours[ref["ems"][(size_t)code - 1]["effect"].get<std::string>()]);
    } else {
      std::map<std::string, double> weights;
      std::string rest = " + " + error;
      while (!rest.empty()) {
        const double sign = rest.compare(0, 3, " - ") == 0 ? -1 : 1;
        rest = rest.substr(3);
        const size_t close = rest.find(')');
        std::string term = rest.substr(0, close + 1);
        rest = rest.substr(close + 1);
        const size_t star = term.find('*'), open = term.find("MS(");
        const double c = star != std::string::npos && star < open ? std::stod(term.substr(0, star)) : 1;
        weights[term.substr(open + 3, term.size() - open - 4)] = sign * c;
      }
      for (const auto& x : w["weights"].items()) {
        const double want = x.value().get<double>();
        const auto it = weights.find(ours[x.key()]);
        if (want == 0) {
          EXPECT_EQ(it, weights.end()) << x.key();
        } else {
          ASSERT_NE(it, weights.end()) << x.key() << " in " << error;
          EXPECT_NEAR(it->second, want, 5e-3) << x.key();
        }
      }
      const double we = num(w["error_weight"]);
      if (we == 0) {
        EXPECT_EQ(weights.count("Error"), 0u) << error;
      } else {
        EXPECT_NEAR(weights["Error"], we, 5e-3) << error;
      }
    }
    if (!w["other"].is_null() && w["other"].get<int>() == 1) {
      EXPECT_EQ(ktltest::value(found, row, "Other"), 1);
    }
  }
}

const std::string kMachines =
    "class Worker Machine; model score = Machine Worker Machine*Worker; random Worker Machine*Worker / q test;";

TEST(KtlRandom, MachinesTypesOneAndThree) {
  ktltest::ProgramRun run =
      ktltest::runProgram("random_machines", "proc ktl data=machines; " + kMachines + " run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  checkType(run, ems()["machines"]["type1"], 0, 1);
  checkType(run, ems()["machines"]["type3"], 1, 3);
  // The QForm of Machine in both types.
  const auto q = tables(run, "QForm");
  ASSERT_EQ(q.size(), 2u);
  const json* refs[2] = {&ems()["machines"]["type1"]["qform"][0], &ems()["machines"]["type3"]["qform"][0]};
  for (size_t k = 0; k < 2; k++) {
    const json& Q = (*refs[k])["Q"];
    ASSERT_EQ(q[k]->rows.size(), Q.size());
    for (size_t i = 0; i < Q.size(); i++)
      for (size_t j = 0; j < Q.size(); j++)
        EXPECT_TRUE(near(ktltest::number(q[k]->rows[i][j + 1]), Q[i][j])) << k << " " << i << "," << j;
  }
}

TEST(KtlRandom, UnbalancedMachinesSynthesizedErrors) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "random_machines_unbalanced",
      "proc ktl data=machines_unbalanced; class Worker Machine; model score = Machine Worker Machine*Worker / ss3; "
      "random Worker Machine*Worker / test q; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_EQ(tables(run, "ExpectedMeanSquares").size(), 1u);
  checkType(run, ems()["machines_unbalanced"]["type3"], 0, 3);
  const auto q = tables(run, "QForm");
  ASSERT_EQ(q.size(), 1u);
  const json& Q = ems()["machines_unbalanced"]["type3"]["qform"][0]["Q"];
  for (size_t i = 0; i < Q.size(); i++)
    for (size_t j = 0; j < Q.size(); j++) EXPECT_TRUE(near(ktltest::number(q[0]->rows[i][j + 1]), Q[i][j]));
  // Two synthesized terms, with Satterthwaite degrees of freedom: three tables.
  EXPECT_EQ(tables(run, "RandomModelANOVA").size(), 3u);
}

TEST(KtlRandom, OatsQuadraticFormOfTwoFixedEffects) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "random_oats", "proc ktl data=oats; class Block Variety nitro; model yield = Block Variety Block*Variety nitro "
                     "Variety*nitro; random Block Block*Variety / test; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  checkType(run, ems()["oats"]["type1"], 0, 1);
  checkType(run, ems()["oats"]["type3"], 1, 3);
}

// Every effect random: negative synthesized mean squares, F negative and p
// missing; the two-factor interactions share one table against MS(N*P*K).
TEST(KtlRandom, NpkAllRandom) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "random_npk", "proc ktl data=npk; class N P K; model yield = N P K N*P N*K P*K N*P*K / ss3; random N P K N*P "
                    "N*K P*K N*P*K / test; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  checkType(run, ems()["npk"]["type3"], 0, 3);
  // N, P, K each alone, the interactions together, N*P*K against the residual.
  EXPECT_EQ(tables(run, "RandomModelANOVA").size(), 5u);
}

// The Satterthwaite term keeps its weights when a random mean square is 0 (S = 0).
TEST(KtlRandom, SynthesizedErrorWithZeroMeanSquare) {
  double ms, df;
  ktlSynthesizedError({0.5, 0.25}, {0, 0}, {3, 4}, 0.25, 8, 20, &ms, &df);
  EXPECT_EQ(ms, 2.0);
  EXPECT_EQ(df, 20.0);
  ktlSynthesizedError({1, 1, -1}, {10, 20, 5}, {2, 2, 1}, 0, 8, 20, &ms, &df);
  EXPECT_EQ(ms, 25.0);
  EXPECT_NEAR(df, 625.0 / (50 + 200 + 25), 1e-12);
  // Codes: none, one weight of one, and a combination seen before.
  std::vector<KtlErrorTerm> earlier;
  int32_t next = -1;
  EXPECT_EQ(ktlClassifyErrorTerm(earlier, {0, 0}, {2, 3}, &next), 0);
  EXPECT_EQ(ktlClassifyErrorTerm(earlier, {0, 1}, {2, 3}, &next), 3);
  KtlErrorTerm t{{0.5, 0.5}, ktlClassifyErrorTerm(earlier, {0.5, 0.5}, {2, 3}, &next), 0, true};
  EXPECT_EQ(t.code, -1);
  earlier.push_back(t);
  EXPECT_EQ(ktlClassifyErrorTerm(earlier, {0.5, 0.5 + 1e-12}, {2, 3}, &next), -1);
  EXPECT_EQ(ktlClassifyErrorTerm(earlier, {0.5, 0.25}, {2, 3}, &next), -2);
}


// CONTEST: a six-row contrast on a three-column effect has Machine's
// expectation and test; a contrast without degrees of freedom gets no
// expectation, and its test row has DF 0 and missing MS, F and p. The work
// area holds the six rows also when no effect has more than three columns.
TEST(KtlRandom, ContrastTestsWithSixRowsAndZeroDf) {
  const struct {
    const char* effects;
    const char* random;
  } cases[] = {{"Machine Worker", "Worker"}, {"Machine", "Machine"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.effects);
    ktltest::ProgramRun run = ktltest::runProgram(
        "random_contest",
        std::string("proc ktl data=machines; class Worker Machine; model score = ") + k.effects +
            " / ss3; contrast 'six' Machine 1 -1 0, Machine 0 1 -1, Machine 1 0 -1, Machine 2 -1 -1, Machine 1 1 -2, "
            "Machine -1 2 -1; contrast 'zero' Machine 0 0 0; random " +
            k.random + " / test contest; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const auto e = tables(run, "ExpectedMeanSquares");
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(e[1]->rows.size(), 1u);
    EXPECT_EQ(trim(ktltest::text(e[1], 0, "Source")), "six");
    EXPECT_EQ(trim(ktltest::text(e[1], 0, "ExpectedMeanSquare")), trim(ktltest::text(e[0], 0, "ExpectedMeanSquare")));
    const auto t = tables(run, "RandomModelANOVA");
    ASSERT_EQ(t.size(), 2u);
    const OutputTable* c = t[1];
    ASSERT_EQ(c->rows.size(), 3u);
    for (const char* col : {"DF", "SS", "MS", "FValue", "ProbF"})
      EXPECT_TRUE(near(ktltest::value(c, 0, col), ktltest::value(t[0], 0, col))) << col;
    EXPECT_EQ(ktltest::value(c, 1, "DF"), 0);
    for (const char* col : {"MS", "FValue", "ProbF"}) EXPECT_TRUE(std::isnan(ktltest::value(c, 1, col))) << col;
  }
}

// Type I and II expectations need those rows of the fit: a RANDOM statement
// in a later run group has none, says so (65 or 66) and skips the type.
TEST(KtlRandom, TypesNotKeptByTheFit) {
  const std::string model = kMachines.substr(0, kMachines.find("random"));
  const struct {
    const char* ssOptions;
    int message;
  } cases[] = {{"", 65}, {"/ ss2 ss3", 66}};
  for (const auto& c : cases) {
    std::string m = model;
    m.insert(m.rfind(';'), std::string(" ") + c.ssOptions);
    ktltest::ProgramRun run = ktltest::runProgram(
        "random_later", "proc ktl data=machines; " + m + " run; random Worker Machine*Worker / test; run; quit;");
    EXPECT_NE(run.log.find(ktltest::catalogText(172, c.message)), std::string::npos) << c.ssOptions << run.log;
    EXPECT_EQ(run.log.find(ktltest::catalogText(172, c.message == 65 ? 66 : 65)), std::string::npos) << run.log;
    const auto e = tables(run, "ExpectedMeanSquares");
    ASSERT_EQ(e.size(), 1u) << c.ssOptions;
    EXPECT_EQ(trim(ktltest::text(e[0], 0, "EType")), "Type III");
    EXPECT_EQ(tables(run, "RandomModelANOVA").size(), 2u) << c.ssOptions;
  }
}

// The rows of a data file without quotes, each behind a group value.
std::string groupRows(const std::string& file, const std::string& group, bool header) {
  std::ifstream f(std::string(QOR_SHARED_DIR "/data/") + file);
  std::string line, out;
  std::getline(f, line);
  if (header) out = "grp," + line + "\n";
  while (std::getline(f, line)) out += group + "," + line + "\n";
  std::string plain;
  for (char ch : out)
    if (ch != '"') plain += ch;
  return plain;
}

// BY groups: each group's expectations, quadratic forms and tests are those
// of its rows alone, and the work area is made once for the step: both
// groups and both statements reuse it.
TEST(KtlRandom, ByGroupsAsAloneWithOneWorkArea) {
  const std::string dir = ktltest::writeData(
      "random_by", groupRows("machines.csv", "1", true) + groupRows("machines_unbalanced.csv", "2", false));
  ktltest::writeData("random_g1", groupRows("machines.csv", "1", true));
  ktltest::writeData("random_g2", groupRows("machines_unbalanced.csv", "2", true));
  const std::string statements =
      "class Worker Machine; model score = Machine Worker Machine*Worker; random Worker Machine*Worker / q test; "
      "random Worker / test; run; quit;";
  ktltest::ProgramRun by = ktltest::runProgram("random_by", "proc ktl data=random_by debug; by grp; " + statements, dir);
  ASSERT_EQ(by.exitStatus, 0) << by.log;
  size_t grown = 0;
  for (size_t at = by.log.find("abase freed in ktlrand need="); at != std::string::npos;
       at = by.log.find("abase freed in ktlrand need=", at + 1))
    grown++;
  EXPECT_EQ(grown, 1u) << by.log;
  for (int g = 0; g < 2; g++) {
    ktltest::ProgramRun one =
        ktltest::runProgram("random_g", "proc ktl data=random_g" + std::to_string(g + 1) + "; " + statements, dir);
    ASSERT_EQ(one.exitStatus, 0) << one.log;
    for (const char* name : {"ExpectedMeanSquares", "QForm", "RandomModelANOVA"}) {
      const auto a = tables(one, name), b = tables(by, name);
      ASSERT_FALSE(a.empty()) << name;
      // The first group's tables come first.
      const size_t from = g == 0 ? 0 : b.size() - a.size();
      ASSERT_GE(b.size(), from + a.size()) << name;
      for (size_t k = 0; k < a.size(); k++) {
        ASSERT_EQ(a[k]->rows.size(), b[from + k]->rows.size()) << name << k;
        for (size_t i = 0; i < a[k]->rows.size(); i++)
          for (size_t j = 0; j < a[k]->rows[i].size(); j++) {
            const auto &x = a[k]->rows[i][j], &y = b[from + k]->rows[i][j];
            if (x.kind == qor::host::OutputCell::Text)
              EXPECT_EQ(trim(x.text), trim(y.text)) << name << k << " " << i << "," << j;
            else if (x.missing() || y.missing())
              EXPECT_EQ(x.missing(), y.missing()) << name << k << " " << i << "," << j;
            else
              EXPECT_TRUE(near(ktltest::number(x), ktltest::number(y), 1e-12)) << name << k << " " << i << "," << j;
          }
      }
    }
  }
}

// Under NOPRINT nothing is computed or shown.
TEST(KtlRandom, NoPrint) {
  ktltest::ProgramRun run =
      ktltest::runProgram("random_noprint", "proc ktl data=machines noprint; " + kMachines + " run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_TRUE(tables(run, "ExpectedMeanSquares").empty());
  EXPECT_TRUE(tables(run, "RandomModelANOVA").empty());
}


// An effect without degrees of freedom (a covariate that is the machine's
// code): its expectation reads "0", and the tests of the type are left out
// with message 233.
TEST(KtlRandom, EffectWithoutDegreesOfFreedom) {
  std::ifstream f(QOR_SHARED_DIR "/data/machines.csv");
  std::string line, csv;
  std::getline(f, line);
  csv = line + ",x\n";
  while (std::getline(f, line)) {
    const char m = line[line.find('"', line.find(',')) + 1];
    csv += line + "," + std::to_string(m - 'A' + 1) + "\n";
  }
  const std::string dir = ktltest::writeData("machx", csv);
  ktltest::ProgramRun run = ktltest::runProgram(
      "random_zero", "proc ktl data=machx; class Worker Machine; model score = Machine x Worker / ss3; random Worker "
                     "/ test; run; quit;",
      dir);
  const auto e = tables(run, "ExpectedMeanSquares");
  ASSERT_EQ(e.size(), 1u) << run.log;
  EXPECT_EQ(trim(ktltest::text(e[0], 1, "ExpectedMeanSquare")), "0");
  EXPECT_EQ(trim(ktltest::text(e[0], 2, "ExpectedMeanSquare")), "Var(Error) + 9 Var(Worker)");
  std::string m = ktltest::catalogText(172, 233);
  EXPECT_NE(run.log.find(m), std::string::npos) << run.log;
  EXPECT_TRUE(tables(run, "RandomModelANOVA").empty());
}


// Type II on the balanced machines: its hypotheses are those of Type III.
TEST(KtlRandom, MachinesTypeTwoBalanced) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "random_machines_ss2", "proc ktl data=machines; class Worker Machine; model score = Machine Worker "
                             "Machine*Worker / ss2; random Worker Machine*Worker / test; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  checkType(run, ems()["machines"]["type3"], 0, 2);
}

}  // namespace
