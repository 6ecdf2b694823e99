// The qor program end to end: options, steps, messages and exit status.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/program.h"
#include "qor_test.h"

namespace {

struct RunResult {
  int exitCode;
  std::string log;
  std::string listing;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult runQor(const std::string& program, const std::string& extra = "") {
  // Tests run in parallel: every run gets files of its own.
  static int serial = 0;
  std::string dir = ::testing::TempDir() + "/qor_cli_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::string prog = dir + "/cli_test.qor";
  std::ofstream(prog) << program;
  std::string log = dir + "/cli_test.log", listing = dir + "/cli_test.lst";
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + prog + " --log " + log + " --listing " + listing +
                    " " + extra + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log), readFile(listing)};
}

TEST(QorProgram, StepOfAProcedureNotYetAvailable) {
  RunResult r = runQor(std::string("proc ktl data=warpbreaks;\n  model breaks = wool;\nrun;\nquit;\n"),
                       std::string("--data ") + QOR_SOURCE_DIR + "/examples");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.log.find("ERROR: The KTL procedure is not available"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("highest return code 1012"), std::string::npos) << r.log;
}

TEST(QorProgram, BadProgramsGetNumberedErrors) {
  struct Case {
    const char* program;
    const char* message;
  } cases[] = {
      {"proc nosuch; run;", "Procedure NOSUCH not found."},
      {"proc ktl; /* never closed", "Unterminated comment starting at line 1"},
      {"title 'x;\n", "Unterminated quoted string starting at line 1"},
      {"frobnicate x;", "Statement is not valid or it is used out of proper order: FROBNICATE"},
      {"%let x;", "Expected = in the %LET statement."},
      {"libname 1bad '.';", "The LIBNAME statement is not valid: The library name \"1bad\" is not valid."},
  };
  for (const Case& c : cases) {
    RunResult r = runQor(c.program);
    EXPECT_EQ(r.exitCode, 2) << c.program;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.program << "\n" << r.log;
  }
}

TEST(QorProgram, UsageAndEmptyPrograms) {
  EXPECT_EQ(runQor("options linesize=100; %let a = 1;\n* a comment statement;\nlibname keep '/tmp';\n").exitCode, 0);
  int status = std::system((std::string(QOR_BIN_DIR) + "/qor --help >/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  status = std::system((std::string(QOR_BIN_DIR) + "/qor --no-such-option x >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 64);
  status = std::system((std::string(QOR_BIN_DIR) + "/qor /no/such/file.qor >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(ProgramReader, SplitsStepsAndKeepsLines) {
  std::string cleaned, error;
  int64_t line = 0;
  auto st = qor::host::splitStatements(
      "/* head\n comment */ proc norva data=a;\n class g; * note here;\n model y = a*b / s;\nrun;\n"
      "title 'semi;colon';",
      &cleaned, &error, &line);
  ASSERT_TRUE(error.empty());
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0].keyword, "PROC");
  EXPECT_EQ(st[0].line, 2);
  EXPECT_EQ(st[1].keyword, "CLASS");
  EXPECT_EQ(st[2].keyword, "MODEL");
  EXPECT_NE(st[2].text.find("a*b"), std::string::npos);
  EXPECT_EQ(st[2].line, 4);
  EXPECT_EQ(st[3].keyword, "RUN");
  EXPECT_EQ(st[4].keyword, "TITLE");
  EXPECT_NE(st[4].text.find("semi;colon"), std::string::npos);
  EXPECT_EQ(cleaned.size(), std::string("/* head\n comment */ proc norva data=a;\n class g; * note here;\n"
                                        " model y = a*b / s;\nrun;\ntitle 'semi;colon';")
                                .size());
  EXPECT_TRUE(qor::host::isInteractiveProcedure("anova"));
  EXPECT_EQ(qor::host::moduleOfProcedure("Tarnvel"), "qortarnv");
}

}  // namespace
