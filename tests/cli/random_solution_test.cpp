// The random-effect solutions of a subject-wise fit through the qor program:
// the SolutionR table of the JSON document against the EBLUPs written densely,
// G Z_s' V_s^-1 (y_s - X_s b) subject by subject at the fit's own estimates.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/program.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

using qor::host::Document;
using qor::host::OutputCell;
using qor::host::OutputTable;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CliRun {
  int exitCode = -1;
  std::string log;
  Document doc;
};

// Runs the program through the qor binary with --data on the shared data.
CliRun runCli(const std::string& program) {
  static int serial = 0;
  const std::string dir =
      ::testing::TempDir() + "/qor_solr_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/prog.qor") << program;
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/prog.qor --data " +
                          qortest::sharedPath("data") + " --log " + dir + "/run.log --listing /dev/null --json " +
                          dir + "/out.json >/dev/null 2>&1";
  CliRun r;
  const int status = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = readText(dir + "/run.log");
  std::string err;
  if (!qor::host::parseJsonDocument(readText(dir + "/out.json"), &r.doc, &err)) ADD_FAILURE() << err;
  return r;
}

double num(const OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t->rows.size()) return std::nan("");
  const OutputCell& cell = t->rows[row][(size_t)c];
  if (cell.kind == OutputCell::Integer) return (double)cell.integer;
  if (cell.kind == OutputCell::Text) return std::stod(cell.text);
  return cell.number;
}

std::string txt(const OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t->rows.size()) return "";
  std::string s = t->rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// Solves A x = b in place (A n x n, symmetric positive definite) by Cholesky.
std::vector<double> solveSpd(std::vector<double> A, std::vector<double> b, size_t n) {
  for (size_t j = 0; j < n; j++) {
    for (size_t k = 0; k < j; k++) A[j * n + j] -= A[j * n + k] * A[j * n + k];
    A[j * n + j] = std::sqrt(A[j * n + j]);
    for (size_t i = j + 1; i < n; i++) {
      for (size_t k = 0; k < j; k++) A[i * n + j] -= A[i * n + k] * A[j * n + k];
      A[i * n + j] /= A[j * n + j];
    }
  }
  for (size_t i = 0; i < n; i++) {
    for (size_t k = 0; k < i; k++) b[i] -= A[i * n + k] * b[k];
    b[i] /= A[i * n + i];
  }
  for (size_t i = n; i-- > 0;) {
    for (size_t k = i + 1; k < n; k++) b[i] -= A[k * n + i] * b[k];
    b[i] /= A[i * n + i];
  }
  return b;
}

struct Subject {
  std::string name;
  std::vector<double> days, reaction;
};

// sleepstudy's subjects in the order of their first row (the file is sorted).
std::vector<Subject> sleepstudySubjects() {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::vector<Subject> out;
  for (size_t i = 1; i < rows.size(); i++) {
    if (rows[i].size() < 3) continue;
    if (out.empty() || out.back().name != rows[i][2]) out.push_back({rows[i][2], {}, {}});
    out.back().reaction.push_back(std::stod(rows[i][0]));
    out.back().days.push_back(std::stod(rows[i][1]));
  }
  return out;
}

// u_s = G Z_s' V_s^-1 (y_s - X_s b) with Z_s = X_s = [1 Days], V_s = Z_s G Z_s' + s2 I.
std::vector<double> denseEblups(const Subject& s, const double G[2][2], double s2, const double b[2]) {
  const size_t n = s.days.size();
  std::vector<double> V(n * n), r(n);
  for (size_t i = 0; i < n; i++) {
    const double zi[2] = {1.0, s.days[i]};
    r[i] = s.reaction[i] - b[0] - b[1] * s.days[i];
    for (size_t j = 0; j < n; j++) {
      const double zj[2] = {1.0, s.days[j]};
      double v = i == j ? s2 : 0.0;
      for (int a = 0; a < 2; a++)
        for (int c = 0; c < 2; c++) v += zi[a] * G[a][c] * zj[c];
      V[i * n + j] = v;
    }
  }
  const std::vector<double> w = solveSpd(V, r, n);
  double zw[2] = {0, 0};
  for (size_t i = 0; i < n; i++) {
    zw[0] += w[i];
    zw[1] += s.days[i] * w[i];
  }
  return {G[0][0] * zw[0] + G[0][1] * zw[1], G[1][0] * zw[0] + G[1][1] * zw[1]};
}

}  // namespace

// Under VC the subject's two effects are separate blocks of one subject's
// equations. The run once ended after SolutionF: the data pass kept no
// observation records for a diagonal G, and the table reloads them. Its
// Subject labels once advanced with every row (Intercept 308, Days 309, ...).
TEST(RandomSolutionThroughTheProgram, SleepstudyEblupsAndLabelsUnderVcAndUn) {
  const std::vector<Subject> subjects = sleepstudySubjects();
  ASSERT_EQ(subjects.size(), 18u);
  for (const char* type : {"", " type=un"}) {
    SCOPED_TRACE(type[0] ? type : "vc");
    const CliRun r = runCli(std::string("proc norva data=sleepstudy;\n  class Subject;\n"
                                        "  model Reaction = Days / solution;\n"
                                        "  random intercept Days / subject=Subject solution") +
                            type + ";\nrun;\n");
    EXPECT_EQ(r.exitCode, 0) << r.log;
    const OutputTable* cp = r.doc.findTable("CovParms");
    const OutputTable* sf = r.doc.findTable("SolutionF");
    const OutputTable* sr = r.doc.findTable("SolutionR");
    ASSERT_NE(cp, nullptr) << r.log;
    ASSERT_NE(sf, nullptr) << r.log;
    ASSERT_NE(sr, nullptr) << r.log;
    // G and the residual variance as the fit estimated them.
    double G[2][2] = {{0, 0}, {0, 0}}, s2;
    if (type[0]) {
      ASSERT_EQ(cp->rows.size(), 4u);
      G[0][0] = num(cp, 0, "Estimate");
      G[0][1] = G[1][0] = num(cp, 1, "Estimate");
      G[1][1] = num(cp, 2, "Estimate");
      s2 = num(cp, 3, "Estimate");
    } else {
      ASSERT_EQ(cp->rows.size(), 3u);
      G[0][0] = num(cp, 0, "Estimate");
      G[1][1] = num(cp, 1, "Estimate");
      s2 = num(cp, 2, "Estimate");
    }
    ASSERT_EQ(sf->rows.size(), 2u);
    const double b[2] = {num(sf, 0, "Estimate"), num(sf, 1, "Estimate")};
    ASSERT_EQ(sr->rows.size(), 2 * subjects.size());
    for (size_t s = 0; s < subjects.size(); s++) {
      const std::vector<double> u = denseEblups(subjects[s], G, s2, b);
      for (size_t k = 0; k < 2; k++) {
        const size_t i = 2 * s + k;
        SCOPED_TRACE(i);
        EXPECT_EQ(txt(sr, i, "Effect"), k == 0 ? "Intercept" : "Days");
        EXPECT_EQ(num(sr, i, "Subject"), std::stod(subjects[s].name));
        // The printed estimates carry about 9 significant digits.
        EXPECT_NEAR(num(sr, i, "Estimate"), u[k], 1e-6 * std::max(1.0, std::fabs(u[k])));
      }
    }
  }
}

// The same statements in the test session.
TEST(RandomSolutionThroughTheProgram, SleepstudyVcInTheTestSession) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string program = "proc norva data='" + qortest::sharedPath("data/sleepstudy.csv") +
                              "';\n  class Subject;\n  model Reaction = Days / solution;\n"
                              "  random intercept Days / subject=Subject solution;\nrun;\n";
  const int64_t rc = qor::host::runProgram(qortest::session(), program, "vc.qor");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(qor::host::currentDocument().findTable("SolutionR"), nullptr);
}
