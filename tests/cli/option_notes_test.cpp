// Options and forms of the procedures through the qor program: the options
// that act on nothing are named once in the log; RIDGE= changes the fit it
// should; METHOD=MIVQUE0 says which parameters it cannot estimate.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace option_notes {

struct StepRun {
  int exitCode = -1;
  std::string log;
  qor::host::Document doc;
};

std::string freshDir() {
  static int serial = 0;
  std::string dir = ::testing::TempDir() + "/qor_opts_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  return dir;
}

StepRun runStep(const std::string& program, const std::string& data = QOR_SOURCE_DIR "/examples/data") {
  std::string dir = freshDir();
  std::ofstream(dir + "/p.qor") << program;
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + data + " --log " + dir +
                    "/p.log --listing /dev/null --json " + dir + "/p.json >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  StepRun r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(dir + "/p.log");
  std::string err;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(dir + "/p.json"), &r.doc, &err)) << err;
  return r;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string noteFor(const std::string& option) { return "The option " + option + " has no effect in this release."; }

TEST(InertOptions, EachGivenOneIsNamedOnceAndTheStepRuns) {
  struct Case {
    const char* program;
    std::vector<std::string> named;
  } cases[] = {
      {"proc norva data=machines maxtime=5 info;\n class Worker Machine;\n model score = Machine / e4 dfp=3;\n"
       " random Worker / giu gciu;\n random Worker*Machine / giu;\nrun;\n",
       {"MAXTIME=", "INFO", "DFP=", "E4", "GCIU", "GIU"}},
      {"proc norva data=orthodont;\n class Subject Sex;\n model distance = age Sex;\n"
       " repeated / subject=Subject type=cs localvar pomder=0.01 pomtol=1e-6;\nrun;\n",
       {"LOCALVAR", "POMDER=", "POMTOL="}},
      {"proc tarnvel data=cbpp cf=0.3 fdigits=8 scoremod chol thread(bufsize=64);\n class herd period;\n"
       " model incidence/size = period / dist=binomial itprint noscale;\n"
       " random intercept / subject=herd nofullz;\nrun;\n",
       {"CF=", "FDIGITS=", "SCOREMOD", "CHOL", "BUFSIZE=", "ITPRINT", "NOSCALE", "NOFULLZ"}},
  };
  for (const Case& c : cases) {
    StepRun r = runStep(c.program);
    EXPECT_EQ(r.exitCode, 0) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 1, 17)) << r.log;
    for (const std::string& o : c.named) EXPECT_EQ(occurrences(r.log, noteFor(o)), 1u) << o << "\n" << r.log;
    EXPECT_EQ(occurrences(r.log, "has no effect in this release."), c.named.size()) << r.log;
    EXPECT_NE(r.doc.findTable("CovParms"), nullptr) << c.program;
  }
  // Without them, no note.
  StepRun plain = runStep("proc norva data=dyestuff;\n class Batch;\n model Yield = ;\n random Batch;\nrun;\n");
  EXPECT_EQ(plain.exitCode, 0) << plain.log;
  EXPECT_FALSE(logged(plain.log, 1, 17)) << plain.log;
}

TEST(RidgeOption, SetsTheFirstRidgeOfTheOptimizer) {
  // From a start far from the optimum the Hessian is not positive definite,
  // and the ridge the optimizer first adds decides the step. The default
  // (0.3125) reaches the REML estimates of the batch and residual variances
  // (1764.05 and 2451.25, as lme4's REML fit of these data); a first ridge of
  // 1000 keeps the first step so short that it stops beside the start.
  const std::string step = ";\n class Batch;\n model Yield = ;\n random Batch;\n parms (100000) (1);\nrun;\n";
  StepRun plain = runStep("proc norva data=dyestuff" + step);
  StepRun ridged = runStep("proc norva data=dyestuff ridge=1000" + step);
  ASSERT_EQ(plain.exitCode, 0) << plain.log;
  EXPECT_NEAR(qortest::cellNumber(plain.doc, "CovParms", 0, "Estimate"), 1764.05, 0.01);
  EXPECT_NEAR(qortest::cellNumber(plain.doc, "CovParms", 1, "Estimate"), 2451.25, 0.01);
  const double firstPlain = qortest::cellNumber(plain.doc, "IterHistory", 0, "M2ResLogLike");
  const double firstRidged = qortest::cellNumber(ridged.doc, "IterHistory", 0, "M2ResLogLike");
  EXPECT_GT(std::fabs(firstRidged - firstPlain), 1.0) << firstPlain << " " << firstRidged;
  EXPECT_GT(qortest::cellNumber(ridged.doc, "CovParms", 0, "Estimate"), 1e5);
  EXPECT_FALSE(logged(ridged.log, 1, 17)) << ridged.log;
}

TEST(MivqueZero, ParametersTheEquationsDoNotReachAreNoEstimates) {
  // At the MIVQUE0 point (every parameter but the residual variance 0) the
  // correlation of SP(EXP), SP(GAU) or SP(SPH) and its derivative in the
  // range vanish: the range's equation is empty and the range is left at its
  // start, with a warning each; R is then the residual variance times I, so
  // the residual variance is the least-squares mean square of the model
  // (lm(weight ~ Time + Diet) on these data: 1179.15994025). AR(1) has a
  // derivative at 0 and warns of nothing.
  const struct {
    const char* type;
    int warnings;
  } cases[] = {{"sp(exp)(Time)", 1}, {"sp(gau)(Time)", 1}, {"sp(sph)(Time)", 1}, {"ar(1)", 0}};
  for (const auto& c : cases) {
    StepRun r = runStep(std::string("proc norva data=bodyweight method=mivque0;\n class Rat Diet;\n"
                                    " model weight = Time Diet;\n repeated / subject=Rat type=") +
                        c.type + ";\nrun;\n");
    EXPECT_EQ(r.exitCode, c.warnings ? 1 : 0) << c.type << "\n" << r.log;
    EXPECT_EQ(occurrences(r.log, "carry no information on covariance parameter 1"), (size_t)c.warnings) << r.log;
    if (c.warnings) {
      EXPECT_TRUE(logged(r.log, 337, 1195)) << r.log;
      EXPECT_NEAR(qortest::cellNumber(r.doc, "CovParms", 1, "Estimate"), 1179.15994025, 1e-6) << c.type;
    }
  }
}

TEST(TarnvelFreq, TheDfOfAFrequencyAreThoseOfItsCopiedRows) {
  // cbpp with a frequency of 1, 2 or 3 a row against the same rows written
  // out that many times: the denominator df from the ranks of [X Z]'[X Z]
  // (containment, between-within) agree.
  const std::vector<std::vector<std::string>> rows =
      qortest::readCsvRows(std::string(QOR_SOURCE_DIR) + "/examples/data/cbpp.csv");
  ASSERT_GT(rows.size(), 10u);
  const std::string dir = freshDir();
  std::ofstream freq(dir + "/cbfreq.csv"), copies(dir + "/cbcopy.csv");
  freq << "herd,incidence,size,period,f\n";
  copies << "herd,incidence,size,period,f\n";
  for (size_t i = 1; i < rows.size(); i++) {
    const std::string line = rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "," + rows[i][3];
    freq << line << "," << 1 + i % 3 << "\n";
    for (size_t k = 0; k <= i % 3; k++) copies << line << ",1\n";
  }
  freq.close();
  copies.close();
  for (const char* ddfm : {"contain", "bw"}) {
    double denDf[2];
    for (int k = 0; k < 2; k++) {
      StepRun r = runStep(std::string("proc tarnvel data=") + (k ? "cbcopy" : "cbfreq") +
                              ";\n class herd period;\n" + (k ? "" : " freq f;\n") +
                              " model incidence/size = period / dist=binomial ddfm=" + ddfm +
                              ";\n random intercept / subject=herd;\nrun;\n",
                          dir);
      EXPECT_EQ(r.exitCode, 0) << ddfm << "\n" << r.log;
      denDf[k] = qortest::cellNumber(r.doc, "Tests3", 0, "DenDF");
    }
    EXPECT_NEAR(denDf[0], denDf[1], 1e-6 * denDf[1]) << ddfm;
  }
}

}  // namespace option_notes
