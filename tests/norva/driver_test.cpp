// The BY-group driver with recording stages: the order of the stages, what
// ends a group, the post-fit exchange, the threaded sweep and the release
// at the end of the task.
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

std::vector<std::string> calls;

// What the scenario sets on the context after the read-back, and per-group answers.
struct Scenario {
  // Called last in stReadBack, so whatever it assigns overrides the defaults set there.
  std::function<void(NrvContext&)> setup;
  int groups = 3;
  // Group numbers in these fields are compared with byGroupNumber, which counts from 1; the
  // default 0 therefore matches no group.
  int failDataInGroup = 0;    // data stage fails in this group
  int unconvergedGroup = 0;   // the fit of this group does not converge
  int exitInGroup = 0;        // a stage ends the step in this group
  int badAllocInGroup = 0;    // an allocation of the standard library fails in this group
  bool sweepLoads = true;
  bool withService = false;
};
Scenario sc;
// Counts the calls of stNext, not the groups processed: with groups = 3 the answers are 1, 1, 1,
// 0. It must be zeroed before each step, or the next one starts past its end.
int groupSeen = 0;
// The current count shows whether what was created was also freed; the maximum shows whether two
// environments ever overlapped, which the final count alone would hide.
int liveEnvironments = 0, maxLiveEnvironments = 0;
// Only its address is used, as a non-null environment handle that nothing here dereferences.
int envToken = 0;
int sweepReleased = 0;

// A bridge whose operations record their calls.
OskOps ops;
OskStores stores;
OskFitStats fitStats;
OskTemplatePath templatePath;
OskContext bridge;
double estimates[2] = {1, 2}, covariance[3] = {1, 0, 1};
// Copied by value during the registration, so a test can inspect the contents after the step has
// ended.
OskKRSatInfo seenKr;

std::string kindName(int32_t kind) { return std::to_string(kind); }

// Clears the bridge and links its parts again, so seeds, method words and return codes of an
// earlier run cannot satisfy a later test. The operations are lambdas without captures because
// they are stored as plain function pointers; that is why everything they touch lives at file
// scope.
void resetBridge() {
  std::memset(&ops, 0, sizeof ops);
  std::memset(&stores, 0, sizeof stores);
  std::memset(&bridge, 0, sizeof bridge);
  std::memset(&templatePath, 0, sizeof templatePath);
  std::memset(&seenKr, 0, sizeof seenKr);
  stores.fitStats = &fitStats;
  bridge.stores = &stores;
  bridge.templatePath = &templatePath;
  bridge.ops = &ops;
  ops.oskReset = [](OskContext*) { calls.push_back("oskReset"); return 0; };
  ops.zoskreg = [](OskContext*, int32_t kind, void* data, int32_t mode) {
    // A nonzero mode is made visible in the log: kind 25 with mode 1 gives "reg 25 copy", with
    // mode 0 just "reg 25".
    calls.push_back("reg " + kindName(kind) + (mode ? " copy" : ""));
    if (kind == OSK_KRSAT_INFO) seenKr = *static_cast<OskKRSatInfo*>(data);
    return 0;
  };
  ops.zoskstm = [](OskContext* b, const char*) {
    calls.push_back("zoskstm");
    b->seed += 1;  // the statements advanced the seed
    // Gives the service a result that differs from 0, so a test can tell that the step's return
    // code was taken from here.
    b->highestReturnCode = 4;
    return 0;
  };
  ops.zoskStore = [](OskContext*) { calls.push_back("zoskStore"); return 0; };
  ops.FreeObject = [](OskContext*, int32_t kind) { calls.push_back("FreeObject " + kindName(kind)); return 0; };
  ops.oskTerminate = [](OskContext*, int32_t) { calls.push_back("oskTerminate"); return 0; };
}

int32_t stReadBack(NrvContext* c) {
  c->estMethod = 0;
  c->threadedSweepMin = 500;
  c->singularTol = 1e-12;
  c->threadCount = 2;
  // The bridge must be attached before the setup runs, because a setup may write through
  // c->oskContext, as the degrees-of-freedom test does.
  if (sc.withService) c->oskContext = &bridge;
  if (sc.setup) sc.setup(*c);
  return 0;
}
int32_t stNext(NrvContext*) { return groupSeen++ < sc.groups ? 1 : 0; }
int32_t stLev(NrvContext*) { calls.push_back("nrvlev"); return 0; }
// The call is logged before any of the three ways to fail, so a group that stops here still shows
// "nrvdata". Ending the step, throwing and returning 1 each take a different way out of the
// driver.
int32_t stData(NrvContext* c) {
  calls.push_back("nrvdata");
  if (sc.exitInGroup == c->byGroupNumber) xexit(1012, 0);
  if (sc.badAllocInGroup == c->byGroupNumber) throw std::bad_alloc();
  return sc.failDataInGroup == c->byGroupNumber ? 1 : 0;
}
int32_t stMem(NrvContext*) { calls.push_back("nrvmem"); return 0; }
int32_t stMemf(NrvContext*) { calls.push_back("nrvmemf"); return 0; }
int32_t stLoad(NrvContext*) { calls.push_back("nrvload"); return 0; }
int32_t stInit(NrvContext* c) {
  calls.push_back("nrvint");
  // The starting state that stSeq recognises as its first call of a group.
  c->iterState = 3;
  return 0;
}
// Three iterations; the second asks for the subject reload first.
int32_t stSeq(NrvContext* c) {
  calls.push_back("nrvseq");
  c->converged = c->byGroupNumber != sc.unconvergedGroup;
  // The state walks 3, -2, 1, 0: the first call answers -2 (reload the subjects, then continue),
  // the second 1 (continue), the third 0 (stop). This relies on the driver putting each answer
  // back into iterState before the next call.
  int next = c->iterState == 3 ? -2 : c->iterState == -2 ? 1 : 0;
  return next;
}
int32_t stAsy(NrvContext*) { calls.push_back("nrvasy"); return 0; }
int32_t stDf(NrvContext*) { calls.push_back("nrvdf"); return 0; }
int32_t stMmeq(NrvContext*) { calls.push_back("nrvmmeq"); return 0; }
int32_t stSs(NrvContext*) { calls.push_back("nrvss"); return 0; }
int32_t stCon(NrvContext*) { calls.push_back("nrvcon"); return 0; }
int32_t stLsm(NrvContext*) { calls.push_back("nrvlsm"); return 0; }
// Hands out pointers to file-scope arrays, so they stay valid after the stage returns. The 7 is a
// marker value that the first test looks for again in the fit statistics.
int32_t stLini(NrvContext*, LInferenceRec* r) {
  calls.push_back("nrvlini");
  r->estimates = estimates;
  r->covMatrix = covariance;
  r->hlErrorDf = 7;
  return 0;
}
int32_t stOutp(NrvContext*, int32_t k) { calls.push_back("nrvoutp " + std::to_string(k)); return 0; }
// The nonzero answer is not a failure to the driver: the test of the posterior expects nrvpost to
// follow it.
int16_t stInf(NrvContext*) { calls.push_back("nrvinf"); return 3; }
int32_t stPost(NrvContext*) { calls.push_back("nrvpost"); return 0; }
LAEnv* stCreate(HKPool*, HKJournal*, int32_t* status) {
  calls.push_back("LA_CreateLAEnv");
  *status = 0;
  liveEnvironments++;
  if (liveEnvironments > maxLiveEnvironments) maxLiveEnvironments = liveEnvironments;
  return reinterpret_cast<LAEnv*>(&envToken);
}
// Each call is logged, but only a non-null handle lowers the live count. Clearing the caller's
// pointer makes a repeated release harmless to the count.
void stFree(LAEnv** env) {
  calls.push_back("LA_FreeLAEnv");
  if (*env) liveEnvironments--;
  *env = nullptr;
}
int stChol(LAEnv*, int threads, double) {
  // The thread count goes into the log text; stReadBack sets it to 2, hence "nrvcholSetup 2".
  calls.push_back("nrvcholSetup " + std::to_string(threads));
  return 0;
}

HkswpExtensionOps sweepOps;
HkswpExtension sweep{&sweepOps};
void* stLoadExt(HKHandle*, const HKChar*, int64_t, int64_t, void*) {
  calls.push_back("hkswp");
  // A null result plays the part of a sweep extension that could not be loaded.
  return sc.sweepLoads ? &sweep : nullptr;
}

struct DriverRun {
  int64_t rc;
  std::vector<std::string> calls;
};

// Runs one whole step under a scenario. State is reset first, then the stage table is swapped, the
// driver runs inside a step, and the table is put back. Bridge, counters and fit statistics are
// left as the step ended, so tests read them afterwards, until the next run.
DriverRun run(const Scenario& s) {
  sc = s;
  calls.clear();
  groupSeen = 0;
  liveEnvironments = maxLiveEnvironments = 0;
  sweepReleased = 0;
  resetBridge();
  sweepOps.release = [](HkswpExtension*) { sweepReleased++; };
  NrvStages saved = nrvStages;
  // The initialiser is positional: the entries must keep the order in which NrvStages declares its
  // members. Two stages with the same signature, such as stDf and stMmeq, could be exchanged
  // without a compile error.
  nrvStages = {stReadBack, stLev, stData, stMem, stMemf, stLoad, stInit, stSeq, stAsy, stDf, stMmeq, stSs,
               stCon, stLsm, stLini, stOutp, stInf, stPost, stCreate, stFree, stChol, stLoadExt, stNext};
  qortest::clearLog();
  int64_t rc = qortest::runInStep([] { nrvmain(nullptr); }, "NORVA");
  nrvStages = saved;
  return {rc, calls};
}

// Returns the first position at or after from, or npos when there is none; a from beyond the end
// also gives npos.
size_t indexOf(const std::vector<std::string>& v, const std::string& s, size_t from = 0) {
  for (size_t i = from; i < v.size(); i++)
    if (v[i] == s) return i;
  return std::string::npos;
}
int count(const std::vector<std::string>& v, const std::string& s) {
  int n = 0;
  for (const auto& x : v) n += x == s;
  return n;
}

TEST(Driver, StagesRunInOrderForEveryGroup) {
  Scenario s;
  s.withService = true;
  s.setup = [](NrvContext& c) {
    // A nonzero threshold here is what brings the LA environment and the Cholesky setup into each
    // group; without it neither is expected in the log.
    c.threadedCholMin = 100;
    c.haveContrast = 1;
    c.haveLsmeans = 1;
    c.influenceRequested = 0;
  };
  DriverRun r = run(s);
  EXPECT_EQ(r.rc, 4);  // the service's highest return code
  // The log of one group. The reload "nrvload" stands between the first and second "nrvseq"
  // because the first answers -2. The registrations come after "nrvlini", which supplies the data,
  // and before "zoskstm", which runs the statements.
  const std::vector<std::string> group = {
      "oskReset", "nrvlev", "LA_CreateLAEnv", "nrvcholSetup 2", "nrvdata", "nrvmem", "nrvint", "nrvseq",
      "nrvload", "nrvseq", "nrvseq", "nrvasy", "nrvmemf", "nrvdf", "nrvmmeq", "nrvss", "nrvlini",
      "reg 14", "reg 15", "reg 13", "reg 3", "reg 6", "reg 25 copy", "zoskstm", "nrvcon", "nrvlsm",
      "LA_FreeLAEnv"};
  // Loading the sweep and terminating the service frame the groups: each happens once per step,
  // not once per group.
  std::vector<std::string> expected = {"hkswp"};
  for (int g = 0; g < 3; g++) expected.insert(expected.end(), group.begin(), group.end());
  expected.push_back("oskTerminate");
  EXPECT_EQ(r.calls, expected);
  // Three environments are created in turn, and each is freed before the next group creates its
  // own.
  EXPECT_EQ(maxLiveEnvironments, 1);
  EXPECT_EQ(sweepReleased, 1);
  // The template path and the words of the bridge set before the groups.
  EXPECT_STREQ(templatePath.family, "Anvo");
  EXPECT_EQ(templatePath.familyLength, 4);
  EXPECT_STREQ(templatePath.procedure, "Norva");
  EXPECT_EQ(templatePath.procedureLength, 5);
  EXPECT_EQ(bridge.graphicsWanted, 1);
  EXPECT_EQ(bridge.graphicsOff, 1);  // no graph request
  EXPECT_EQ(bridge.groupByStatement, 1);
  EXPECT_EQ(bridge.distribution, 1);
  // The 7 that stLini stored as hlErrorDf, carried over by the driver.
  EXPECT_EQ(fitStats.stats[4], 7.0);
}

TEST(Driver, WhatEndsAGroupEarly) {
  // Unconverged group 2: no inference and no exchange, but the service was reset.
  Scenario s;
  s.withService = true;
  s.unconvergedGroup = 2;
  s.setup = [](NrvContext& c) { c.threadedCholMin = 100; };
  DriverRun r = run(s);
  // The reset comes at the start of a group, before convergence is known, so group 2 has one as
  // well; the inference stages and the statements run for groups 1 and 3 only.
  EXPECT_EQ(count(r.calls, "oskReset"), 3);
  EXPECT_EQ(count(r.calls, "nrvasy"), 2);
  EXPECT_EQ(count(r.calls, "zoskstm"), 2);
  EXPECT_EQ(count(r.calls, "LA_FreeLAEnv"), 3);
  // Data stage fails in group 1: its environment is released before group 2 starts.
  s = Scenario();
  s.failDataInGroup = 1;
  s.setup = [](NrvContext& c) { c.threadedCholMin = 100; };
  r = run(s);
  size_t freeAt = indexOf(r.calls, "LA_FreeLAEnv");
  // The inner search finds group 1's "nrvlev"; starting one past it finds group 2's.
  size_t secondLev = indexOf(r.calls, "nrvlev", indexOf(r.calls, "nrvlev") + 1);
  ASSERT_NE(freeAt, std::string::npos);
  EXPECT_LT(freeAt, secondLev);
  // The first "nrvmem" of the log equals the first one after group 2 began, which means group 1
  // never got as far as that stage.
  EXPECT_EQ(indexOf(r.calls, "nrvmem"), indexOf(r.calls, "nrvmem", secondLev));
  EXPECT_EQ(maxLiveEnvironments, 1);
  // A failed data stage ends its group only; the remaining groups run and the step still returns
  // 0.
  EXPECT_EQ(r.rc, 0);
}

TEST(Driver, PredictedValuesInfluenceAndPosterior) {
  Scenario s;
  s.groups = 1;
  s.setup = [](NrvContext& c) {
    c.haveOutp = 1;
    c.influenceRequested = 1;
    c.havePrior = 1;
  };
  DriverRun r = run(s);
  // Neither INFLUENCE nor PRIOR loads the threaded sweep.
  EXPECT_EQ(count(r.calls, "hkswp"), 0);
  size_t ss = indexOf(r.calls, "nrvss");
  ASSERT_NE(ss, std::string::npos);
  // Comparing the whole tail also proves that nothing follows "nrvpost": with no service and no
  // Cholesky threshold there is nothing logged at the end.
  EXPECT_EQ(std::vector<std::string>(r.calls.begin() + ss + 1, r.calls.end()),
            (std::vector<std::string>{"nrvoutp 1", "nrvinf", "nrvpost"}));
}

TEST(Driver, DegreesOfFreedomExchange) {
  struct DdfCase {
    int ddfm;
    bool denDf;
    std::vector<std::string> registered;  // after kind 16
    // The value expected in the bridge's ddfMethod; -1 is what the setup put there, so it means
    // the driver left the word alone.
    int methodWord;
  };
  static double den[2] = {3, 4};
  static double derivs[1], pairs[1], square[1], work[1], termWork[1];
  static NrvDfRecord dfr;
  const DdfCase cases[] = {
      {2, true, {"reg 21", "reg 18"}, 4},
      {4, false, {"reg 21"}, 5},
      {5, true, {"reg 21", "reg 18"}, 5},
      {3, true, {}, -1},
      {0, false, {}, -1},  // containment without a df array: the method word is kept
      {1, true, {"reg 18"}, 3},
  };
  for (const DdfCase& dc : cases) {
    SCOPED_TRACE(dc.ddfm);
    Scenario s;
    s.groups = 1;
    s.withService = true;
    // Static so that the setup lambda can read them without capturing; they are assigned anew
    // before each run.
    static int ddfm;
    static bool withDen;
    ddfm = dc.ddfm;
    withDen = dc.denDf;
    s.setup = [](NrvContext& c) {
      c.ddfMethod = ddfm;
      c.effectDenDf = withDen ? den : nullptr;
      dfr = NrvDfRecord{};
      dfr.firstOrder = 0x101;
      dfr.krOrder = 3;
      dfr.krSize = 6;
      dfr.krCount = 2;
      // The casts only produce distinct, recognisable addresses; the checks below compare the
      // pointers and never read through them.
      dfr.krDerivs = reinterpret_cast<double**>(derivs);
      dfr.krPairs = reinterpret_cast<double**>(pairs);
      dfr.krSquare = square;
      dfr.krWork = work;
      c.krTermWork = termWork;  // its first block: the unadjusted covariance
      c.dfRecord = &dfr;
      // Overwrites the 0 left by the bridge reset, so a word the driver did not write can be told
      // from one it set to 0.
      c.oskContext->ddfMethod = -1;
    };
    DriverRun r = run(s);
    std::vector<std::string> regs;
    // Collects the registrations between "reg 25 copy" and the statements, which are the ones that
    // vary with the method. For ddfMethod 2 with a df array that is "reg 21", "reg 18".
    for (size_t i = indexOf(r.calls, "reg 25 copy") + 1; i < r.calls.size() && r.calls[i] != "zoskstm"; i++)
      regs.push_back(r.calls[i]);
    EXPECT_EQ(regs, dc.registered);
    EXPECT_EQ(bridge.ddfMethod, dc.methodWord);
    bool krSat = dc.ddfm == 2 || dc.ddfm == 4 || dc.ddfm == 5;
    // Kind 21 is freed exactly once in the cases that register it, and not at all in the others.
    EXPECT_EQ(count(r.calls, "FreeObject 21"), krSat ? 1 : 0);
    if (krSat) {
      EXPECT_EQ(seenKr.method, dc.ddfm == 2 ? 4 : 5);
      EXPECT_EQ(seenKr.flag, 1);
      EXPECT_EQ(seenKr.bOrder, 3);
      EXPECT_EQ(seenKr.covParmCount, 2);
      EXPECT_EQ(seenKr.firstDer, reinterpret_cast<double**>(derivs));
      // With method 2 the second derivatives and the term vector stay null even though the record
      // holds them; methods 4 and 5 pass both on.
      EXPECT_EQ(seenKr.secondDer, dc.ddfm == 2 ? nullptr : reinterpret_cast<double**>(pairs));
      EXPECT_EQ(seenKr.krVector, dc.ddfm == 2 ? nullptr : termWork);
    }
  }
}

TEST(Driver, SeedRoundTripAndEndingSeed) {
  Scenario s;
  s.groups = 2;
  s.withService = true;
  s.setup = [](NrvContext& c) { c.simSeed = 41; };
  DriverRun r = run(s);
  // Each group's statements advance the seed by one; the step publishes the last.
  EXPECT_EQ(bridge.seed, 43);
  double ending = 0;
  // The symbol is read in a second step because the lookup needs a current task; 9 is the length
  // of the name.
  qortest::runInStep([&] { xjsymgn(xalanch(qorGcb()->task), "SYSRANEND", 9, &ending, 'N', 0); });
  EXPECT_EQ(ending, 43);
  EXPECT_EQ(r.rc, 4);
}

TEST(Driver, EndOfTaskInsideAGroupReleasesOnce) {
  Scenario s;
  s.withService = true;
  s.exitInGroup = 2;
  s.setup = [](NrvContext& c) { c.threadedCholMin = 100; };
  DriverRun r = run(s);
  EXPECT_EQ(r.rc, 1012);
  EXPECT_EQ(count(r.calls, "oskTerminate"), 1);
  EXPECT_EQ(count(r.calls, "LA_CreateLAEnv"), 2);
  // The step ends in the data stage of group 2, after its environment was created, so the count
  // reaches 0 only if the end-of-task path frees that one too.
  EXPECT_EQ(liveEnvironments, 0);
  EXPECT_EQ(sweepReleased, 1);
  EXPECT_EQ(count(r.calls, "nrvlev"), 2);
}

// A failed allocation of the standard library unwinds past the driver, whose
// context goes with it: the end-of-task handler must not find it there (it
// read the freed context and crashed); what the context held is released once
// and the step ends with the insufficient-memory code.
TEST(Driver, AFailedLibraryAllocationEndsTheStepWithoutTheContext) {
  Scenario s;
  s.withService = true;
  s.badAllocInGroup = 2;
  s.setup = [](NrvContext& c) { c.threadedCholMin = 100; };
  DriverRun r = run(s);
  EXPECT_EQ(r.rc, QOR_RC_NO_MEMORY);
  EXPECT_NE(qortest::findMessage(1, 16), nullptr);
  EXPECT_EQ(count(r.calls, "oskTerminate"), 1);
  EXPECT_EQ(liveEnvironments, 0);
  EXPECT_EQ(sweepReleased, 1);
  EXPECT_EQ(count(r.calls, "nrvlev"), 2);
}

TEST(Driver, ThreadedSweepAndItsFailure) {
  struct SweepCase {
    // An empty function leaves the defaults of stReadBack in force, with threadedSweepMin at 500,
    // and the sweep is then loaded.
    std::function<void(NrvContext&)> setup;
    int loads;
  };
  const SweepCase cases[] = {
      {nullptr, 1},
      {[](NrvContext& c) { c.estMethod = 1; }, 1},
      {[](NrvContext& c) { c.havePrior = 1; }, 0},
      {[](NrvContext& c) { c.influenceRequested = 1; }, 0},
      {[](NrvContext& c) { c.estMethod = 5; }, 0},
      {[](NrvContext& c) { c.noThreads = 1; c.threadedCholMin = 100; }, 0},
      {[](NrvContext& c) { c.threadedSweepMin = 0; }, 0},
  };
  for (const SweepCase& k : cases) {
    Scenario s;
    s.groups = 1;
    s.setup = k.setup;
    DriverRun r = run(s);
    EXPECT_EQ(count(r.calls, "hkswp"), k.loads);
    // Most cases set no Cholesky threshold; the one that does also sets noThreads, which
    // suppresses the environment in spite of the 100.
    EXPECT_EQ(count(r.calls, "LA_CreateLAEnv"), 0);
  }
  Scenario s;
  s.sweepLoads = false;
  DriverRun r = run(s);
  EXPECT_EQ(r.rc, 1012);
  const qor::host::LogEntry* m = qortest::findMessage(337, 17);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"hkswp"}));
  // The load is tried before the first group, so its failure ends the step with no group started.
  EXPECT_EQ(count(r.calls, "nrvlev"), 0);
}

TEST(Driver, EmptyInputEndsWithZero) {
  Scenario s;
  s.groups = 0;
  s.setup = [](NrvContext& c) { c.simSeed = 99; };
  DriverRun r = run(s);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(count(r.calls, "nrvlev"), 0);
}

TEST(Driver, FirstMissingStageEndsTheStepWithAnError) {
  // The procedure's own stages: the first one not built logs once per step.
  NrvStages saved = nrvStages;
  // Only these stages and nextGroup are replaced; the rest of the table keeps the procedure's own
  // entries, unlike in run(), which replaces the table as a whole.
  nrvStages.readBack = stReadBack;
  nrvStages.loadExtension = stLoadExt;
  nrvStages.lev = stLev;  // the read-back stand-in builds no model to levelize,
  nrvStages.data = stData;  // nor data to read and size the work memory with
  nrvStages.mem = stMem;
  // run() is not used here, so the group counter and the scenario left by an earlier test must be
  // reset by hand.
  groupSeen = 0;
  sc = Scenario();
  nrvStages.nextGroup = stNext;
  qortest::clearLog();
  int64_t rc = qortest::runInStep([] { nrvmain(nullptr); }, "NORVA");
  nrvStages = saved;
  EXPECT_EQ(rc, 1012);
  // The scenario offers three groups, so a single message also shows that the step stopped instead
  // of repeating the error for each group.
  int logged = 0;
  for (const auto& e : qortest::logEntries()) logged += e.catalog == 1 && e.number == 200;
  EXPECT_EQ(logged, 1);
}

}  // namespace
