// Fits through ./qor with the optimization bridge, read back from the JSON
// document: cbpp's binomial model without random effects against the
// reference's -2 log likelihood and information criteria.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace {

using nlohmann::json;

qor::host::Document runProgram(const std::string& name, const std::string& program, int* exitStatus) {
  const std::string dir = ::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " QOR_SHARED_DIR "/data --out " +
                          dir + " --log " + base + ".log --json " + base + ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  qor::host::Document doc;
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << name << error;
  return doc;
}

TEST(TarnvelProgramFit, BinomialModelWithoutRandomEffectsGivesTheReferenceFitStatistics) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_glm"];
  // The reference's program without EMPIRICAL=, whose sandwich is not built.
  int exitStatus = 0;
  const qor::host::Document doc = runProgram(
      "cbpp_glm", "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial solution covb; run;",
      &exitStatus);
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* t = doc.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  const int value = t->columnIndex("Value");
  ASSERT_GE(value, 0);
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  ASSERT_GE(t->rows.size(), 6u);
  for (size_t r = 0; r < 6; r++) {
    const double want = c["fitstats"][keys[r]].get<double>();
    EXPECT_NEAR(t->rows[r][(size_t)value].number, want, 1e-6 * std::fabs(want)) << keys[r];
  }
}

}  // namespace
