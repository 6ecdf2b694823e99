// The iteration state machine over scripted passes: the typical sequences of
// a fit (the states entered and the passes called, reloads included), the
// edge states, and the ends of a fit that fails.
#include <string>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "fit_fixture.h"
#include "qor_test.h"

namespace {

using fittest::FitFixture;
using fittest::ScriptedPasses;

struct Sequence {
  const char* name;
  // Context set-up.
  int32_t path, subjects, estMethod;
  bool iterate, mivque0, classic, needFinalDerivs, subjMmeBlocks, subjectEffect, gDiagonal;
  std::vector<int> cCodes;
  // Expected.
  std::vector<int32_t> states;
  std::string calls;
  bool fitComplete;
};

TEST(StateMachine, TypicalSequences) {
  const Sequence cases[] = {
      // REML without PARMS, two subjects, subject-wise pass: iteration 0,
      // MIVQUE0 starting values, the optimizer, the final pass.
      {"reml", 0, 2, 0, true, true, false, false, false, true, false, {0},
       {1, -3, -3, 4, 5, -6, -6, 14, 16, -3, -3, 4}, "LqLqlcLQLQmnLqLql", true},
      // METHOD=MIVQUE0, data in memory: the estimates become final, then the
      // derivatives at them.
      {"mivque0", 1, 1, 0, false, true, false, true, false, false, true, {0},
       {1, -3, 4, 5, 6, 14, -3, 4, 6}, "LwlcWmLwlW", true},
      // Type 3 moments: no iteration, no derivatives.
      {"type3", 1, 1, 5, false, false, false, false, false, false, true, {}, {1, 17, -3, 4}, "aLwl", true},
      // The machine's own Newton-Raphson loop after MIVQUE0.
      {"classic", 1, 1, 0, true, true, true, false, false, false, true, {0, 0, 2},
       {1, -3, 4, 5, 6, 14, -3, 4, 5, 6, 7, 8, -3, 4, 5, -3, 4}, "LwlcWmLwlcWdsLwlcLwl", true},
      // A halved step is evaluated again without derivatives.
      {"halving", 1, 1, 0, true, true, true, false, false, false, true, {0, 100, 2},
       {1, -3, 4, 5, 6, 14, -3, 4, 5, -3, 4, 5, -3, 4}, "LwlcWmLwlcLwlcLwl", true},
      // With SUBJECT= effects in the mixed-model-equation path the
      // derivative pass rebuilds the equations for every reloaded subject.
      {"subject effects", 1, 2, 0, true, true, true, false, false, true, true, {0, 1},
       {1, -3, -3, 4, 5, -6, -6, 14, -3, -3, 4, 5, -3, -3, 4}, "LwLwlcLwWLwWmLwLwlcLwLwl", true},
  };
  for (const Sequence& s : cases) {
    SCOPED_TRACE(s.name);
    ScriptedPasses passes;
    passes.script().cCodes = s.cCodes;
    FitFixture f(2);
    NrvContext* c = f.ctx();
    c->fitForm = s.path;
    c->nSubjects = s.subjects;
    c->estMethod = s.estMethod;
    c->iterate = s.iterate;
    c->mivque0Pending = s.mivque0;
    c->mivque0Pieces = s.mivque0;
    c->classicNewtonRaphson = s.classic;
    c->needFinalDerivatives = s.needFinalDerivs;
    c->finalAfterEval = s.subjMmeBlocks;
    c->gDiagonal = s.gDiagonal;
    int16_t subjectEffect = 0;
    SubjectEffectList subjects{};
    subjects.count = s.subjectEffect ? 1 : 0;
    subjects.effectIndex = &subjectEffect;
    c->randomSubjects = &subjects;
    EXPECT_EQ(f.run(), s.states);
    EXPECT_EQ(passes.script().calls, s.calls);
    EXPECT_EQ(c->outmMode != 0, s.fitComplete);
    EXPECT_EQ(c->iterState, 0);
  }
}

TEST(StateMachine, EdgeStates) {
  ScriptedPasses passes;
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->estMethod = 3;
  c->iterate = 0;
  // A stored -17 performs 17 after its reload.
  c->iterState = -17;
  EXPECT_EQ(nrvseq(c), -3);
  EXPECT_EQ(passes.script().calls, "a");
  // States beyond 17 and the empty states stop.
  for (int32_t s : {18, 1000, -18, 0, 2, 9, 11, 12, 13, -2}) {
    c->iterState = s;
    EXPECT_EQ(nrvseq(c), 0) << s;
    EXPECT_EQ(c->iterState, 0) << s;
  }
  EXPECT_EQ(passes.script().calls, "a");
}

TEST(StateMachine, OneSubjectNeverAsksForAReload) {
  // No REPEATED statement and no SUBJECT= effects: after the convergence
  // test and in the final pass the derivatives come from memory.
  ScriptedPasses passes;
  passes.script().cCodes = {0};
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->iterate = 0;
  c->mivque0Pending = 0;
  c->needFinalDerivatives = 1;
  c->gDiagonal = 1;
  c->iterState = 5;
  EXPECT_EQ(nrvseq(c), 6);
  c->finalPass = 1;
  c->iterState = 4;
  EXPECT_EQ(nrvseq(c), 6);
  c->iterState = 6;
  EXPECT_EQ(nrvseq(c), 0);  // final derivatives done
}

TEST(StateMachine, DerivativePassHoldsTheObjectiveAccumulation) {
  ScriptedPasses passes;
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->fitForm = 0;
  c->nSubjects = 2;
  c->accumulateLike = 1;
  c->iterState = -6;
  EXPECT_EQ(nrvseq(c), -6);
  EXPECT_FALSE(c->accumulateLike);
  EXPECT_FALSE(c->derivativesReady);
  EXPECT_EQ(nrvseq(c), 7);
  EXPECT_TRUE(c->accumulateLike);
  EXPECT_TRUE(c->derivativesReady);
  EXPECT_EQ(passes.script().calls, "QQ");
}

TEST(StateMachine, NonIterativeFitWithSubjectBlocksEvaluatesTwice) {
  ScriptedPasses passes;
  passes.script().cCodes = {0};
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->estMethod = 5;
  c->iterate = 0;
  c->finalAfterEval = 1;
  c->gDiagonal = 1;
  // The moments give the estimates; the objective is evaluated as
  // iteration 0, then (once the test counted it) once more as the final pass.
  std::vector<int32_t> states = f.run();
  EXPECT_EQ(states, (std::vector<int32_t>{1, 17, -3, 4, 5, 6, 7, 8, -3, 4, -3, 4}));
  EXPECT_TRUE(c->outmMode);
  EXPECT_TRUE(c->finalPass);
}

TEST(StateMachine, InfluenceRefitStopsAfterTheObjective) {
  // An influence refit that reaches the optimizer's iteration limit still
  // finishes with one objective evaluation and no final derivatives.
  {
    ScriptedPasses passes;
    passes.script().nrpCodes = {1};
    FitFixture f(1);
    NrvContext* c = f.ctx();
    int refit = 0;
    c->influenceRefit = &refit;
    c->gDiagonal = 1;
    EXPECT_EQ(f.run(16), (std::vector<int32_t>{16, -3, 4}));
    EXPECT_EQ(passes.script().calls, "nLwl");
    EXPECT_TRUE(c->refitStopEarly);
  }
  // Without a refit the same result ends the fit at once.
  ScriptedPasses again;
  again.script().nrpCodes = {1};
  FitFixture g(1);
  EXPECT_EQ(g.run(16), (std::vector<int32_t>{16}));
  EXPECT_FALSE(g.ctx()->finalPass);
}

TEST(StateMachine, IterationLimitIsReported) {
  qortest::clearLog();
  qortest::runInStep([] {
    ScriptedPasses passes;
    passes.script().cCodes = {0, -1};
    FitFixture f(1);
    f.ctx()->classicNewtonRaphson = 1;
    f.ctx()->gDiagonal = 1;
    f.run(-3);
    EXPECT_FALSE(f.ctx()->outmMode);
  });
  bool found = false;
  for (const auto& e : qortest::logEntries()) found |= e.text.find("iteration limit was reached") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(StateMachine, FailuresEndTheFitWithoutEstimates) {
  struct Case {
    const char* name;
    std::vector<int> cCodes;
    char failPass;
    int failAt;
    std::string calls;
  } cases[] = {
      {"iteration limit", {0, 0, -1}, 0, 0, "LwlcWmLwlcWdsLwlc"},
      {"halving limit", {0, 0, -2}, 0, 0, "LwlcWmLwlcWdsLwlc"},
      {"objective pass", {0}, 'w', 2, "LwlcWmLw"},
      {"objective", {0}, 'l', 1, "Lwl"},
      {"derivatives", {0}, 'W', 1, "LwlcW"},
      {"gradient", {0, 0}, 'd', 1, "LwlcWmLwlcWd"},
      {"step", {0, 0}, 's', 1, "LwlcWmLwlcWds"},
      {"mivque0", {0}, 'm', 1, "LwlcWm"},
  };
  // The ends are reported through the host log: inside a step.
  qortest::runInStep([&] {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      ScriptedPasses passes;
      passes.script().cCodes = k.cCodes;
      passes.script().failPass = k.failPass;
      passes.script().failAt = k.failAt;
      FitFixture f(1);
      NrvContext* c = f.ctx();
      c->mivque0Pending = 1;
      c->mivque0Pieces = 1;
      c->classicNewtonRaphson = 1;
      c->gDiagonal = 1;
      f.run();
      EXPECT_EQ(passes.script().calls, k.calls);
      EXPECT_FALSE(c->outmMode);
      EXPECT_EQ(c->iterState, 0);
    }
  });
}

}  // namespace
