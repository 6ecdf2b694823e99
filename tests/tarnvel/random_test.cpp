// The RANDOM statements' records: sides, structures and orders, the implicit
// residual record, smoothers and the printing requests.
#include <cmath>
#include <string>
#include <vector>

#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_effect.h"
#include "qor_test.h"
#include "random/tvl_random.h"
#include "statements_fixture.h"

namespace {

using tvltest::logged;
using tvltest::readBack;

struct RecordView {
  int side, structure, order, faVariant, statement, effectCount, subject, first, last, implicit;
  std::string name;
};

std::vector<RecordView> records(const std::string& text, int64_t* rc = nullptr) {
  std::vector<RecordView> out;
  int64_t r = readBack(text, [&](TvlProcState& s) {
    for (int32_t i = 0; i < s.randomRecordCount; i++) {
      const TvlRandomEffect& e = s.randomRecords[i];
      out.push_back({e.side, e.structure, e.order, e.faVariant, e.statementNumber, e.effectCount, e.subjectIndex,
                     e.firstOfStatement, e.lastOfStatement, e.implicitResidual,
                     e.effect && e.effect->name ? e.effect->name : ""});
    }
  });
  if (rc) *rc = r;
  return out;
}

TEST(TarnvelRandom, RecordsOfGAndRSide) {
  auto r = records("method=laplace; model y = x; random intercept x / subject=s type=un;");
  ASSERT_EQ(r.size(), 2u);
  for (const auto& e : r) {
    EXPECT_EQ(e.side, 0);
    EXPECT_EQ(e.structure, TVL_COV_UN);
    EXPECT_EQ(e.order, TVL_FULL_ORDER);  // UN without an order: the full matrix
    EXPECT_EQ(e.statement, 1);
    EXPECT_EQ(e.effectCount, 2);
    EXPECT_GE(e.subject, 0);
  }
  EXPECT_EQ(r[0].first, 1);
  EXPECT_EQ(r[0].last, 0);
  EXPECT_EQ(r[1].first, 0);
  EXPECT_EQ(r[1].last, 1);

  // A residual item gives the implicit residual record, named for its structure.
  r = records("; model y = x; random _residual_ / subject=s type=ar(1);");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].side, 1);
  EXPECT_EQ(r[0].implicit, 1);
  EXPECT_EQ(r[0].structure, TVL_COV_AR);
  EXPECT_EQ(r[0].name, "Residual (AR)");

  // Two statements on one subject effect share its subject index.
  r = records("method=laplace; model y = x; random intercept / subject=s; random x / subject=s;");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].subject, r[1].subject);
  EXPECT_EQ(r[0].statement, 1);
  EXPECT_EQ(r[1].statement, 2);
}

TEST(TarnvelRandom, StructureOrders) {
  struct Case {
    const char* type;
    int code, order, variant;
  };
  const std::vector<Case> cases = {
      {"vc", TVL_COV_VC, 0, 0},       {"un(1)", TVL_COV_UN, 1, 0},   {"toep", TVL_COV_TOEP, TVL_FULL_ORDER, 0},
      {"ar(1)", TVL_COV_AR, 1, 0},    {"fa0(2)", TVL_COV_FA, 2, 0},  {"fa(2)", TVL_COV_FA, 2, TVL_FULL_ORDER},
      {"arma(1,1)", TVL_COV_ARMA, 1, 0},
      {"un", TVL_COV_UN, TVL_FULL_ORDER, 0},  // no order given: all of it
  };
  for (const auto& c : cases) {
    auto r = records(std::string("method=laplace; model y = x; random intercept x / subject=s type=") + c.type + ";");
    ASSERT_EQ(r.size(), 2u) << c.type;
    EXPECT_EQ(r[0].structure, c.code) << c.type;
    if (c.code != TVL_COV_VC) {
      EXPECT_EQ(r[0].order, c.order) << c.type;
    }
    EXPECT_EQ(r[0].faVariant, c.variant) << c.type;
  }
  int64_t rc = 0;
  records("method=laplace; model y = x; random intercept / subject=s type=arma(2,1);", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(logged(839, 20));
}

TEST(TarnvelRandom, RSideChecks) {
  // A correlated R-side structure without SUBJECT= is one subject: a note.
  int64_t rc = 0;
  records("; model y = x; random _residual_ / type=ar(1);", &rc);
  EXPECT_TRUE(logged(839, 543));
  EXPECT_LT(rc, 1000);
  records("; model y = x; random _residual_ / type=vc;", &rc);
  EXPECT_FALSE(logged(839, 543));
  // Only one effect on the R side, and no smoother there.
  records("; model y = x; random a b / residual;", &rc);
  EXPECT_TRUE(logged(839, 540));
  EXPECT_NE(rc, 0);
  records("; model y = x; random x / residual type=rsmooth;", &rc);
  EXPECT_NE(rc, 0);
}

TEST(TarnvelRandom, RadialSmoother) {
  TvlRSmooth r{};
  int count = 0;
  readBack("method=laplace; model y = x; random x / type=rsmooth;", [&](TvlProcState& s) {
    ASSERT_NE(s.smoothers, nullptr);
    count = s.smoothers->radialCount;
    ASSERT_GT(count, 0);
    r = *s.smoothers->radial[0];
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.dim, 1);
  EXPECT_EQ(r.exponent, 2);
  EXPECT_EQ(r.knotMethod, 0);
  EXPECT_EQ(r.initialKnotCount, -1);
  EXPECT_TRUE(std::isnan(r.bucketSize));

  int equal = 0;
  readBack("method=laplace; model y = x; random x / type=rsmooth knotmethod=equal;", [&](TvlProcState& s) {
    ASSERT_NE(s.smoothers, nullptr);
    equal = s.smoothers->radial[0]->equalCounts[0];
  });
  EXPECT_EQ(equal, 10);
  // Five variables: the default exponent d/2 + 1 is 3.5, not a truncated 3.
  double exponent = 0;
  readBack("method=laplace; model y = x; random a b c x w / type=rsmooth;", [&](TvlProcState& s) {
    ASSERT_NE(s.smoothers, nullptr);
    exponent = s.smoothers->radial[0]->exponent;
  });
  EXPECT_EQ(exponent, 3.5);
  // The order must exceed half the dimension; EQUAL counts are at least 2.
  EXPECT_NE(readBack("method=laplace; model y = x; random x / type=rsmooth(0.5);"), 0);
  EXPECT_TRUE(logged(839, 698));
  EXPECT_NE(readBack("method=laplace; model y = x; random x / type=rsmooth knotmethod=equal(1);"), 0);
  EXPECT_TRUE(logged(839, 576));
}

TEST(TarnvelRandom, PSplineBasis) {
  TvlPSpline p{};
  readBack("method=laplace; model y = x; random x / type=pspline;", [&](TvlProcState& s) {
    ASSERT_GT(s.randomRecordCount, 0);
    ASSERT_NE(s.randomRecords[0].pspline, nullptr);
    p = *s.randomRecords[0].pspline;
  });
  // Cubic with 10 knots: 14 basis functions, 11 third differences, 16 knot spans.
  EXPECT_EQ(p.degree, 3);
  EXPECT_EQ(p.interiorKnots, 10);
  EXPECT_EQ(p.diffOrder, 3);
  EXPECT_EQ(p.basisCount, 14);
  EXPECT_EQ(p.columnCount, 11);
  EXPECT_EQ(p.knotCount, 16);
  EXPECT_EQ(p.maxCondition, 500);
  readBack("method=laplace; model y = x; random x / type=pspline(degree=2 diff=1);", [&](TvlProcState& s) {
    ASSERT_NE(s.randomRecords[0].pspline, nullptr);
    p = *s.randomRecords[0].pspline;
  });
  EXPECT_EQ(p.basisCount, 13);
  EXPECT_EQ(p.columnCount, 12);
  EXPECT_EQ(p.knotCount, 14);
}

std::vector<int> vList(const std::string& text, int k = 0) {
  std::vector<int> out;
  readBack(text, [&](TvlProcState& s) {
    if (!s.printRequests || !s.printRequests->vList[k]) return;
    const int32_t* l = s.printRequests->vList[k];
    out.assign(l, l + l[0] + 1);
  });
  return out;
}

TEST(TarnvelRandom, PrintRequests) {
  // A bare V asks for the first subject; numbered subjects merge in order.
  EXPECT_EQ(vList("; model y = x; random intercept / subject=s v; random x / subject=s v;"),
            (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(vList("; model y = x; random intercept / subject=s v; random x / subject=s v=3 2;"),
            (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(vList("; model y = x; random intercept / subject=s vc=3 1; random x / subject=s vc=2;", 1),
            (std::vector<int>{3, 0, 1, 2}));
  TvlPrintRequests p{};
  readBack("; model y = x; random intercept / subject=s g gcorr; random _residual_ / gc;",
           [&](TvlProcState& s) {
             ASSERT_NE(s.printRequests, nullptr);
             p = *s.printRequests;
           });
  EXPECT_EQ(p.g, 1);
  EXPECT_EQ(p.gcorr, 1);
  EXPECT_EQ(p.gc, 0);  // not recorded from the R side
  EXPECT_EQ(p.v, 0);
  // The marginal V matrix is not formed by the Laplace and quadrature fits.
  EXPECT_NE(readBack("method=laplace; model y = x; random intercept / subject=s v;"), 0);
  EXPECT_TRUE(logged(839, 873));
}

}  // namespace

namespace {

// SOLUTION, CL, ALPHA= and the G and V listings of the RANDOM statements
// become the table requests the output stages read.
TEST(TarnvelRandom, TableRequests) {
  struct Case {
    const char* random;
    int16_t solution, cl, g, v;
  };
  const Case cases[] = {
      {"random intercept / subject=s;", 0, 0, 0, 0},
      {"random intercept / subject=s solution;", 1, 0, 0, 0},
      {"random intercept / subject=s cl;", 1, 1, 0, 0},
      {"random intercept / subject=s alpha=0.1;", 1, 1, 0, 0},
      {"random intercept / subject=s solution; random x / subject=s cl;", 1, 1, 0, 0},
      {"random intercept / subject=s gcorr;", 0, 0, 1, 0},
      {"random intercept / subject=s; random _residual_ / subject=s vcorr;", 0, 0, 0, 1},
      {"random _residual_ / subject=s solution gc;", 0, 0, 0, 0},  // the R side has neither
  };
  for (const Case& c : cases) {
    TvlRequestFlags q{};
    q.randomSolution = q.randomCl = q.gMatrix = q.vMatrix = -1;
    readBack(std::string("; model y = x; ") + c.random, [&](TvlProcState& s) {
      ASSERT_NE(s.requests, nullptr);
      q = *s.requests;
    });
    EXPECT_EQ(q.randomSolution, c.solution) << c.random << " " << ::testing::PrintToString(tvltest::loggedNumbers());
    EXPECT_EQ(q.randomCl, c.cl) << c.random;
    EXPECT_EQ(q.gMatrix, c.g) << c.random;
    EXPECT_EQ(q.vMatrix, c.v) << c.random;
  }
}

}  // namespace
