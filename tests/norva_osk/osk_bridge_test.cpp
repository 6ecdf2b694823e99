// The post-fit service bridge with a recording build of the service: the
// load, the texts handed to the store, the exchange of every BY group and the
// release at the end of the step.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "test_output_dir.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

// The session is built on the first call and then reused, so the tests in this process share one
// module directory and one log. That is why runStep clears the log before it starts a step.
qor::host::Session& recordingSession() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_RECORDING_MODULE_DIR;
    o.outDir = qortest::outputDir();
    o.echoLog = false;
    return std::make_unique<qor::host::Session>(o);
  }();
  return *s;
}

// Nine rows with y from 0 to 4 in steps of 0.5. a cycles through 0, 1, 2, while the integer
// division i / 3 gives b = 0,0,0,1,1,1,2,2,2. The file is therefore already sorted for BY b and
// forms three groups, with all three levels of a in each. The process id in the name keeps
// concurrent test processes apart.
std::string dataPath() {
  std::string path = ::testing::TempDir() + "/norva_osk_" + std::to_string(getpid()) + ".csv";
  std::ofstream f(path);
  f << "y,a,b\n";
  for (int i = 0; i < 9; i++) f << i * 0.5 << "," << i % 3 << "," << i / 3 << "\n";
  return path;
}

// Stages that succeed and converge, so that every group reaches the exchange.
int32_t ok(NrvContext*) { return 0; }
int32_t seqDone(NrvContext* c) {
  c->converged = 1;
  return 0;
}
// The value 5 comes back as df=5 in the expected zoskstm line, where the recorder prints it from
// fitStats->stats[4].
int32_t lini(NrvContext*, LInferenceRec* r) {
  r->hlErrorDf = 5;
  return 0;
}
int32_t outp(NrvContext*, int32_t) { return 0; }
int16_t inf(NrvContext*) { return 0; }

struct StepRun {
  int64_t rc;
  std::vector<std::string> service;  // the service's log lines, "osk: " removed
  std::vector<std::string> all;
};

StepRun runStep(const std::string& statements) {
  qor::host::Session& s = recordingSession();
  s.clearLog();
  NrvStages saved = nrvStages;
  nrvStages.lev = ok;
  nrvStages.data = ok;
  nrvStages.mem = ok;
  nrvStages.memf = ok;
  nrvStages.load = ok;
  nrvStages.init = ok;
  nrvStages.seq = seqDone;
  nrvStages.asy = ok;
  // The inference stages need a real fit: here they are replaced as well.
  nrvStages.df = ok;
  nrvStages.mmeq = ok;
  nrvStages.ss = ok;
  nrvStages.con = ok;
  nrvStages.lsm = ok;
  nrvStages.post = ok;
  nrvStages.lini = lini;
  nrvStages.outp = outp;
  nrvStages.inf = inf;
  // The sweep extension is static because its address is handed out and must outlive the call. Its
  // operation table is all zero.
  nrvStages.loadExtension = [](HKHandle*, const HKChar*, int64_t, int64_t, void*) -> void* {
    static HkswpExtensionOps ops{};
    static HkswpExtension sweep{&ops};
    return &sweep;
  };
  std::string text = "NORVA DATA='" + dataPath() + "'; " + statements;
  StepRun r;
  r.rc = s.runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages = saved;
  for (const auto& e : s.logEntries()) {
    r.all.push_back(e.text);
    // The marker may stand anywhere in the entry: what precedes it is dropped, and at + 5 skips
    // the five characters of "osk: ". Entries without it stay in all but not in service.
    size_t at = e.text.find("osk: ");
    if (at != std::string::npos) r.service.push_back(e.text.substr(at + 5));
  }
  return r;
}

int count(const std::vector<std::string>& v, const std::string& prefix) {
  int n = 0;
  for (const auto& x : v) n += x.compare(0, prefix.size(), prefix) == 0;
  return n;
}

TEST(ServiceBridge, ExchangeOfEveryGroup) {
  StepRun r = runStep(
      "performance nothreads; by b; class a; model y = a / ddfm=satterthwaite; random a; "
      "lsmeans a / adjust=simulate(seed=3); slice a;");
  // The 4 matches the highestReturnCode the recorder sets in zoskstm; the replaced stages
  // themselves return 0.
  EXPECT_EQ(r.rc, 4) << ::testing::PrintToString(r.all);
  // The whole log is compared as one vector, so a change in the order of these registrations fails
  // the test, as does an extra or lost call.
  const std::vector<std::string> group = {"oskReset model=1", "zoskreg 14 0", "zoskreg 15 0", "zoskreg 13 0",
                                          "zoskreg 3 0", "zoskreg 6 0", "zoskreg 25 1", "zoskreg 21 0"};
  std::vector<std::string> expected = {"entry"};
  long long seed = 3;
  // One pass per value of b, with seeds 3, 6 and 12. "entry" and "oskTerminate" stand outside the
  // loop because the service is loaded and ended once per step, not per group.
  for (int g = 0; g < 3; g++) {
    expected.insert(expected.end(), group.begin(), group.end());
    expected.push_back("zoskstm seed=" + std::to_string(seed) + " path=Anvo.Norva ddfm=4 df=5");
    expected.push_back("FreeObject 21");
    seed *= 2;  // the service advanced the seed; the next group starts from it
  }
  expected.push_back("oskTerminate");
  EXPECT_EQ(r.service, expected);
}

TEST(ServiceBridge, StoreGetsTheStatementTexts) {
  std::string longOption = "file='";
  while (longOption.size() < 590) longOption += "x";
  // The option is now 591 characters long, which pushes the CODE statement past the 600 checked
  // below.
  longOption += "'";
  StepRun r = runStep("model y = a; code " + longOption +
                  " metabase=lib.m(read=hidden); store out=work.fit / label='Fit one';");
  EXPECT_EQ(r.rc, 4);
  std::vector<std::string> texts;
  for (const auto& s : r.service)
    if (s.compare(0, 5, "text ") == 0) texts.push_back(s.substr(5));
  // This must stop the test on a mismatch, since the lines below index up to texts[3].
  ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(r.service);
  EXPECT_EQ(texts[1], "model y=a;");  // no blank around "="
  EXPECT_GT(texts[2].size(), 600u);
  EXPECT_NE(texts[2].find(longOption), std::string::npos);
  // The six-letter password comes out as eight X, so the mask does not show its length either.
  EXPECT_NE(texts[2].find("read=XXXXXXXX"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[2].find("hidden"), std::string::npos);
  EXPECT_EQ(texts[3], "store out=work.fit / label='Fit one';");
  for (const auto& t : texts) EXPECT_EQ(t.back(), ';');
  EXPECT_EQ(count(r.service, "oskInitStores"), 1);
  EXPECT_EQ(count(r.service, "zoskStore"), 1);
}

// An empty list means that not even "entry" was logged: plain LSMEANS and ESTIMATE statements do
// not load the module.
TEST(ServiceBridge, NoServiceStatementNoLoad) {
  StepRun r = runStep("class a; model y = a; lsmeans a; estimate 'e' a 1;");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.service.empty()) << ::testing::PrintToString(r.service);
}

}  // namespace
