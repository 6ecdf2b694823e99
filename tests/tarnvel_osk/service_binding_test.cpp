// The post-fit service of a Tarnvel step, bound through a recording build of
// the service module (and through a module folder without one): the load, the
// template path and codes handed over, which statements run, the refusals of
// models the service cannot take, NOFIT, and a service that cannot be loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "state/tvl_state.h"
#include "test_output_dir.h"

namespace {

qor::host::Session& sessionWith(const std::string& moduleDir) {
  static std::map<std::string, std::unique_ptr<qor::host::Session>> sessions;
  auto& s = sessions[moduleDir];
  if (!s) {
    qor::host::SessionOptions o;
    o.moduleDir = moduleDir;
    o.outDir = qortest::outputDir();
    o.echoLog = false;
    s = std::make_unique<qor::host::Session>(o);
  }
  return *s;
}

// The step as the parser would leave it: the statements named, the model's
// codes, two BY groups; the fit finishes (-1) and later stages do nothing.
struct Model {
  std::vector<const char*> statements;
  int32_t dist = 1, link = 1;
  int16_t noFit = 0;
  double power = 0;
  // The fit's results beyond the estimates: the Hessian, X'X inverse,
  // denominator df and covariance parameters, as a fit stage leaves them.
  bool results = false;
  int32_t ddfm = -1, method = -1;
};
double gHessian[4] = {1, 0, 0, 1}, gXpxi[3] = {1, 0, 1}, gDdf[2] = {10, 10}, gCovParms[2] = {0.5, 4.5};

// What the service's bridge holds after the hand-over of a group.
struct Handed {
  int32_t ddfMethod = -9;
  int16_t linearModel = -9;
  double mse = -9;
};
std::vector<Handed> gHanded;
Model gModel;
int gGroup = 0;
std::vector<std::string> gStages;
std::vector<ParsedStatement> gNodes;
CmpContext gContext;

int32_t prs(TvlProcState* s, void*) {
  gNodes.assign(gModel.statements.size(), ParsedStatement{});
  for (size_t i = 0; i < gNodes.size(); i++) {
    std::memset(gNodes[i].keyword, ' ', sizeof gNodes[i].keyword);
    std::memcpy(gNodes[i].keyword, gModel.statements[i], std::strlen(gModel.statements[i]));
    gNodes[i].next = i + 1 < gNodes.size() ? &gNodes[i + 1] : nullptr;
  }
  qorGcb()->task->statementList = gNodes.empty() ? nullptr : &gNodes[0];
  std::memset(&gContext, 0, sizeof gContext);
  gContext.owner = s;
  s->compilerContext = &gContext;
  s->distCode = gModel.dist;
  s->linkCode = gModel.link;
  s->linkPower = gModel.power;
  s->noFit = gModel.noFit;
  s->graphicsAvailable = 1;
  s->ddfMethod = gModel.ddfm;
  s->method = gModel.method;
  if (gModel.results) {
    s->hessian = gHessian;
    s->xpxInverse = gXpxi;
    s->denominatorDf = gDdf;
    s->covParms = gCovParms;
    s->covParmCount = 2;
    s->counts.estimate = 1;
  }
  return 0;
}
// Runs after the hand-over (the ESTIMATE stage): what the bridge was given.
int32_t recordBridge(TvlProcState* s) {
  const OskContext* b = s->oskContext;
  Handed h;
  h.ddfMethod = b->ddfMethod;
  h.linearModel = b->fixedLinearModel;
  h.mse = b->stores && b->stores->fitStats ? b->stores->fitStats->stats[1] : -9;
  gHanded.push_back(h);
  return 0;
}
int32_t next(TvlProcState*) { return gGroup < 2 ? ++gGroup : 0; }
int32_t zero(TvlProcState*) { return 0; }
int32_t zero2(TvlProcState*, int32_t) { return 0; }
int32_t zero3(TvlProcState*, int32_t, int32_t) { return 0; }
int32_t fit(TvlProcState*) {
  gStages.push_back("fit");
  return -1;
}
int32_t lini(TvlProcState*, TvlInference*) { return 0; }

struct StepRun {
  int64_t rc;
  std::vector<std::string> service, all;
  std::vector<std::pair<int32_t, int32_t>> messages;
};

StepRun run(const std::string& moduleDir, const Model& m) {
  gModel = m;
  gGroup = 0;
  gStages.clear();
  gHanded.clear();
  tvlStages = TvlStages{prs,  next,  zero,  zero, zero2, fit,     zero,    lini,    recordBridge, zero,   zero,
                        zero, zero3, zero2, zero, zero,  nullptr, nullptr, nullptr, nullptr,      nullptr};
  qor::host::Session& s = sessionWith(moduleDir);
  static std::FILE* listing = std::fopen("/dev/null", "w");
  s.setListingStream(listing);
  s.clearLog();
  StepRun r;
  r.rc = s.runStep("TARNVEL", [] { tvlmain(nullptr); }, "", 1);
  tvlStages = tvlDefaultStages();
  for (const auto& e : s.logEntries()) {
    r.all.push_back(e.text);
    if (e.catalog >= 0) r.messages.push_back({e.catalog, e.number});
    const size_t at = e.text.find("osk: ");
    if (at != std::string::npos) r.service.push_back(e.text.substr(at + 5));
  }
  return r;
}

int count(const StepRun& r, int32_t catalog, int32_t number) {
  int n = 0;
  for (const auto& m : r.messages) n += m.first == catalog && m.second == number;
  return n;
}

const std::string kRecording = QOR_RECORDING_MODULE_DIR;

TEST(TarnvelService, CodeAloneRunsTheStatementsWithoutAStore) {
  Model m;
  m.statements = {"TARNVEL", "CLASS", "MODEL", "CODE"};
  m.dist = 9;
  m.link = 9;
  m.power = 0.5;
  StepRun r = run(kRecording, m);
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  const std::string reset = "oskReset path=Anvo.Tarnvel dist=9 link=9 power=0.5 graphics=1 off=0 statement=1";
  const std::vector<std::string> want = {"entry",     reset,          "zoskreg 3",      "zoskreg 6",
                                         "oskDoParmBlock 25", "zoskstm", reset, "zoskreg 3", "zoskreg 6",
                                         "oskDoParmBlock 25", "zoskstm", "oskTerminate 0"};
  EXPECT_EQ(r.service, want);
}

TEST(TarnvelService, StoreSetsUpTheStoresAndStoresEveryGroup) {
  Model m;
  m.statements = {"TARNVEL", "MODEL", "STORE"};
  m.dist = 12;
  m.link = 2;
  StepRun r = run(kRecording, m);
  EXPECT_EQ(r.rc, 0);
  ASSERT_GE(r.service.size(), 3u);
  EXPECT_EQ(r.service[1], "oskInitStores -1 PROC TARNVEL");
  EXPECT_NE(r.service[2].find("dist=10 link=2"), std::string::npos) << r.service[2];  // beta is the service's 10
  int stores = 0, statements = 0;
  for (const auto& l : r.service) stores += l == "zoskStore", statements += l == "zoskstm";
  EXPECT_EQ(stores, 2);
  EXPECT_EQ(statements, 0);
}

TEST(TarnvelService, ModelsTheServiceCannotTakeAndNofit) {
  struct Case {
    Model model;
    int32_t catalog, number, times;
    int64_t rc;
  } cases[] = {
      {{{"TARNVEL", "MODEL", "STORE"}, 10, 1}, 505, 388, 1, 1012},             // t distribution
      {{{"TARNVEL", "MODEL", "STORE", "CODE"}, 11, 1}, 505, 388, 2, 1012},     // lognormal, one per mark
      {{{"TARNVEL", "MODEL", "STORE", "SLICE", "CODE"}, 1, 1, 1}, 372, 1057, 3, 4},  // warnings
  };
  for (const Case& c : cases) {
    StepRun r = run(kRecording, c.model);
    EXPECT_EQ(r.rc, c.rc) << ::testing::PrintToString(r.all);
    EXPECT_EQ(count(r, c.catalog, c.number), c.times) << ::testing::PrintToString(r.all);
    // The service is terminated at once (after its stores were set up) and
    // sees no group, no object and no statement.
    ASSERT_FALSE(r.service.empty());
    EXPECT_EQ(r.service.back(), "oskTerminate 0");
    for (const auto& line : r.service)
      EXPECT_TRUE(line == "entry" || line == "oskTerminate 0" || line == "oskInitStores -1 PROC TARNVEL") << line;
    // The model is still fitted (without NOFIT) in both groups.
    EXPECT_EQ(gStages.size(), c.model.noFit ? 0u : 2u);
  }
}

TEST(TarnvelService, FitResultsHandedOver) {
  struct Case {
    const char* what;
    Model model;
    std::vector<std::string> group;  // the service calls of one group
    int32_t ddfMethod;
    int16_t linearModel;
    double mse;
  } cases[] = {
      {"normal identity without random effects, DDFM=BETWITHIN",
       {{"TARNVEL", "MODEL", "CODE"}, 1, 1, 0, 0, true, 1, -1},
       {"zoskreg 3", "zoskreg 6", "zoskreg 9", "zoskreg 16", "oskDoParmBlock 25", "zoskreg 18", "zoskstm"},
       3, 1, 4.5},
      {"DDFM=RESIDUAL registers no df",
       {{"TARNVEL", "MODEL", "CODE"}, 1, 1, 0, 0, true, 2, -1},
       {"zoskreg 3", "zoskreg 6", "zoskreg 9", "zoskreg 16", "oskDoParmBlock 25", "zoskstm"},
       0, 1, 4.5},
      {"Kenward-Roger with random effects: the record, then the df",
       {{"TARNVEL", "MODEL", "CODE"}, 1, 1, 0, 0, true, 5, 1},
       {"zoskreg 3", "zoskreg 6", "zoskreg 9", "zoskreg 16", "oskDoParmBlock 25", "zoskreg 21", "zoskreg 18", "zoskstm"},
       5, 0, 0},
      {"a multinomial model registers by parameter blocks",
       {{"TARNVEL", "MODEL", "CODE"}, 14, 14, 0, 0, true, 2, -1},
       {"oskDoParmBlock 3", "oskDoParmBlock 6", "oskDoParmBlock 9", "oskDoParmBlock 25", "zoskstm"},
       0, 0, 0},
  };
  for (const Case& c : cases) {
    StepRun r = run(kRecording, c.model);
    EXPECT_EQ(r.rc, 0) << c.what << ::testing::PrintToString(r.all);
    // Two groups, each reset and then handed its objects.
    std::vector<std::string> want = {"entry"};
    for (int g = 0; g < 2; g++) {
      want.push_back(r.service.size() > want.size() ? r.service[want.size()] : "oskReset");
      want.insert(want.end(), c.group.begin(), c.group.end());
    }
    want.push_back("oskTerminate 0");
    EXPECT_EQ(r.service, want) << c.what;
    ASSERT_EQ(gHanded.size(), 2u) << c.what;
    EXPECT_EQ(gHanded[0].ddfMethod, c.ddfMethod) << c.what;
    EXPECT_EQ(gHanded[0].linearModel, c.linearModel) << c.what;
    EXPECT_EQ(gHanded[0].mse, c.mse) << c.what;
  }
}

TEST(TarnvelService, AServiceThatCannotBeLoaded) {
  const std::string empty = ::testing::TempDir();
  Model code;
  code.statements = {"TARNVEL", "MODEL", "CODE", "CODE"};
  StepRun r = run(empty, code);
  EXPECT_EQ(r.rc, 4) << ::testing::PrintToString(r.all);
  EXPECT_EQ(count(r, 1, 201), 2);
  EXPECT_EQ(gStages.size(), 2u);  // the groups are still fitted
  Model store;
  store.statements = {"TARNVEL", "MODEL", "STORE", "CODE"};
  r = run(empty, store);
  EXPECT_EQ(r.rc, 1012);
  EXPECT_EQ(count(r, 1, 201), 1);
  EXPECT_EQ(count(r, 1, 202), 1);
  EXPECT_TRUE(gStages.empty());
}

}  // namespace
