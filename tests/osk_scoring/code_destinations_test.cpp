// The destinations of CODE statements in one NORVA step with two BY groups:
// a file both groups append to under one header, a second statement on the
// same file, the listing and the log, a path in a missing directory, an
// unknown FORMAT on an existing file, a catalog entry in a library directory
// and an access request; a GROUP= prefix refused before an existing file is
// touched; then the refusal of a name that could end a statement of the
// program, for a file and a catalog entry.
#include <sys/stat.h>

#include "scoring_fixture.h"

namespace {

using namespace scoretest;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const char* kDestinations =
    "libname fits '@DIR@/lib';\n"
    "proc norva data=warpbreaks; by wool; class tension; model breaks = tension;\n"
    "  code file='@DIR@/by.txt';\n"
    "  code file='@DIR@/by.txt';\n"
    "  code file=print;\n"
    "  code file=Log;\n"
    "  code;\n"
    "  code file='@DIR@/nodir/x.txt';\n"
    "  code file='@DIR@/keep.txt' format=nosuch8.;\n"
    "  code catalog=fits.progs.tg.source;\n"
    "  code catalog=work.c2.e.source (read=secretpw);\n"
    "run;\n"
    "proc norva data=warpbreaks; class tension; model breaks = tension;\n"
    "  code file='@DIR@/both.txt' catalog=work.c3;\n"
    "run;\n";

TEST(CodeDestinations, EachDestinationWrittenWholeOrNotAtAll) {
  const std::string dir = freshDir("dest");
  mkdir((dir + "/lib").c_str(), 0755);
  std::ofstream(dir + "/keep.txt") << "old text\n";
  ProgramRun r = run(dir, kDestinations);
  const std::string listing = qortest::readFile(dir + "/p.lst");
  // Both BY groups append to one file under one header, each behind its guard.
  const std::string by = qortest::readFile(dir + "/by.txt");
  EXPECT_EQ(count(by, "** QOR Scoring Code for PROC Norva;"), 1) << by;
  EXPECT_EQ(count(by, "if _byvar0 = 'A'"), 1);
  EXPECT_EQ(count(by, "if _byvar0 = 'B'"), 1);
  EXPECT_EQ(count(by, "_LP0 = 0;"), 2);
  EXPECT_EQ(count(r.log, messageStem(505, 907) + dir + "/by.txt"), 1);
  // The second statement on that file: refused in the first BY group only.
  EXPECT_EQ(count(r.log, messagePart(505, 913)), 1);
  // The log gets both of its statements' programs with their headers.
  EXPECT_EQ(count(r.log, "** QOR Scoring Code for PROC Norva;"), 2);
  // A path in a missing directory: a numbered message and no file.
  EXPECT_NE(r.log.find(dir + "/nodir/x.txt cannot be opened"), std::string::npos) << r.log;
  EXPECT_FALSE(exists(dir + "/nodir"));
  // An unknown FORMAT: the existing file is left byte for byte, the key reported failed.
  EXPECT_EQ(qortest::readFile(dir + "/keep.txt"), "old text\n");
  EXPECT_NE(r.log.find(messageStem(505, 905)), std::string::npos);
  EXPECT_NE(r.log.find("could not write the scoring program file " + dir + "/keep.txt"), std::string::npos);
  EXPECT_NE(r.log.find("could not write the scoring program file " + dir + "/nodir/x.txt"), std::string::npos);
  EXPECT_NE(r.log.find("wrote the scoring program file " + dir + "/by.txt"), std::string::npos);
  // The catalog entry lands in the library's directory.
  const std::string entry = qortest::readFile(dir + "/lib/PROGS.TG.SOURCE.txt");
  EXPECT_NE(entry.find("_LP0 = 0;"), std::string::npos);
  EXPECT_EQ(entry.find("QOR Scoring Code"), std::string::npos);
  EXPECT_NE(r.log.find(messageStem(505, 909) + "FITS.PROGS.TG.SOURCE"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("wrote the scoring program catalog entry FITS.PROGS.TG.SOURCE"), std::string::npos);
  // An access request is refused and its value is shown nowhere.
  EXPECT_NE(r.log.find(messageStem(505, 925)), std::string::npos);
  EXPECT_EQ(r.log.find("secretpw"), std::string::npos);
  EXPECT_EQ(listing.find("secretpw"), std::string::npos);
  EXPECT_FALSE(exists(dir + "/C2.E.SOURCE.txt"));
  // FILE= with CATALOG=: refused, and the step that wrote nothing says so.
  EXPECT_NE(r.log.find(messagePart(505, 901)), std::string::npos);
  EXPECT_NE(r.log.find("NORVA" + messagePart(505, 918)), std::string::npos) << r.log;
  EXPECT_FALSE(exists(dir + "/both.txt"));
}

TEST(CodeDestinations, ListingGetsTheProgramWithoutHeader) {
  const std::string dir = freshDir("list");
  run(dir, "proc norva data=warpbreaks; class tension; model breaks = tension; code file=print; run;");
  const std::string listing = qortest::readFile(dir + "/p.lst");
  EXPECT_NE(listing.find("*** Compute Linear Predictors;"), std::string::npos);
  EXPECT_EQ(listing.find("QOR Scoring Code"), std::string::npos);
}

// A GROUP= prefix that is not a name is refused before the destination is
// touched: the file that was there stays byte for byte, and its key is
// reported failed.
TEST(CodeDestinations, RefusedPrefixLeavesAnExistingFileAsItWas) {
  const std::string dir = freshDir("prefix");
  std::ofstream(dir + "/keep.txt") << "old text\n";
  ProgramRun r = run(dir,
                     "options validvarname=any;\n"
                     "proc norva data=warpbreaks; class tension; model breaks = tension;\n"
                     "  code file='@DIR@/keep.txt' group='a b'n; run;");
  EXPECT_EQ(qortest::readFile(dir + "/keep.txt"), "old text\n");
  EXPECT_NE(r.log.find(messagePart(505, 903)), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(messageStem(505, 904) + "a_b is used"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("could not write the scoring program file " + dir + "/keep.txt"), std::string::npos);
  EXPECT_EQ(r.log.find(messageStem(505, 907)), std::string::npos);
}

TEST(CodeNames, NameThatCouldEndAStatementIsRefused) {
  const std::string dir = freshDir("names");
  std::ofstream(dir + "/weird.csv") << "y,\"x;y\"\n1,2\n2,3.5\n3,3\n4,5\n";
  ProgramRun r = run(dir,
                     "options validvarname=any; libname dd '@DIR@';\n"
                     "proc norva data=dd.weird; model y = 'x;y'n; code file='@DIR@/w.txt';\n"
                     "  code catalog=dd.progs.w.source; run;");
  EXPECT_GE(count(r.log, messageStem(505, 921) + "x;y"), 2) << r.log;
  EXPECT_FALSE(exists(dir + "/w.txt"));
  // Neither destination is written, and service end says so for each.
  EXPECT_FALSE(exists(dir + "/PROGS.W.SOURCE.txt"));
  EXPECT_NE(r.log.find("could not write the scoring program file " + dir + "/w.txt"), std::string::npos);
  EXPECT_NE(r.log.find("could not write the scoring program catalog entry DD.PROGS.W.SOURCE"), std::string::npos)
      << r.log;
  EXPECT_NE(r.exitCode, 0);
}

}  // namespace
