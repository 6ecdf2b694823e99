// The qor program end to end: options, steps, messages and exit status.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/catalog.h"
#include "core/program.h"
#include "output/document.h"
#include "output/renderers.h"
#include "cli_messages.h"
#include "qor_test.h"

namespace {

using qortest::readFile;

struct RunResult {
  int exitCode;
  std::string log;
  std::string listing;
};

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
  // Satterthwaite degrees of freedom of a multinomial model with random
  // effects are not built (their pass loads the linearized model's rows).
  RunResult r = runQor(std::string("proc tarnvel data=warpbreaks;\n  class wool tension;\n"
                                   "  model tension = breaks / dist=multinomial ddfm=satterthwaite;\n"
                                   "  random intercept / subject=wool;\nrun;\nquit;\n"),
                       std::string("--data ") + QOR_SOURCE_DIR + "/examples/data");
  EXPECT_EQ(r.exitCode, 2);
  // Which stage comes first depends on how far the procedure is built.
  EXPECT_NE(r.log.find("stage of the procedure is not available in this release."), std::string::npos) << r.log;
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

namespace {

struct Outputs {
  std::string dir, program;
  // The files a run may write besides its log, its listing and the program.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "prog.qor" && n != "run.log" && n != "run.lst" && n != "sub" &&
            n != "plain")
          names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

Outputs freshOutputs(const std::string& program) {
  Outputs o;
  // A directory of its own: a name made of the pid can be a stale one of an
  // earlier run, with its files.
  std::string pattern = ::testing::TempDir() + "/qor_bad_XXXXXX";
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no temporary directory";
  o.dir = pattern;
  mkdir((o.dir + "/sub").c_str(), 0700);
  std::ofstream(o.dir + "/plain") << "x";
  o.program = o.dir + "/prog.qor";
  std::ofstream(o.program, std::ios::binary) << program;
  return o;
}

// Runs qor in dir with the given arguments (PROG, DIR stand for the program and
// the directory); the log and standard error together.
RunResult runIn(const Outputs& o, std::string args, const std::string& prefix = "") {
  for (size_t p; (p = args.find("PROG")) != std::string::npos;) args.replace(p, 4, o.program);
  for (size_t p; (p = args.find("DIR")) != std::string::npos;) args.replace(p, 3, o.dir);
  std::string cmd = prefix + std::string(QOR_BIN_DIR) + "/qor " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out + readFile(o.dir + "/run.log"), ""};
}

const char kAllOutputs[] =
    " --listing DIR/run.lst --html DIR/out.html --json DIR/out.json --table-csv Anova=DIR/anova.csv";

TEST(QorProgram, BadInputEndsWithANumberedMessageAndNoOutputFiles) {
  struct Case {
    const char* what;
    const char* program;
    const char* args;  // before the output options
    uint32_t catalog, number;
    int exit;
  } cases[] = {
      // The program file.
      {"directory", "", "DIR/sub --log DIR/run.log", 1, 11, 2},
      {"missing file", "", "DIR/none.qor --log DIR/run.log", 1, 11, 2},
      // Output files and directories.
      {"html in a missing directory", "run;", "PROG --html DIR/none/x.html", 1, 120, 2},
      {"json onto a directory", "run;", "PROG --json DIR/sub", 1, 120, 2},
      {"table csv in a missing directory", "run;", "PROG --table-csv Anova=DIR/none/a.csv", 1, 120, 2},
      {"log in a missing directory", "run;", "PROG --log DIR/none/run.log", 1, 120, 2},
      {"out missing", "run;", "PROG --out DIR/none", 1, 105, 64},
      {"data is a file", "run;", "PROG --data DIR/plain", 1, 106, 64},
      // Usage.
      {"unknown option", "run;", "PROG --frobnicate", 1, 101, 64},
      {"bad table csv", "run;", "PROG --table-csv =x", 1, 103, 64},
      {"two programs", "run;", "PROG PROG", 1, 102, 64},
      // Statements cut off by the end of the file.
      {"last statement", "options linesize=100;\nrun", "PROG --log DIR/run.log", 1, 110, 2},
      {"comment statement", "run;\n* a comment", "PROG --log DIR/run.log", 1, 111, 2},
      // System options.
      {"unknown option name", "options linsize=100;", "PROG --log DIR/run.log", 1, 114, 2},
      {"no option name", "options = = =;", "PROG --log DIR/run.log", 1, 117, 2},
      {"threads=-1", "options threads=-1;", "PROG --log DIR/run.log", 1, 115, 2},
      {"cpucount=abc", "options cpucount=abc;", "PROG --log DIR/run.log", 1, 115, 2},
      {"linesize=0", "options linesize=0;", "PROG --log DIR/run.log", 1, 115, 2},
      {"linesize without value", "options linesize;", "PROG --log DIR/run.log", 1, 116, 2},
      {"nolinesize", "options nolinesize;", "PROG --log DIR/run.log", 1, 114, 2},
      // Macro variables.
      {"%let without name", "%let = 5;", "PROG --log DIR/run.log", 1, 119, 2},
      {"%let bad name", "%let 1a-b = 5;", "PROG --log DIR/run.log", 1, 118, 2},
      // Bytes that cannot be part of a program.
      {"NUL", nullptr, "PROG --log DIR/run.log", 1, 112, 2},
      {"control byte in a string", "title 'a\x01';", "PROG --log DIR/run.log", 1, 112, 2},
      {"invalid UTF-8 procedure name", "proc \xff\xfe;\nrun;", "PROG --log DIR/run.log", 1, 113, 2},
      {"cut UTF-8 sequence", "title 'caf\xc3';", "PROG --log DIR/run.log", 1, 113, 2},
      // A table asked for that never appears: a warning and no file.
      {"table never produced", "options linesize=100;", "PROG --log DIR/run.log", 1, 121, 1},
  };
  for (const Case& c : cases) {
    std::string program = c.program ? c.program : std::string("run;\0", 5);
    Outputs o = freshOutputs(program);
    RunResult r = runIn(o, std::string(kAllOutputs) + " " + c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.what << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, c.catalog, c.number)) << c.what << ": " << c.number << "\n" << r.log;
    // A warning keeps the documents; an error leaves nothing.
    auto left = c.exit == 1 ? std::vector<std::string>{"out.html", "out.json"} : std::vector<std::string>{};
    EXPECT_EQ(o.files(), left) << c.what;
  }
}

// What a new user meets first: a data set that is not where qor looked, a
// statement without its ';', a misspelt keyword. Each message says what to do.
TEST(QorProgram, FirstMistakesSayWhatToDo) {
  struct Case {
    const char* program;
    std::vector<std::string> said;  // @ is the program's directory, in full
  } cases[] = {
      {"proc ktl data=warpbreak; class wool; model breaks = wool; run;",
       {"There is no file warpbreak.csv in the directory @ (qor's option --data DIR sets the directory of "
        "one-level data-set names)."}},
      {"proc norva data=nosuch.thing; model y = x; run;", {"The library NOSUCH is not declared."}},
      {"proc ktl data=sleepstudy;\n  class Subject\n  model Reaction = Days;\nrun;",
       {"Variable model at line 3, column 3 is not in the data set; MODEL begins a statement, so the ';' that "
        "ends the statement before it may be missing."}},
      {"proc norva data=sleepstudy;\n  class Subject;\n  model Reaction = Days / ddfm=satterthwait;\nrun;",
       {"\"SATTERTHWAITE\". Did you mean SATTERTHWAITE?"}},
  };
  for (const Case& c : cases) {
    Outputs o = freshOutputs(c.program);
    std::string csv = o.dir + "/sleepstudy.csv";
    std::FILE* f = std::fopen(csv.c_str(), "w");
    std::fputs("Reaction,Days,Subject\n250,0,a\n260,1,a\n255,0,b\n270,1,b\n", f);
    std::fclose(f);
    RunResult r = runIn(o, "PROG --log DIR/run.log --listing DIR/run.lst");
    EXPECT_EQ(r.exitCode, 2) << r.log;
    char* full = realpath(o.dir.c_str(), nullptr);
    for (std::string want : c.said) {
      size_t at = want.find('@');
      if (at != std::string::npos && full) want.replace(at, 1, full);
      EXPECT_NE(r.log.find(want), std::string::npos) << want << "\n" << r.log;
    }
    std::free(full);
    std::remove(csv.c_str());
  }
  // Without its data set no variable of the step can be looked up: said once, not once per variable.
  Outputs o = freshOutputs("proc ktl data=warpbreak; class wool tension; model breaks = wool tension; run;");
  RunResult r = runIn(o, "PROG --log DIR/run.log --listing DIR/run.lst");
  size_t said = 0;
  for (size_t p = r.log.find("cannot be looked up"); p != std::string::npos; p = r.log.find("cannot be looked up", p + 1))
    said++;
  EXPECT_EQ(said, 1u) << r.log;
}

TEST(QorProgram, MessagesShowWhereAndWhat) {
  Outputs o = freshOutputs("options linesize=100;\n  title 'x\xe2\x82';\nrun;");
  RunResult r = runIn(o, "PROG --log DIR/run.log");
  EXPECT_NE(r.log.find("Line 2, column 11: the bytes \\xE2\\x82 are not valid UTF-8 text."), std::string::npos) << r.log;
  o = freshOutputs("options linesize=100;\nproc ktl;\nrun");
  EXPECT_NE(runIn(o, "PROG --log DIR/run.log").log.find("starting at line 3"), std::string::npos);
  o = freshOutputs("options pagesize=20 linesize=300;");
  r = runIn(o, "PROG --log DIR/run.log");
  EXPECT_NE(r.log.find("The value 300 of the system option LINESIZE is not valid: a whole number from 64 to 256"),
            std::string::npos) << r.log;
  o = freshOutputs("proc caf\xc3\xa9;\nrun;");
  EXPECT_NE(runIn(o, "PROG --log DIR/run.log").log.find("Procedure CAF\xc3\xa9 not found."), std::string::npos);
}

TEST(QorProgram, GoodProgramsWriteEveryOutput) {
  const char* programs[] = {
      ("options linesize=100 pagesize=40 threads nothreads cpucount=4 debug='syn' validvarname=any;\n"
       "options threads=yes interactive=0;\n%let _a1 = 5;\n* note;\nlibname keep '/tmp';\n/* end */\n"),
      "",
      "/* only a comment */\n\n",
      "options linesize=100; \xef\xbb\xbf* caf\xc3\xa9 \t\f\r\n;",
  };
  for (const char* p : programs) {
    Outputs o = freshOutputs(p);
    RunResult r = runIn(o, "PROG --log DIR/run.log --listing DIR/run.lst --html DIR/out.html --json DIR/out.json");
    EXPECT_EQ(r.exitCode, 0) << p << "\n" << r.log;
    EXPECT_EQ(o.files(), (std::vector<std::string>{"out.html", "out.json"})) << p;
    qor::host::Document d;
    std::string err;
    EXPECT_TRUE(qor::host::parseJsonDocument(readFile(o.dir + "/out.json"), &d, &err)) << err;
  }
}

TEST(QorProgram, ADashListingIsStandardOutput) {
  Outputs o = freshOutputs("proc norva data=d;\nmodel y = ;\nrun;\n");
  std::ofstream(o.dir + "/d.csv") << "y\n1.5\n2.25\n3.0\n4.5\n";
  RunResult r = runIn(o, "PROG --log DIR/run.log --listing - --json DIR/out.json", "cd " + o.dir + " && ");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_NE(r.log.find("The Norva Procedure"), std::string::npos) << r.log;  // on standard output
  EXPECT_EQ(o.files(), (std::vector<std::string>{"d.csv", "out.json"}));  // no file named "-"
}

TEST(QorProgram, AStepEndingInErrorKeepsTheOutputOfTheRun) {
  // The host read the program; a step failed. The output of the run is still written,
  // whole, and the exit status says error.
  Outputs o = freshOutputs("options linesize=100;\nproc nosuchproc;\nrun;\n");
  RunResult r = runIn(o, "PROG --log DIR/run.log --listing DIR/run.lst --html DIR/out.html --json DIR/out.json");
  EXPECT_EQ(r.exitCode, 2) << r.log;
  EXPECT_EQ(o.files(), (std::vector<std::string>{"out.html", "out.json"}));
  qor::host::Document d;
  std::string err;
  EXPECT_TRUE(qor::host::parseJsonDocument(readFile(o.dir + "/out.json"), &d, &err)) << err;
}

TEST(QorProgram, FailedOutputWriteLeavesNoFileAndExits2) {
  // A file-size limit of zero makes every write to a file fail once it is open.
  for (const char* option : {"--html DIR/out.html", "--json DIR/out.json"}) {
    Outputs o = freshOutputs("options linesize=100;");
    RunResult r = runIn(o, std::string("PROG --listing /dev/null ") + option, "trap '' XFSZ; ulimit -f 0; exec ");
    EXPECT_EQ(r.exitCode, 2) << option << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 1, 120)) << r.log;
    EXPECT_EQ(o.files(), std::vector<std::string>{}) << option;
  }
}

// Runs qor in o.dir with standard output a pipe whose reader has gone, as
// under "qor ... | head -c1" once head quit; the signal disposition is the
// default one, which would end the run at the first write.
int runIntoClosedPipe(const Outputs& o, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  std::vector<std::string> argv = {std::string(QOR_BIN_DIR) + "/qor", o.program, "--log", o.dir + "/run.log"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDOUT_FILENO);
    if (::chdir(o.dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(QorProgram, AReaderThatQuitsEndsTheRunWithAMessageAndNoTemporaryFile) {
  const std::string step = "proc norva data=dyestuff;\n  class Batch;\n  model Yield = ;\n  random Batch;\nrun;\n";
  const std::string program = step + step;  // the second step starts at line 6
  const std::string data = qortest::sharedPath("data");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> files;  // left in the directory
    bool cut;                        // the second step is not run
  } cases[] = {
      // The listing cannot be written: the run stops after the first step, and
      // its JSON document is whole and kept.
      {"listing to the pipe", {"--data", data, "--json", "DIR/out.json"}, {"out.json"}, true},
      // The JSON document goes to the pipe: no file named "-", nothing beside.
      {"json to the pipe", {"--data", data, "--listing", "/dev/null", "--json", "-"}, {}, false},
      {"json to /dev/stdout", {"--data", data, "--listing", "/dev/null", "--json", "/dev/stdout"}, {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outputs o = freshOutputs(program);
    for (std::string& a : c.args)
      if (a.rfind("DIR", 0) == 0) a = o.dir + a.substr(3);
    int rc = runIntoClosedPipe(o, c.args);
    std::string log = readFile(o.dir + "/run.log");
    EXPECT_EQ(rc, 2) << log;
    EXPECT_TRUE(logged(log, 1, 120)) << log;
    EXPECT_NE(log.find(std::strerror(EPIPE)), std::string::npos) << log;
    EXPECT_EQ(o.files(), c.files);
    EXPECT_EQ(logged(log, 1, 123), c.cut) << log;
    if (c.cut) {
      EXPECT_NE(log.find("before line 6."), std::string::npos) << log;
      qor::host::Document d;
      std::string err;
      ASSERT_TRUE(qor::host::parseJsonDocument(readFile(o.dir + "/out.json"), &d, &err)) << err;
      size_t fits = 0;
      for (const auto& t : d.tables) fits += t.name == "CovParms";
      EXPECT_EQ(fits, 1u);
    }
  }
}

}  // namespace

namespace {

// A procedure that refuses a request with an ERROR and goes on with the rest
// of the step still fails: return code 1012, exit status 2. The same
// analysis by refits is allowed and the run succeeds.
TEST(QorProgram, AnErrorMessageFailsTheStepThatWentOn) {
  const std::string head = "proc norva data='" + qortest::sharedPath("data/orthodont.csv") +
                           "';\nclass Subject Sex;\nmodel distance = age Sex / ddfm=kr influence(effect=Subject";
  const std::string tail = ");\nrepeated / subject=Subject type=ar(1);\nrun;\n";
  RunResult refused = runQor(head + tail);
  EXPECT_EQ(refused.exitCode, 2) << refused.log;
  EXPECT_TRUE(logged(refused.log, 337, 938)) << refused.log;
  EXPECT_NE(refused.log.find("The step ended with return code 1012."), std::string::npos) << refused.log;
  EXPECT_NE(refused.listing.find("Covariance Parameter Estimates"), std::string::npos);

  RunResult refits = runQor(head + " iter=5" + tail);
  EXPECT_EQ(refits.exitCode, 0) << refits.log;
  EXPECT_EQ(refits.log.find("ERROR"), std::string::npos) << refits.log;
  EXPECT_NE(refits.listing.find("Influence Diagnostics for Levels of Subject"), std::string::npos);
}

}  // namespace
