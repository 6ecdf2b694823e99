// zmclsm against a scripted stand-in registered as "hkmclsm": the parameter
// block it hands over, the statuses and severities it reacts to, absent
// operations, a service that cannot be loaded, and the copies of the results.
#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extensions.h"
#include "qor/gcb.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

// What the stand-in does, and what it saw.
struct Script {
  // The defaults describe a run in which everything succeeds, so a test sets only what it wants to
  // go wrong, and assigning Script{} also clears what an earlier run recorded.
  bool loadFails = false;
  bool noContext = false;
  bool noPrepare = false;
  uint32_t prepareStatus = 0, runStatus = 0;
  int32_t severity = 0, notice = 0, corrClass = 1, count = 3;
  // StandGet hands out the addresses of these arrays together with count, so both need at least
  // count entries and must not be resized while a run is reading them.
  std::vector<double> p = {0.01, 0.2, 0.9}, crit = {2.5, 2.6, 2.7};
  // Seen:
  McParmBlock block{};
  std::u32string encodingText;  // the text at offset 240 while the context lives
  int computes = 0, simulates = 0, destroys = 0, releases = 0;
  bool callbacksSet = false;
};
Script* gScript = nullptr;

struct StandInContext {
  // Must stay the first member: StandCreate returns the address of base, and StandDestroy casts
  // that address back to the whole object.
  McContext base;
  McCallbacks callbacks;
};

uint32_t StandGet(McContext* c, int32_t id, void* dst, int64_t) {
  Script& s = *gScript;
  // Copies n bytes into the caller's variable and yields status 0, so n has to match the size of
  // the type the caller passed for that attribute.
  auto put = [&](const void* v, size_t n) {
    std::memcpy(dst, v, n);
    return 0u;
  };
  static const McParmBlock* blockPtr;
  static const double* ptr;
  switch (id) {
    case MCA_CORRELATION_CLASS: return put(&s.corrClass, 4);
    case MCA_EXACT: { int32_t one = 1; return put(&one, 4); }
    case MCA_COMPARISON_COUNT: return put(&s.count, 4);
    case MCA_FAMILY: return put(&s.block.family, 4);
    case MCA_ROW_WIDTH: return put(&s.block.stepdownRowWidth, 4);
    case MCA_SIDEDNESS: return put(&s.block.sidedness, 1);
    // Differs from the 4321 in the request, which shows that the seed in the request is
    // overwritten with the context's value.
    case MCA_SEED: { double v = 777; return put(&v, 8); }
    // Copies the 8-byte pointer, not the numbers: the caller gets an address inside the script and
    // must copy the array itself.
    case MCA_CRITICAL_VALUES: ptr = s.crit.data(); return put(&ptr, 8);
    // A value found nowhere in crit, so a test can tell the single critical value from the
    // per-comparison ones.
    case MCA_CRITICAL_VALUE: { double v = 3.25; return put(&v, 8); }
    case MCA_ADJUSTED_P: ptr = s.p.data(); return put(&ptr, 8);
    case MCA_BLOCK: blockPtr = &s.block; return put(&blockPtr, 8);
    case MCA_SEVERITY: return put(&s.severity, 4);
    case MCA_NOTICE: return put(&s.notice, 4);
    default: return MC_NO_ATTRIBUTE;
  }
  (void)c;
}
void StandDestroy(McContext** c) {
  // Counts the call before freeing, which lets the tests require exactly one destroy for each
  // context, also after a failed prepare or run.
  gScript->destroys++;
  delete reinterpret_cast<StandInContext*>(*c);
  *c = nullptr;
}
uint32_t StandCompute(McContext*) {
  gScript->computes++;
  return gScript->runStatus;
}
uint32_t StandSimulate(McContext* c) {
  gScript->simulates++;
  // Sampled during the call, because the callback is cleared again once the simulation is over.
  gScript->callbacksSet = c->callbacks->timing != nullptr;
  return gScript->runStatus;
}
uint32_t StandPrepare(McContext*) { return gScript->prepareStatus; }

McContextOps gOps = {StandGet, StandDestroy, StandCompute, StandSimulate, StandPrepare};
// The same table with a null prepare, for a service that does not offer that operation.
McContextOps gOpsNoPrepare = {StandGet, StandDestroy, StandCompute, StandSimulate, nullptr};

McContext* StandCreate(HkmclsmExtension*, McParmBlock* b, int64_t) {
  // Recorded before the noContext check, so the block is kept even when creation fails. The copy
  // is shallow; its pointers still lead to the caller's data.
  gScript->block = *b;
  // The characters are copied now because only the pointer is in the recorded block. They are
  // appended up to the terminating zero, so a second run needs a fresh Script or the two texts
  // join.
  if (b->encodingText)
    for (const HKChar* p = b->encodingText; *p; p++) gScript->encodingText.push_back((char32_t)*p);
  if (gScript->noContext) return nullptr;
  // The braces zero the callbacks, so a timing callback seen in StandSimulate was installed after
  // creation.
  auto* c = new StandInContext{};
  c->base.callbacks = &c->callbacks;
  c->base.ops = gScript->noPrepare ? &gOpsNoPrepare : &gOps;
  return &c->base;
}
void StandRelease(HkmclsmExtension* x) {
  gScript->releases++;
  delete x;
}
const HkmclsmExtensionOps gExtOps = {nullptr, nullptr, StandRelease, {}, StandCreate};

void* StandLoad(HKHandle*, void*) {
  // Fails before anything is allocated, so there is no extension to release.
  if (gScript->loadFails) return nullptr;
  auto* x = new HkmclsmExtension;
  x->ops = &gExtOps;
  return x;
}

class McAdjust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real loader is looked up before it is replaced, since TearDown has to put it back for
    // the tests that follow in the same process.
    original_ = qor::host::findExtension("hkmclsm");
    qor::host::registerExtension("hkmclsm", StandLoad);
    gScript = &script_;
  }
  void TearDown() override {
    qor::host::registerExtension("hkmclsm", original_);
    gScript = nullptr;
  }
  // Runs zmclsm in a step, then the checks that read the copied arrays (they
  // live in the step's session pool); returns the step's code.
  int64_t Run(McRequest* r, const std::function<void()>& inStep = {}) {
    // Empties the log so that findMessage sees messages of this run only.
    qortest::clearLog();
    return qortest::runInStep([&] {
      zmclsm(r);
      if (inStep) inStep();
    });
  }
  McRequest Request(int method = 0) {
    McRequest r;
    // Fields not set below are zero or null, which the checks for absent arrays and unset options
    // rely on.
    std::memset(&r, 0, sizeof r);
    r.estimateCount = 3;
    r.method = method;
    r.family = -2;
    r.sidedness = 'U';
    r.controlLevel = 1;
    r.df = 12.5;
    r.alpha = 0.05;
    r.seed = 4321;
    r.stepdownType = 1;
    r.stepdownMaxTime = 60;
    r.extraQuantileCount = 2;
    r.timeIncrement = 30;
    r.covariance = cov_;
    r.estimates = est_;
    r.scale = 1.0;
    return r;
  }
  Script script_;
  qor::host::ExtensionLoader original_ = nullptr;
  // The identity matrix of three estimates as a packed lower triangle by rows: {1}, {0, 1}, {0, 0,
  // 1}, hence 3 * 4 / 2 = 6 numbers.
  double cov_[6] = {1, 0, 1, 0, 0, 1};
  double est_[3] = {1, 2, 3};
};

TEST_F(McAdjust, ParameterBlockFollowsTheRequest) {
  McRequest r = Request();
  r.dfPerComparison = est_;
  ASSERT_EQ(Run(&r, [&] {
              // The per-comparison critical values were copied into the result pool.
              ASSERT_NE(r.criticalValues, nullptr);
              // Equal values alone would not prove a copy, because the script's own array is still
              // alive here; the address has to differ as well.
              EXPECT_NE(r.criticalValues, script_.crit.data());
              EXPECT_EQ(r.criticalValues[2], 2.7);
              ASSERT_NE(r.adjustedP, nullptr);
              EXPECT_NE(r.adjustedP, script_.p.data());
              EXPECT_EQ(r.adjustedP[0], 0.01);
              EXPECT_EQ(r.resultPool, qorGcb()->sessionPool);
            }),
            0);
  // Reading by byte offset pins the layout of the block itself, so moving a field fails here even
  // if the code still compiles. memcpy keeps the reads free of alignment and aliasing trouble.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&script_.block);
  auto i32 = [&](int off) { int32_t v; std::memcpy(&v, b + off, 4); return v; };
  auto f64 = [&](int off) { double v; std::memcpy(&v, b + off, 8); return v; };
  auto ptr = [&](int off) { const void* v; std::memcpy(&v, b + off, 8); return v; };
  EXPECT_EQ(i32(4), 1);
  EXPECT_EQ(i32(8), 3);
  EXPECT_EQ(i32(20), -2);
  EXPECT_EQ(b[48], 'U');
  EXPECT_EQ(i32(52), 2);
  EXPECT_EQ(i32(56), 1);
  EXPECT_EQ(i32(76), 60);
  EXPECT_EQ(i32(80), 1);
  EXPECT_EQ(i32(88), 0);   // log details off: no encoding read
  EXPECT_EQ(f64(96), 12.5);
  EXPECT_EQ(ptr(104), (const void*)est_);
  EXPECT_EQ(ptr(112), (const void*)cov_);
  EXPECT_EQ(f64(136), 0.05);
  EXPECT_EQ(f64(152), 4321.0);
  EXPECT_EQ(i32(196), 30);
  EXPECT_EQ(ptr(200), (const void*)est_);
  EXPECT_EQ(f64(216), 1.0);
  EXPECT_EQ(ptr(256), (const void*)&r);
  EXPECT_EQ(i32(264), 0);
  EXPECT_EQ(r.comparisonCount, 3);
  EXPECT_EQ(r.correlationClass, 1);
  EXPECT_EQ(r.seed, 777.0);
  EXPECT_EQ(script_.computes, 1);
  EXPECT_EQ(script_.destroys, 1);
  EXPECT_EQ(script_.releases, 1);
}

// A language service whose encoding name fills the 60 characters the
// adjustment asks for.
QorStatus LongName(HKNlsService*, HKChar* buffer, int64_t capacity, int64_t* length) {
  // Fills the whole buffer and writes no terminator, so the caller must end the text itself;
  // otherwise the loop in StandCreate would run past it.
  for (int64_t i = 0; i < capacity; i++) buffer[i] = 'x';
  *length = capacity;
  return 0;
}

TEST_F(McAdjust, EncodingTextOfTheSessionTextService) {
  McRequest r = Request();
  ASSERT_EQ(Run(&r), 0);
  EXPECT_EQ(script_.encodingText, U"utf-8");
  HKHandle* h = Exported_HKHandle;
  ASSERT_NE(h, nullptr);
  HKNlsService* saved = h->nls;
  auto* session = static_cast<HKNlsService*>(wztxgrlh(0));
  ASSERT_NE(session, nullptr);
  // A copy of the session's table with one entry replaced, so the other operations keep working
  // and the shared table stays untouched.
  HKNlsOps ops = *session->ops;
  ops.encodingName = LongName;
  HKNlsService longName = {&ops, nullptr};
  h->nls = &longName;
  script_ = Script{};
  McRequest r2 = Request();
  const int64_t code = Run(&r2);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // handle pointing at a local object.
  h->nls = saved;
  ASSERT_EQ(code, 0);
  EXPECT_EQ(script_.encodingText, std::u32string(60, U'x'));
}

TEST_F(McAdjust, StatusesAndSeverities) {
  struct Case {
    int method;
    uint32_t prepare, run;
    int32_t severity, notice;
    int64_t stepCode;
    int32_t status;
    bool results;
    int computes, simulates;
  };
  // Method -5 simulates, 0 computes. Severity sets the request's status without discarding
  // results: 2 leaves 0, 3 gives 4 and 4 gives 1012. MC_FAILED from either operation leaves no
  // results.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0, true, 1, 0},
      {-5, 0, 0, 0, 0, 0, 0, true, 0, 1},
      {-5, MC_NO_SIMULATION, 0, 0, 0, 0, 0, true, 0, 0},
      {0, MC_FAILED, 0, 0, 0, 0, 1012, false, 0, 0},
      {0, 0, MC_FAILED, 0, 0, 0, 1012, false, 1, 0},
      {0, MC_FATAL, 0, 0, 0, 1012, 1012, false, 0, 0},
      {0, 7, 0, 0, 0, 0, 0, true, 0, 0},      // any other status: straight to the results
      {0, 0, 9, 3, 0, 0, 4, true, 1, 0},
      {0, 0, 0, 4, 1, 0, 1012, true, 1, 0},
      {0, 0, 0, 2, 1, 0, 0, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << std::hex << c.prepare << " " << c.run << " "
                                      << std::dec << c.severity);
    script_ = Script{};
    script_.prepareStatus = c.prepare;
    script_.runStatus = c.run;
    script_.severity = c.severity;
    script_.notice = c.notice;
    McRequest r = Request(c.method);
    EXPECT_EQ(Run(&r), c.stepCode);
    // Compared only when the step ends with 0, so the status in the MC_FATAL row is not checked.
    if (c.stepCode == 0) { EXPECT_EQ(r.status, c.status); }
    // Only the pointer is tested: the array belongs to the step's pool, and the step has already
    // ended.
    EXPECT_EQ(r.adjustedP != nullptr, c.results);
    EXPECT_EQ(script_.computes, c.computes);
    EXPECT_EQ(script_.simulates, c.simulates);
    EXPECT_EQ(script_.destroys, 1);
    EXPECT_EQ(script_.releases, 1);
    // The notice is logged below severity 4 only.
    EXPECT_EQ(qortest::findMessage(172, 444) != nullptr, c.notice && c.severity < 4);
  }
  // The timing callback is installed for simulation and cleared afterwards.
  script_ = Script{};
  McRequest r = Request(-5);
  Run(&r);
  EXPECT_TRUE(script_.callbacksSet);
}

TEST_F(McAdjust, AbsentPrepareAndNegativeClass) {
  script_.noPrepare = true;
  McRequest r = Request();
  ASSERT_EQ(Run(&r), 0);
  EXPECT_EQ(script_.computes, 0);  // an absent prepare is status 1
  ASSERT_NE(r.adjustedP, nullptr);
  script_ = Script{};
  // A negative class skips the computation and leaves the comparison count at 0 although the
  // script offers 3; the single critical value is still fetched.
  script_.corrClass = -1;
  McRequest n = Request();
  ASSERT_EQ(Run(&n), 0);
  EXPECT_EQ(script_.computes, 0);
  EXPECT_EQ(n.comparisonCount, 0);
  EXPECT_EQ(n.adjustedP, nullptr);  // count 0: no arrays
  EXPECT_EQ(n.criticalValue, 3.25);
}

TEST_F(McAdjust, ServiceThatCannotStartIsAnError) {
  for (int mode = 0; mode < 2; mode++) {
    script_ = Script{};
    // Mode 0 fails in the loader, mode 1 loads the extension but gets no context from it.
    script_.loadFails = mode == 0;
    script_.noContext = mode == 1;
    McRequest r = Request();
    // The request returns with its status; the ERROR it logged fails the step.
    ASSERT_EQ(Run(&r), 1012);
    EXPECT_EQ(r.status, 1012);
    // The request starts with class 0, so a negative value must have been written by the failing
    // call.
    EXPECT_LT(r.correlationClass, 0);
    EXPECT_EQ(r.comparisonCount, 0);
    EXPECT_EQ(r.adjustedP, nullptr);
    EXPECT_NE(qortest::findMessage(183, 190), nullptr);
    // An extension that was loaded has to be released even though no context came of it.
    EXPECT_EQ(script_.releases, mode == 1 ? 1 : 0);
  }
}

TEST(McTiming, DurationTexts) {
  char buf[80];
  ASSERT_TRUE(McFormatDuration(0.0, buf, sizeof buf));
  EXPECT_STREQ(buf, "0:00:00");
  // 3725 = 1 * 3600 + 2 * 60 + 5, and minutes and seconds are padded to two digits.
  ASSERT_TRUE(McFormatDuration(3725.0, buf, sizeof buf));
  EXPECT_STREQ(buf, "1:02:05");
  // A duration too large to format is refused through the return value; the buffer is not
  // inspected afterwards.
  EXPECT_FALSE(McFormatDuration(1e300, buf, sizeof buf));
}

}  // namespace
