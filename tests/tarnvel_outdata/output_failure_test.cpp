// An OUTPUT data set that cannot be finished: a failing OUTPUT pass ends the
// step with a numbered error and a failing return code and leaves no file;
// so does a data set the host cannot write at the step's end. Graphics that
// the run turned off draw no residual panel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "data/libraries.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata_run.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_output_failure_test {

namespace {

const char* kCsv = "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,5.2\n2,4,7.8\n1,5,10.1\n2,6,12.2\n";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int32_t gFailWith = 0;
// The OUTPUT pass runs and then reports the failure under test.
int32_t failingOutput(TvlProcState* s, int32_t status) {
  tvlDefaultStages().o(s, status);
  return gFailWith;
}

int64_t runWithOutput(const std::string& dir, int32_t failWith) {
  gFailWith = failWith;
  tvlStages = tvlDefaultStages();
  tvlStages.o = failingOutput;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "TARNVEL", [] { tvlmain(nullptr); },
      "TARNVEL DATA='" + dir + "/d.csv'; class g; model y = g x; output out=ofail.p pred=p resid=r; run;", 1);
  tvlStages = tvlDefaultStages();
  return rc;
}

TEST(TarnvelOutputFailure, FailingPassEndsTheStepAndKeepsNoDataSet) {
  const std::string dir = tvloutdata::fixtureDir("d", kCsv);
  std::string error;
  ASSERT_TRUE(qor::host::defineLibrary("ofail", dir, &error)) << error;
  // 0 and 1 (nothing to write) are no failure; the data set is kept.
  for (int32_t code : {0, 1}) {
    std::remove((dir + "/p.csv").c_str());
    EXPECT_EQ(runWithOutput(dir, code), 0) << code;
    EXPECT_EQ(qortest::findMessage(839, 1290), nullptr) << code;
    EXPECT_TRUE(exists(dir + "/p.csv")) << code;
  }
  for (int32_t code : {2, 6, 35}) {
    std::remove((dir + "/p.csv").c_str());
    EXPECT_EQ(runWithOutput(dir, code), QOR_RC_OUTPUT_FAILURE) << code;
    const qor::host::LogEntry* m = qortest::findMessage(839, 1290);
    ASSERT_NE(m, nullptr) << code;
    EXPECT_EQ(m->kind, qor::host::LogEntry::Error);
    EXPECT_NE(m->text.find(std::to_string(code)), std::string::npos) << m->text;
    EXPECT_FALSE(exists(dir + "/p.csv")) << code;
  }
}

// Through ./qor: the data set's file is a directory, so the host cannot
// write it when the step ends; the step fails and the directory stays as it was.
TEST(TarnvelOutputFailure, DataSetTheHostCannotWriteFailsTheStep) {
  const std::string dir = tvloutdata::fixtureDir("d", kCsv);
  ASSERT_EQ(::mkdir((dir + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/lib/p.csv").c_str(), 0755), 0);
  const tvloutdata::Run r = tvloutdata::runProgram(
      "output_unwritable",
      "libname bad '" + dir + "/lib';\n"
      "proc tarnvel data=d; class g; model y = g x; output out=bad.p pred=p; run;",
      dir);
  EXPECT_EQ(r.exitStatus, 2) << r.log;
  EXPECT_NE(r.log.find("The output data set BAD.P could not be written"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("return code 120"), std::string::npos) << r.log;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/lib/p.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(TarnvelOutputFailure, GraphicsOffDrawsNoResidualPanel) {
  const std::string dir = tvloutdata::fixtureDir("d", kCsv);
  const std::string program = "proc tarnvel data=d plots=residualpanel; class g; model y = g x; run;";
  const std::string json = dir + "/panel.json";
  for (const bool off : {false, true}) {
    const tvloutdata::Run r =
        tvloutdata::runProgram(off ? "panel_off" : "panel_on", program, dir,
                               std::string("--json ") + json + (off ? " --no-graphics" : ""));
    EXPECT_EQ(r.exitStatus, 0) << r.log;
    qor::host::Document d;
    std::string error;
    ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(json), &d, &error)) << error;
    EXPECT_EQ(d.graphs.size(), off ? 0u : 1u) << off;
    EXPECT_NE(d.findTable("Tests3"), nullptr);
  }
}

}  // namespace

}  // namespace tarnvel_outdata_output_failure_test
