// Read-back of the statements into the state record: defaults, the rules
// between options, and the errors that end the step.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/session_impl.h"
#include "norva_fixture.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_plots.h"
#include "statements/nrvprs.h"

namespace {

using nrvtest::logged;
using nrvtest::readBack;

// 2 to the 53rd, the point after which a double no longer holds every integer. MAXFUNC takes it as
// its value when just MAXITER is given, and a seed this large is refused.
const double kTwo53 = 9007199254740992.0;

// The baseline for the option tests below: a value that changes there can be compared with the one
// here.
TEST(ReadBack, DefaultsOfAPlainModel) {
  ASSERT_EQ(readBack("; class a; model y = a;", [](NrvContext& c) {
    EXPECT_EQ(c.estMethod, 0);
    EXPECT_EQ(c.maxIter, 50);
    EXPECT_EQ(c.maxFunc, 150);
    EXPECT_EQ(c.maxSubIter, 10);
    EXPECT_EQ(c.convCriterion, 2);
    EXPECT_DOUBLE_EQ(c.convTol, 1e-8);
    EXPECT_DOUBLE_EQ(c.alpha, 0.05);
    EXPECT_EQ(c.clOption, 0);
    EXPECT_EQ(c.levelOrder, 2);
    EXPECT_EQ(c.threadedSweepMin, 500);
    EXPECT_EQ(c.threadedCholMin, 0);
    EXPECT_DOUBLE_EQ(c.singularTol, 1.110223024625157e-12);
    EXPECT_DOUBLE_EQ(c.singcholTol, 1.110223024625157e-12);
    EXPECT_DOUBLE_EQ(c.zetaTol, 1e-8);
    EXPECT_EQ(c.htype3, 1);
    // Adding the two flags checks both at once, since neither is expected to be set.
    EXPECT_EQ(c.htype1 + c.htype2, 0);
    EXPECT_EQ(c.printModelInfo, 1);
    EXPECT_EQ(c.printIterations, 1);
    EXPECT_EQ(c.uniqueNames, 1);
    EXPECT_EQ(c.residualMethod, 2);
    // Neither RANDOM nor REPEATED: residual df, no iterations.
    EXPECT_EQ(c.fitForm, 1);
    // In these tests 3 is the method without RANDOM or REPEATED, and also what NOCONTAIN gives; 0
    // goes with CONTAIN or a RANDOM statement, and 1 with REPEATED alone.
    EXPECT_EQ(c.ddfMethod, 3);
    EXPECT_EQ(c.iterate, 0);
    EXPECT_EQ(c.localVariance, 1);
    EXPECT_EQ(c.levelizer.responseCount, 1);
    EXPECT_EQ(c.simSeed, 0);
    EXPECT_EQ(c.oskContext, nullptr);
  }), 0);
}

// One program and the checks on its context. The text follows the procedure name directly, so a
// leading blank starts options of that statement and a leading semicolon means there are none.
struct FieldCase {
  const char* program;
  std::function<void(NrvContext&)> check;
};

// Runs each program through the read-back, checks the fields while the step is alive, then derives
// the expected return code from what was logged.
TEST(ReadBack, RulesBetweenOptions) {
  // Several rows show one option changing another. Giving just one of MAXITER and MAXFUNC lifts
  // the other limit: maxfunc=10 leaves maxIter at INT_MAX instead of the default 50. MIVQUE0
  // overrides maxiter=20 with 1. The fitForm rows go together: 1 without REPEATED, 0 with REPEATED
  // alone, 2 with both statements.
  const FieldCase cases[] = {
      {" maxiter=0; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.maxIter, 0); EXPECT_EQ(c.maxFunc, (int64_t)kTwo53); }},
      {" maxfunc=10; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.maxIter, INT_MAX); EXPECT_EQ(c.maxFunc, 10); }},
      {" method=mivque0 maxiter=20; model y = a; random a;",
       [](NrvContext& c) { EXPECT_EQ(c.maxIter, 1); EXPECT_EQ(c.mivque0, 1); EXPECT_EQ(c.estMethod, 0); EXPECT_EQ(c.iterate, 0); }},
      {" method=type3; model y = a; random a;",
       [](NrvContext& c) { EXPECT_EQ(c.estMethod, 5); EXPECT_EQ(c.typeMethod, 3); EXPECT_EQ(c.noBound, 1); }},
      {" alpha=0.1; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.clOption, 1); EXPECT_DOUBLE_EQ(c.alpha, 0.1); }},
      {" alpha=0.1 cl=wald; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.clOption, 2); }},
      {" technique=newrap; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.technique, 3); EXPECT_EQ(c.printIterations, 0); }},
      {"; model y = a / htype=1,3;", [](NrvContext& c) { EXPECT_EQ(c.htype1, 1); EXPECT_EQ(c.htype2, 0); EXPECT_EQ(c.htype3, 1); }},
      {"; model y = a / htype=2 notest;", [](NrvContext& c) { EXPECT_EQ(c.htype1 + c.htype2 + c.htype3, 0); }},
      {"; model y = a / cl;", [](NrvContext& c) { EXPECT_EQ(c.printSolution, 1); EXPECT_EQ(c.modelCL, 1); }},
      {"; model y = a / alpha=0.2 singular=1e-9;",
       [](NrvContext& c) { EXPECT_EQ(c.modelCL, 1); EXPECT_DOUBLE_EQ(c.modelAlpha, 0.2); EXPECT_DOUBLE_EQ(c.singularTol, 1e-9); }},
      {"; model y = a / ddfm=kr(firstorder); random a;",
       [](NrvContext& c) { EXPECT_EQ(c.ddfMethod, 4); ASSERT_NE(c.dfRecord, nullptr); EXPECT_EQ(c.dfRecord->firstOrder, 1); }},
      {"; model y = a; random a;", [](NrvContext& c) { EXPECT_EQ(c.ddfMethod, 0); EXPECT_EQ(c.fitForm, 1); EXPECT_EQ(c.dfRecord, nullptr); }},
      {"; model y = a; repeated / subject=b;", [](NrvContext& c) { EXPECT_EQ(c.ddfMethod, 1); EXPECT_EQ(c.fitForm, 0); }},
      {"; model y = a / nocontain; random a;", [](NrvContext& c) { EXPECT_EQ(c.ddfMethod, 3); }},
      {" dfbw; model y = a / contain; random a;", [](NrvContext& c) { EXPECT_EQ(c.ddfMethod, 0); }},
      {"; model y = a; random a; repeated / subject=b;", [](NrvContext& c) { EXPECT_EQ(c.fitForm, 2); }},
      {"; model y = a; performance nthreads=3 cpucount=2;", [](NrvContext& c) { EXPECT_EQ(c.threadCount, 3); }},
      {"; model y = a; performance cpucount=2;", [](NrvContext& c) { EXPECT_EQ(c.threadCount, 2); }},
      {"; model y = a; performance nothreads nthreads=3;",
       [](NrvContext& c) { EXPECT_EQ(c.noThreads, 1); EXPECT_EQ(c.threadCount, 1); }},
      {"; model y = a; random a / v=3,1; random b / v=2;", [](NrvContext& c) {
         // A failed ASSERT returns from this lambda alone; the step then continues and the loop
         // below still checks its return code.
         ASSERT_NE(c.vPrintSubjects, nullptr);
         const int32_t* l = static_cast<const int32_t*>(c.vPrintSubjects);
         // The list holds its own length first, then zero-based subjects in ascending order. V=3,1
         // and V=2 on two statements merge into 3, 0, 1, 2.
         EXPECT_EQ(std::vector<int32_t>(l, l + 1 + l[0]), (std::vector<int32_t>{3, 0, 1, 2}));
       }},
      {"; model y = a; random a / v=3; random b / v;", [](NrvContext& c) {
         const int32_t* l = static_cast<const int32_t*>(c.vPrintSubjects);
         // V without a value stands for the first subject: V=3 gives index 2 and the bare V index
         // 0, sorted to 0, 2 after the count.
         EXPECT_EQ(std::vector<int32_t>(l, l + 1 + l[0]), (std::vector<int32_t>{2, 0, 2}));
       }},
      {"; model y = a; random a / alpha=0.1; random b / g;", [](NrvContext& c) {
         // Settings from separate RANDOM statements add up in the one context: ALPHA= on the first
         // also turns on the limits and the solution, and G on the second asks for the matrix.
         EXPECT_EQ(c.randomStatementCount, 2);
         EXPECT_EQ(c.randomCL, 1);
         EXPECT_EQ(c.printRandomSolution, 1);
         EXPECT_EQ(c.printGMatrix, 1);
         EXPECT_DOUBLE_EQ(c.randomAlpha, 0.1);
       }},
      {"; model y = a; parms (1) (2) / hold=1;", [](NrvContext& c) {
         // HOLD= without REPEATED asks for the residual as a parameter: a REPEATED
         // statement is made for it.
         EXPECT_EQ(c.residualMethod, 1);
         EXPECT_EQ(c.covParmsConstrained, 1);
         EXPECT_EQ(c.haveRepeated, 1);
         EXPECT_EQ(c.fitForm, 0);
         // The added statement is linked into the step's own statement list, so later code that
         // walks the list finds it like one the user wrote.
         EXPECT_NE(nrvtest::find(static_cast<ParsedStatement*>(qorStepOutput()->firstStatement), "REPEATED"), nullptr);
       }},
      {" method=type1; model y = a; random a; parms (1);", [](NrvContext& c) {
         // PARMS cannot go with the TYPE1 method here: the method falls back to the default 0, the
         // fit iterates, and message 161 reports it.
         EXPECT_EQ(c.typeMethod, 0);
         EXPECT_EQ(c.estMethod, 0);
         EXPECT_EQ(c.iterate, 1);
         EXPECT_TRUE(logged(337, 161));
       }},
      {"; model y = a / ddfm=sat; random a; estimate 'e' a 1 / alpha=2;",
       [](NrvContext& c) { EXPECT_TRUE(logged(337, 916)); EXPECT_EQ(c.haveContrast, 1); EXPECT_NE(c.dfRecord, nullptr); }},
      {" empirical; model y = a / ddfm=satterthwaite; random a;", [](NrvContext& c) {
         EXPECT_TRUE(logged(337, 311));
         EXPECT_EQ(c.ddfMethod, 0);  // the default, settled after the RANDOM statements
         EXPECT_EQ(c.dfRecord, nullptr);
       }},
      {" empirical; model y = a / ddfm=kr2; random a;", [](NrvContext& c) { EXPECT_TRUE(logged(337, 312)); EXPECT_EQ(c.ddfMethod, 0); }},
      {" empirical anovaf; model y = a; repeated / subject=b;",
       [](NrvContext& c) { EXPECT_TRUE(logged(337, 313)); EXPECT_EQ(c.anovaF, 0); }},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=5); lsmeans a / adjust=simulate(seed=7);",
       [](NrvContext& c) { EXPECT_TRUE(logged(337, 237)); EXPECT_EQ(c.simSeed, 7); EXPECT_EQ(c.haveLsmeans, 1); }},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=-3);",
       [](NrvContext& c) { EXPECT_TRUE(logged(337, 430)); EXPECT_NE(c.simSeed, 0); }},
      {"; class a; model y = a / ddfm=kr; random a; lsmeans a / adjust=tukey;", [](NrvContext&) { EXPECT_TRUE(logged(337, 100)); }},
      {"; class a; model y = a / ddfm=kr; random a; lsmeans a / adjust=tukey adjdfe=row;",
       [](NrvContext&) { EXPECT_FALSE(logged(337, 100)); }},
      {"; model y = a; make 'CovParms' out=work.x; make 'Dimensions' out=work.y;",
       [](NrvContext&) { EXPECT_EQ(nrvtest::countLogged(337, 40), 1); }},
      {" anovafr; model y = a; repeated / subject=b;", [](NrvContext& c) {
         // The message does not turn the option off: anovaF is still set, and the
         // degrees-of-freedom record is made for it.
         EXPECT_TRUE(logged(337, 427));
         EXPECT_EQ(c.anovaF, 1);
         EXPECT_NE(c.dfRecord, nullptr);
       }},
      {"; class a; model y = a; weight wt; id x name; by b;", [](NrvContext& c) {
         EXPECT_EQ(c.haveWeight, 1);
         EXPECT_EQ(c.haveId, 1);
         EXPECT_EQ(c.idVarCount, 2);
         EXPECT_EQ(c.byVarCount, 1);
         ASSERT_NE(c.levelizer.weightVars, nullptr);
         // The name is built from pointer and length, so the comparison does not depend on a
         // terminating null.
         EXPECT_EQ(std::string(c.levelizer.weightVars->hostVar->name, c.levelizer.weightVars->hostVar->nameLength), "wt");
       }},
  };
  for (const FieldCase& fc : cases) {
    SCOPED_TRACE(fc.program);
    int64_t rc = readBack(fc.program, fc.check);
    // What EMPIRICAL refuses is logged as an ERROR: the step goes on and fails;
    // a rule that overrides an option is a WARNING, and the step ends with 4.
    const bool refused = std::string(fc.program).find("empirical") != std::string::npos;
    // Read from the log after the step, so a new row with a warning needs no return code of its
    // own. A row whose text contains empirical is expected to give 1012 even if it also warns.
    bool warned = false;
    for (const auto& e : qortest::logEntries()) warned = warned || e.kind == qor::host::LogEntry::Warning;
    EXPECT_EQ(rc, refused ? 1012 : warned ? 4 : 0);
  }
}

// The number is looked up in catalog 337. A null argument leaves the message's arguments
// unchecked.
struct ErrorCase {
  const char* program;
  int number;
  int64_t rc;
  const char* argument;  // first argument, or null
};

// Despite the name, the rows that return 4 are warnings, such as a repeated MODEL or an ALPHA= out
// of range. The codes 1012, 2000 and 3000 belong to rows with errors.
TEST(ReadBack, ErrorsEndTheStepWithTheirCodes) {
  // The limits are tested from both sides or just at the edge: ALPHA= fails at 0 and at 1.5, and a
  // seed fails at 2 to the 53rd. The PRIOR seed is one higher, a number that a double cannot hold
  // exactly. A step without MODEL gives 301, but 302 once another statement such as PERFORMANCE is
  // there.
  const ErrorCase cases[] = {
      {";", 301, 2000, nullptr},
      {"; class a;", 301, 2000, nullptr},  // CLASS continues the procedure statement
      {"; performance;", 302, 2000, nullptr},
      {"; class a; random a; model y = a;", 322, 2000, "RANDOM"},
      {"; model y = a; model y = b;", 303, 4, "MODEL"},
      {"; model g = a;", 304, 2000, "g"},
      {"; model y = a; weight name;", 307, 2000, "WEIGHT"},
      {" anovaf; model y = a; random a;", 428, 3000, nullptr},
      {" anovaf; model y = a; repeated;", 429, 3000, nullptr},
      {"; model y = a / ddfm=kr2; repeated / local;", 1193, 1012, nullptr},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=9007199254740992);", 431, 3000, nullptr},
      {"; model y = a; prior / seed=9007199254740993;", 431, 3000, nullptr},
      {"; model y = a; random a / alpha=1.5;", 916, 4, "RANDOM"},
      {"; model y = a / alpha=0;", 916, 4, "MODEL"},
      {"; model y = a; repeated; repeated;", 303, 4, "REPEATED"},
      {"; model y = a; performance; performance nthreads=2;", 303, 4, "PERFORMANCE"},
      {"; model y = a; repeated / sscp; parms (1);", 165, 4, nullptr},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.program);
    EXPECT_EQ(readBack(e.program), e.rc);
    const qor::host::LogEntry* m = qortest::findMessage(337, e.number);
    // Ends the whole test, so the rows after a missing message are not run; the printed numbers
    // show what was logged instead.
    ASSERT_NE(m, nullptr) << ::testing::PrintToString(nrvtest::loggedNumbers());
    if (e.argument) {
      // Needed before args[0], which is undefined on an empty vector.
      ASSERT_FALSE(m->args.empty());
      EXPECT_EQ(m->args[0], e.argument);
    }
  }
}

// The macro variable is read inside the check, where the step's task is available. published
// starts at 0, so the comparison after the step fails if the value was never fetched.
TEST(ReadBack, SeedIsPublishedWhenRead) {
  double published = 0;
  ASSERT_EQ(readBack("; class a; model y = a; lsmeans a / adjust=simulate(seed=12345);", [&](NrvContext& c) {
    EXPECT_EQ(c.simSeed, 12345);
    EXPECT_EQ(xjsymgn(xalanch(qorGcb()->task), "SYSRANDOM", 9, &published, 'N', 0), 0);
  }), 0);
  EXPECT_EQ(published, 12345);
  EXPECT_FALSE(logged(337, 236));  // kept as given
}

TEST(ReadBack, GraphRequests) {
  // entries is the request's count after equal graphs have been merged, and notes1018 is how often
  // 337/1018 must appear. check may be null when the count is enough.
  struct PlotCase {
    const char* program;
    int entries;
    std::function<void(NrvPlotRequest*)> check;
    int notes1018;
  };
  // The rows come in pairs. A conditional panel without RANDOM becomes kind 1 with a note, and two
  // such requests still give one note; with RANDOM the kind is 2. The two box plots merge into one
  // entry whose selection is 2 | 4 = 6. PEARSONPANEL with RESIDUAL gives 3 entries, but 1 under
  // ONLY. For ALL the count is 3 + 1 + 1 + 1 + 2 + 1 = 9.
  const PlotCase cases[] = {
      {" plots=residualpanel(conditional); model y = a;", 1,
       [](NrvPlotRequest* r) { EXPECT_EQ(r->first->kind, 1); EXPECT_EQ(r->first->type, 42); }, 1},
      {" plots=(residualpanel(conditional) studentpanel(blup)); model y = a;", 2, nullptr, 1},
      {" plots=(residualpanel residualpanel(unpack)); model y = a; random a;", 2, [](NrvPlotRequest* r) {
         // Two conditional panels: entries not made by default merge only when their flags are equal.
         EXPECT_EQ(r->first->kind, 2);
         EXPECT_EQ(r->last->kind, 2);
         // Exactly one of the two is unpacked; the sum leaves open which comes first.
         EXPECT_EQ(r->first->unpack + r->last->unpack, 1);
       }, 0},
      {" plots=(boxplot(fixed) boxplot(random)); model y = a;", 1,
       [](NrvPlotRequest* r) { EXPECT_EQ(r->first->selection, 2 | 4); EXPECT_EQ(r->boxRequested, 1); }, 0},
      {" plots(only)=pearsonpanel; model y = a / residual;", 1,
       [](NrvPlotRequest* r) { EXPECT_EQ(r->first->type, 51); }, 0},
      {" plots=pearsonpanel; model y = a / residual;", 3, nullptr, 0},
      {" plots(maxpoints=none)=boxplot; model y = a;", 1,
       [](NrvPlotRequest* r) { EXPECT_EQ(r->maxPoints, 1.7976931348623157e308); }, 0},
      {" plots=boxplot; model y = a;", 1, [](NrvPlotRequest* r) { EXPECT_EQ(r->maxPoints, 5000); }, 0},
      {" boxplot; model y = a;", 1, [](NrvPlotRequest* r) { EXPECT_EQ(r->first->observed, 1); }, 0},
      // Three panels, distance, PRESS, influence statistics, two influence-estimate entries, box plot.
      {" plots=all; model y = a / influence;", 9, [](NrvPlotRequest* r) { EXPECT_EQ(r->all, 1); }, 0},
  };
  for (const PlotCase& pc : cases) {
    SCOPED_TRACE(pc.program);
    // The expected code is 0 for the rows with a 1018 message too, so that message must stay a
    // note and not become a warning.
    EXPECT_EQ(readBack(pc.program, [&](NrvContext& c) {
      ASSERT_NE(c.plotRequest, nullptr);
      EXPECT_EQ(c.plotRequest->count, pc.entries);
      if (pc.check) pc.check(c.plotRequest);
    }), 0);
    EXPECT_EQ(nrvtest::countLogged(337, 1018), pc.notes1018);
  }
  // NONE with graphs: 210/1100 and no request; an influence graph without INFLUENCE: 337/1020.
  EXPECT_EQ(readBack(" plots=(none residualpanel); model y = a;",
                     [](NrvContext& c) { EXPECT_EQ(c.plotRequest, nullptr); }), 4);  // warned
  EXPECT_TRUE(logged(210, 1100));
  // Unlike NONE, a refused graph leaves a request in place, but with no entries, so code that uses
  // it must check the count as well as the pointer.
  EXPECT_EQ(readBack(" plots=distance; model y = a;", [](NrvContext& c) { EXPECT_EQ(c.plotRequest->count, 0); }), 4);
  const qor::host::LogEntry* m = qortest::findMessage(337, 1020);
  ASSERT_NE(m, nullptr);
  // The arguments are the graph, the option it needs and the statement that takes the option, in
  // this order.
  EXPECT_EQ(m->args, (std::vector<std::string>{"DISTANCE", "INFLUENCE", "MODEL"}));
}

// The session's CPUCOUNT= gives the threads where PERFORMANCE gives none;
// NTHREADS= still wins, and NOTHREADS keeps every stage on one thread.
TEST(ReadBack, ThreadCountFollowsTheSessionsCpuCount) {
  // A reference into the shared session's options, so the assignments below take effect for the
  // steps that follow.
  std::string& option = qortest::session().impl()->systemOptions["CPUCOUNT"];
  const std::string was = option;
  option = "3";
  // The rows follow the precedence: the session's 3 applies alone, CPUCOUNT=2 replaces it,
  // NTHREADS=5 is not capped by it, and NOTHREADS gives 1.
  const struct {
    const char* program;
    int32_t threads;
  } cases[] = {{"; model y = a;", 3},
               {"; model y = a; performance cpucount=2;", 2},
               {"; model y = a; performance nthreads=5;", 5},
               {"; model y = a; performance nothreads;", 1}};
  // EXPECT is used throughout rather than ASSERT, so a failure here still reaches the line that
  // restores the option.
  for (const auto& k : cases)
    EXPECT_EQ(readBack(k.program, [&](NrvContext& c) { EXPECT_EQ(c.threadCount, k.threads) << k.program; }), 0);
  // Asked outside a step and before the option is restored, so it must give the session's value.
  EXPECT_EQ(nrvNumCPUS(), 3);
  // Other tests use the same session and would otherwise run with three threads.
  option = was;
}

}  // namespace
