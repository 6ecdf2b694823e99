// The COVTEST messages end to end through ./qor: each program reaches one
// message, whose catalog text with its arguments must appear in the log (or
// as the footnote of the Covtests table) the expected number of times; and
// MAXITER= of a refit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_covtest_covtest_messages_test {

namespace {

// The text of a catalog entry from its file, its directives (%d, %g, %*s)
// replaced by the given arguments in order.
std::string catalogText(const std::string& file, int number, const std::vector<std::string>& args) {
  const std::string text = qortest::readFile(std::string(QOR_SOURCE_DIR) + "/host/catalogs/" + file);
  const std::string key = "\n" + std::to_string(number) + " ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "<no catalog entry " + std::to_string(number) + ">";
  const size_t start = at + key.size() + 2;  // past the severity letter
  std::string format = text.substr(start, text.find('\n', start) - start);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string("*-0123456789.").find(format[j]) != std::string::npos) j++;
    out += next < args.size() ? args[next++] : "<missing argument>";
    i = j;
  }
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

std::string fixtureDirectory() {
  const std::string dir = ::testing::TempDir() + "/covtest_messages_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  for (const char* name : {"cbpp", "machines_unbalanced", "sleepstudy"})
    std::ofstream(dir + "/" + name + ".csv") << qortest::readFile(qortest::sharedPath(std::string("data/") + name + ".csv"));
  // sleepstudy in two BY groups (subjects above 340 in the second).
  {
    std::istringstream in(qortest::readFile(qortest::sharedPath("data/sleepstudy.csv")));
    std::ofstream out(dir + "/sleepby.csv");
    std::string line;
    std::getline(in, line);
    out << line << ",grp\n";
    while (std::getline(in, line)) {
      std::string subject = line.substr(line.rfind(',') + 1);
      if (!subject.empty() && subject.front() == '"') subject = subject.substr(1, subject.size() - 2);
      out << line << "," << (std::stoi(subject) > 340 ? 1 : 0) << "\n";
    }
  }
  // The overdispersion variance held far above its estimate: the herd
  // variance of the refit ends on its bound 0.
  std::ofstream(dir + "/bighp.csv") << "CovP1,CovP2\n.,3\n";
  return dir;
}

TEST(TarnvelCovtestMessages, EachMessageIsLoggedWithItsArguments) {
  const std::string dir = fixtureDirectory();
  const std::string cbpp = "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial; ";
  const std::string herds = cbpp + "random intercept period / subject=herd; ";
  const std::string sleep =
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
      "type=un; ";
  struct Message {
    int number;
    std::vector<std::string> args;
    size_t times;
  };
  struct Case {
    const char* what;
    std::string program;
    std::vector<Message> messages;
    std::vector<bool> emptyRows;  // per Covtests row: rejected (no objective)
  } cases[] = {
      {"below a lower bound", cbpp + "random intercept / subject=herd; covtest 'neg' -1; run;", {{728, {"1", "0"}, 1}},
       {true}},
      {"above an upper bound", cbpp + "random period / subject=herd type=ar(1); covtest 'rho' 0.5 2; run;",
       {{729, {"2", "1"}, 1}}, {true}},
      // Variances in units of the profiled scale held at nonzero values:
      // the refit would hold value / scale and test other values.
      {"a scaled parameter held at a nonzero value",
       sleep + "covtest 'held' 600 0 30; covtest 'zero' 0 0 30; covtest 'zeros' 0 0 0; run;", {{731, {}, 2}},
       {true, true, false}},
      // An R-side VC statement without SUBJECT= keeps the residual scale
      // profiled behind its own variance: a set cannot hold that scale.
      {"the profiled scale of an R-side statement held",
       "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept / subject=Subject; "
       "random _residual_ / type=vc; covtest 'scale' 0 0 600; run;",
       {{727, {}, 1}}, {true}},
      {"the same in each of two BY groups",
       "proc tarnvel data=sleepby; by grp; class Subject; model Reaction = Days; random intercept / subject=Subject; "
       "random _residual_ / type=vc; covtest 'scale' 0 0 600; run;",
       {{727, {}, 2}}, {true}},
      {"a free parameter on a bound, without and after the restart",
       herds + "covtest 'big' testdata=bighp; covtest 'again' testdata=bighp / restart; run;",
       {{735, {"big"}, 1}, {734, {"again"}, 1}}, {false, false}},
      {"the same with restricted estimates",
       herds + "covtest 'big' testdata=bighp / est; covtest 'again' testdata=bighp / est restart; run;",
       {{742, {"big"}, 1}, {741, {"again"}, 1}}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    int status = -1;
    const qor::host::Document doc = tarnvelfit::runProgramIn("covtest_message", c.program, dir, &status, &log);
    EXPECT_TRUE(status == 0 || status == 1) << status;  // return code 4 with warnings
    for (const Message& m : c.messages) {
      const std::string text = catalogText("839_covtest.txt", m.number, m.args);
      EXPECT_EQ(occurrences(log, text), m.times) << text << "\n" << log;
    }
    const qor::host::OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    const int objective = t->columnIndex("Objective");
    ASSERT_GE(objective, 0);
    ASSERT_EQ(t->rows.size(), c.emptyRows.size());
    for (size_t r = 0; r < c.emptyRows.size(); r++) EXPECT_EQ(t->rows[r][(size_t)objective].missing(), c.emptyRows[r]) << r;
  }
  // PARMS NOBOUND: the footnote says that the p-values take no bound into account.
  const qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_nobound", cbpp + "random intercept / subject=herd; parms / nobound; covtest 'zero' zerog; run;", dir);
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->footnotes.size(), 1u);
  EXPECT_EQ(occurrences(t->footnotes[0], catalogText("0_covtest.txt", 842, {})), 1u) << t->footnotes[0];
  EXPECT_EQ(occurrences(t->footnotes[0], catalogText("0_covtest.txt", 845, {})), 1u) << t->footnotes[0];
}

// MAXITER= bounds the refit: a limit the refit reaches leaves the row
// empty without a message; a sufficient one gives the row of the default.
// The refit of the Laplace fit's ZEROG is the fit without random effects.
TEST(TarnvelCovtestMessages, MaxiterBoundsTheRefit) {
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"covtest_maxiter",
       "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
       "type=un; covtest 'default' diagg; covtest 'one' diagg / maxiter=1; covtest 'enough' diagg / maxiter=200; run;"},
      {"covtest_maxiter_zerog",
       "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial; "
       "random intercept / subject=herd; covtest 'default' zerog; covtest 'one' zerog / maxiter=1; "
       "covtest 'enough' zerog / maxiter=200; run;"},
      // A multinomial pseudo-likelihood fit refits its last pseudo-model itself.
      {"covtest_maxiter_multinomial_pl",
       "proc tarnvel data=housing; class Infl Type Cont Sat; model Sat = Infl Cont / dist=multinomial link=glogit; "
       "random intercept / subject=Type group=Sat; freq Freq; covtest 'default' homogeneity; "
       "covtest 'one' homogeneity / maxiter=1; covtest 'enough' homogeneity / maxiter=200; run;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const qor::host::Document doc = tarnvelfit::runProgramIn(c.name, c.program, QOR_SHARED_DIR "/data", nullptr, &log);
    const qor::host::OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    const int objective = t->columnIndex("Objective"), note = t->columnIndex("Note");
    ASSERT_GE(objective, 0);
    EXPECT_FALSE(t->rows[0][(size_t)objective].missing());
    EXPECT_TRUE(t->rows[1][(size_t)objective].missing());
    EXPECT_EQ(t->rows[1][(size_t)note].text, "");
    EXPECT_EQ(t->rows[2][(size_t)objective].number, t->rows[0][(size_t)objective].number);
    EXPECT_EQ(log.find("The optimization"), std::string::npos) << log;
  }
}

// The refit's MAXITER= bounds that refit only: BY groups of the same data
// give the same fit (from a start that needs nine iterations), where the
// next group's fit once ran under the limit of the group before and stopped
// after one iteration (and the history's first row counted the evaluations
// of the group before).
TEST(TarnvelCovtestMessages, MaxiterOfARefitDoesNotCarryIntoTheNextByGroup) {
  const std::string dir = tarnvelfit::runDirectory() + "/covtest_maxiter_by";
  mkdir(dir.c_str(), 0755);
  {
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
    std::ofstream out(dir + "/sleep2.csv");
    out << "g,Reaction,Days,Subject\n";
    for (int g = 1; g <= 2; g++)
      for (size_t i = 1; i < rows.size(); i++)
        if (rows[i].size() == 3) out << g << "," << rows[i][0] << "," << rows[i][1] << "," << rows[i][2] << "\n";
  }
  const qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_maxiter_by",
      "proc tarnvel data=sleep2; by g; class Subject; model Reaction = Days; random intercept Days / "
      "subject=Subject type=un; parms (100) (0) (10) (100); covtest 'one' diagg / maxiter=1; run;",
      dir);
  for (const char* name : {"IterHistory", "ConvergenceStatus", "CovParms"}) {
    SCOPED_TRACE(name);
    const qor::host::OutputTable* first = doc.findTable(name, 0);
    const qor::host::OutputTable* second = doc.findTable(name, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->rows.size(), second->rows.size());
    for (size_t r = 0; r < first->rows.size(); r++)
      for (size_t c = 0; c < first->rows[r].size(); c++) {
        EXPECT_EQ(first->rows[r][c].text, second->rows[r][c].text) << r << " " << c;
        EXPECT_EQ(first->rows[r][c].integer, second->rows[r][c].integer) << r << " " << c;
        const double a = first->rows[r][c].number, b = second->rows[r][c].number;
        if (!std::isnan(a) || !std::isnan(b)) {
          EXPECT_NEAR(a, b, 1e-9 * std::fabs(a)) << r << " " << c;
        }
      }
  }
}

}  // namespace

}  // namespace tarnvel_covtest_covtest_messages_test
