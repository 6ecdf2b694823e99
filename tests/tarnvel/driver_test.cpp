// The BY-group driver of a Tarnvel step with recording stages: the order of
// the stages, the return-code families, outputs after a failed fit, residual
// graphics and COVTEST, the exit inside a group, and the hand-over of a fitted
// model to a recording post-fit service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/tvl_driver.h"
#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

// What a test sets up and what the stages record.
struct Script {
  std::vector<std::string> calls;
  // nextGroup hands out groups 1 to this number, so a test that needs a single group lowers it.
  int groups = 3;                        // BY groups the input has
  int group = 0;                         // the current one, from 1
  std::map<int, int32_t> lev, data, tarn, o;  // results by group (default 0, tarn -1)
  int exitInDataOfGroup = 0;             // the data pass ends the step there
  // Runs at the end of prs, so its settings overwrite the defaults made there; it may stay empty.
  std::function<void(TvlProcState*)> setUp;
  // Stays -1 if the handler never ran, which a check against 1 then catches.
  int purgedAtEndOfTask = -1;            // the purged flag when the end-of-task handler ran
  bool compilerReleasedAtEnd = false;
  int32_t returnCode = 0;
  int32_t byVarCount = 0;
};
// The script of the running test. Every stage reads it without a null check, so it has to be set
// before any stage is called; run and the hand-over test clear it again afterwards.
Script* g = nullptr;
// Kept by prs because the end-of-task handler takes no argument and needs another way to reach the
// state.
TvlProcState* gState = nullptr;
// Static, so that the end-of-task handler can still look at it after the procedure has released
// what it held.
CmpContext gContext;

// Looks a stage's result up by the current group; a group without an entry gets the fallback. With
// lev[2] = 1, groups 1 and 3 return 0 and group 2 returns 1.
int32_t at(const std::map<int, int32_t>& m, int32_t fallback) {
  auto it = m.find(g->group);
  return it == m.end() ? fallback : it->second;
}
std::string tag(const char* stage) { return std::to_string(g->group) + ":" + stage; }

// Copies the state into the script while the task is ending, since the assertions run after the
// step is over.
void endOfTask() {
  g->purgedAtEndOfTask = gState->purged;
  g->compilerReleasedAtEnd = gContext.program == nullptr;
  g->returnCode = gState->returnCode;
}

// Parse stage: stands in for the real parser by giving the driver a state with a compiler context,
// a BY variable count and an end-of-task handler. A return of 0 lets the driver go on to the
// groups.
int32_t prs(TvlProcState* s, void*) {
  gState = s;
  // The context is shared by all runs, so what the previous step left in it is cleared before
  // cmpinit.
  std::memset(&gContext, 0, sizeof gContext);
  gContext.owner = s;
  int32_t error = 0;
  int64_t need = 0;
  wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1);
  cmpinit(&gContext, &error, &need);
  // The data stage passes this pointer to tvlexit, so it has to be set before the first group.
  s->compilerContext = &gContext;
  s->byVarCount = g->byVarCount;
  xytexit(endOfTask, nullptr, nullptr, nullptr, nullptr);
  if (g->setUp) g->setUp(s);
  return 0;
}
// Returns 1 while a group is left and 0 at the end. The number starts at 0, so the first call
// makes group 1 current, and at the end it stays on the last group.
int32_t nextGroup(TvlProcState*) {
  if (g->group >= g->groups) return 0;
  g->group++;
  return 1;
}
int32_t lev(TvlProcState*) {
  g->calls.push_back(tag("lev"));
  return at(g->lev, 0);
}
// Records its call before it may leave the step, so the group that exits still shows its data
// entry. tvlexit does not come back here: the exit test expects no mem entry for that group.
int32_t data(TvlProcState* s) {
  g->calls.push_back(tag("data"));
  if (g->exitInDataOfGroup == g->group) tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
  return at(g->data, 0);
}
int32_t mem(TvlProcState*, int32_t) {
  g->calls.push_back(tag("mem"));
  return 0;
}
// The default -1 is a fit that goes straight on to the later stages. The tests also use -2, which
// adds a call of nrv, and 5, a failed fit.
int32_t tarn(TvlProcState*) {
  g->calls.push_back(tag("tarn"));
  return at(g->tarn, -1);
}
int32_t nrv(TvlProcState*) {
  g->calls.push_back(tag("nrv"));
  return 0;
}
// Room for the largest layout handed over (a nominal model of 3 logits over
// 3 columns reads 9 estimates and 45 covariances).
double gEstimates[16] = {1, 2, 3, 4};
// A packed lower triangle, row by row: 1; 0 1; 0 0 1; 0 0 0 1 is the identity of order 4, and the
// rest is zero.
double gCovariance[64] = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1};
// Lends the static arrays to the inference record, so they stay valid after the stage returns. The
// 17 is the value the hand-over test looks for in the fit statistics.
int32_t lini(TvlProcState*, TvlInference* inf) {
  g->calls.push_back(tag("lini"));
  inf->estimates = gEstimates;
  inf->covariance = gCovariance;
  inf->residualDf = 17;
  return 0;
}
int32_t cone(TvlProcState*) {
  g->calls.push_back(tag("cone"));
  return 0;
}
int32_t lsm(TvlProcState*) {
  g->calls.push_back(tag("lsm"));
  return 0;
}
int32_t lsme(TvlProcState*) {
  g->calls.push_back(tag("lsme"));
  return 0;
}
int32_t outd(TvlProcState*) {
  g->calls.push_back(tag("outd"));
  return 0;
}
// Puts the status it was given into the entry, so the expected lists check the argument as well as
// the order.
int32_t subg(TvlProcState*, int32_t, int32_t status) {
  g->calls.push_back(tag("subg") + "(" + std::to_string(status) + ")");
  return 0;
}
// Records the status like subg, but its own result comes from the script, so a test can make
// OUTPUT fail.
int32_t o(TvlProcState*, int32_t status) {
  g->calls.push_back(tag("o") + "(" + std::to_string(status) + ")");
  return at(g->o, 0);
}
int32_t grph(TvlProcState*) {
  g->calls.push_back(tag("grph"));
  return 0;
}
int32_t covt(TvlProcState*) {
  g->calls.push_back(tag("covt"));
  return 0;
}

// Filled by position, so the order must follow the members of TvlStages. Many stages share one
// signature, and two of them swapped would still compile and be called in each other's place.
const TvlStages kRecording = {prs,  nextGroup, lev,  data,    mem,     tarn,    nrv,     lini, cone, lsm, lsme,
                              outd, subg,      o,    grph,    covt,    nullptr, nullptr, nullptr, nullptr, nullptr};

// The recording stages never read through this address; a request just has to be non-null.
int gMarker;  // the address of a request record

// Runs one whole step with the recording stages and returns its code. The table is replaced before
// tvlmain starts and the defaults are put back afterwards, so that later tests do not call stages
// whose script is gone.
int64_t run(Script& script) {
  g = &script;
  tvlStages = kRecording;
  const int64_t rc = qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); });
  tvlStages = tvlDefaultStages();
  g = nullptr;
  return rc;
}

// Without this request the driver does not call o, which is why the return-code test sees no
// OUTPUT entries.
void requestOutput(TvlProcState* s) { s->outputRequest = reinterpret_cast<TvlOutputRequest*>(&gMarker); }

TEST(TarnvelDriver, StagesRunInOrderOverThreeByGroups) {
  Script s;
  s.lev[2] = 1;   // group 2 cannot be fitted
  s.data[3] = 1;  // group 3 has no usable data
  s.setUp = [](TvlProcState* st) {
    requestOutput(st);
    // A non-null gradient is what brings subg into the lists; the tests that leave it null expect
    // no such entry.
    st->subjectGradient = &gMarker;
    st->counts.contrast = 1;
    st->counts.lsmeans = 1;
    st->counts.lsmestimate = 1;
    st->counts.covtest = 1;
  };
  const int64_t rc = run(s);
  EXPECT_EQ(rc, 0);
  // Group 1 takes the full path. Group 2 stops after lev and gets just OUTPUT with status 10.
  // Group 3 stops after data and gets OUTPUT first and subg second, the reverse of group 1. The
  // step still returns 0.
  const std::vector<std::string> want = {
      "1:lev",  "1:data", "1:mem",     "1:tarn", "1:cone", "1:lsm",  "1:lsme", "1:subg(0)",
      "1:o(0)", "1:covt", "2:lev",     "2:o(10)", "3:lev", "3:data", "3:o(10)", "3:subg(10)",
  };
  EXPECT_EQ(s.calls, want);
  EXPECT_EQ(s.purgedAtEndOfTask, 1);
}

TEST(TarnvelDriver, ReturnCodeFamiliesAndTheEndOfTheLoop) {
  struct Case {
    int32_t byVars;
    std::map<int, int32_t> lev, data;
    int32_t want;
    // With nothing requested, a complete group records lev, data, mem and tarn, so three groups
    // give 12 entries. A stop in the data pass of group 2 gives 4 + 2 = 6.
    size_t calls;
  } cases[] = {
      {0, {}, {{2, 6}}, 1020, 6},  // data result 6 ends the step: no third group
      {1, {}, {{2, 6}}, 120, 6},
      {0, {}, {}, 0, 12},
  };
  for (const Case& c : cases) {
    Script s;
    // prs copies this into the state. The same data result 6 ends as 1020 without BY variables and
    // as 120 with one.
    s.byVarCount = c.byVars;
    s.lev = c.lev;
    s.data = c.data;
    const int64_t rc = run(s);
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(s.calls.size(), c.calls) << ::testing::PrintToString(s.calls);
  }
}

TEST(TarnvelDriver, OutputsAfterAFailedFitGraphicsAndCovtest) {
  struct Case {
    int32_t tarn;           // fit result
    int32_t oResult;        // OUTPUT result
    bool plots;
    std::vector<std::string> tail;  // the calls after the fit
  } cases[] = {
      {5, 0, true, {"1:o(1)"}},                              // failed fit: OUTPUT with status 1, no graphics
      {-1, 0, true, {"1:lini", "1:o(0)", "1:grph", "1:covt"}},
      {-1, 0, false, {"1:lini", "1:o(0)", "1:covt"}},        // no graphics without their request
      {-1, 3, true, {"1:lini", "1:o(0)"}},                   // a failing OUTPUT stops graphics and COVTEST
      {-2, 0, false, {"1:nrv", "1:lini", "1:o(0)", "1:covt"}},
  };
  for (const Case& c : cases) {
    Script s;
    s.groups = 1;
    s.tarn[1] = c.tarn;
    s.o[1] = c.oResult;
    const bool plots = c.plots;
    s.setUp = [plots](TvlProcState* st) {
      requestOutput(st);
      if (plots) st->plotRequest = reinterpret_cast<TvlPlotRequest*>(&gMarker);
      st->counts.covtest = 1;
      // A bridge whose operations are all absent: the hand-over runs, nothing is called.
      static OskContext bridge;
      // The bridge is static because it must outlive this function, which returns before the
      // groups run. It therefore also outlives the case and is cleared for the next one.
      std::memset(&bridge, 0, sizeof bridge);
      static OskOps ops;
      bridge.ops = &ops;
      // A bridge in the state is what makes the driver call lini; the first test sets none and
      // expects no such entry.
      st->oskContext = &bridge;
    };
    run(s);
    // The next line steps four entries into the vector, which is valid only if they exist, so a
    // short list has to stop the test here.
    ASSERT_GE(s.calls.size(), 4u);
    // Drops lev, data, mem and tarn, which are the same in every case.
    std::vector<std::string> after(s.calls.begin() + 4, s.calls.end());
    EXPECT_EQ(after, c.tail) << c.tarn << " " << c.oResult << " " << c.plots;
  }
}

TEST(TarnvelDriver, AnExitInsideTheSecondGroupPurgesOnce) {
  Script s;
  s.exitInDataOfGroup = 2;
  const int64_t rc = run(s);
  EXPECT_EQ(rc, QOR_RC_ERROR);
  // Group 2 ends at its data pass: no mem or tarn follows, and group 3 never starts.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"1:lev", "1:data", "1:mem", "1:tarn", "2:lev", "2:data"}));
  // The end-of-task handler runs after the purge: it finds the state released.
  EXPECT_EQ(s.purgedAtEndOfTask, 1);
  EXPECT_TRUE(s.compilerReleasedAtEnd);
}

TEST(TarnvelDriver, ServiceCodes) {
  struct Case {
    int32_t dist, link, cumulative;
    // ok is 0 for a pair the service accepts and 1 for a refused one. The two wanted codes of a
    // refused row are fillers and are not compared.
    int32_t ok, wantDist, wantLink;
  } cases[] = {
      {1, 1, 0, 0, 1, 1},   {9, 4, 0, 0, 9, 4},   {12, 2, 0, 0, 10, 2}, {14, 11, 1, 0, 11, 11},
      {14, 11, 0, 0, 11, 14},  // a nominal multinomial model sends the generalized logit
      {2, 9, 0, 0, 2, 9},   {10, 1, 0, 1, 0, 0},  {11, 1, 0, 1, 0, 0},  {13, 4, 0, 1, 0, 0},
      {15, 2, 0, 1, 0, 0},  {3, 15, 0, 1, 0, 0},  {3, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t d = 0, l = 0;
    EXPECT_EQ(tvlServiceCodes(c.dist, c.link, c.cumulative, &d, &l), c.ok) << c.dist << "/" << c.link;
    if (c.ok == 0) {
      EXPECT_EQ(d, c.wantDist) << c.dist;
      EXPECT_EQ(l, c.wantLink) << c.dist;
    }
  }
}

}  // namespace

namespace {

// A recording post-fit service, in process: each operation appends a line.
std::vector<std::string> gService;
// Points at the response variable in cases with a levelled response and is null otherwise; the
// operations then print order -1.
LevelizeClassVar* gOrderVar = nullptr;
int32_t rec(const std::string& line) {
  gService.push_back(line);
  return 0;
}
int32_t opReg(OskContext*, int32_t kind, void*, int32_t mode) {
  return rec("reg " + std::to_string(kind) + " mode " + std::to_string(mode));
}
// Writes the block's sizes for every kind, but the values just for kind 25, which the service
// receives as doubles.
int32_t opBlock(OskContext*, void* p) {
  const OskParmBlock* b = static_cast<const OskParmBlock*>(p);
  std::string line = "block " + std::to_string(b->kind) + " n " + std::to_string(b->count) + " w " +
                     std::to_string(b->width) + " op " + std::to_string(b->op);
  if (b->kind == 25 && b->data) {
    const double* d = static_cast<const double*>(b->data);
    // Cuts the text to five characters instead of rounding: 2/3 prints as 0.666667 and is kept as
    // 0.666, and 4 becomes 4.000.
    for (int64_t i = 0; i < b->count; i++) line += " " + std::to_string(d[i]).substr(0, 5);
  }
  return rec(line);
}
// Reads the order flag at the moment of the call, so the line shows whether it was flipped while
// the service worked.
int32_t opStore(OskContext*) {
  return rec("store order " + std::to_string(gOrderVar ? gOrderVar->descending : -1));
}
int32_t opStm(OskContext* b, const char*) {
  // Turns the starting seed 20 into 41, a value the test can tell from an untouched seed.
  b->seed = b->seed * 2 + 1;  // the statements drew from the stream
  return rec("stm order " + std::to_string(gOrderVar ? gOrderVar->descending : -1));
}
int32_t opFree(OskContext*, int32_t kind) { return rec("free " + std::to_string(kind)); }

// Builds the linked statement list of a step from keywords. The nodes are static, so a list is
// valid until the next call, and no words give a null list.
ParsedStatement* statements(const std::vector<const char*>& words, uint8_t firstFlags = 0) {
  static std::vector<ParsedStatement> nodes;
  // All nodes are made before any is linked; growing the vector later would move them and break
  // the next pointers.
  nodes.assign(words.size(), ParsedStatement{});
  for (size_t i = 0; i < words.size(); i++) {
    // Keywords are padded with blanks and have no terminator, so a word must fit the field.
    std::memset(nodes[i].keyword, ' ', sizeof nodes[i].keyword);
    std::memcpy(nodes[i].keyword, words[i], std::strlen(words[i]));
    nodes[i].next = i + 1 < words.size() ? &nodes[i + 1] : nullptr;
  }
  if (!nodes.empty()) nodes[0].flags[0] = firstFlags;
  return nodes.empty() ? nullptr : &nodes[0];
}

// One model with its statements, and the service calls expected from it in order. Zero levels
// means a response without level frequencies.
struct HandOverCase {
  const char* title;
  std::vector<const char*> words;
  int32_t dist, link;
  int16_t cumulative, levelled;
  int32_t levels, columns, ddfm;
  std::vector<std::string> want;
  int32_t wantDfMethod;
};

TEST(TarnvelHandOver, RegistrationsStatementsAndSeed) {
  // With 4 levels and 3 columns, the cumulative model has 3 intercepts and 2 slopes, so 5
  // estimates and 5*6/2 = 15 covariances; the nominal one has 3*3 = 9 and 9*10/2 = 45. The
  // frequencies 1 to 4 sum to 10 and give 0.1 to 0.4. The binomial case has 5 events in 20 trials,
  // hence 0.75 and 0.25, and the normal case sends its mean, 4.
  const HandOverCase cases[] = {
      {"code alone, normal", {"TARNVEL", "CODE"}, 1, 1, 0, 0, 0, 3, 2,
       {"reg 3 mode 0", "reg 6 mode 0", "block 25 n 1 w 8 op 0 4.000", "stm order -1"}, 0},
      {"store, cumulative multinomial", {"TARNVEL", "STORE"}, 14, 11, 1, 1, 4, 3, 3,
       {"block 3 n 5 w 8 op 0", "block 6 n 15 w 8 op 0", "block 25 n 4 w 8 op 0 0.100 0.200 0.300 0.400", "store order 0"},
       1},
      {"slice, nominal multinomial, Kenward-Roger", {"TARNVEL", "SLICE"}, 14, 14, 0, 1, 4, 3, 5,
       {"block 3 n 9 w 8 op 0", "block 6 n 45 w 8 op 0", "block 25 n 4 w 8 op 0 0.100 0.200 0.300 0.400",
        "reg 21 mode 0", "stm order 0", "free 21"},
       5},
      {"store and code, binary response", {"TARNVEL", "ITEMSTORE", "CODE"}, 4, 2, 0, 1, 2, 2, 6,
       {"reg 3 mode 0", "reg 6 mode 0", "block 25 n 2 w 8 op 0 0.100 0.200", "store order 1", "stm order 1"}, 3},
      {"binomial response", {"TARNVEL", "CODE"}, 3, 2, 0, 0, 0, 2, 4,
       {"reg 3 mode 0", "reg 6 mode 0", "block 25 n 2 w 8 op 0 0.750 0.250", "reg 21 mode 0", "stm order -1", "free 21"},
       4},
  };
  for (const HandOverCase& c : cases) {
    gService.clear();
    int64_t seedAfter = 0;
    int32_t dfMethod = -1, orderAfter = -1;
    double residualDf = 0;
    // The statement list hangs on the current task, so the hand-over has to run inside a step.
    qortest::runInStep([&] {
      qorGcb()->task->statementList = statements(c.words);
      TvlProcState st;
      std::memset(&st, 0, sizeof st);
      OskOps ops;
      std::memset(&ops, 0, sizeof ops);
      ops.zoskreg = opReg;
      ops.oskDoParmBlock = opBlock;
      ops.zoskStore = opStore;
      ops.zoskstm = opStm;
      ops.FreeObject = opFree;
      OskFitStats fit{};
      OskStores stores{};
      stores.fitStats = &fit;
      OskContext bridge;
      std::memset(&bridge, 0, sizeof bridge);
      bridge.ops = &ops;
      bridge.stores = &stores;
      st.oskContext = &bridge;
      st.distCode = c.dist;
      st.linkCode = c.link;
      st.cumulative = c.cumulative;
      st.levelledResponse = c.levelled;
      st.xColumns = c.columns;
      st.ddfMethod = c.ddfm;
      st.randomSeed = 20;
      st.responseMean = 4;
      st.eventsTotal = 5;
      st.trialsTotal = 20;
      LevelizeClassVar var{};
      double frequencies[4] = {1, 2, 3, 4};
      TvlResponseDesc response{};
      response.classVar = &var;
      response.levelCount = c.levels;
      response.levelValues = c.levels ? frequencies : nullptr;
      if (c.levels == 2) frequencies[0] = 1, frequencies[1] = 2;
      st.response = &response;
      gOrderVar = c.levelled ? &var : nullptr;
      tvlStages = kRecording;
      // lini records its call through g, so the hand-over needs a script although its calls are
      // not compared.
      Script script;
      g = &script;
      tvlHandOver(&st);
      g = nullptr;
      tvlStages = tvlDefaultStages();
      // The state, the bridge and the response variable end with this function, so the results are
      // copied out for the checks below.
      seedAfter = st.randomSeed;
      dfMethod = bridge.ddfMethod;
      orderAfter = var.descending;
      residualDf = fit.stats[4];
      gOrderVar = nullptr;
    });
    // The binary proportions are those of two levels of 1 and 2.
    std::vector<std::string> want = c.want;
    for (std::string& w : want)
      if (w == "block 25 n 2 w 8 op 0 0.100 0.200") w = "block 25 n 2 w 8 op 0 0.333 0.666";
    EXPECT_EQ(gService, want) << c.title;
    // Taken from the expected lines: the case with STORE alone has no stm entry, so its seed must
    // still be 20.
    const bool statementsRan = std::find(want.begin(), want.end(), "stm order -1") != want.end() ||
                               std::find(want.begin(), want.end(), "stm order 0") != want.end() ||
                               std::find(want.begin(), want.end(), "stm order 1") != want.end();
    EXPECT_EQ(seedAfter, statementsRan ? 41 : 20) << c.title;  // handed over and taken back
    EXPECT_EQ(dfMethod, c.wantDfMethod) << c.title;
    EXPECT_EQ(orderAfter, 0) << c.title;  // the flipped order flag is restored
    // The 17 set by lini has to arrive in the fit statistics whichever statements were given.
    EXPECT_EQ(residualDf, 17) << c.title;
  }
}

}  // namespace
