// The IterHistory table as the convergence test writes it, read back from the
// document model: its columns, the first row's missing Criterion, the
// -2 log likelihood with its constant, the parameters on the data scale, and
// the ConvergenceStatus of a fit whose objective could not be used.
#include <cmath>
#include <cstring>

#include "estimation/nrv_estimation.h"
#include "fit_fixture.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor_test.h"

namespace norva_fit_iter_history_test {

namespace {

using fittest::FitFixture;
using qor::host::OutputTable;
using qor::host::currentDocument;

const double kLog2Pi = 1.8378770664093453;

int64_t InStep(const std::function<void(NrvTableRec*)>& body) {
  qortest::clearLog();
  currentDocument().clear();
  return qortest::runInStep([&] {
    NrvTableRec rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    body(&rec);
  });
}

TEST(IterHistory, RowsOfTheConvergenceTest) {
  ASSERT_EQ(InStep([](NrvTableRec* rec) {
    FitFixture f(1, 2);
    NrvContext* c = f.ctx();
    c->tableRec = rec;
    c->printIterations = 1;
    c->iterDetails = 1;
    c->nstar = 20;
    c->theta[0] = 0.5;  // a ratio to the residual variance
    c->theta[1] = 4;
    c->profileScale[0] = 1;
    c->objective = 100;
    rec->iterRow[1] = 1;
    EXPECT_EQ(nrvc(c), 0);
    c->objective = 90;
    c->gradient[0] = 3;
    c->hessian[0] = 2;
    rec->iterRow[1] = 2;
    EXPECT_EQ(nrvc(c), 0);
    EXPECT_EQ(c->theta[0], 0.5);  // scaled for the row only
    EXPECT_TRUE(rec->iterOpen);
    nrvtcls(rec);
  }), 0);
  const OutputTable* t = currentDocument().findTable("IterHistory");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->templatePath, "Anvo.Norva.IterHistory");
  EXPECT_EQ(t->label, "Iteration History");
  ASSERT_EQ(t->columns.size(), 6u);
  const char* names[] = {"CovP1", "CovP2", "Iteration", "Evaluations", "M2ResLogLike", "Criterion"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(t->columns[i].name, names[i]);
  EXPECT_EQ(t->columns[4].label, "-2 Res Log Like");
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][0].number, 2);  // 0.5 x 4
  EXPECT_EQ(t->rows[0][1].number, 4);
  EXPECT_EQ(t->rows[0][2].number, 0);
  EXPECT_EQ(t->rows[0][3].number, 1);
  EXPECT_DOUBLE_EQ(t->rows[0][4].number, 100 + 20 * kLog2Pi);
  EXPECT_TRUE(t->rows[0][5].missing());
  EXPECT_EQ(t->rows[1][2].number, 1);
  EXPECT_EQ(t->rows[1][3].number, 2);
  // CONVH relative: g'H^-1 g / |objective| = 4.5 / 90.
  EXPECT_DOUBLE_EQ(t->rows[1][5].number, 4.5 / 90);
}

TEST(IterHistory, MaximumLikelihoodColumn) {
  ASSERT_EQ(InStep([](NrvTableRec* rec) {
    FitFixture f(1);
    NrvContext* c = f.ctx();
    c->tableRec = rec;
    c->printIterations = 1;
    c->estMethod = 1;
    nrvc(c);
    nrvtcls(rec);
  }), 0);
  const OutputTable* t = currentDocument().findTable("IterHistory");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[2].name, "M2LogLike");
}

TEST(IterHistory, UnusableObjectiveShowsWhyTheFitStopped) {
  // The optimizer path: the abort code replaces the optimizer's result and
  // the status table says the likelihood could not be evaluated.
  ASSERT_EQ(InStep([](NrvTableRec* rec) {
    fittest::ScriptedPasses passes;
    passes.script().optimizerCodes = {0};
    FitFixture f(1);
    NrvContext* c = f.ctx();
    c->tableRec = rec;
    c->printIterations = 1;
    c->iteration = 3;
    c->stopCode = 2;
    EXPECT_EQ(nrvnrp(c), 2);
    EXPECT_FALSE(c->outmMode);
  }), 0);
  const OutputTable* t = currentDocument().findTable("ConvergenceStatus");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows[0][t->columnIndex("Status")].integer, 2);
  EXPECT_NE(t->rows[0][t->columnIndex("Reason")].text.find("could not be evaluated"), std::string::npos);
}

TEST(IterHistory, ConvergenceStatusNamesWhyTheOptimizerStopped) {
  // The reason is message 65 + code: each of the optimizer's codes, and the
  // evaluation limit that replaces the optimizer's result, names its cause.
  struct Case {
    int optimizerCode;
    int32_t stopCode;
    int32_t status;
    const char* reason;
    int64_t rc;  // the step's code: a fit that did not converge (the
                 // evaluation limit included), or ends on a Hessian that is
                 // not positive definite, warns
  } const cases[] = {
      {0, 0, 0, "Convergence criteria met.", 0},
      {1, 0, 1, "iteration limit", 4},
      {3, 0, 1, "ridge limit", 4},
      {4, 0, 0, "final Hessian is not positive definite", 4},
      {0, -2, 1, "evaluation limit", 4},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(InStep([&](NrvTableRec* rec) {
      fittest::ScriptedPasses passes;
      passes.script().optimizerCodes = {k.optimizerCode};
      FitFixture f(1);
      NrvContext* c = f.ctx();
      c->tableRec = rec;
      c->printIterations = 1;
      c->iteration = 3;
      c->stopCode = k.stopCode;
      nrvnrp(c);
    }), k.rc);
    const OutputTable* t = currentDocument().findTable("ConvergenceStatus");
    ASSERT_NE(t, nullptr) << k.optimizerCode;
    EXPECT_EQ(t->rows[0][t->columnIndex("Status")].integer, k.status) << k.optimizerCode << " " << k.stopCode;
    EXPECT_NE(t->rows[0][t->columnIndex("Reason")].text.find(k.reason), std::string::npos)
        << k.optimizerCode << " " << k.stopCode << ": " << t->rows[0][t->columnIndex("Reason")].text;
  }
}

}  // namespace

}  // namespace norva_fit_iter_history_test
