// The data pass of a Norva BY group: the Dimensions and NObs tables of the
// orthodont, machines and sleepstudy programs against R's counts, the
// utility members read back through the host's own service, the storage
// positions of subjects out of order and of observations without a subject,
// the covariance parameter counts and the refusals of the set-up.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "covariance/nrv_cov_kernels.h"
#include "crossprod/nrv_lead_store.h"
#include "data/nrv_data_pass.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "reload/nrv_load.h"
#include "norva_fixture.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor/services.h"
#include "qor_test.h"
#include "thread_documents.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"

namespace {

using qor::host::Document;
using qor::host::OutputTable;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/norva_data_" + std::to_string(getpid()) + "_" + name;
}

std::string WriteCsv(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  std::ofstream(path) << text;
  return path;
}

// Value of the row whose first column reads label.
double RowValue(const OutputTable* t, const char* labelColumn, const std::string& label, const char* valueColumn) {
  if (!t) return -1e300;
  const int lc = t->columnIndex(labelColumn), vc = t->columnIndex(valueColumn);
  if (lc < 0 || vc < 0) return -2e300;
  for (const auto& row : t->rows) {
    std::string text = row[(size_t)lc].text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == label) return row[(size_t)vc].number;
  }
  return -3e300;
}

double Dim(const OutputTable* t, const char* label) { return RowValue(t, "Descr", label, "Value"); }
double NObs(const OutputTable* t, const char* label) { return RowValue(t, "Label", label, "N"); }

int CountLogged(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

// Runs a Norva step in this process with the real stages; after the data pass
// of every group that reaches the work memory, check sees the context.
std::function<void(NrvContext&)> gCheck;
int64_t RunStep(const std::string& data, const std::string& statements,
                const std::function<void(NrvContext&)>& check = nullptr) {
  gCheck = check;
  NrvStages saved = nrvStages;
  nrvStages.mem = [](NrvContext* c) -> int32_t {
    if (gCheck) gCheck(*c);
    return nrvmem(c);
  };
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                                "NORVA DATA='" + data + "' " + statements, 1);
  nrvStages = saved;
  gCheck = nullptr;
  return rc;
}

std::vector<double> Record(void* file, int64_t k, int32_t width) {
  std::vector<double> r((size_t)width, -1234.5);
  EXPECT_EQ(xcpntd(file, (double)k * width * 8), 0);
  EXPECT_EQ(xcread(file, r.data(), width * 8), 0);
  return r;
}

TEST(DataPass, OrthodontBySexThroughTheProgram) {
  const std::string dir = TempPath("orthodont");
  mkdir(dir.c_str(), 0700);
  nlohmann::json ref = nlohmann::json::parse(ReadFile(QOR_SHARED_DIR "/reference/norva-data/orthodont_by_sex.json"));
  const char* programs[2] = {
      "class Subject; model distance = age; random intercept / subject=Subject;",
      "class Subject; model distance = age; random intercept / subject=Subject; "
      "repeated / type=ar(1) subject=Subject;"};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(programs[k]);
    std::ofstream(dir + "/p.qor") << "proc norva data=orthodont;\nby notsorted Sex; " << programs[k] << "\nrun;\n";
    const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " QOR_SHARED_DIR "/data --log " +
                            dir + "/run.log --listing " + dir + "/run.lst --json " + dir + "/out.json >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = ReadFile(dir + "/run.log");
    // Both groups are fitted, each in the areas of its own size, with and
    // without the REPEATED part.
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_EQ(log.find("stage of the procedure is not available"), std::string::npos) << log;

    Document doc;
    std::string error;
    ASSERT_TRUE(qor::host::parseJsonDocument(ReadFile(dir + "/out.json"), &doc, &error)) << error;
    for (int g = 0; g < 2; g++) {
      const nlohmann::json& want = ref["groups"][g];
      const OutputTable* dims = doc.findTable("Dimensions", g);
      const OutputTable* nobs = doc.findTable("NObs", g);
      ASSERT_NE(dims, nullptr) << g;
      ASSERT_NE(nobs, nullptr) << g;
      EXPECT_NE(dims->byLine.find(want["Sex"].get<std::string>()), std::string::npos) << dims->byLine;
      if (k == 0) {
        EXPECT_EQ(Dim(dims, "Covariance Parameters"), want["covariance_parameters"].get<double>());
      }
      EXPECT_EQ(Dim(dims, "Columns in X"), want["columns_in_X"].get<double>());
      EXPECT_EQ(Dim(dims, "Columns in Z per Subject"), want["columns_in_Z_per_subject"].get<double>());
      EXPECT_EQ(Dim(dims, "Subjects"), want["subjects"].get<double>());
      EXPECT_EQ(Dim(dims, "Max Obs per Subject"), want["max_obs_per_subject"].get<double>());
      EXPECT_EQ(NObs(nobs, "Number of Observations Read"), want["nobs_read"].get<double>());
      EXPECT_EQ(NObs(nobs, "Number of Observations Used"), want["nobs_used"].get<double>());
      EXPECT_EQ(NObs(nobs, "Number of Observations Not Used"), 0);
    }
    EXPECT_EQ(doc.findTable("Dimensions", 2), nullptr);
  }
}

TEST(DataPass, MachinesDimensions) {
  nlohmann::json ref = nlohmann::json::parse(ReadFile(QOR_SHARED_DIR "/reference/norva-data/machines_data_pass.json"));
  const std::string data = qortest::sharedPath("data/machines.csv");
  {
    const nlohmann::json& want = ref["dimensions_one_subject"];
    EXPECT_EQ(RunStep(data, "; class Worker Machine; model score = Machine; random Worker Worker*Machine;"), 0);
    const OutputTable* dims = qor::host::currentDocument().findTable("Dimensions");
    EXPECT_EQ(Dim(dims, "Covariance Parameters"), want["covariance_parameters"].get<double>());
    EXPECT_EQ(Dim(dims, "Columns in X"), want["columns_in_X"].get<double>());
    EXPECT_EQ(Dim(dims, "Columns in Z"), want["columns_in_Z"].get<double>());
    EXPECT_EQ(Dim(dims, "Subjects"), 1);
    EXPECT_EQ(Dim(dims, "Max Obs per Subject"), 54);
  }
  {
    const nlohmann::json& want = ref["dimensions_subject_worker"];
    EXPECT_EQ(RunStep(data, "; class Worker Machine; model score = Machine; random intercept Machine / subject=Worker;"),
              0);
    const OutputTable* dims = qor::host::currentDocument().findTable("Dimensions");
    EXPECT_EQ(Dim(dims, "Columns in X"), want["columns_in_X"].get<double>());
    EXPECT_EQ(Dim(dims, "Columns in Z per Subject"), want["columns_in_Z_per_subject"].get<double>());
    EXPECT_EQ(Dim(dims, "Subjects"), want["subjects"].get<double>());
    EXPECT_EQ(Dim(dims, "Max Obs per Subject"), want["max_obs_per_subject"].get<double>());
  }
}

TEST(DataPass, MissingResponsesAndNonpositiveWeights) {
  nlohmann::json ref = nlohmann::json::parse(ReadFile(QOR_SHARED_DIR "/reference/norva-data/sleepstudy_subjects.json"));
  const nlohmann::json& want = ref["missing_copy"];
  EXPECT_EQ(RunStep(qortest::sharedPath("data/sleepstudy_missing.csv"),
                    "; model Reaction = Days; random intercept / subject=Subject; weight w;",
                    [&](NrvContext& c) { EXPECT_EQ(c.nSubjects, want["runs"].get<int>()); }),
            0);
  const OutputTable* nobs = qor::host::currentDocument().findTable("NObs");
  EXPECT_EQ(NObs(nobs, "Number of Observations Read"), want["nobs_read"].get<double>());
  EXPECT_EQ(NObs(nobs, "Number of Observations Used"), want["nobs_used"].get<double>());
  const auto* notUsed = qortest::findMessage(337, 33);
  ASSERT_NE(notUsed, nullptr);
  EXPECT_EQ(notUsed->args, (std::vector<std::string>{std::to_string(want["missing_responses"].get<int>())}));
  const auto* weights = qortest::findMessage(337, 42);
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->args, (std::vector<std::string>{std::to_string(want["nonpositive_weights"].get<int>())}));
  EXPECT_EQ(CountLogged(337, 32) + CountLogged(337, 41), 0);
  EXPECT_EQ(Dim(qor::host::currentDocument().findTable("Dimensions"), "Subjects"), want["runs"].get<double>());
  // A numeric subject: equal values apart are two subjects.
  EXPECT_EQ(RunStep(qortest::sharedPath("data/sleepstudy_moved.csv"),
                    "; model Reaction = Days; random intercept / subject=Subject;"),
            0);
  EXPECT_EQ(Dim(qor::host::currentDocument().findTable("Dimensions"), "Subjects"),
            ref["runs_rows1to5_moved_to_end"].get<double>());
}

// One missing response and one zero weight: the singular messages; a zero
// weight with a response stays in UTDATA without its excluded byte. Without
// random effects and coordinates the record is the X row, the response and
// the weight; the fit sees the response less the first used one.
TEST(DataPass, OneNotUsedAndOneZeroWeight) {
  const std::string data = WriteCsv("one.csv", "y,x,w\n1,1,1\n,2,1\n3,3,0\n4,4,2\n5,5,1\n");
  EXPECT_EQ(RunStep(data, "; model y = x / outp=pred; weight w;",
                    [](NrvContext& c) {
                      EXPECT_EQ(c.nObsUsed, 3);
                      EXPECT_EQ(c.recordWidth, c.nFixedColumns + 2);
                      ASSERT_NE(c.obsExcluded, nullptr);
                      EXPECT_EQ(c.obsExcluded[2], 0);
                      EXPECT_EQ(c.responseShift, 1);
                      EXPECT_EQ(Record(c.utData, 2, c.recordWidth), (std::vector<double>{1, 3, 3, 0}));
                      EXPECT_EQ(Record(c.utObs, 3, 1)[0], 3);
                    }),
            4);  // the used rows lie on a line: no residual variance
  EXPECT_EQ(CountLogged(337, 32), 1);
  EXPECT_EQ(CountLogged(337, 41), 1);
  EXPECT_EQ(CountLogged(337, 33) + CountLogged(337, 42), 0);
  // REPEATED without SUBJECT=: every observation read is a subject of its own.
  EXPECT_EQ(RunStep(data, "; model y = x; repeated; weight w;"), 4);  // as above: no residual variance
  const OutputTable* dims = qor::host::currentDocument().findTable("Dimensions");
  EXPECT_EQ(Dim(dims, "Subjects"), 5);
  EXPECT_EQ(Dim(dims, "Max Obs per Subject"), 1);
}

TEST(DataPass, AGroupWithoutResponsesPrintsItsTablesAndIsSkipped) {
  const std::string data = WriteCsv("allmissing.csv", "g,y,x\na,,1\na,,2\na,,3\nb,1,1\nb,2,2\nb,4,3\n");
  int reached = 0;
  EXPECT_EQ(RunStep(data, "; by g; model y = x;", [&](NrvContext& c) {
              reached++;
              EXPECT_EQ(c.nObsUsed, 3);
            }),
            1012);  // the skipped group's ERROR fails the step after the second group's fit
  EXPECT_EQ(reached, 1);  // only the second group reaches the work memory
  EXPECT_EQ(CountLogged(337, 31), 1);
  const Document& doc = qor::host::currentDocument();
  const OutputTable* nobs = doc.findTable("NObs", 0);
  EXPECT_EQ(NObs(nobs, "Number of Observations Read"), 3);
  EXPECT_EQ(NObs(nobs, "Number of Observations Used"), 0);
  EXPECT_NE(doc.findTable("Dimensions", 0), nullptr);
  EXPECT_EQ(NObs(doc.findTable("NObs", 1), "Number of Observations Used"), 3);
  // No RANDOM or REPEATED subjects, REPEATED absent: one subject, all used in it.
  EXPECT_EQ(Dim(doc.findTable("Dimensions", 1), "Subjects"), 1);
  EXPECT_EQ(Dim(doc.findTable("Dimensions", 1), "Max Obs per Subject"), 3);
}

// UTDATA, UTOBS: subjects arriving 1, 2, 1 and one without a subject; a
// second BY group reuses the members.
TEST(DataPass, UtilityMembersInStorageOrder) {
  const std::string data =
      WriteCsv("members.csv", "g,s,y,x,w,m\nA,1,10,1,1,7\nA,2,20,2,2,8\nA,1,30,3,3,9\nA,,40,4,4,6\nB,2,5,1,1,1\nB,1,6,2,1,2\n");
  std::vector<void*> handles;
  int group = 0;
  EXPECT_EQ(RunStep(data, "; by g; class s; model y = x / outp=pred modres=m; repeated / subject=s; weight w;",
                    [&](NrvContext& c) {
                      group++;
                      handles.push_back(c.utData);
                      // X (intercept, x) and the response first; the weight and the MODRES value last.
                      const int32_t W = c.recordWidth;
                      auto ends = [&](int64_t g) {
                        const std::vector<double> r = Record(c.utData, g, W);
                        return std::vector<double>{r[0], r[1], r[2], r[(size_t)W - 2], r[(size_t)W - 1]};
                      };
                      std::vector<double> position;
                      for (int l = 0; l < c.nObsRead; l++) position.push_back(Record(c.utObs, l, 1)[0]);
                      if (group == 1) {
                        EXPECT_EQ(position, (std::vector<double>{0, 2, 1, 3}));
                        EXPECT_EQ(c.responseShift, 10);
                        EXPECT_EQ(ends(1), (std::vector<double>{1, 3, 30, 3, 9}));
                        EXPECT_EQ(ends(2), (std::vector<double>{1, 2, 20, 2, 8}));
                        EXPECT_EQ(c.obsExcluded[3], 1);
                        EXPECT_EQ(c.nSubjects, 2);
                        ASSERT_NE(c.repeatedSubjects->levelIndex, nullptr);
                        EXPECT_EQ(c.repeatedSubjects->levelIndex[2], 1);
                      } else {
                        EXPECT_EQ(position, (std::vector<double>{1, 0}));
                        EXPECT_EQ(c.responseShift, 5);
                        EXPECT_EQ(ends(0), (std::vector<double>{1, 2, 6, 1, 2}));
                      }
                    }),
            4);  // both groups' lines fit their rows exactly: a zero residual variance warns
  EXPECT_EQ(group, 2);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0], handles[1]);
}

// A value missing only in a RANDOM variable, RANDOM and REPEATED subjects
// nested (s and s*t) and out of order: every observation keeps a position of
// its own and each subject's observations stay together. Counted among the
// REPEATED subjects, the excluded observation would push the second P subject
// of s = 1 onto the first position of s = 2.
TEST(DataPass, StoragePositionsStayDistinct) {
  const std::string data = WriteCsv("distinct.csv",
                                    "s,t,y,z\n1,1,1,1\n2,1,2,2\n1,1,3,\n1,2,4,4\n2,2,5,5\n1,2,6,6\n1,1,7,7\n2,1,8,8\n");
  int reached = 0;
  // The toy fit stops without converging: a warning and return code 4.
  EXPECT_EQ(RunStep(data, "; class s t; model y = / outp=pred; random z / subject=s; repeated / subject=s*t;",
                    [&](NrvContext& c) {
                      reached++;
                      EXPECT_EQ(c.rSubjectNested, 1);
                      std::set<double> seen;
                      for (int l = 0; l < c.nObsRead; l++) {
                        const double g = Record(c.utObs, l, 1)[0];
                        EXPECT_TRUE(seen.insert(g).second) << "position " << g << " twice";
                      }
                      EXPECT_EQ(seen.size(), 8u);
                      EXPECT_EQ(*seen.rbegin(), 7);
                      // The observation with z missing goes to the end.
                      EXPECT_EQ(Record(c.utObs, 2, 1)[0], 7);
                      EXPECT_EQ(c.obsExcluded[7], 1);
                      const int32_t at = c.nFixedColumns + c.randomModel->columnCount;
                      std::vector<double> ys;
                      for (int g = 0; g < 7; g++) ys.push_back(Record(c.utData, g, c.recordWidth)[(size_t)at]);
                      EXPECT_EQ(ys, (std::vector<double>{1, 7, 4, 6, 2, 8, 5}));
                      EXPECT_EQ(c.randomSubjects->levelObsCount[0], 4);
                      EXPECT_EQ(c.randomSubjects->levelObsCount[1], 3);
                    }),
            4);
  EXPECT_EQ(reached, 1);
}

TEST(DataPass, RefusalsOfTheSetUp) {
  const std::string data = WriteCsv("refuse.csv", "s,y,x,a,b,c\n1,1,1,1,2,3\n1,2,2,2,3,4\n1,3,4,3,1,2\n");
  struct Case {
    const char* statements;
    int number;
  } const cases[] = {
      {"empirical; class s; model y = x; random intercept / subject=s;", 130},
      {"; class s; model y = x; repeated / subject=s type=sp(gauga)(a b c);", 911},
      {"method=type3 sparse; class s; model y = x; random s;", 98},  // a hidden keyword, typed without its mark
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    EXPECT_EQ(RunStep(data, k.statements), 1012);
    EXPECT_EQ(CountLogged(337, k.number), 1);
  }
}

// The sparse equations need the crossproducts of the whole group, a
// covariance structure and a likelihood method; they set the residual df.
TEST(DataPass, SparseOptionNeedsTheGlobalCrossproducts) {
  struct Case {
    int estMethod, fitForm, nCovStructs;
    bool refused;
  } const cases[] = {
      {5, 1, 1, true},   // TYPE3
      {0, 1, 0, true},   // no covariance structure
      {0, 2, 1, true},   // REPEATED and RANDOM: the subject-wise path
      {0, 1, 1, false},  // a diagonal G, one subject
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.estMethod * 100 + k.fitForm * 10 + k.nCovStructs);
    auto c = std::make_unique<NrvContext>();
    NrvCovStruct d{};
    d.code = 1;
    d.dim = 1;
    c->covStructs = &d;
    c->nCovStructs = k.nCovStructs;
    c->estMethod = k.estMethod;
    c->fitForm = k.fitForm;
    c->gDiagonal = 1;
    c->sparseOption = 1;
    c->ddfMethod = 0;
    qortest::clearLog();
    EXPECT_EQ(qortest::runInStep([&] { nrvDataPaths(c.get()); }), k.refused ? 1012 : 0);
    EXPECT_EQ(nrvtest::logged(337, 98), k.refused);
    if (!k.refused) {
      EXPECT_EQ(c->globalCrossprod, 1);
      EXPECT_EQ(c->evalPath, 2);
      EXPECT_EQ(c->ddfMethod, 3);
    }
  }
}

// Parameter counts of the descriptors.
TEST(DataPass, CovarianceParameterCounts) {
  struct Case {
    int code, dim, order, faKind, nCoords, hasVariance;
    int parms;
    bool constrained;
  } const cases[] = {
      {14, 4, 2, 1, 0, 0, 8, false},            // FA1(2)
      {14, 4, 2, NRV_UNBANDED, 0, 0, 11, false}, // FA(2)
      {14, 4, 2, 0, 0, 0, 7, false},            // FA0(2)
      {3, 4, 2, 0, 0, 0, 10, true},             // UN(2): banded
      {3, 4, NRV_UNBANDED, 0, 0, 0, 10, false}, // UN
      {7, 1, 9, 0, 2, 1, 5, false},             // SP(EXPA)(x y): two ranges, two powers, the variance
      {6, 4, 9, 0, 0, 1, 4, false},             // TOEP(9) on 4: the order is cut to the dimension
      {1, 6, 0, 0, 0, 0, 1, false},             // VC
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    auto c = std::make_unique<NrvContext>();
    NrvCovStruct d[2] = {};
    d[0].code = 1;
    d[0].dim = 1;
    d[1].code = k.code;
    d[1].dim = k.dim;
    d[1].order = k.order;
    d[1].faKind = k.faKind;
    d[1].nCoords = k.nCoords;
    d[1].hasVariance = (int16_t)k.hasVariance;
    d[1].residualSide = 1;
    c->covStructs = d;
    c->nCovStructs = 2;
    EXPECT_EQ(qortest::runInStep([&] { nrvCountCovParms(c.get()); }), 0);
    EXPECT_EQ(d[1].nParms, k.parms);
    EXPECT_EQ(d[1].parmOffset, 1);
    EXPECT_EQ(c->nCovParms, 1 + k.parms);
    EXPECT_EQ(c->nCovParmsAll, 2 + k.parms);
    EXPECT_EQ(c->covParmsConstrained != 0, k.constrained);
  }
}

// The columns of the equations: p + q S can pass 2^31 although each factor
// fits; the step ends with 337/349 and 1016 instead of a wrapped count.
TEST(DataPass, EquationColumnsBeyond32Bits) {
  struct Case {
    int32_t dim, subjects;
    int64_t rc;
  } const cases[] = {{65536, 32768, 1016}, {65536, 32767, 0}};
  for (const Case& k : cases) {
    auto c = std::make_unique<NrvContext>();
    NrvCovStruct d{};
    d.dim = k.dim;
    d.blockSubjects = 1;
    d.code = 1;
    c->covStructs = &d;
    c->nCovStructs = 1;
    c->nFixedColumns = 3;
    c->nSubjects = k.subjects;
    c->fitForm = 1;
    qortest::clearLog();
    EXPECT_EQ(qortest::runInStep([&] { nrvDataDimensions(c.get()); }), k.rc);
    EXPECT_EQ(nrvtest::logged(337, 349), k.rc != 0);
    if (k.rc == 0) {
      EXPECT_EQ(c->nColsMme, 3 + (int64_t)k.dim * k.subjects);
      EXPECT_EQ(c->nColsMmeY, c->nColsMme + 1);
      EXPECT_EQ(c->nColsZ, k.dim);
    }
  }
}

// The reload of every subject after the real data pass: the loaded rows are
// the UTDATA records of the subject's positions, a zero weight is counted and
// not loaded, and the LEAR distance ranges equal R's range(dist()).
TEST(DataPass, ReloadOfTheStoredSubjects) {
  std::map<std::string, std::pair<double, double>> ref;
  const auto lear = qortest::readCsvRows(qortest::sharedPath("reference/norva-data/orthodont_male_lear_ranges.csv"));
  for (size_t i = 1; i < lear.size(); i++) ref[lear[i][0]] = {std::stod(lear[i][1]), std::stod(lear[i][2])};
  // The Male rows, subjects interleaved two by two, one zero weight (M02's second row).
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  std::vector<std::vector<std::string>> male;
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i][3] == "Male") male.push_back(rows[i]);
  ASSERT_EQ(male.size(), 64u);
  std::string text = "distance,age,Subject,w\n";
  int m02 = 0;
  std::vector<size_t> perm;
  for (size_t b = 0; b < 64; b += 8)  // two subjects at a time, their rows alternating
    for (size_t j = 0; j < 4; j++) perm.push_back(b + j), perm.push_back(b + 4 + j);
  for (size_t k : perm) {
    const auto& r = male[k];
    const bool zero = r[2] == "M02" && m02++ == 1;
    text += r[0] + "," + r[1] + "," + r[2] + "," + (zero ? "0" : "1") + "\n";
  }
  const std::string data = WriteCsv("male.csv", text);
  int reached = 0;
  EXPECT_EQ(RunStep(data, "; class Subject; model distance = age; "
                          "repeated / subject=Subject type=sp(lear)(age distance); weight w;",
                    [&](NrvContext& c) {
                      reached++;
                      ASSERT_EQ(nrvmem(&c), 0);
                      ASSERT_EQ(c.nSubjects, 16);
                      std::vector<int32_t> missing((size_t)c.nObsRead, -1);
                      c.obsMissingCounts = missing.data();
                      NrvCovStruct& d = c.covStructs[0];
                      ASSERT_NE(d.learWork, nullptr);
                      const int32_t W = c.recordWidth, p = c.nFixedColumns;
                      c.nextStoragePosition = 0;
                      int totalLoaded = 0;
                      for (int s = 0; s < 16; s++) {
                        c.currentSubject = s;
                        const int64_t start = c.nextStoragePosition;
                        nrvload(&c);
                        EXPECT_EQ(c.nextStoragePosition, start + 4);
                        int F = 0;
                        for (int64_t g = start; g < start + 4; g++) {
                          const std::vector<double> r = Record(c.utData, g, W);
                          if (r[(size_t)W - 1] == 0) continue;
                          for (int j = 0; j < p; j++) EXPECT_EQ(c.xRows[F * p + j], r[(size_t)j]) << s;
                          EXPECT_EQ(c.yValues[F], r[(size_t)p] - c.responseShift) << s;  // what the fit sees
                          EXPECT_EQ(c.weights[F], 1.0);
                          F++;
                        }
                        EXPECT_EQ(c.nObsLoaded, F) << s;
                        totalLoaded += F;
                        char name[16];
                        std::snprintf(name, sizeof name, "M%02d", s + 1);
                        if (F == 4) {
                          EXPECT_NEAR(d.learWork[0], ref.at(name).first, 1e-13) << name;
                          EXPECT_NEAR(d.learWork[1], ref.at(name).second, 1e-13) << name;
                        }
                      }
                      EXPECT_EQ(totalLoaded, 63);
                      EXPECT_EQ(c.nObsUsed, 63);
                      c.obsMissingCounts = nullptr;
                    }),
            4);  // the fit runs; the warning of the dropped row sets the code
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(CountLogged(337, 41), 1);
}

// SUBJECT=A and SUBJECT=A*B in either order: A is the outer subject, and the
// A*B block has as many subject blocks as the most A*B levels inside one A.
TEST(DataPass, NestedSubjectsAndTheirBlocks) {
  const std::string data =
      WriteCsv("nested.csv", "a,b,y\n1,1,1\n2,3,2\n1,2,3\n1,3,4\n2,1,5\n1,1,6\n2,3,7\n1,2,8\n");
  const char* programs[2] = {"; class a b; model y = ; random intercept / subject=a; random intercept / subject=a*b;",
                             "; class a b; model y = ; random intercept / subject=a*b; random intercept / subject=a;"};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(programs[k]);
    int reached = 0;
    EXPECT_EQ(RunStep(data, programs[k],
                      [&](NrvContext& c) {
                        reached++;
                        const int outer = k == 0 ? 0 : 1, inner = 1 - outer;
                        EXPECT_EQ(c.outerSubjectIndex, outer);
                        EXPECT_EQ(c.bySubject, 1);
                        EXPECT_EQ(c.nSubjects, 2);
                        EXPECT_EQ(c.nColsZ, 4);
                        // Without REPEATED subjects the count starts at the largest subject.
                        EXPECT_EQ(c.maxSubjectBlocks, 5);
                        for (int b = 0; b < c.nCovStructs; b++)
                          EXPECT_EQ(c.covStructs[b].blockSubjects, c.covStructs[b].subjectEntry == outer ? 1 : 3);
                        // A*B levels (1,1) (1,2) (1,3) (2,1) (2,3): ranks inside their A.
                        ASSERT_NE(c.nestedLevelMaps, nullptr);
                        const int32_t* map = c.nestedLevelMaps[inner];
                        EXPECT_EQ(std::vector<int32_t>(map, map + 5), (std::vector<int32_t>{0, 1, 2, 0, 1}));
                        // Stored by A: the five observations of a = 1 first.
                        EXPECT_EQ(c.randomSubjects->levelObsCount[0], 5);
                      }),
              0);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(Dim(qor::host::currentDocument().findTable("Dimensions"), "Columns in Z per Subject"), 4);
  }
}

// The group's [X Z y]'W[X Z y] that the pass accumulates for the machines
// model, unweighted and weighted, against R's crossprod() of the same columns
// moved to the response less its shift s: with the intercept column 1,
// x'(y - s) = x'y - s x'1 and (y - s)'(y - s) = y'y - 2 s y'1 + s^2 1'1.
TEST(DataPass, MachinesCrossproductsOfThePass) {
  const auto ref = qortest::readCsvRows(qortest::sharedPath("reference/norva-data/machines_crossproducts.csv"));
  for (int weighted = 0; weighted < 2; weighted++) {
    SCOPED_TRACE(weighted);
    std::vector<double> want;
    for (size_t i = 1; i < ref.size(); i++)
      if (std::stoi(ref[i][0]) == weighted) want.push_back(std::stod(ref[i][4]));
    ASSERT_EQ(want.size(), 435u);
    const std::string data = qortest::sharedPath(weighted ? "reference/norva-data/machines_weights.csv" : "data/machines.csv");
    int reached = 0;
    EXPECT_EQ(RunStep(data,
                      std::string("; class Worker Machine; model score = Machine; random Worker Worker*Machine;") +
                          (weighted ? " weight w;" : ""),
                      [&](NrvContext& c) {
                        reached++;
                        ASSERT_EQ(c.nColsXZY, 29);
                        ASSERT_EQ(c.mmeyPackedSize, 435);
                        ASSERT_EQ(c.globalCrossprod, 1);
                        const double s = c.responseShift;
                        EXPECT_NE(s, 0);
                        const std::vector<double> kept = Record(c.utRaw, 0, (int32_t)c.mmeyPackedSize);
                        const size_t y = 28, row = y * (y + 1) / 2;
                        std::vector<double> moved = want;
                        for (size_t j = 0; j < y; j++) moved[row + j] -= s * want[j * (j + 1) / 2];
                        moved[row + y] += -2 * s * want[row] + s * s * want[0];
                        for (size_t k = 0; k < want.size(); k++)
                          EXPECT_NEAR(kept[k], moved[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << k;
                      }),
              0);
    EXPECT_EQ(reached, 1);
  }
}

// Crossed random factors without SUBJECT= make wide rows with five nonzero
// values: the pass adds only their products, and the matrix it keeps is
// the whole [X Z y]'W[X Z y] formed densely here (a row without a response
// and one of weight 0 left out).
TEST(DataPass, CrossedFactorsCrossproductsOfThePass) {
  const int rows = 3000, la = 150, lb = 12, m = 2 + la + lb + 1;
  std::vector<double> want((size_t)m * (m + 1) / 2, 0.0);
  std::string text = "A,B,x,y,w\n";
  double first = NAN;
  uint64_t state = 20261217;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(state >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < rows; i++) {
    const int a = (int)(next() * la), b = (int)(next() * lb);
    const double x = i % 17 == 0 ? 0.0 : 10 * next() - 5, y = 3 + x + a % 7 - b % 3 + next();
    const double w = i % 5 == 0 ? 2.5 : i == 7 ? 0.0 : 1.0;
    char line[128];
    std::snprintf(line, sizeof line, "a%03d,b%03d,%.17g,%s,%.17g\n", a, b, x, i == 11 ? "." : std::to_string(y).c_str(), w);
    text += line;
    if (i == 11 || w == 0) continue;
    // The pass keeps the response less the first used one.
    if (std::isnan(first)) first = std::stod(std::to_string(y));
    const double yv = std::stod(std::to_string(y)) - first;
    const int cols[5] = {0, 1, 2 + a, 2 + la + b, m - 1};
    const double v[5] = {1.0, x, 1.0, 1.0, yv};
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < 5; c++)
        if (cols[c] <= cols[r]) want[(size_t)cols[r] * (cols[r] + 1) / 2 + cols[c]] += w * v[r] * v[c];
  }
  const std::string data = WriteCsv("crossed.csv", text);
  int reached = 0;
  EXPECT_EQ(RunStep(data, "; class A B; model y = x; random A B; weight w;",
                    [&](NrvContext& c) {
                      reached++;
                      ASSERT_EQ(c.nColsXZY, m);
                      ASSERT_EQ(c.mmeyPackedSize, (int64_t)want.size());
                      EXPECT_EQ(c.nObsUsed, rows - 2);
                      // Without the rows below, the record is held in memory.
                      std::vector<double> kept((size_t)c.mmeyPackedSize);
                      ASSERT_EQ(c.rawRecordHeld, 1);
                      nrvHeldRecordRead(&c, 0, kept.data(), c.mmeyPackedSize);
                      // B's rows over A's columns are held apart from the
                      // record (zeros there), by their nonzeros.
                      ASSERT_NE(c.leadStore, nullptr);
                      EXPECT_EQ(c.leadStore->na, la);
                      EXPECT_EQ(c.leadStore->m, lb);
                      for (int b = 0; b < lb; b++)
                        for (int a = 0; a < la; a++) EXPECT_EQ(kept[(size_t)(2 + la + b) * (3 + la + b) / 2 + 2 + a], 0.0);
                      nrvLeadStorePutRecord(&c, kept.data());
                      for (size_t k = 0; k < want.size(); k++)
                        ASSERT_NEAR(kept[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << k;
                    }),
            0);
  EXPECT_EQ(reached, 1);
}

// The record's form: row by row, each entry it holds at the next place (no
// gap, no overlap) and the packed triangle when no row is short. Held: X's
// columns; the rows of X and the response row whole; a leading row's
// diagonal; a row behind the leading ones from past their columns on.
TEST(DataPass, TheRecordFormHoldsEachEntryOnceInRowOrder) {
  struct Case {
    int64_t p, na, q;
  };
  const Case cases[] = {{0, 0, 5}, {2, 0, 6}, {1, 4, 9}, {3, 5, 6}, {0, 3, 7}, {2, 1, 2}};
  for (const Case& t : cases) {
    const NrvCrossForm f{t.p, t.na, t.p + t.q};
    int64_t at = 0;
    for (int64_t k = 0; k <= f.h; ++k)
      for (int64_t j = 0; j <= k; ++j) {
        const bool lead = k >= t.p && k < t.p + t.na, behind = k >= t.p + t.na && k < f.h;
        const bool held = j < t.p || k < t.p || k == f.h || (lead && j == k) || (behind && j >= t.p + t.na) ||
                          (!lead && !behind);
        ASSERT_EQ(nrvCrossHolds(f, k, j), held) << t.p << " " << t.na << " " << k << " " << j;
        if (!held) continue;
        ASSERT_EQ(nrvCrossAt(f, k, j), at) << t.p << " " << t.na << " " << k << " " << j;
        if (t.na == 0) {
          EXPECT_EQ(at, k * (k + 1) / 2 + j);
        }
        ++at;
      }
    EXPECT_EQ(nrvCrossSize(f), at) << t.p << " " << t.na;
    // The packed triangle built from it over the rows of [X Z].
    std::vector<double> C((size_t)at), B((size_t)(f.h * (f.h + 1) / 2), -1.0);
    for (int64_t x = 0; x < at; ++x) C[(size_t)x] = 1.0 + (double)x;
    nrvCrossToPacked(f, C.data(), B.data(), f.h);
    for (int64_t k = 0; k < f.h; ++k)
      for (int64_t j = 0; j <= k; ++j)
        ASSERT_EQ(B[(size_t)(k * (k + 1) / 2 + j)], nrvCrossHolds(f, k, j) ? C[(size_t)nrvCrossAt(f, k, j)] : 0.0)
            << t.p << " " << t.na << " " << k << " " << j;
  }
}

// More used observations than MAXPOINTS: the note once per step, every graph
// request of the group marked suppressed.
TEST(DataPass, GraphsBeyondMaxPoints) {
  const std::string data = WriteCsv("maxpoints.csv", "g,y,x\na,1,1\na,2,2\na,4,3\nb,1,1\nb,2,2\nb,4,5\n");
  int reached = 0;
  EXPECT_EQ(RunStep(data, "plots(maxpoints=2)=residualpanel; by g; model y = x;",
                    [&](NrvContext& c) {
                      reached++;
                      ASSERT_NE(c.plotRequest, nullptr);
                      ASSERT_NE(c.plotRequest->first, nullptr);
                      for (const NrvGraphRequest* g = c.plotRequest->first; g; g = g->next) EXPECT_EQ(g->suppressed, 1);
                    }),
            0);
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(CountLogged(337, 1076), 1);
}

}  // namespace

namespace {

using qor_test::UnitDraws;

// The JSON document of a Norva step on dir's data at a thread count.
std::string JsonAtThreads(const std::string& dir, const std::string& step, int threads) {
  return qor_test::JsonOfProgram(dir, step + "\nperformance nthreads=" + std::to_string(threads) + "; run;\n",
                                 "out" + std::to_string(threads));
}

}  // namespace

// A group large enough for its rows to be levelized ahead by ranges on the
// threads (two windows of them): WHERE, WEIGHT, missing values and CLASS
// levels that only the last rows bring, in the fixed and the random model.
TEST(DataPass, RowsLevelizedAheadOnTheThreadsGiveTheDocumentOfOneThread) {
  const std::string dir = TempPath("ahead");
  mkdir(dir.c_str(), 0700);
  std::string csv = "y,x,a,b,w,s\n";
  UnitDraws unit{91};
  const int rows = 40000;
  char line[160];
  for (int i = 0; i < rows; i++) {
    const int a = i >= rows - 4 ? 9 : (int)(unit() * 4), b = i >= rows - 2 ? 99 : (int)(unit() * 30);
    const double x = unit() * 10, u = unit();
    const double y = 1 + 0.5 * x + 0.3 * a + std::sin((double)b) + unit();
    const double w = u < 0.01 ? 0 : u < 0.02 ? -1 : 0.5 + unit();
    std::snprintf(line, sizeof line, "%s,%s,a%d,b%d,%.6f,%.6f\n", u > 0.97 ? "." : std::to_string(y).c_str(),
                  u > 0.02 && u < 0.03 ? "." : std::to_string(x).c_str(), a, b, w, unit());
    csv += line;
  }
  std::ofstream(dir + "/ahead.csv") << csv;
  const std::string step = "proc norva data=ahead; class a b; weight w; where s < 0.9;\n"
                           "model y = x a / solution; random b / solution;";
  const std::string one = JsonAtThreads(dir, step, 1);
  ASSERT_NE(one.find("b99"), std::string::npos);
  EXPECT_TRUE(one == JsonAtThreads(dir, step, 8));
}

// The sparse rows of crossed and nested random factors added on the threads
// (each entry of the crossproducts and of the lead store by one thread), and
// the subjects of the first read numbered from rows levelized ahead: the
// document of eight threads is that of one, with weights that leave rows out,
// missing responses and covariates, and levels first seen in the last rows.
TEST(DataPass, SparseRowsAddedOnTheThreadsGiveTheDocumentOfOneThread) {
  const std::string dir = TempPath("sparse_rows");
  mkdir(dir.c_str(), 0700);
  std::string csv = "y,x,a,b,c,d,w\n";
  UnitDraws unit{17};
  const int rows = 17000;
  char line[160];
  for (int i = 0; i < rows; i++) {
    const bool late = i >= rows - 3;
    const int a = late ? 299 : (int)(unit() * 299), b = late ? 39 : (int)(unit() * 39), c = (int)(unit() * 8);
    const double x = unit() * 10, u = unit();
    const double y = 2 + 0.3 * x + std::sin((double)a) + 0.5 * std::cos((double)b) + 0.2 * c + unit();
    const double w = u < 0.01 ? 0 : u < 0.02 ? -1 : 0.5 + unit();
    std::snprintf(line, sizeof line, "%s,%s,a%d,b%d,c%d,d%d,%.6f\n", u > 0.97 ? "." : std::to_string(y).c_str(),
                  u > 0.02 && u < 0.03 ? "." : std::to_string(x).c_str(), a, b, c, i % 3, w);
    csv += line;
  }
  std::ofstream(dir + "/sparse.csv") << csv;
  const char* programs[] = {
      // Crossed: the lead store takes the rows of b over a's columns.
      "class a b; weight w; model y = x / solution; random a b / solution;",
      // Fewer rows behind the leading a than threads: some threads' parts of the store take none.
      "class a d; model y = x / solution; random a d / solution;",
      // Nested: the rows of c(b) behind the leading b.
      "class b c; model y = x / solution; random b c(b) / solution;",
      // Without the lead store: every product goes to the crossproduct.
      "class a b; weight w; model y = x / solution ddfm=satterthwaite; random a b;",
      // Subjects: the first read numbers them from the rows levelized ahead.
      "class b c; weight w; model y = x / solution; random b; random intercept / subject=c(b) solution;",
  };
  for (const char* program : programs) {
    const std::string step = std::string("proc norva data=sparse; ") + program;
    const std::string one = JsonAtThreads(dir, step, 1);
    // A level of the last rows is in the document.
    EXPECT_TRUE(one.find("b39") != std::string::npos || one.find("a299") != std::string::npos) << program;
    EXPECT_TRUE(one == JsonAtThreads(dir, step, 8)) << program;
  }
}
