// The data pass of whole Tarnvel steps run in this process, read back from
// the state where the fit would start: the rank, log determinant and
// log-likelihood constants of the reference cases, and the exclusion counts,
// status words and frequency sums of small fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "covariance/tvl_rgv.h"
#include "state/tvl_data_records.h"
#include "state/tvl_memory.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "qor/hk_handle.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "loader/tvl_loaded_z.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "random/tvl_random.h"
#include "qor/effects/levelize.h"
#include "qor/services.h"
#include "qor_test.h"
#include "thread_documents.h"
#include "failing_reads.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"
#include "subjects/tvl_sub_subjects.h"

namespace tarnvel_data_pass_test {

namespace {

// What the fit would see of the last BY group.
struct Seen {
  int fits = 0;
  int32_t rank = -1;
  double logDet = 0, constant = 0, constantReml = 0, remlFac = 0, residualDf = 0;
  double read = 0, used = 0, freqRead = 0, freqUsed = 0, events = 0, trials = 0;
  std::vector<int64_t> reasons;
  std::vector<int32_t> status;
  std::function<void(TvlProcState*)> atFit;  // runs where the fit would start
};
Seen* gSeen = nullptr;

int32_t capture(TvlProcState* s) {
  Seen& r = *gSeen;
  r.fits++;
  r.rank = s->rank;
  r.logDet = s->logDet;
  r.constant = s->logLikeConstant;
  r.constantReml = s->logLikeConstantReml;
  r.remlFac = s->remlFac;
  r.residualDf = s->residualDf;
  r.read = (double)s->nObsRead;
  r.used = (double)s->nObsUsed;
  r.freqRead = s->freqSumRead;
  r.freqUsed = s->usedFreqSum;
  r.events = s->eventsTotal;
  r.trials = s->trialsTotal;
  r.reasons.assign(s->exclusionCounts->count, s->exclusionCounts->count + TVL_EXCLUSION_REASONS);
  r.status.assign(s->obsStatus, s->obsStatus + s->nObsRead);
  if (r.atFit) r.atFit(s);
  return 1;  // no fit follows
}

// Runs "TARNVEL DATA='path' rest" with the fit replaced by the capture.
Seen runStep(const std::string& path, const std::string& rest,
             const std::function<void(TvlProcState*)>& atFit = nullptr) {
  Seen seen;
  seen.atFit = atFit;
  gSeen = &seen;
  tvlStages = tvlDefaultStages();
  tvlStages.tarn = capture;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "' " + rest, 1);
  tvlStages = tvlDefaultStages();
  gSeen = nullptr;
  return seen;
}

std::string logText() {
  std::string all;
  for (const auto& e : qortest::logEntries()) all += e.text + "\n";
  return all;
}

std::string writeCsv(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/tvldata_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << text;
  return path;
}

// "proc tarnvel data=NAME rest run;" as the shared CSV file and the rest.
void splitProgram(const std::string& program, std::string* path, std::string* rest) {
  const size_t at = program.find("data=") + 5;
  const size_t end = program.find_first_of(" ;", at);
  *path = qortest::sharedPath("data/" + program.substr(at, end - at) + ".csv");
  *rest = program.substr(end);
  *rest = rest->substr(0, rest->rfind("run;"));
}

bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance * std::max(1.0, std::fabs(b)); }

TEST(TarnvelDataPass, RankLogDeterminantAndConstantsOfTheReferenceCases) {
  const nlohmann::json all =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel/data_pass.json")))["cases"];
  for (const char* name : {"cbpp_glm", "insectsprays_poisson", "insectsprays_gamma", "mtcars_missing_freq",
                           "sleepstudy_missing_weight", "mtcars_binary"}) {
    const nlohmann::json& c = all[name];
    std::string path, rest;
    splitProgram(c["program"].get<std::string>(), &path, &rest);
    Seen r = runStep(path, rest);
    ASSERT_EQ(r.fits, 1) << name << "\n" << logText();
    EXPECT_EQ(r.rank, c["rank"].get<int>()) << name;
    EXPECT_EQ(r.residualDf, r.freqUsed - r.rank) << name;
    EXPECT_TRUE(near(r.logDet, c["logdet"].get<double>(), 1e-12)) << name << " " << r.logDet;
    EXPECT_TRUE(near(r.constant, c["loglik_constant"].get<double>(), 1e-12)) << name << " " << r.constant;
    if (c.contains("loglik_constant_reml")) {
      EXPECT_TRUE(near(r.constantReml, c["loglik_constant_reml"].get<double>(), 1e-12)) << name << " " << r.constantReml;
      EXPECT_TRUE(near(r.remlFac, c["remlfac"].get<double>(), 1e-12)) << name;
    }
  }
}

// Events/trials with a weight, a frequency and an offset: one row per reason
// that each role can give.
const char kRolesCsv[] =
    "y,n,w,f,o,x\n"
    "1,5,1,1,0,1\n"      // 1 used
    "2,5,1,2.7,0,2\n"    // 2 used, frequency 2
    "1,5,1,0.5,0,3\n"    // 3 frequency below 1: 7
    "1,5,1,,0,4\n"       // 4 frequency missing: 8
    "1,5,0,1,0,5\n"      // 5 weight not positive: 5
    "1,5,,1,0,6\n"       // 6 weight missing: 6
    ",5,1,1,0,7\n"       // 7 response missing: 0
    "0,0,1,1,0,8\n"      // 8 trials 0: 9 and 13
    "1,,1,1,0,9\n"       // 9 trials missing: 10
    "6,5,1,1,0,10\n"     // 10 events above trials: 13
    "1,5,1,1,,11\n"      // 11 offset missing: 11
    "1,5,1,1,0,\n"       // 12 design value missing: 1
    "2,5,1,1,0,13\n";    // 13 used

TEST(TarnvelDataPass, EveryRoleCountsItsOwnReasons) {
  const std::string path = writeCsv("roles", kRolesCsv);
  Seen r = runStep(path, "nobsdetail; weight w; freq f; model y/n = x / dist=binomial offset=o;");
  ASSERT_EQ(r.fits, 1) << logText();
  const std::map<int, int64_t> want = {{0, 1}, {1, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1},
                                       {9, 1}, {10, 1}, {11, 1}, {13, 2}};
  for (int i = 0; i < TVL_EXCLUSION_REASONS; i++) {
    const auto it = want.find(i);
    EXPECT_EQ(r.reasons[(size_t)i], it == want.end() ? 0 : it->second) << "reason " << i;
  }
  EXPECT_EQ(r.read, 13);
  EXPECT_EQ(r.used, 3);
  // Integer parts: 1 + 2 + 0 (0.5) + the ten rows of frequency 1; a missing one adds nothing.
  EXPECT_EQ(r.freqRead, 12);
  EXPECT_EQ(r.freqUsed, 4);
  EXPECT_EQ(r.events, 1 + 2 * 2 + 2);
  EXPECT_EQ(r.trials, 5 + 2 * 5 + 5);
  const std::vector<int32_t> status = {0x80, 0x80, 0x08, 0x08, 0x02, 0x02, 0x01, 0x10, 0x10, 0x10, 0x04, 0x04, 0x80};
  EXPECT_EQ(r.status, status);
  // The log note names the reasons in order and wraps onto a continuation line.
  const std::string log = logText();
  const size_t first = log.find("Observations not used in the fit: the response is missing");
  EXPECT_NE(first, std::string::npos) << log;
  const size_t next = log.find("Further observations not used:", first);
  EXPECT_NE(next, std::string::npos) << log;
  EXPECT_LT(log.find("the offset is missing", first), log.find("the number of trials is not positive", first)) << log;
}

TEST(TarnvelDataPass, ResponseRangesByDistribution) {
  const std::string path = writeCsv("ranges", "y,x\n0,1\n1,2\n0.5,3\n0.3,4\n-1,5\n2,6\n");
  struct Case {
    const char* dist;
    std::map<int, int64_t> reasons;
    double used;
  } cases[] = {
      {"beta", {{14, 4}, {15, 2}}, 2},  // 0 and -1 under 14 and 15, 1 and 2 under 14
      {"gamma", {{15, 2}}, 4},
      {"poisson", {{16, 1}}, 5},
      {"binomial", {{14, 2}}, 4},       // without trials: a proportion in [0, 1]
      {"lognormal", {{15, 2}}, 4},
  };
  for (const Case& c : cases) {
    Seen r = runStep(path, std::string("; model y = x / dist=") + c.dist + ";");
    ASSERT_EQ(r.fits, 1) << c.dist << "\n" << logText();
    EXPECT_EQ(r.used, c.used) << c.dist;
    for (int i = 0; i < TVL_EXCLUSION_REASONS; i++) {
      const auto it = c.reasons.find(i);
      EXPECT_EQ(r.reasons[(size_t)i], it == c.reasons.end() ? 0 : it->second) << c.dist << " reason " << i;
    }
  }
}

TEST(TarnvelDataPass, NoUsableObservationPrintsNObsAndSkipsTheGroup) {
  const std::string path = writeCsv("none", "y,x\n0,1\n-1,2\n0,3\n");
  Seen r = runStep(path, "; model y = x / dist=gamma;");
  EXPECT_EQ(r.fits, 0);
  EXPECT_NE(qortest::findMessage(839, 10), nullptr) << logText();
}

// The data pass of a BY group that delivers no observation: note 10 and
// result 1 before UTDATA is opened (levelization normally stops an empty
// data set first, so the group's reader is emptied for the pass).
int32_t (*gRealDataPass)(TvlProcState*) = nullptr;
struct EmptyPass {
  int32_t rc = -1, returnCode = 0;
  bool utdata = true;
} gEmpty;
int32_t emptyGroupDataPass(TvlProcState* s) {
  LevelizeHandle* h = &s->levelizer;
  const LevelizeIterFn next = h->iterNext;
  h->iterNext = [](LevelizeHandle*) -> int32_t { return 0; };
  gEmpty.rc = gRealDataPass(s);
  h->iterNext = next;
  gEmpty.utdata = s->utilFiles && s->utilFiles->dataMember;
  gEmpty.returnCode = s->returnCode;
  return gEmpty.rc;
}

TEST(TarnvelDataPass, AGroupWithoutObservationsNeverOpensUtdata) {
  const std::string path = writeCsv("empty_group", "y,x\n1,1\n2,2\n3,4\n");
  gEmpty = EmptyPass();
  tvlStages = tvlDefaultStages();
  gRealDataPass = tvlStages.data;
  tvlStages.data = emptyGroupDataPass;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "'; model y = x / dist=poisson;", 1);
  tvlStages = tvlDefaultStages();
  EXPECT_EQ(gEmpty.rc, 1);
  EXPECT_FALSE(gEmpty.utdata);
  EXPECT_GE(gEmpty.returnCode, 1008);
  EXPECT_NE(qortest::findMessage(839, 10), nullptr) << logText();
}

// Sub-subjects: with a secondary subject effect innermost of the nesting
// (no statement names one yet, so the pass is given it), the data pass
// switches sub-subject mode on, counts each subject's secondary levels and
// their frequency sums, and builds the sub-subject tree from its store.
int32_t dataPassWithSecondary(TvlProcState* s) {
  TvlSubjectIndex* x = s->subjectIndex;
  if (x && x->primary >= 0 && x->effectMap && s->subjectModel && s->subjectModel->effectCount == 2)
    x->secondary = x->effectMap[1];
  return gRealDataPass(s);
}

TEST(TarnvelSubjects, SubSubjectModeOfANestedSecondaryEffect) {
  const std::string path =
      writeCsv("sub_subjects", "y,x,a,b,f\n1,1,p,u,1\n2,2,p,v,2\n3,3,q,u,1\n4,4,p,u,3\n5,5,q,w,1\n,6,q,w,1\n6,7,q,u,2\n");
  tvlStages = tvlDefaultStages();
  gRealDataPass = tvlStages.data;
  struct {
    int16_t mode = -1, subSubjecting = -2;
    std::vector<int32_t> subCounts;
    int64_t levels = -1, offset = -1, ssn = -1;
    double largestFreq = -1;
    std::vector<int32_t> used[2], usedOrMissing[2], secondaryLevels, ssnCounts;
    std::vector<double> freq[2], ssnFreq;
    std::vector<int64_t> index;
    bool tree = false;
  } got;
  Seen seen;
  seen.atFit = [&](TvlProcState* s) {
    const TvlSubjectIndex* x = s->subjectIndex;
    got.mode = s->subSubjectMode;
    got.subSubjecting = s->subjectInfo ? s->subjectInfo->subSubjecting : -1;
    if (s->subjectInfo && s->subjectInfo->subCounts) got.subCounts.assign(s->subjectInfo->subCounts, s->subjectInfo->subCounts + 2);
    got.levels = x->secondaryLevels;
    got.offset = x->secondaryLevelOffset;
    got.largestFreq = s->maxSubSubjectFreq;
    for (int j = 0; j < 2 && x->usedPerPrimaryLevel; j++) {
      got.used[j].assign(x->usedPerPrimaryLevel[j], x->usedPerPrimaryLevel[j] + 4);
      got.usedOrMissing[j].assign(x->usedOrMissingPerPrimaryLevel[j], x->usedOrMissingPerPrimaryLevel[j] + 4);
      if (x->freqPerPrimaryLevel) got.freq[j].assign(x->freqPerPrimaryLevel[j], x->freqPerPrimaryLevel[j] + 4);
    }
    if (x->subjectSecondaryLevels) got.secondaryLevels.assign(x->subjectSecondaryLevels, x->subjectSecondaryLevels + 2);
    got.tree = s->subSubjectTree != nullptr;
    const int64_t key[2] = {1, 3};
    int64_t indexes[2] = {-5, -5};
    tvlsubid(s, key, indexes);
    got.index.assign(indexes, indexes + 2);
    const int32_t modelType = s->modelType;
    s->modelType = 4;
    const int32_t* counts = nullptr;
    const double* freqs = nullptr;
    got.ssn = tvlssn(s, &counts, &freqs, 1);
    if (counts) got.ssnCounts.assign(counts, counts + 4);
    if (freqs) got.ssnFreq.assign(freqs, freqs + 4);
    s->modelType = modelType;
  };
  gSeen = &seen;
  tvlStages.data = dataPassWithSecondary;
  tvlStages.tarn = capture;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + path +
                                 "'; class a b; freq f; model y = x; random intercept / subject=a;"
                                 " random intercept / subject=a*b;",
                             1);
  tvlStages = tvlDefaultStages();
  gSeen = nullptr;
  ASSERT_EQ(seen.fits, 1) << logText();
  EXPECT_EQ(got.mode, 1);
  // The levels of a*b: (p,u), (p,v), (q,u), (q,w); subject p holds the first
  // two, q the last two (q,w once used, once with its response missing).
  EXPECT_EQ(got.levels, 4);
  EXPECT_EQ(got.offset, 0);
  EXPECT_EQ(got.used[0], (std::vector<int32_t>{2, 1, 0, 0}));
  EXPECT_EQ(got.used[1], (std::vector<int32_t>{0, 0, 2, 1}));
  EXPECT_EQ(got.usedOrMissing[1], (std::vector<int32_t>{0, 0, 2, 2}));
  EXPECT_EQ(got.freq[0], (std::vector<double>{4, 2, 0, 0}));
  EXPECT_EQ(got.freq[1], (std::vector<double>{0, 0, 3, 1}));
  EXPECT_EQ(got.largestFreq, 4);
  EXPECT_EQ(got.secondaryLevels, (std::vector<int32_t>{2, 2}));
  // The fit's subject record says so too.
  EXPECT_EQ(got.subSubjecting, got.mode);
  EXPECT_EQ(got.subCounts, got.secondaryLevels);
  EXPECT_TRUE(got.tree);
  EXPECT_EQ(got.index, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(got.ssn, 4);
  EXPECT_EQ(got.ssnCounts, (std::vector<int32_t>{0, 0, 2, 1}));
  EXPECT_EQ(got.ssnFreq, (std::vector<double>{0, 0, 3, 1}));
}

// The likelihood strategy and its sub-code: none without random effects,
// the Q-transform by default, the QW-transform in sub-subject mode unless a
// strategy request forbids it, the W-transform with the transform option.
TEST(TarnvelDataPass, StrategyAndSubCodeOfTheGroup) {
  const struct {
    const char* what;
    int32_t method;
    int16_t noSub, subMode, requested, except, alt, byKey;
    int32_t code2, transform, primary;
    int32_t strategy, subCode;
    int16_t subModeAfter;
  } rows[] = {
      {"no random effects", TVL_METHOD_NONE, 0, 1, 0, 0, 0, 0, 0, 1, 0, -1, 9, 1},
      {"the default: Q-transform", TVL_METHOD_PL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"no sub-subjects", TVL_METHOD_PL, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
      {"sub-subjects, a subject effect", TVL_METHOD_PL, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 3, 1},
      {"sub-subjects, no subject effect", TVL_METHOD_QUAD, 0, 1, 0, 0, 0, 0, 0, 0, -1, 2, 4, 1},
      {"sub-subjects, alternative crossproducts by key", TVL_METHOD_PL, 0, 1, 0, 0, 1, 1, 0, 0, 0, 4, 7, 1},
      {"sub-subjects, alternative crossproducts", TVL_METHOD_PL, 0, 1, 0, 0, 1, 0, 0, 0, 0, 4, 8, 1},
      {"a strategy request ends sub-subject mode", TVL_METHOD_PL, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"a request with its exception keeps it", TVL_METHOD_PL, 0, 1, 1, 1, 0, 0, 0, 0, 0, 2, 3, 1},
      {"second code 2 keeps it", TVL_METHOD_PL, 0, 1, 0, 0, 0, 0, 2, 0, 0, 2, 3, 1},
      {"second code 3 ends it", TVL_METHOD_PL, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0},
      {"W-transform with a subject effect", TVL_METHOD_LAPLACE, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0},
      {"W-transform without one", TVL_METHOD_PL, 0, 0, 0, 0, 0, 0, 0, 1, -1, 1, 2, 0},
      {"alternative W-transform", TVL_METHOD_PL, 0, 0, 0, 0, 1, 0, 0, 1, 0, 3, 5, 0},
      {"alternative W-transform without a subject effect", TVL_METHOD_PL, 0, 0, 0, 0, 1, 0, 0, 1, -1, 3, 6, 0},
      // Composite: its driver's rule (W needs a G side, which this state lacks).
      {"composite without a G side: Q", TVL_METHOD_COMPOSITE, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1},
  };
  for (const auto& r : rows) {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    TvlSubjectIndex x;
    std::memset(&x, 0, sizeof x);
    x.primary = r.primary;
    x.byKey = r.byKey;
    s.subjectIndex = &x;
    int marker = 0;
    s.method = r.method;
    s.noSubSubjects = r.noSub;
    s.subSubjectMode = r.subMode;
    s.strategyRequest = r.requested ? &marker : nullptr;
    s.strategyRequestExcept = r.except;
    s.altCrossproduct = r.alt;
    s.strategyCode2 = r.code2;
    s.transformOption = r.transform;
    s.likeStrategy = s.strategySubCode = 7;
    tvlLikeStrategy(&s);
    EXPECT_EQ(s.likeStrategy, r.strategy) << r.what;
    EXPECT_EQ(s.strategySubCode, r.subCode) << r.what;
    EXPECT_EQ(s.subSubjectMode, r.subModeAfter) << r.what;
  }
  // The transform option gives the W transform only to a G side whose R is
  // the residual scale alone, with that scale profiled or absent.
  const struct {
    const char* what;
    int32_t gSide;
    int64_t rSideParms;
    int32_t scaleHandling, strategy;
  } fits[] = {
      {"G side, profiled scale", 1, 0, 2, 1},  {"G side, no scale", 1, 0, 0, 1},
      {"G side, optimized scale", 1, 0, 1, 0}, {"R-side parameters", 1, 1, 2, 0},
      {"no G side", 0, 0, 2, 0},
  };
  for (const auto& r : fits) {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    TvlSubjectIndex x;
    std::memset(&x, 0, sizeof x);
    s.subjectIndex = &x;
    s.method = TVL_METHOD_PL;
    s.transformOption = 1;
    s.gSideStatementCount = r.gSide;
    s.rSideParms = r.rSideParms;
    s.scaleHandling = r.scaleHandling;
    tvlLikeStrategy(&s);
    tvlKeepWTransform(&s);
    EXPECT_EQ(s.likeStrategy, r.strategy) << r.what;
    if (r.strategy == 0) {
      EXPECT_EQ(s.strategySubCode, 0) << r.what;
    }
  }
}

// The starting-value load of the data-pass cases without random effects,
// row by row against the reference; a frequency f fills f equal rows.
TEST(TarnvelLoader, StartingValuesOfTheReferenceCases) {
  const nlohmann::json all =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel/data_pass.json")))["cases"];
  const auto csv = qortest::readCsvRows(qortest::sharedPath("reference/tarnvel/loader_start.csv"));
  ASSERT_GT(csv.size(), 1u);
  const std::vector<std::string>& head = csv[0];
  auto column = [&](const char* name) {
    return (size_t)(std::find(head.begin(), head.end(), name) - head.begin());
  };
  // One reference row per used observation: the loader fills freq equal rows.
  std::map<std::string, std::vector<const std::vector<std::string>*>> byCase;
  for (size_t i = 1; i < csv.size(); i++)
    for (int k = 0; k < std::stoi(csv[i][column("freq")]); k++) byCase[csv[i][column("case")]].push_back(&csv[i]);
  ASSERT_GE(byCase.size(), 5u);
  for (const auto& [name, want] : byCase) {
    std::string path, rest;
    splitProgram(all[name]["program"].get<std::string>(), &path, &rest);
    if (name == "mtcars_binary") rest = "; model am(event='1') = wt / dist=binary;";
    std::vector<TvlStartRow> rows(want.size() + 8);
    int64_t filled = -1;
    int32_t rc = -1;
    Seen r = runStep(path, rest, [&](TvlProcState* s) { rc = tvlLoadStart(s, 0.5, rows.data(), (int64_t)rows.size(), &filled); });
    ASSERT_EQ(r.fits, 1) << name << "\n" << logText();
    ASSERT_EQ(rc, 0) << name << "\n" << logText();
    ASSERT_EQ(filled, (int64_t)want.size()) << name;
    const struct {
      const char* column;
      double TvlStartRow::*field;
    } fields[] = {{"y", &TvlStartRow::y},
                  {"trials", &TvlStartRow::trials},
                  {"weight", &TvlStartRow::weight},
                  {"freq", &TvlStartRow::freq},
                  {"mu0", &TvlStartRow::mu0},
                  {"eta0", &TvlStartRow::eta0},
                  {"dmu", &TvlStartRow::dmu},
                  {"variance", &TvlStartRow::variance},
                  {"working_response", &TvlStartRow::workingResponse},
                  {"scale_fixed", &TvlStartRow::scaleFixed},
                  {"scale_pl", &TvlStartRow::scalePl}};
    for (size_t k = 0; k < want.size(); k++)
      for (const auto& f : fields) {
        const double expected = std::stod((*want[k])[column(f.column)]);
        const double got = rows[k].*f.field;
        EXPECT_LE(std::fabs(got - expected), 1e-12 * std::max(1.0, std::fabs(expected)))
            << name << " row " << k + 1 << " " << f.column << ": " << got << " against " << expected;
      }
  }
}

// A variance that reads a data variable: every record's run sees that
// record's own value, not the last observation read.
TEST(TarnvelLoader, TheProgramSeesEachRecordsOwnDataValues) {
  const std::string path = writeCsv("own_values", "y,x,s\n1,1,2\n2,2,3\n4,3,5\n3,4,7\n");
  std::vector<TvlStartRow> rows(8);
  int64_t filled = 0;
  int32_t rc = -1;
  Seen r = runStep(path, "; _variance_ = s * _mu_; model y = x / link=log;",
                   [&](TvlProcState* st) { rc = tvlLoadStart(st, 0.5, rows.data(), 8, &filled); });
  ASSERT_EQ(r.fits, 1) << logText();
  ASSERT_EQ(rc, 0) << logText();
  ASSERT_EQ(filled, 4);
  const double s[4] = {2, 3, 5, 7}, y[4] = {1, 2, 4, 3};
  for (int k = 0; k < 4; k++) EXPECT_DOUBLE_EQ(rows[k].variance, s[k] * (y[k] + 0.5)) << "row " << k + 1;
}

// The family programs read the response through __Y__, which the loader
// fills from each record: the log likelihood of the last record loaded.
TEST(TarnvelLoader, TheFamilyProgramsReadTheResponse) {
  const struct {
    const char* dist;
    std::function<double(double y, double mu, double phi)> logl;
  } cases[] = {
      {"poisson", [](double y, double mu, double) { return y * std::log(mu) - mu; }},
      {"gamma",
       [](double y, double mu, double phi) {
         const double z = y / phi / mu;
         return 1 / phi * std::log(z) - z - std::log(y) - std::lgamma(1 / phi);
       }},
  };
  const std::string path = writeCsv("family_y", "y,x\n2,1\n5,2\n3,4\n");
  for (const auto& c : cases) {
    std::vector<TvlStartRow> rows(8);
    int64_t filled = 0;
    double y = -1, logl = 0, want = 1;
    Seen r = runStep(path, std::string("; model y = x / dist=") + c.dist + ";", [&](TvlProcState* s) {
      ASSERT_NE(s->cellY, nullptr);
      ASSERT_NE(s->cellLogl, nullptr);
      ASSERT_EQ(tvlLoadStart(s, 0.5, rows.data(), 8, &filled), 0);
      y = *s->cellY;
      logl = *s->cellLogl;
      want = c.logl(y, *s->cellMu, s->cellPhi ? *s->cellPhi : 1);
    });
    ASSERT_EQ(r.fits, 1) << c.dist << "\n" << logText();
    EXPECT_EQ(filled, 3) << c.dist;
    EXPECT_EQ(y, 3) << c.dist;
    EXPECT_NEAR(logl, want, 1e-12 * std::fabs(want)) << c.dist;
  }
}

// The column means and scales over the used observations (times the
// frequency); a model without a constant column is scaled only (839/34).
TEST(TarnvelDataPass, StandardizationOfTheDesignColumns) {
  const std::string path = writeCsv("standardize", "y,x,f\n1,1,1\n2,2,2\n4,,1\n3,4,1\n");
  // x over the used observations with frequencies 1, 2, 1: 1, 2, 2, 4.
  const double S = 4, sum = 9, squares = 25;
  const double mx = sum / S, sx = std::sqrt(squares - sum * sum / S);
  const struct {
    const char* model;
    int16_t noIntercept;
    std::vector<double> means, scales;
  } cases[] = {
      {"model y = x;", 0, {0, mx}, {1, sx}},
      {"model y = x / noint;", 1, {0}, {sx}},
      {"model y = x / nocenter;", 0, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> v;
    int16_t noIntercept = -1;
    Seen r = runStep(path, std::string("; freq f; ") + c.model, [&](TvlProcState* s) {
      noIntercept = s->noIntercept;
      if (s->standardization) v.assign(s->standardization, s->standardization + 2 * s->xColumns);
    });
    ASSERT_EQ(r.fits, 1) << c.model << "\n" << logText();
    EXPECT_EQ(qortest::findMessage(839, 34) != nullptr, c.noIntercept == 1) << c.model;
    EXPECT_EQ(noIntercept, c.noIntercept) << c.model;
    ASSERT_EQ(v.size(), 2 * c.means.size()) << c.model;
    for (size_t j = 0; j < c.means.size(); j++) {
      EXPECT_NEAR(v[j], c.means[j], 1e-14) << c.model << " mean " << j;
      EXPECT_NEAR(v[c.means.size() + j], c.scales[j], 1e-14) << c.model << " scale " << j;
    }
  }
}

// Without subjects UTOBS holds the used observations in data order: an
// observation missing only its response shifts the later positions, one
// excluded for its design does not.
TEST(TarnvelDataPass, IndexRecordsInDataOrderWithoutSubjects) {
  const std::string path = writeCsv("utobs", "y,x\n1,1\n,2\n3,3\n4,\n5,5\n");
  std::vector<std::vector<int64_t>> got;
  Seen r = runStep(path, "; model y = x;", [&](TvlProcState* s) {
    ASSERT_EQ(s->indexRecordLength, 3);
    int64_t rec[3];
    for (int64_t k = 0; k < s->nObsUsed; k++) {
      ASSERT_EQ(tvlutReadIndex(s, k == 0 ? 0 : -1, rec, 3), 0);
      got.push_back({rec[0], rec[1], rec[2]});
    }
    EXPECT_NE(tvlutReadIndex(s, -1, rec, 3), 0);  // nothing after the last
  });
  ASSERT_EQ(r.fits, 1) << logText();
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{0, 0, 1}, {1, 2, 3}, {2, 3, 5}}));
}

// A run of records longer than its block: every record lands where a write
// of its own would put it, from the run's first record on.
TEST(TarnvelDataPass, RecordRunsWriteAcrossTheirBlocks) {
  const std::string path = writeCsv("record_run", "y,x\n1,1\n2,2\n3,3\n");
  const int64_t n = 3000;  // more than a block of 64 KiB holds of 24-byte records
  std::vector<int64_t> wrong;
  Seen r = runStep(path, "; model y = x;", [&](TvlProcState* s) {
    TvlRecordRun run;
    ASSERT_EQ(tvlutRunBegin(s, &run, s->utilFiles->indexMember, 2, 24), 0);
    ASSERT_LT(run.capacity, n);
    for (int64_t k = 0; k < n; k++) {
      const int64_t rec[3] = {k, -k, 7};
      ASSERT_EQ(tvlutRunPut(&run, rec), 0);
    }
    ASSERT_EQ(tvlutRunEnd(&run), 0);
    int64_t rec[3];
    for (int64_t k = 0; k < n; k++) {
      ASSERT_EQ(tvlutReadIndex(s, k == 0 ? 2 : -1, rec, 3), 0);
      if (rec[0] != k || rec[1] != -k || rec[2] != 7) wrong.push_back(k);
    }
    EXPECT_NE(tvlutReadIndex(s, -1, rec, 3), 0);  // nothing after the last
    EXPECT_NE(tvlutRunBegin(s, &run, nullptr, 0, 24), 0);
  });
  ASSERT_EQ(r.fits, 1) << logText();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " records misplaced, the first " << wrong.front();
}

// tvloind over a UTOBS of two subjects with three-word keys: record and
// observation numbers read on in subject order (or at start + i one
// observation at a time), the level indexes counted within the outermost
// level, -1 past the member's end; tvlssn's counts of a subject.
TEST(TarnvelLoader, SubjectPositionsAndSubSubjectCounters) {
  const std::string path = writeCsv("positions", "y,x\n1,1\n2,2\n");
  // Record number, position, observation number, key.
  const int64_t utobs[6][6] = {{4, 0, 5, 1, 1, 1}, {0, 1, 1, 1, 1, 2}, {2, 2, 3, 1, 2, 3},
                               {5, 3, 7, 2, 3, 4}, {1, 0, 2, 3, 4, 5}, {3, 1, 4, 3, 4, 6}};
  const int64_t indexes[6][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {1, 0, 0}, {0, 0, 0}, {0, 0, 1}};
  Seen r = runStep(path, "; model y = x;", [&](TvlProcState* s) {
    TvlSubjectIndex x = {};
    int64_t counts[4] = {4, 2, 0, 4};  // per subject, then the start positions
    int64_t scratch[6] = {};
    int32_t used0[5] = {9, 9, 3, 1, 0}, used1[5] = {9, 9, 0, 0, 2};
    int32_t* used[2] = {used0, used1};
    double freq0[3] = {3, 1.5, 0}, freq1[3] = {0, 0, 2};
    double* freqs[2] = {freq0, freq1};
    x.levelCells = 3;
    x.cellScratch = scratch;
    x.subjectCounts = counts;
    x.usedPerPrimaryLevel = used;
    x.freqPerPrimaryLevel = freqs;
    x.secondaryLevels = 3;
    x.secondaryLevelOffset = 2;
    TvlSubjectIndex* savedIndex = s->subjectIndex;
    double* savedRecord = s->indexRecord;
    const int64_t savedCells = s->indexRecordLength, savedSubjects = s->subjectCount;
    const int16_t savedSingle = s->singleObservation, savedFreq = s->haveFreq;
    const int32_t savedType = s->modelType;
    double record[6] = {};
    s->subjectIndex = &x;
    s->indexRecord = record;
    s->indexRecordLength = 6;
    s->subjectCount = 2;
    ASSERT_EQ(tvlutOpenIndex(s), 0);
    for (int k = 0; k < 6; k++) ASSERT_EQ(tvlutWriteIndex(s, k, utobs[k], 6), 0);
    for (int16_t single : {0, 1}) {
      s->singleObservation = single;
      for (int k = 0; k < 6; k++) {
        const int64_t subject = k < 4 ? 0 : 1, i = k < 4 ? k : k - 4;
        EXPECT_EQ(tvloind(s, i, subject), utobs[k][0]) << "single " << single << " record " << k;
        EXPECT_EQ(s->currentObservation, utobs[k][2]) << k;
        for (int j = 0; j < 3; j++) EXPECT_EQ(scratch[j], indexes[k][j]) << "single " << single << " record " << k;
      }
    }
    EXPECT_EQ(tvloind(s, 2, 1), -1);  // past the last record
    // Sub-subject counts from the secondary effect's levels on.
    const int32_t* c = nullptr;
    const double* f = nullptr;
    s->haveFreq = 1;
    EXPECT_EQ(tvlssn(s, &c, &f, 1), 3);
    EXPECT_EQ(c, used1 + 2);
    EXPECT_EQ(f, freq1);
    s->haveFreq = 0;
    EXPECT_EQ(tvlssn(s, &c, &f, 0), 3);
    EXPECT_EQ(c, used0 + 2);
    EXPECT_EQ(f, nullptr);
    s->modelType = 2;  // G-side effects only: the subject's count
    EXPECT_EQ(tvlssn(s, &c, &f, 1), 2);
    EXPECT_EQ(c, nullptr);
    s->subjectIndex = savedIndex;
    s->indexRecord = savedRecord;
    s->indexRecordLength = savedCells;
    s->subjectCount = savedSubjects;
    s->singleObservation = savedSingle;
    s->haveFreq = savedFreq;
    s->modelType = savedType;
  });
  ASSERT_EQ(r.fits, 1) << logText();
}

// The records of the used observations cell by cell, and the crossproduct of
// their design rows bordered by the response with weight frequency x weight.
TEST(TarnvelDataPass, RecordsAndCrossproductsOfTheUsedObservations) {
  const std::string path = writeCsv("records", "y,a,x,w,f\n2,u,0.5,1,1\n0,v,1.5,2,3\n5,u,2.5,0.5,2\n3,v,,1,1\n1,v,3,1.5,1\n");
  // Per used observation: level of a, x, y, w, f.
  const double want[4][5] = {{0, 0.5, 2, 1, 1}, {1, 1.5, 0, 2, 3}, {0, 2.5, 5, 0.5, 2}, {1, 3, 1, 1.5, 1}};
  std::vector<std::vector<double>> records;
  std::vector<double> cross;
  int32_t cells[5] = {};
  Seen r = runStep(path, "; class a; weight w; freq f; model y = a x / dist=poisson;", [&](TvlProcState* s) {
    cells[0] = s->recordResponse;
    cells[1] = s->recordWeight;
    cells[2] = s->recordFreq;
    cells[3] = s->recordTrials;
    cells[4] = s->recordOffset;
    std::vector<double> rec((size_t)(s->dataRecordLength / 8));
    for (int64_t k = 0; k < s->recordsWritten; k++) {
      EXPECT_EQ(tvlutReadData(s, k, rec.data(), s->dataRecordLength), 0);
      records.push_back(rec);
    }
    cross.assign(s->fixedXpx, s->fixedXpx + (s->xColumns + 1) * (s->xColumns + 2) / 2);
  });
  ASSERT_EQ(r.fits, 1) << logText();
  ASSERT_EQ(records.size(), 4u);
  // Cells: the level of a, x, then the response, weight and frequency.
  EXPECT_EQ(cells[0], 2);
  EXPECT_EQ(cells[1], 3);
  EXPECT_EQ(cells[2], 4);
  EXPECT_EQ(cells[3], -1);
  EXPECT_EQ(cells[4], -1);
  for (size_t k = 0; k < 4; k++)
    for (int j = 0; j < 5; j++) EXPECT_EQ(records[k][(size_t)j], want[k][j]) << "record " << k << " cell " << j;
  // X = (1, a = u, a = v, x), bordered by y.
  std::vector<double> S(15, 0.0);
  for (const auto& w : want) {
    const double row[5] = {1, w[0] == 0 ? 1.0 : 0.0, w[0] == 1 ? 1.0 : 0.0, w[1], w[2]};
    const double v = w[3] * w[4];
    for (int i = 0, at = 0; i < 5; i++)
      for (int j = 0; j <= i; j++) S[(size_t)at++] += v * row[i] * row[j];
  }
  ASSERT_EQ(cross.size(), S.size());
  for (size_t i = 0; i < S.size(); i++) EXPECT_NEAR(cross[i], S[i], 1e-12 * std::max(1.0, std::fabs(S[i]))) << i;
}

// Beside RANDOM effects, which are levelized after the main model for each
// observation, the records and crossproducts still hold the continuous
// values as read, not as the random-effect models standardize them.
std::vector<std::vector<double>>* gRecords = nullptr;
int32_t recordsAfterDataPass(TvlProcState* s) {
  const int32_t rc = tvldata(s);
  std::vector<double> rec((size_t)(s->dataRecordLength / 8));
  for (int64_t k = 0; k < s->recordsWritten; k++) {
    EXPECT_EQ(tvlutReadData(s, k, rec.data(), s->dataRecordLength), 0);
    gRecords->push_back(rec);
  }
  return rc;
}

TEST(TarnvelDataPass, RecordsHoldTheValuesAsReadBesideRandomEffects) {
  const std::string path = writeCsv("random_records", "y,x,s\n2,0.5,1\n0,1.5,1\n5,2.5,2\n1,4,2\n");
  const double x[4] = {0.5, 1.5, 2.5, 4};
  for (const char* random : {"random x;", "random intercept x / subject=s;"}) {
    std::vector<std::vector<double>> records;
    gRecords = &records;
    tvlStages = tvlDefaultStages();
    tvlStages.data = recordsAfterDataPass;
    qortest::clearLog();
    qortest::session().runStep(
        "TARNVEL", [] { tvlmain(nullptr); },
        "TARNVEL DATA='" + path + "'; class s; model y = x / dist=poisson; " + random, 1);
    tvlStages = tvlDefaultStages();
    gRecords = nullptr;
    ASSERT_EQ(records.size(), 4u) << random << "\n" << logText();
    // Cells: the level of s, x, then the response.
    for (size_t k = 0; k < 4; k++) EXPECT_EQ(records[k][1], x[k]) << random << " record " << k;
  }
}

// A record the model cannot use stops the load with 839/23 and the
// observation number; the rows before it stay as filled, the others as given.
// A negative variance fails, and so does one the program assigns that is
// below the numerical tolerance.
TEST(TarnvelLoader, AFailedRecordLeavesTheRowsAlreadyFilled) {
  for (const char* s3 : {"-5", "1e-14"}) {
    const std::string path = writeCsv("failed_record", std::string("y,x,s\n1,1,2\n2,2,3\n4,3,") + s3 + "\n3,4,7\n");
    std::vector<TvlStartRow> rows(8);
    for (TvlStartRow& row : rows) row.variance = -99;
    int64_t filled = 0;
    int32_t rc = -1;
    Seen r = runStep(path, "; _variance_ = s * _mu_; model y = x / link=log;",
                     [&](TvlProcState* st) { rc = tvlLoadStart(st, 0.5, rows.data(), 8, &filled); });
    ASSERT_EQ(r.fits, 1) << logText();
    EXPECT_EQ(rc, 2) << s3;
    EXPECT_EQ(filled, 2) << s3;
    EXPECT_DOUBLE_EQ(rows[0].variance, 2 * 1.5);
    EXPECT_DOUBLE_EQ(rows[1].variance, 3 * 2.5);
    EXPECT_EQ(rows[2].variance, -99);
    const auto* m = qortest::findMessage(839, 23);
    ASSERT_NE(m, nullptr) << logText();
    ASSERT_FALSE(m->args.empty());
    EXPECT_EQ(m->args[0], "3") << s3;
  }
}

// Distributions by observation: a summary per distribution in order of first
// occurrence and a totals summary; the trials note once per BY group.
TEST(TarnvelDataPass, SummariesByObservationInOrderOfFirstOccurrence) {
  std::string text = "g,y,n,x,d\n";
  for (int g = 1; g <= 2; g++)
    text += std::to_string(g) + ",1,5,1,binomial\n" + std::to_string(g) + ",2,4,2,poisson\n" + std::to_string(g) +
            ",3,6,3,binomial\n" + std::to_string(g) + ",0,1,4,poisson\n" + std::to_string(g) + ",4,7,5,normal\n" +
            std::to_string(g) + ",5,7,6,normal\n";
  const std::string path = writeCsv("byobs", text);
  std::vector<std::vector<int64_t>> groups;
  Seen r = runStep(path, "; by g; model y/n = x / dist=byobs(d);", [&](TvlProcState* s) {
    const TvlDistTable* t = s->distTable;
    std::vector<int64_t> seen;
    for (int32_t i = 0; i < t->count; i++) {
      seen.push_back(t->summaries[i].distCode);
      seen.push_back(t->summaries[i].usedCount);
    }
    seen.push_back(t->summaries[t->count].usedCount);
    groups.push_back(seen);
  });
  ASSERT_EQ(r.fits, 2) << logText();
  const std::vector<int64_t> want = {3, 2, 2, 2, 1, 2, 6};
  for (const auto& g : groups) EXPECT_EQ(g, want);
  int notes = 0;
  for (const auto& e : qortest::logEntries()) notes += e.catalog == 839 && e.number == 586;
  EXPECT_EQ(notes, 2) << logText();
  // A normal summary among distributions by observation has no residual
  // likelihood constant: said once per group.
  Seen normal = runStep(path, "; by g; model y = x / dist=byobs(d);");
  EXPECT_EQ(normal.fits, 2) << logText();
  int remlNotes = 0;
  for (const auto& e : qortest::logEntries()) remlNotes += e.catalog == 839 && e.number == 506;
  EXPECT_EQ(remlNotes, 2) << logText();
  // A program that reads _VARIANCE_ without assigning it: the binomial
  // observations' variance takes the trials, said once per group.
  Seen reads = runStep(path, "; by g; v = _variance_; model y/n = x / dist=byobs(d);");
  EXPECT_EQ(reads.fits, 2) << logText();
  int trialsNotes = 0;
  for (const auto& e : qortest::logEntries()) trialsNotes += e.catalog == 839 && e.number == 585;
  EXPECT_EQ(trialsNotes, 2) << logText();
}

// The row arrays of a multinomial load, owned by the test.
struct MultinomialRows {
  std::vector<double> x, response, mean, pseudoY, pseudoScale, weight, offset, trials, linp, beta, catLinp, prob;
  std::vector<int32_t> indicator;
  TvlMultinomialRec rec{};
  double y = 0;  // __Y__ when the program has none of its own
  double* savedY = nullptr;
  void bind(TvlProcState* s, int32_t C, int64_t width, const std::vector<double>& coefficients) {
    savedY = s->cellY;
    EXPECT_NE(s->cellY, nullptr) << "the response has no __Y__";
    if (!s->cellY) s->cellY = &y;
    const size_t rows = 16;
    for (auto* v : {&response, &mean, &pseudoY, &pseudoScale, &weight, &offset, &trials, &linp}) v->assign(rows, -99);
    x.assign(rows * (size_t)width, 0);
    beta = coefficients;
    catLinp.assign((size_t)C + 1, 0);
    prob.assign((size_t)C, 0);
    indicator.assign((size_t)C, 0);
    rec = TvlMultinomialRec{};
    rec.categories = C;
    rec.reference = C - 1;
    rec.linp = catLinp.data();
    rec.probability = prob.data();
    rec.indicator = indicator.data();
    s->multinomialRec = &rec;
    s->rowX = x.data();
    s->rowResponse = response.data();
    s->rowMean = mean.data();
    s->rowPseudoY = pseudoY.data();
    s->rowPseudoScale = pseudoScale.data();
    s->rowWeight = weight.data();
    s->rowOffset = offset.data();
    s->rowTrials = trials.data();
    s->rowCategoryLinp = linp.data();
    s->beta = beta.data();
  }
  void unbind(TvlProcState* s) {
    s->cellY = savedY;
    s->multinomialRec = nullptr;
    s->rowX = s->rowResponse = s->rowMean = s->rowPseudoY = s->rowPseudoScale = nullptr;
    s->rowWeight = s->rowOffset = s->rowTrials = s->rowCategoryLinp = s->beta = nullptr;
  }
};

const char kFourCategories[] = "y,x\na,1\nb,2\nc,3\nd,4\na,5\nc,6\n";

// Cumulative logit over four categories: the response rows are the
// cumulative indicators, the pseudo-response leaves the offset out, and a
// linear predictor of 710 fails the load.
TEST(TarnvelLoader, CumulativeCategoryRows) {
  const std::string path = writeCsv("cumulative", kFourCategories);
  struct Case {
    int y;
    double indicators[3];
  } cases[] = {{0, {1, 1, 1}}, {2, {0, 0, 1}}, {3, {0, 0, 0}}};
  int checked = 0;
  Seen r = runStep(path, "; class y; model y = x / dist=multinomial;", [&](TvlProcState* s) {
    ASSERT_EQ(s->cumulative, 1);
    ASSERT_EQ(s->xColumns, 2);
    MultinomialRows rows;
    rows.bind(s, 4, 4, {-1, 0, 1, 0.5});
    const double base[2] = {1, 2};
    for (const Case& c : cases) {
      *s->cellY = c.y;
      *s->cellW = 1;
      *s->cellO = 0.7;
      int64_t k = 0;
      ASSERT_EQ(LoadMultinomialData(s, base, 0, 0, &k, 0), 0);
      EXPECT_EQ(k, 3);
      for (int j = 0; j < 3; j++) {
        EXPECT_EQ(rows.response[(size_t)j], c.indicators[j]) << "y " << c.y << " row " << j;
        const double eta = rows.beta[(size_t)j] + 0.5 * 2;  // without the offset
        const double mu = 1 / (1 + std::exp(-(eta + 0.7))), d = mu * (1 - mu);
        EXPECT_NEAR(rows.mean[(size_t)j], mu, 1e-14);
        EXPECT_NEAR(rows.pseudoY[(size_t)j], (c.indicators[j] - mu) / d + eta, 1e-12) << "y " << c.y << " row " << j;
        EXPECT_NEAR(rows.pseudoScale[(size_t)j], 1 / d, 1e-12);
        EXPECT_EQ(rows.x[(size_t)j * 4 + (size_t)j], 1);
        EXPECT_EQ(rows.x[(size_t)j * 4 + 3], 2);
      }
      checked++;
    }
    rows.beta[0] = 710;
    int64_t k = 0;
    EXPECT_EQ(LoadMultinomialData(s, base, 0, 0, &k, 0), 2);
    rows.unbind(s);
  });
  ASSERT_EQ(r.fits, 1) << logText();
  EXPECT_EQ(checked, 3);
}

// Generalized logit over four categories with the last as reference: three
// indicator rows and the normalizer -log(1 + sum of exp(eta)).
TEST(TarnvelLoader, GeneralizedLogitCategoryRows) {
  const std::string path = writeCsv("glogit", kFourCategories);
  bool ran = false;
  Seen r = runStep(path, "; class y; model y = x / dist=multinomial link=glogit;", [&](TvlProcState* s) {
    ASSERT_EQ(s->cumulative, 0);
    MultinomialRows rows;
    // Columns: intercepts of categories 0..2, then the slopes of x.
    rows.bind(s, 4, 6, {0.1, -0.2, 0.3, 0.5, -0.5, 0.25});
    s->reflinp = 0;
    const double base[2] = {1, 2};
    *s->cellY = 1;
    *s->cellW = 1;
    *s->cellO = 0;
    int64_t k = 0;
    ASSERT_EQ(LoadMultinomialData(s, base, 0, 0, &k, 0), 0);
    EXPECT_EQ(k, 3);
    // Through the loader, one observation at a time: the base row (1, x)
    // spread over the three category rows, the intercept at the rank.
    s->singleObservation = 1;
    s->nextRecord = -1;
    s->method = TVL_METHOD_PL;
    ASSERT_EQ(tvlload(s, 0), 0);
    EXPECT_EQ(s->loadRows, 3);
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(rows.x[(size_t)(6 * j + j)], 1) << j;
      EXPECT_NE(rows.x[(size_t)(6 * j + 3 + j)], 0) << j;
    }
    s->singleObservation = 0;
    s->loadBaseRow = nullptr;  // of the step's pool in this test; the pass resets it
    rows.unbind(s);
    rows.bind(s, 4, 6, {0.1, -0.2, 0.3, 0.5, -0.5, 0.25});
    *s->cellY = 1;
    *s->cellW = 1;
    *s->cellO = 0;
    k = 0;
    ASSERT_EQ(LoadMultinomialData(s, base, 0, 0, &k, 0), 0);
    const double eta[3] = {0.1 + 1.0, -0.2 - 1.0, 0.3 + 0.5};
    double sum = 1;
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(rows.response[(size_t)j], j == 1 ? 1 : 0);
      EXPECT_NEAR(rows.linp[(size_t)j], eta[j], 1e-14);
      sum += std::exp(eta[j]);
    }
    EXPECT_NEAR(rows.catLinp[4], -std::log(sum), 1e-14);
    ran = true;
    rows.unbind(s);
  });
  ASSERT_EQ(r.fits, 1) << logText();
  EXPECT_TRUE(ran);
}

// tvlmem's block rows by strategy and method, the switch to whole subjects,
// and the guard of the cache's block matrix.
struct MemCase {
  const char* what;
  int32_t method, strategy;
  int16_t noStart, noTransform;
  double subject, subSubject, freq;
  std::vector<int32_t> calls;  // switch flags, in order
  int64_t rows;                // K after the calls
};

// The BY-group pool and the work pool tvlmem allocates from.
void makeGroupPools(TvlProcState* s) {
  s->byGroupPool = xmpoolc(0, 1024, 0x5004);
  const uint32_t options[4] = {1, 0, 0, 0};
  s->workPool = hkPoolCreate(Exported_HKHandle, options, 0, "test work pool");
}
void dropGroupPools(TvlProcState* s) {
  if (s->workPool) s->workPool->ops->destroy(s->workPool);
  if (s->byGroupPool) xmpoold(s->byGroupPool);
}

int64_t memStep(const MemCase& c, int16_t scaleDependent, int64_t* rows, int16_t* lowMemory) {
  // The state outlives the step: a step that ends inside tvlmem skips the
  // lambda's last lines, and its pools are released here instead.
  TvlProcState s;
  std::memset(&s, 0, sizeof s);
  const int64_t rc = qortest::runInStep([&] {
    makeGroupPools(&s);
    s.method = c.method;
    s.likeStrategy = c.strategy;
    s.noStartingValues = c.noStart;
    s.noTransformMethod = c.noTransform;
    s.maxSubjectFreq = c.subject;
    s.maxSubSubjectFreq = c.subSubject;
    s.maxFreq = c.freq;
    s.xColumns = 3;
    s.distCode = 1;
    s.scaleDependentVariance = scaleDependent;
    for (int32_t flag : c.calls) EXPECT_EQ(tvlmem(&s, flag), 0) << c.what;
    *rows = s.blockRows;
    *lowMemory = s.lowMemory;
    if (s.rowMean) {
      s.rowMean[*rows - 1] = 1;  // the arrays hold K rows
      s.rowX[3 * *rows - 1] = 1;
    }
  });
  dropGroupPools(&s);
  return rc;
}

TEST(TarnvelMemory, BlockRowsByStrategy) {
  const MemCase cases[] = {
      {"no random effects", -1, -1, 0, 1, 40, 40, 3, {0}, 1},
      // The starting values of a Laplace fit linearize the model a subject at a time.
      {"Laplace with starting values: the largest subject", 0, 2, 0, 1, 50, 20, 3, {0}, 50},
      {"Laplace without starting values: the largest subject too", 0, 2, 1, 1, 50, 20, 3, {0}, 50},
      {"Q-transform, no-transform method: the largest frequency", 1, 0, 0, 1, 50, 20, 3, {0}, 3},
      {"Q-transform, no-transform method, no frequency", 1, 0, 0, 1, 50, 20, 1, {0}, 1},
      {"Q-transform: the largest subject", 1, 0, 0, 0, 50, 20, 1, {0}, 50},
      {"W-transform: one row, whole subjects on a switch", 1, 1, 0, 0, 50, 20, 1, {0, 1}, 50},
      {"W-transform with subjects of one row: the switch changes nothing", 1, 1, 0, 0, 1, 1, 1, {0, 1}, 1},
      {"QW-transform: the largest sub-subject", 1, 2, 0, 0, 50, 20, 1, {0}, 20},
      {"a second switch returns at once", 1, 2, 0, 0, 50, 20, 1, {0, 1, 1}, 50},
      {"Q-transform is low-memory from the first call", 1, 0, 0, 0, 50, 20, 1, {0, 1}, 50},
  };
  for (const MemCase& c : cases) {
    int64_t rows = -1;
    int16_t lowMemory = -1;
    EXPECT_EQ(memStep(c, 0, &rows, &lowMemory), 0) << c.what;
    EXPECT_EQ(rows, c.rows) << c.what;
    const bool switched = std::find(c.calls.begin(), c.calls.end(), 1) != c.calls.end();
    EXPECT_EQ(lowMemory, (c.strategy == 0 || switched) ? 1 : 0) << c.what;
  }
}

// Every G-side block gets Z rows for the K rows of a block (the cache hands
// them to the V builders), made anew when a switch changes K; R-side
// records get none.
TEST(TarnvelMemory, ZRowsOfEveryGSideBlock) {
  TvlProcState s;
  std::memset(&s, 0, sizeof s);
  TvlRandomEffect records[3];
  std::memset(records, 0, sizeof records);
  const int32_t widths[3] = {2, 4, 3};
  for (int i = 0; i < 3; i++) {
    records[i].firstOfStatement = records[i].lastOfStatement = 1;
    records[i].zColsTotal = records[i].dim = widths[i];
  }
  records[1].side = 1;
  records[2].singleColumn = 1;
  struct Seen {
    int64_t rows;
    double *z0, *z2, *zr;
    int32_t widest, blocks;
    bool cached;
  } seen[2] = {};
  const int64_t rc = qortest::runInStep([&] {
    makeGroupPools(&s);
    s.method = TVL_METHOD_PL;
    s.likeStrategy = 2;
    s.maxSubjectFreq = 10;
    s.maxSubSubjectFreq = 4;
    s.maxFreq = 1;
    s.xColumns = 2;
    s.distCode = 2;
    s.q = 5;
    s.randomRecords = records;
    s.randomRecordCount = 3;
    for (int call = 0; call < 2; call++) {
      EXPECT_EQ(tvlmem(&s, call), 0);
      Seen& v = seen[call];
      v.rows = s.blockRows;
      v.z0 = records[0].zRows;
      v.z2 = records[2].zRows;
      v.zr = records[1].zRows;
      v.widest = s.maxGBlockWidth;
      v.blocks = s.matrixCache ? s.matrixCache->gBlockCount : -1;
      v.cached = s.matrixCache && s.matrixCache->zBlocks[0] == v.z0 && s.matrixCache->zBlocks[1] == v.z2;
      // The rows hold K rows of the block's width (ASan sees a short area).
      if (v.z0) v.z0[v.rows * 2 - 1] = 1;
      if (v.z2) v.z2[v.rows * 3 - 1] = 1;
      if (s.zRow) static_cast<double*>(s.zRow)[4] = 1;
    }
  });
  dropGroupPools(&s);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen[0].rows, 4);   // the largest sub-subject
  EXPECT_EQ(seen[1].rows, 10);  // whole subjects after the switch
  for (const Seen& v : seen) {
    EXPECT_NE(v.z0, nullptr);
    EXPECT_NE(v.z2, nullptr);
    EXPECT_EQ(v.zr, nullptr);
    EXPECT_EQ(v.widest, 3);
    EXPECT_EQ(v.blocks, 2);
    EXPECT_TRUE(v.cached);
  }
}

// A subject of all rows (no subject effect) keeps its loaded Z rows by
// their nonzeros: the blocks' areas hold one observation's rows (its
// frequency copies), the cache's block pointers are null, and the rows read
// back, whole or block by block, as the dense rows they stand for, copies
// of a row following it. With two subjects the rows stay dense.
TEST(TarnvelMemory, ASubjectOfAllRowsKeepsItsZRowsByTheirNonzeros) {
  TvlRandomEffect records[2];
  std::memset(records, 0, sizeof records);
  const int32_t widths[2] = {3, 2};
  for (int i = 0; i < 2; i++) {
    records[i].firstOfStatement = records[i].lastOfStatement = 1;
    records[i].zColsTotal = records[i].dim = widths[i];
    records[i].singleColumn = 1;
  }
  struct Seen {
    bool sparse = false, blocksNull = false;
    std::vector<double> rows, block0, block1;
    double areaEnd = 0;
  };
  Seen seen[2];
  // The combined rows (q = 5) the loader builds, at their row positions:
  // row 0 is copied once (a frequency of 2), the last row twice at the end.
  const double built[3][5] = {{0, 1, 0, 2.5, 0}, {1, 0, 0, 0, -1}, {0, 0, 3, 0, 0}};
  const int64_t at[3] = {0, 2, 3};
  for (int subjects = 1; subjects <= 2; subjects++) {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    Seen& v = seen[subjects - 1];
    const int64_t rc = qortest::runInStep([&] {
      makeGroupPools(&s);
      s.method = TVL_METHOD_PL;
      s.likeStrategy = 1;
      s.maxSubjectFreq = 6;
      s.haveFreq = 1;
      s.maxFreq = 2;
      s.xColumns = 1;
      s.distCode = 2;
      s.q = 5;
      s.subjectCount = subjects;
      s.randomRecords = records;
      s.randomRecordCount = 2;
      EXPECT_EQ(tvlmem(&s, 0), 0);
      TvlLoadedZ* z = s.matrixCache->loadedZ;
      v.sparse = z != nullptr;
      v.blocksNull = !s.matrixCache->zBlocks[0] && !s.matrixCache->zBlocks[1];
      if (!z) return;
      // One observation's rows: the frequency's two copies of the widest block.
      records[0].zRows[2 * 3 - 1] = 1;
      v.areaEnd = records[0].zRows[5];
      tvlLoadedZBegin(z);
      for (int r = 0; r < 3; r++) tvlLoadedZAdd(z, at[r], built[r], 5);
      tvlLoadedZEnd(z, 6);
      v.rows.resize(6 * 5);
      for (int r = 0; r < 6; r++) tvlLoadedZRow(z, r, v.rows.data() + r * 5, 5);
      const double* b0 = tvlLoadedZBlock(&s, 0);
      const double* b1 = tvlLoadedZBlock(&s, 1);
      v.block0.assign(b0, b0 + 6 * 3);
      v.block1.assign(b1, b1 + 6 * 2);
      // A second load of fewer rows makes the blocks anew.
      tvlLoadedZBegin(z);
      tvlLoadedZAdd(z, 0, built[2], 5);
      tvlLoadedZEnd(z, 1);
      EXPECT_EQ(tvlLoadedZBlock(&s, 0)[2], 3);
    });
    dropGroupPools(&s);
    EXPECT_EQ(rc, 0);
  }
  EXPECT_FALSE(seen[1].sparse);
  EXPECT_FALSE(seen[1].blocksNull);
  ASSERT_TRUE(seen[0].sparse);
  EXPECT_TRUE(seen[0].blocksNull);
  EXPECT_EQ(seen[0].areaEnd, 1);
  const int source[6] = {0, 0, 1, 2, 2, 2};
  for (int r = 0; r < 6; r++)
    for (int c = 0; c < 5; c++) {
      const double want = built[source[r]][c];
      EXPECT_EQ(seen[0].rows[r * 5 + c], want) << r << "," << c;
      EXPECT_EQ(c < 3 ? seen[0].block0[r * 3 + c] : seen[0].block1[r * 2 + c - 3], want) << r << "," << c;
    }
}

// The cache's block matrix is reserved ahead while one area holds it; a
// larger one (all rows one block, as random effects that are not nested in
// a subject make it) is left to the builder that needs V, whose area is
// guarded on what it allocates. 65536 rows: the packed matrix has
// 2147516416 elements, the triangle without its diagonal 2147450880, below
// the limit.
TEST(TarnvelMemory, TheBlockMatrixIsGuardedOnWhatIsAllocated) {
  struct Seen {
    int64_t reserved = -1;
    bool built = false;
  };
  auto step = [](int64_t rows, Seen* seen) {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    const int64_t rc = qortest::runInStep([&] {
      makeGroupPools(&s);
      s.method = 1;
      s.maxSubjectFreq = s.maxSubSubjectFreq = (double)rows;
      s.maxFreq = 1;
      s.xColumns = 3;
      s.distCode = 1;
      s.scaleDependentVariance = 1;
      EXPECT_EQ(tvlmem(&s, 0), 0);
      ASSERT_NE(s.matrixCache, nullptr);
      seen->reserved = s.matrixCache->storage ? s.matrixCache->storageSize : 0;
      if (s.matrixCache->storage) s.matrixCache->storage[s.matrixCache->storageSize - 1] = 1;
      double* V = tvlCovArea(&s, TVL_AREA_PACKED, rows * (rows + 1) / 2);
      V[rows * (rows + 1) / 2 - 1] = 1;
      seen->built = true;
    });
    dropGroupPools(&s);
    return rc;
  };
  Seen small, large;
  EXPECT_EQ(step(300, &small), 0);
  EXPECT_EQ(small.reserved, 300 * 301 / 2);
  EXPECT_TRUE(small.built);
  qortest::clearLog();
  EXPECT_EQ(step(65536, &large), 1012);
  EXPECT_EQ(large.reserved, 0);
  EXPECT_FALSE(large.built);
  EXPECT_NE(qortest::findMessage(839, 420), nullptr);
}

}  // namespace

namespace {

// The records of UTOBS as the data pass left them.
std::vector<std::vector<int64_t>> indexRecords(TvlProcState* s) {
  std::vector<std::vector<int64_t>> got;
  std::vector<int64_t> rec((size_t)s->indexRecordLength);
  for (int64_t k = 0; k < s->nObsUsed; k++) {
    EXPECT_EQ(tvlutReadIndex(s, k == 0 ? 0 : -1, rec.data(), s->indexRecordLength), 0);
    got.push_back(rec);
  }
  return got;
}

// The random-effect, subject and group models exclude observations under
// reasons 2, 3 and 4; a subject fault clears the used bit and sets 0x20.
TEST(TarnvelDataPass, RandomEffectModelsCountTheirOwnReasons) {
  const std::string path = writeCsv("random_reasons", "y,x,z,v,s\n1,1,1,1,a\n2,2,2,2,a\n3,3,,3,b\n4,4,4,,b\n"
                                                      "5,5,5,5,c\n6,6,6,6,c\n");
  struct Case {
    const char* random;
    std::map<int, int64_t> reasons;
    std::vector<int32_t> status;
  } cases[] = {
      {"random v;", {{2, 1}}, {0x80, 0x80, 0x80, 0x04, 0x80, 0x80}},
      {"random intercept / subject=z;", {{3, 1}}, {0x80, 0x80, 0x20, 0x80, 0x80, 0x80}},
      {"random intercept / subject=s group=z;", {{4, 1}}, {0x80, 0x80, 0x20, 0x80, 0x80, 0x80}},
  };
  for (const Case& c : cases) {
    Seen r = runStep(path, std::string("nobsdetail; class s; model y = x; ") + c.random);
    ASSERT_EQ(r.fits, 1) << c.random << "\n" << logText();
    for (int i = 0; i < TVL_EXCLUSION_REASONS; i++) {
      const auto it = c.reasons.find(i);
      EXPECT_EQ(r.reasons[(size_t)i], it == c.reasons.end() ? 0 : it->second) << c.random << " reason " << i;
    }
    // A continuous subject value marks the observations that carry it.
    std::vector<int32_t> status = r.status;
    for (int32_t& w : status) w &= ~0x100;
    EXPECT_EQ(status, c.status) << c.random;
  }
}

// UTOBS in subject order: the observations of a subject in data order, an
// observation missing only its response keeps its place, an excluded one
// takes none; the counts, start positions and the loader's walk agree.
TEST(TarnvelSubjects, IndexRecordsInSubjectOrder) {
  const std::string path = writeCsv("subject_order", "y,x,s\n1,1,b\n2,2,a\n,3,b\n4,4,a\n5,5,b\n6,,a\n7,7,a\n");
  std::vector<std::vector<int64_t>> got;
  std::vector<int64_t> counts, walked;
  int64_t subjects = 0, largest = 0;
  Seen r = runStep(path, "; class s; model y = x; random intercept / subject=s;", [&](TvlProcState* s) {
    got = indexRecords(s);
    subjects = s->subjectCount;
    largest = s->maxSubjectSize;
    counts.assign(s->subjectIndex->subjectCounts, s->subjectIndex->subjectCounts + 2 * subjects);
    for (int64_t j = 0; j < subjects; j++)
      for (int64_t i = 0; i < counts[(size_t)j]; i++) walked.push_back(tvloind(s, i, j));
  });
  ASSERT_EQ(r.fits, 1) << logText();
  // Record number, position, observation number, level of s.
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{1, 0, 2, 0}, {2, 1, 4, 0}, {4, 2, 7, 0}, {0, 0, 1, 1}, {3, 2, 5, 1}}));
  EXPECT_EQ(subjects, 2);
  EXPECT_EQ(largest, 3);
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 2, 0, 3}));
  EXPECT_EQ(walked, (std::vector<int64_t>{1, 2, 4, 0, 3}));
}

// A continuous subject effect forms subjects in data order: a value met
// again after another opens a new subject, and the value and the CLASS
// level are compared as a pair.
TEST(TarnvelSubjects, ContinuousSubjectsInDataOrder) {
  struct Case {
    const char* csv;
    const char* statements;
    int64_t subjects;
    std::vector<int64_t> numbers;  // the subject of each record
  } cases[] = {
      {"y,x,z\n1,1,1\n2,2,2\n3,3,1\n4,4,1\n", "; model y = x; random intercept / subject=z;", 3, {0, 1, 2, 2}},
      {"y,x,z,c\n1,1,0.98723,0\n2,2,0,1\n3,3,0,1\n", "; class c; model y = x; random intercept / subject=c*z;", 2,
       {0, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::string path = writeCsv("data_order", c.csv);
    std::vector<int64_t> numbers;
    int64_t subjects = 0;
    Seen r = runStep(path, c.statements, [&](TvlProcState* s) {
      subjects = s->subjectCount;
      for (const auto& rec : indexRecords(s)) numbers.push_back(rec.back());
    });
    ASSERT_EQ(r.fits, 1) << c.statements << "\n" << logText();
    EXPECT_EQ(subjects, c.subjects) << c.csv;
    EXPECT_EQ(numbers, c.numbers) << c.csv;
  }
}

// The empirical estimator of a group that is one subject is declined with
// 839/549; a later group of several subjects has it again.
TEST(TarnvelDataPass, EmpiricalEstimatorNeedsSeveralSubjects) {
  const std::string path = writeCsv("empirical", "g,y,x,s\n1,1,1,a\n1,2,2,a\n1,3,3,a\n2,1,1,a\n2,2,2,b\n2,3,3,b\n");
  std::vector<int16_t> flags;
  Seen r = runStep(path, "empirical; by g; class s; model y = x; random intercept / subject=s;",
                   [&](TvlProcState* s) { flags.push_back(s->groupEmpirical); });
  ASSERT_EQ(r.fits, 2) << logText();
  EXPECT_EQ(flags, (std::vector<int16_t>{0, 1}));
  int notes = 0;
  for (const auto& e : qortest::logEntries()) notes += e.catalog == 839 && e.number == 549;
  EXPECT_EQ(notes, 1) << logText();
}

// The crossproduct of k columns is held while 32 k (k + 1) stays within
// 0.98 x 2^53; one column more ends the step with 839/714 (k + 2) and 1016.
TEST(TarnvelDataPass, TheCrossproductGuardStopsAtItsBound) {
  for (const int64_t k : {(int64_t)16608595, (int64_t)16608596}) {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    qortest::clearLog();
    const int64_t rc = qortest::runInStep([&] { tvlCrossproductGuard(&s, k); });
    const auto* m = qortest::findMessage(839, 714);
    if (k == 16608595) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(m, nullptr);
    } else {
      EXPECT_EQ(rc, 1016);
      ASSERT_NE(m, nullptr);
      ASSERT_FALSE(m->args.empty());
      EXPECT_EQ(m->args[0], "16608598");
    }
  }
}

// A BY group without observations ends after note 10, before UTDATA.
TEST(TarnvelDataPass, AnEmptyDataSetEndsBeforeTheRecords) {
  const std::string path = writeCsv("empty", "y,x\n");
  Seen r = runStep(path, "; model y = x;");
  EXPECT_EQ(r.fits, 0);
  EXPECT_NE(qortest::findMessage(839, 10), nullptr) << logText();
}

}  // namespace

namespace {

// The per-row arrays of a load, owned by the test, filled with -99.
struct LoadRows {
  std::vector<double> x, response, mean, pseudoY, pseudoScale, variance, weight, trials, offset, freq, beta;
  void bind(TvlProcState* s, const std::vector<double>& coefficients) {
    const size_t rows = 16;
    for (auto* v : {&response, &mean, &pseudoY, &pseudoScale, &variance, &weight, &trials, &offset, &freq})
      v->assign(rows, -99);
    x.assign(rows * (size_t)s->xColumns, -99);
    beta = coefficients;
    s->rowX = x.data();
    s->rowResponse = response.data();
    s->rowMean = mean.data();
    s->rowPseudoY = pseudoY.data();
    s->rowPseudoScale = pseudoScale.data();
    s->rowVariance = variance.data();
    s->rowWeight = weight.data();
    s->rowTrials = trials.data();
    s->rowOffset = offset.data();
    s->rowFreq = freq.data();
    s->beta = beta.data();
    s->method = TVL_METHOD_PL;
    s->fixedEffectsFit = s->startingLoad = 0;
  }
  void unbind(TvlProcState* s) {
    s->rowX = s->rowResponse = s->rowMean = s->rowPseudoY = s->rowPseudoScale = s->rowVariance = nullptr;
    s->rowWeight = s->rowTrials = s->rowOffset = s->rowFreq = s->beta = nullptr;
  }
};

// Subjects by subject: a frequency f fills f equal rows, the all-data-seen
// flag is set by the last subject and stays; sub-subjects one at a time
// through tvlssld, their rows the frequency sums.
// The coordinates of a spatial structure are required values: a missing
// one excludes the observation under reason 18 (status 0x40); the records
// keep them and the loader puts them on every row of the observation, the
// frequency copies too.
TEST(TarnvelLoader, CoordinatesComeFromTheRecords) {
  const std::string path = writeCsv("coordinates", "y,x,s,c1,c2,f\n1,1,a,0,0,2\n2,2,b,1,0,1\n3,3,a,0,2,1\n"
                                                   "4,4,b,,1,1\n5,5,a,3,4,1\n");
  std::vector<double> coords;
  int32_t count = -1;
  Seen r = runStep(path, "; class s; freq f; model y = x; random _residual_ / type=sp(pow)(c1 c2) subject=s;",
                   [&](TvlProcState* s) {
                     TvlRandomEffect* sp = nullptr;
                     for (int32_t b = 0; b < s->randomRecordCount; b++)
                       if (s->randomRecords[b].lastOfStatement && s->randomRecords[b].coordinateCount == 2)
                         sp = &s->randomRecords[b];
                     ASSERT_NE(sp, nullptr);
                     ASSERT_NE(sp->coords, nullptr) << "tvlmem sizes the coordinates";
                     LoadRows rows;
                     rows.bind(s, {0.5, 2});
                     ASSERT_EQ(tvlload(s, 0), 0);
                     count = (int32_t)s->loadRows;
                     coords.assign(sp->coords, sp->coords + 2 * count);
                     rows.unbind(s);
                   });
  ASSERT_EQ(r.fits, 1) << logText();
  EXPECT_EQ(r.reasons[18], 1);
  EXPECT_EQ(r.status[3] & (TVL_OBS_REQUIRED | TVL_OBS_USED), TVL_OBS_REQUIRED);
  EXPECT_EQ(r.used, 4);
  // Subject a: (0, 0) twice (frequency 2), (0, 2), (3, 4).
  EXPECT_EQ(count, 4);
  EXPECT_EQ(coords, (std::vector<double>{0, 0, 0, 0, 0, 2, 3, 4}));
}

TEST(TarnvelLoader, SubjectsAndSubSubjectsFillTheirRows) {
  const std::string path = writeCsv("subject_load", "y,x,s,f\n1,1,a,2\n2,2,b,1\n3,3,a,3\n4,4,b,1\n");
  Seen r = runStep(path, "; class s; freq f; model y = x; random intercept / subject=s;", [&](TvlProcState* s) {
    LoadRows rows;
    rows.bind(s, {0.5, 2});
    ASSERT_EQ(tvlload(s, 0), 0);
    EXPECT_EQ(s->loadObservations, 2);
    EXPECT_EQ(s->loadRows, 5);
    EXPECT_EQ(s->loadPackedSize, 15);
    const std::vector<double> y = {1, 1, 3, 3, 3};
    std::vector<double> x = {1, 1, 3, 3, 3};
    // The columns are centred and scaled as the data pass found them:
    // x over frequencies 2, 1, 3, 1 has mean 17/7 and sum of squares 54/7.
    ASSERT_TRUE(s->centering && s->standardization);
    for (double& v : x) v = (v - 17.0 / 7) / std::sqrt(54.0 / 7);
    for (size_t k = 0; k < 5; k++) {
      EXPECT_EQ(rows.response[k], y[k]) << k;
      EXPECT_NEAR(rows.mean[k], 0.5 + 2 * x[k], 1e-14) << k;
      EXPECT_DOUBLE_EQ(rows.pseudoY[k], y[k]) << k;  // identity link: the response
      EXPECT_DOUBLE_EQ(rows.pseudoScale[k], std::sqrt(rows.variance[k])) << k;
      EXPECT_EQ(rows.x[2 * k], 1) << k;
      EXPECT_NEAR(rows.x[2 * k + 1], x[k], 1e-14) << k;
    }
    EXPECT_EQ(rows.response[5], -99);
    EXPECT_EQ(rows.freq[0], 2);
    EXPECT_EQ(rows.freq[1], 3);
    EXPECT_EQ(s->allDataSeen, 0);
    ASSERT_EQ(tvlload(s, 1), 0);
    EXPECT_EQ(s->loadRows, 2);
    EXPECT_EQ(rows.response[0], 2);
    EXPECT_EQ(rows.response[1], 4);
    EXPECT_EQ(s->allDataSeen, 1);
    ASSERT_EQ(tvlload(s, 0), 0);  // a second pass
    EXPECT_EQ(s->allDataSeen, 1);
    // Subject a's two sub-subjects, one observation each.
    const int32_t counts[2] = {1, 1};
    const double freqsums[2] = {2, 3};
    s->indexPosition = 3;  // where the last load left it: sub-subject 0 of subject 0 starts a pass
    for (int32_t j = 0; j < 2; j++) {
      s->currentSubSubject = j;
      int64_t n = 0;
      ASSERT_EQ(tvlssld(s, counts, freqsums, 0, &n), 0);
      EXPECT_EQ(n, j == 0 ? 2 : 3);
      EXPECT_EQ(s->loadRows, n);
      EXPECT_EQ(rows.response[(size_t)n - 1], j == 0 ? 1 : 3);
    }
    int64_t n = 0;
    s->currentSubSubject = 0;
    ASSERT_EQ(tvlssld(s, counts, nullptr, 1, &n), 0);  // without frequency sums: the count
    EXPECT_EQ(n, 1);
    // The distance range of an R-side block over a pass covers every
    // subject: coordinates 0 and 1 in subject 0, 10 and 13 in subject 1.
    TvlRandomEffect block;
    std::memset(&block, 0, sizeof block);
    block.side = 1;
    block.firstOfStatement = block.lastOfStatement = 1;
    block.coordinateCount = 1;
    double range[2] = {-1, -1};
    block.learRange = range;
    TvlRandomEffect* savedRecords = s->randomRecords;
    const int32_t savedCount = s->randomRecordCount;
    s->randomRecords = &block;
    s->randomRecordCount = 1;
    s->allDataSeen = 0;
    s->haveFreq = 0;  // one row per observation
    std::vector<double> coords = {0, 1};
    block.coords = coords.data();
    ASSERT_EQ(tvlload(s, 0), 0);
    coords = {10, 13};
    block.coords = coords.data();
    ASSERT_EQ(tvlload(s, 1), 0);
    EXPECT_EQ(range[0], 1);
    EXPECT_EQ(range[1], 3);
    coords = {0, 100};
    block.coords = coords.data();
    ASSERT_EQ(tvlload(s, 0), 0);  // every observation seen: not computed again
    EXPECT_EQ(range[1], 3);
    s->randomRecords = savedRecords;
    s->randomRecordCount = savedCount;
    s->haveFreq = 1;
    rows.unbind(s);
  });
  ASSERT_EQ(r.fits, 1) << logText();
}

// A subject's random intercept through the records: the block row holds 1
// in the subject's column and the mean adds the subject's solution.
TEST(TarnvelLoader, TheRandomEffectRowsComeFromTheRecords) {
  const std::string path = writeCsv("z_load", "y,x,s\n1,1,a\n2,2,b\n3,3,a\n4,4,b\n");
  Seen r = runStep(path, "; class s; model y = x; random intercept / subject=s;", [&](TvlProcState* s) {
    ASSERT_EQ(s->q, 1);
    // Level of s, x, the intercept's G-side cell, the level of the subject, y.
    ASSERT_EQ(s->recordGSide, 2);
    ASSERT_EQ(s->recordSubject, 3);
    ASSERT_EQ(s->recordResponse, 4);
    std::vector<double> rec((size_t)(s->dataRecordLength / 8));
    for (int64_t k = 0; k < 4; k++) {
      ASSERT_EQ(tvlutReadData(s, k, rec.data(), s->dataRecordLength), 0);
      const double level = (double)(k % 2);
      EXPECT_EQ(std::vector<double>(rec.begin(), rec.begin() + 5),
                (std::vector<double>{level, (double)(k + 1), 1, level, (double)(k + 1)})) << k;
    }
    LoadRows rows;
    rows.bind(s, {0.5, 2});
    std::vector<double> gamma = {10, 20}, combined(1), z(4, -1);
    TvlRandomEffect* block = &s->randomRecords[0];
    ASSERT_EQ(block->side, 0);
    block->zRows = z.data();
    s->gamma = gamma.data();
    s->zRow = combined.data();
    ASSERT_EQ(tvlload(s, 1), 0);
    const double* mean0 = s->standardization;
    const double scale = s->standardization[s->xColumns + s->subjectsTimesQ + 1];
    for (int64_t k = 0; k < 2; k++) {
      const double x = ((k == 0 ? 2 : 4) - mean0[1]) / scale;
      EXPECT_NEAR(rows.mean[(size_t)k], 0.5 + 2 * x + 20, 1e-12) << k;
      EXPECT_EQ(z[(size_t)k], 1) << k;
    }
    EXPECT_EQ(z[2], -1);
    block->zRows = nullptr;
    s->gamma = nullptr;
    s->zRow = nullptr;
    rows.unbind(s);
  });
  ASSERT_EQ(r.fits, 1) << logText();
}

// Every failure of a load returns 2 and leaves the rows before the failing
// observation filled and its own row and the later ones untouched.
TEST(TarnvelLoader, EveryFailureLeavesTheRowsAlreadyFilled) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    const char* third;          // x and s of the third observation
    std::vector<double> beta;
    int64_t filled;             // rows filled before the failure
    bool unreadable;            // the third record cannot be read: 839/23
  } cases[] = {
      {"negative _VARIANCE_", "3,-5", {0, 0.1}, 2, false},
      {"pseudo-scale below its bound", "3,1e-320", {0, 0.1}, 2, false},
      // x is centred and scaled: -400 becomes about -0.87, its mean exp(-43).
      {"derivative below the tolerance", "-400,2", {0, 50}, 2, false},
      {"NaN derivative", "3,2", {nan, 0.1}, 0, false},
      {"unreadable record", "3,2", {0, 0.1}, 2, true},
  };
  for (const Case& c : cases) {
    const std::string path = writeCsv("load_failures", std::string("y,x,s\n1,1,2\n2,2,3\n4,") + c.third + "\n3,4,7\n");
    int32_t rc = -1;
    std::vector<double> mean;
    Seen r = runStep(path, "; _variance_ = s * _mu_; model y = x / link=log;", [&](TvlProcState* s) {
      LoadRows rows;
      rows.bind(s, c.beta);
      const int64_t written = s->recordsWritten;
      if (c.unreadable) s->recordsWritten = 2;
      qortest::clearLog();
      rc = tvlload(s, 0);
      s->recordsWritten = written;
      mean = rows.mean;
      rows.unbind(s);
    });
    ASSERT_EQ(r.fits, 1) << c.what << "\n" << logText();
    EXPECT_EQ(rc, 2) << c.what;
    for (int64_t k = 0; k < 4; k++)
      if (k < c.filled) EXPECT_NE(mean[(size_t)k], -99) << c.what << " row " << k;
      else EXPECT_EQ(mean[(size_t)k], -99) << c.what << " row " << k;
    const auto* m = qortest::findMessage(839, 23);
    if (c.unreadable) {
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_EQ(m->args[0], "3");
    } else {
      EXPECT_EQ(m, nullptr) << c.what;
    }
  }
}

}  // namespace

namespace {

// The block records and models of one observation's random-effect rows.
struct ZFixture {
  TvlProcState s;
  std::vector<TvlRandomEffect> records;
  std::vector<std::vector<double>> zRows;
  std::vector<LevelizeEffectValue> gValues, subjectValues, groupValues;
  LevelizeModel g{}, subjects{}, groups{};
  TvlSubjectIndex index{};
  std::vector<double> combined, gamma;
  double record[1] = {1};
  ZFixture() { std::memset(&s, 0, sizeof s); }
  // One G-side statement of one effect: W columns, NG groups, c columns per subject level.
  void block(int32_t effect, int32_t subject, int32_t group, int32_t W, int32_t NG, int32_t c) {
    TvlRandomEffect r;
    std::memset(&r, 0, sizeof r);
    r.effectIndex = effect;
    r.subjectIndex = subject;
    r.groupIndex = group;
    r.zColsTotal = W;
    r.groupLevels = NG;
    r.dim = r.effectCols = c;
    r.firstOfStatement = r.lastOfStatement = 1;
    records.push_back(r);
    zRows.emplace_back((size_t)(8 * W), -1.0);
  }
  void model(LevelizeModel* m, std::vector<LevelizeEffectValue>* v, const std::vector<LevelizeEffectValue>& values) {
    *v = values;
    m->effectCount = (int32_t)v->size();
    m->effectValues = v->data();
  }
  double run(int64_t k, int64_t subject) {
    prepare();
    return tvlzld(&g, 0, k, subject, 0, &s);
  }
  void prepare() {
    for (size_t b = 0; b < records.size(); b++) records[b].zRows = zRows[b].data();
    s.randomRecords = records.data();
    s.randomRecordCount = (int32_t)records.size();
    combined.assign((size_t)s.q, -1);
    s.zRow = combined.data();
    s.gamma = gamma.empty() ? nullptr : gamma.data();
    s.subjectModel = subjects.effectCount ? &subjects : nullptr;
    s.groupModel = groups.effectCount ? &groups : nullptr;
    s.subjectIndex = &index;
    s.dataRecord = record;
  }
  // The same observation built by its nonzeros into out.
  double runEntries(int64_t k, int64_t subject, TvlZEntries* out) {
    prepare();
    return tvlzldEntries(&g, 0, k, subject, 0, &s, out);
  }
  std::vector<double> row(size_t b, int64_t k) const {
    const int64_t W = records[b].zColsTotal;
    return std::vector<double>(zRows[b].begin() + k * W, zRows[b].begin() + (k + 1) * W);
  }
};

// The column of an observation in its block: the second GROUP= level starts
// at W / 2, a nested subject's third inner level at c x 2, an unknown
// sub-subject key places nothing; a frequency of 3 repeats the row.
TEST(TarnvelZRows, ColumnsOfGroupsSubjectsAndNestedSubjects) {
  {
    // random a / group=gr: a of 3 levels, 2 groups; a at level 2 in group 1.
    ZFixture z;
    z.index.primary = -1;
    z.s.q = 6;
    z.block(0, -1, 0, 6, 2, 3);
    z.model(&z.g, &z.gValues, {{1.0, 2}});
    z.model(&z.groups, &z.groupValues, {{1.0, 1}});
    z.run(0, 0);
    EXPECT_EQ(z.row(0, 0), (std::vector<double>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(z.combined, z.row(0, 0));
    // Frequency 3 from row 1: rows 1 to 3 equal, row 4 untouched.
    z.s.haveFreq = 1;
    z.s.recordFreq = 0;
    z.record[0] = 3;
    z.run(1, 0);
    for (int64_t k = 1; k <= 3; k++) EXPECT_EQ(z.row(0, k), (std::vector<double>{0, 0, 0, 0, 0, 1})) << k;
    EXPECT_EQ(z.row(0, 4), std::vector<double>(6, -1.0));
  }
  for (const int64_t idx : {(int64_t)2, (int64_t)-1}) {
    // random intercept / subject=a*b within subjects a: the observation's b
    // is the third within its a (or a key the tree never saw).
    ZFixture z;
    int32_t map[4] = {0, 1, 0, 1};
    int64_t scratch[4] = {0, idx, 0, 0};
    z.index.primary = 0;
    z.index.secondary = -1;
    z.index.effectCount = 2;
    z.index.levelCells = 2;
    z.index.effectMap = map;
    z.index.cellScratch = scratch;
    z.s.q = 3;
    z.gamma = {1, 2, 3};
    z.block(0, 1, -1, 3, 1, 1);
    z.model(&z.g, &z.gValues, {{1.0, 0}});
    z.model(&z.subjects, &z.subjectValues, {{1.0, 4}, {1.0, 9}});
    const double zg = z.run(0, 0);
    if (idx == 2) {
      EXPECT_EQ(z.row(0, 0), (std::vector<double>{0, 0, 1}));
      EXPECT_EQ(zg, 3);
    } else {
      EXPECT_EQ(z.row(0, 0), (std::vector<double>{0, 0, 0}));
      EXPECT_EQ(zg, 0);
    }
  }
  {
    // Without G-side blocks z'gamma is 0.
    ZFixture z;
    z.index.primary = -1;
    EXPECT_EQ(z.run(0, 0), 0);
  }
}

// Two blocks of one column each for the third subject: the sparse entries
// hold the columns over all subjects, z'gamma reads gamma there and equals
// the dense row's; a zero value is not stored.
TEST(TarnvelZRows, SparseEntriesIndexTheSolutionsByTheirColumn) {
  for (const double second : {2.5, 0.0}) {
    double dense = 0, sparseSum = 0;
    std::vector<int64_t> columns;
    for (const bool sparse : {false, true}) {
      ZFixture z;
      z.index.primary = -1;
      z.s.q = 2;
      z.gamma = {1, 2, 3, 4, 5, 6};
      z.block(0, -1, -1, 1, 1, 1);
      z.block(1, -1, -1, 1, 1, 1);
      z.model(&z.g, &z.gValues, {{1.0, 0}, {second, 0}});
      int64_t cols[4] = {};
      double values[4] = {};
      TvlSparseZRow row{cols, values, 0};
      if (sparse) z.s.sparseZRow = &row;
      const double zg = z.run(0, 2);
      if (sparse) {
        sparseSum = zg;
        columns.assign(cols, cols + row.count);
      } else {
        dense = zg;
      }
    }
    EXPECT_EQ(dense, 5 + 6 * second);
    EXPECT_EQ(sparseSum, dense);
    const std::vector<int64_t> want = second != 0 ? std::vector<int64_t>{4, 5} : std::vector<int64_t>{4};
    EXPECT_EQ(columns, want);
  }
}

// Observations of two crossed blocks (a: 4 levels, b: 3) built densely and
// by their nonzeros: the entries are the dense row's nonzeros in column
// order, z'gamma has the same bits, a zero value places nothing, and each
// block's own row is the dense build's after the cells of the row before
// were cleared (or after another build wrote the rows).
TEST(TarnvelZRows, TheRowByItsNonzerosIsTheDenseRow) {
  struct Obs {
    int64_t a, b;
    double va, vb;
    bool denseBefore;  // another build of the rows comes first
  };
  const Obs observations[] = {{3, 0, 1, 1, false},  {0, 2, 1.5, -2, false}, {1, 1, 0, 1, false},
                              {2, 2, -0.5, 0, false}, {3, 1, 1, 1, true},    {0, 0, 2, 3, false}};
  const auto setUp = [](ZFixture* z) {
    z->index.primary = -1;
    z->s.q = 7;
    z->gamma = {0.3, -1.7, 2.9, -0.1, 1e-3, -4.4, 0.7};
    z->block(0, -1, -1, 4, 1, 4);
    z->block(1, -1, -1, 3, 1, 3);
  };
  ZFixture dense, byEntries;
  setUp(&dense);
  setUp(&byEntries);
  int32_t columns[2];
  double values[2];
  double* placed[2];
  TvlZEntries out{columns, values, 0, 2, placed, 0, 1};
  for (const Obs& o : observations) {
    for (ZFixture* z : {&dense, &byEntries}) z->model(&z->g, &z->gValues, {{o.va, (int32_t)o.a}, {o.vb, (int32_t)o.b}});
    const double want = dense.run(0, 0);
    if (o.denseBefore) {
      // Another observation's rows, written whole.
      byEntries.model(&byEntries.g, &byEntries.gValues, {{1.0, 0}, {1.0, 0}});
      byEntries.run(0, 0);
      out.stale = 1;
      byEntries.model(&byEntries.g, &byEntries.gValues, {{o.va, (int32_t)o.a}, {o.vb, (int32_t)o.b}});
    }
    const double got = byEntries.runEntries(0, 0, &out);
    std::vector<int32_t> wantColumns;
    std::vector<double> wantValues;
    for (int32_t c = 0; c < 7; c++)
      if (dense.combined[(size_t)c] != 0) {
        wantColumns.push_back(c);
        wantValues.push_back(dense.combined[(size_t)c]);
      }
    const std::string what = "a " + std::to_string(o.a) + " b " + std::to_string(o.b);
    EXPECT_EQ(std::vector<int32_t>(columns, columns + out.count), wantColumns) << what;
    EXPECT_EQ(std::vector<double>(values, values + out.count), wantValues) << what;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what << ": " << got << " " << want;
    EXPECT_EQ(byEntries.row(0, 0), dense.row(0, 0)) << what;
    EXPECT_EQ(byEntries.row(1, 0), dense.row(1, 0)) << what;
  }
  // One entry a G-side effect.
  EXPECT_EQ(tvlZEntriesBound(&byEntries.s), 2);
}

}  // namespace

// Groups large enough for the data pass's rows to be levelized ahead by
// ranges on the threads (a whole window and a last one of three rows, fewer
// than the ranges): the document of eight threads is that of one, with
// missing responses and covariates, weights that leave rows out, and levels
// first seen in the last rows; a BY group too small for the ranges is read on
// the reading thread.
TEST(TarnvelDataPass, RowsLevelizedAheadOnTheThreadsGiveTheDocumentOfOneThread) {
  const std::string dir = ::testing::TempDir() + "/tarnvel_ahead_" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::string csv = "y,k,x,a,b,g,h,w,n\n";
  qor_test::UnitDraws unit{90};
  const int rows = 32768 + 3;
  char line[200];
  for (int i = 0; i < rows; i++) {
    const bool late = i >= rows - 2;
    const int a = late ? 99 : (int)(unit() * 12), b = (int)(unit() * 8), g = late ? 99 : (int)(unit() * 30);
    const double x = unit(), u = unit();
    const double eta = 0.5 + 0.8 * x + 0.3 * std::sin((double)a) + 0.2 * std::cos((double)b) + 0.1 * (g % 5);
    const int y = (int)(std::exp(eta) * 2 * unit()), k = unit() < 1 / (1 + std::exp(-eta + 1.5)) ? 1 : 0;
    const double w = u < 0.01 ? 0 : 0.5 + unit();
    std::snprintf(line, sizeof line, "%s,%d,%s,a%d,b%d,g%d,%d,%.6f,%d\n", u > 0.98 ? "." : std::to_string(y).c_str(),
                  k, u > 0.01 && u < 0.02 ? "." : std::to_string(x).c_str(), a, b, g, i < rows - 500 ? 0 : 1, w,
                  1 + (int)(unit() * 3));
    csv += line;
  }
  std::ofstream(dir + "/ahead.csv") << csv;
  const char* steps[] = {
      // Crossed intercepts: one subject of all rows.
      "; class a b; model y = x / dist=poisson solution; random a b;",
      // A nested SUBJECT= effect.
      "method=laplace; class g h; model y = x / dist=poisson solution; random intercept / subject=g(h);",
      // BY groups, the second one too small for ranges; a levelled response.
      "method=laplace; by h; class g; model k(event='1') = x / dist=binary solution; random intercept / subject=g;",
      // WEIGHT and FREQ.
      "; class g; weight w; freq n; model y = x / dist=poisson solution; random intercept / subject=g;",
  };
  for (const char* step : steps) {
    const std::string text(step);
    const size_t end = text.find(';');
    auto program = [&](int threads) {
      return "proc tarnvel data=ahead " + text.substr(0, end) + " thread(nthreads=" + std::to_string(threads) + ")" +
             text.substr(end) + " run;\n";
    };
    const std::string one = qor_test::JsonOfProgram(dir, program(1), "one");
    EXPECT_NE(one.find("99"), std::string::npos) << step;
    EXPECT_TRUE(one == qor_test::JsonOfProgram(dir, program(8), "eight")) << step;
  }
}

// A step that ends in the middle of the data pass while its rows are
// levelized ahead on the threads (a read of the input that fails there): the
// threads end with the step, before the areas they read and write go, and a
// second such step in the same session runs alike.
TEST(TarnvelDataPass, StepEndedWhileRowsAreLevelizedAheadEndsTheirThreads) {
  const std::string path = ::testing::TempDir() + "/tarnvel_ahead_end_" + std::to_string(getpid()) + ".csv";
  {
    std::ofstream f(path);
    qor_test::UnitDraws unit{5};
    f << "y,x,g\n";
    for (int i = 0; i < 40000; i++) f << (int)(3 * unit()) << "," << unit() << ",g" << i % 40 << "\n";
  }
  static std::FILE* listing = std::fopen("/dev/null", "w");
  std::FILE* const shown = qortest::session().listingStream();
  qortest::session().setListingStream(listing);
  const auto ahead = [](const void* record) { return static_cast<const TvlProcState*>(record)->rowsAhead != nullptr; };
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    qortest::clearLog();
    bool ended = false;
    EXPECT_EQ(qortest::runStepWithFailingReads(
                  "TARNVEL", [] { tvlmain(nullptr); },
                  "TARNVEL DATA='" + path + "' method=laplace thread(nthreads=4); class g; "
                  "model y = x / dist=poisson; random intercept / subject=g;",
                  ahead, 100, &ended),
              QOR_RC_ERROR);
    EXPECT_TRUE(ended) << "the read did not fail inside the pass";
  }
  qortest::session().setListingStream(shown);
}

}  // namespace tarnvel_data_pass_test
