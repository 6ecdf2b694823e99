// The Tarnvel statements as the later stages read them: where each option
// lands, the procedure options' settings and the MODEL statement's codes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "parse/tvlprs.h"
#include "qor/mempool.h"
#include "qor/runtime/step_output.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/tvl_slots.h"
#include "statements_fixture.h"

namespace tarnvel_statements_test {

namespace {

using tvltest::logged;
using tvltest::loggedNumbers;
using tvltest::readBack;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

// Every statement of the slot table parses, and its option fills the slot or
// sets the flag the later stages read.
TEST(TarnvelStatements, SlotTable) {
  for (const auto& u : tvltest::kSlotTable) {
    bool found = false, filled = false;
    // Table entries start with the statements, or with procedure options.
    const std::string text = u.statement;
    const std::string first = text.substr(0, text.find_first_of(" ;="));
    const bool statementFirst = first == "by" || first == "class" || first == "id" || first == "weight" ||
                                first == "freq" || first == "model";
    readBack((statementFirst ? "; " : "") + text, [&](TvlProcState& s) {
      ParsedStatement* st = nullptr;
      if (std::string(u.node) == "TARNVEL") st = s.procStatement;
      else if (tvlfst(u.node, &st) == 0) st = nullptr;
      if (!st) return;
      found = true;
      if (u.flag >= 0) {
        filled = tvlBit(st, u.flag);
      } else {
        const OptionSlot* o = qorStatementSlot(st, u.slot);
        filled = o && o->present;
      }
    });
    EXPECT_TRUE(found) << u.statement << " " << joined(loggedNumbers());
    EXPECT_TRUE(filled) << u.option << ": " << u.statement << " " << joined(loggedNumbers());
    EXPECT_FALSE(logged(839, 4)) << u.statement;
  }
}

struct MethodCase {
  const char* options;
  int method, variant, reml, noInitialFit;
};

TEST(TarnvelStatements, MethodSettings) {
  const std::vector<MethodCase> cases = {
      {"", 1, 1, 1, 1},
      {"method=rspl", 1, 1, 1, 1},
      {"method=rspl noreml", 1, 2, 0, 1},
      {"method=mspl", 1, 2, 0, 1},
      {"method=rmpl noreml", 1, 4, 0, 1},
      {"method=mmpl", 1, 4, 0, 1},
      {"method=rspl initktl", 1, 1, 1, 0},
      {"method=laplace", 0, 0, 0, 0},
      {"method=laplace noinitktl", 0, 0, 0, 1},
      {"method=quad", 6, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int method = -9, variant = -9, reml = -9, noInit = -9;
    readBack(std::string(c.options) + "; model y = x; random intercept / subject=s;", [&](TvlProcState& s) {
      method = s.method;
      variant = s.pseudoLikeVariant;
      reml = s.reml;
      noInit = s.noInitialFit;
    });
    EXPECT_EQ(method, c.method) << c.options;
    EXPECT_EQ(variant, c.variant) << c.options;
    EXPECT_EQ(reml, c.reml) << c.options;
    EXPECT_EQ(noInit, c.noInitialFit) << c.options;
  }
}

// Without random effects there is no method to choose.
TEST(TarnvelStatements, NoRandomEffectsNoMethod) {
  int method = 0;
  bool control = true;
  readBack("method=laplace; model y = x;", [&](TvlProcState& s) {
    method = s.method;
    control = s.likeControl != nullptr;
  });
  EXPECT_EQ(method, -1);
  EXPECT_FALSE(control);
}

TEST(TarnvelStatements, LaplaceAndQuadratureControl) {
  LaplaceControl lap{};
  TvlQuadRecord quad{};
  bool haveQuad = true;
  readBack("method=laplace; model y = x; random intercept / subject=s;", [&](TvlProcState& s) {
    ASSERT_NE(s.likeControl, nullptr);
    lap = *s.likeControl;
    haveQuad = s.likeControl->quad != nullptr;
  });
  EXPECT_STREQ(lap.label, "LAPLACE");
  EXPECT_EQ(lap.ebSubStepTol, 1e-8);
  EXPECT_EQ(lap.ebTol, 1.110223024625157e-12);
  EXPECT_EQ(lap.ebStepFraction, 0.8);
  EXPECT_EQ(lap.ridge, 1e-6);
  EXPECT_EQ(lap.ebSubSteps, 20);
  EXPECT_EQ(lap.ebSteps, 50);
  EXPECT_EQ(lap.dropGroups, 0);  // kept only for generalized logit models
  EXPECT_FALSE(haveQuad);

  readBack("method=quad(qpoints=7 qtol=1e-6 qmax=21); model y = x; random intercept / subject=s;", [&](TvlProcState& s) {
    ASSERT_NE(s.likeControl, nullptr);
    ASSERT_NE(s.likeControl->quad, nullptr);
    lap = *s.likeControl;
    quad = *s.likeControl->quad;
  });
  EXPECT_STREQ(lap.label, "QUAD");
  EXPECT_EQ(quad.points, 7);
  EXPECT_EQ(quad.tolerance, 1e-6);
  EXPECT_EQ(quad.maxPoints, 21);
  EXPECT_EQ(quad.minPoints, 1);
  EXPECT_EQ(quad.factor, 10);
  EXPECT_EQ(quad.work[0], 3);

  // Point bounds that leave nothing to choose, and a tolerance below what
  // doubles resolve, end the step.
  EXPECT_NE(readBack("method=quad(qmin=31); model y = x; random intercept / subject=s;"), 0);
  EXPECT_TRUE(logged(839, 764));
  EXPECT_NE(readBack("method=quad(qtol=1e-20); model y = x; random intercept / subject=s;"), 0);
  EXPECT_TRUE(logged(839, 761));
}

TEST(TarnvelStatements, NumericOptions) {
  int noclprint = 0;
  double singular = 0, singchol = 0;
  readBack("method=laplace; model y = x;", [&](TvlProcState& s) {
    noclprint = s.noclprintValue;
    singular = s.singular;
  });
  EXPECT_EQ(noclprint, 2147483647);
  EXPECT_EQ(singular, 1.110223024625157e-12);
  readBack("method=laplace noclprint=3 singular=1e-20 singchol=1e-9; model y = x;", [&](TvlProcState& s) {
    noclprint = s.noclprintValue;
    singular = s.singular;
    singchol = s.singchol;
  });
  EXPECT_EQ(noclprint, 3);
  EXPECT_EQ(singular, 1.110223024625157e-16);  // raised to the floor
  EXPECT_EQ(singchol, 1e-9);
  readBack("method=laplace noclprint; model y = x;", [&](TvlProcState& s) { noclprint = s.noclprintValue; });
  EXPECT_EQ(noclprint, 0);
}

TEST(TarnvelStatements, DefaultLinks) {
  struct Case {
    const char* model;
    int dist, link;
    double power;
  };
  const std::vector<Case> cases = {
      {"model y = x;", 1, 1, 1},
      {"model y = x / dist=poisson;", 2, 4, 1},
      {"model k/n = x;", 3, 2, 1},
      {"model b = x / dist=binary;", 4, 2, 1},
      {"model y = x / dist=gamma;", 5, 4, 1},
      {"model y = x / dist=igaussian;", 6, 8, -2},
      {"model y = x / dist=negbin;", 7, 4, 1},
      {"model y = x / dist=lognormal;", 11, 1, 1},
      {"model y = x / link=power(0.5);", 1, 9, 0.5},
      {"model y = x / link=power(0);", 1, 4, 0},
      {"model y = x / link=power(1e-20);", 1, 4, 1e-20},
  };
  for (const auto& c : cases) {
    int dist = -1, link = -1;
    double power = -99;
    readBack(std::string("method=laplace; ") + c.model, [&](TvlProcState& s) {
      dist = s.distCode;
      link = s.linkCode;
      power = s.linkPower;
    });
    EXPECT_EQ(dist, c.dist) << c.model << " " << joined(loggedNumbers());
    EXPECT_EQ(link, c.link) << c.model;
    if (c.link != 4) {
      EXPECT_EQ(power, c.power) << c.model;
    }
  }
}

TEST(TarnvelStatements, ModelRequests) {
  TvlRequestFlags q{};
  double alpha = 0;
  readBack("method=laplace; model y = x / alpha=0.1;", [&](TvlProcState& s) {
    q = *s.requests;
    alpha = s.alpha;
  });
  // ALPHA= asks for the limits, and the limits for the solution.
  EXPECT_EQ(q.clLimits, 1);
  EXPECT_EQ(q.solution, 1);
  EXPECT_DOUBLE_EQ(alpha, 0.1);
  readBack("method=laplace; model y = x / htype=1 3;", [&](TvlProcState& s) { q = *s.requests; });
  EXPECT_EQ(q.htype1, 1);
  EXPECT_EQ(q.htype2, 0);
  EXPECT_EQ(q.htype3, 1);
  int ddfm = -9;
  readBack("method=laplace; model y = x;", [&](TvlProcState& s) { ddfm = s.ddfMethod; });
  EXPECT_EQ(ddfm, -1);
  // With random effects the method stays; without them the approximations
  // fall back to the residual degrees of freedom.
  struct Ddfm {
    const char* name;
    int withRandom, without;
  };
  for (auto c : std::vector<Ddfm>{{"bw", 1, 1}, {"satterth", 4, 2}, {"kr", 5, 2}, {"kr2", 6, 2}}) {
    readBack(std::string("; model y = x / ddfm=") + c.name + "; random intercept / subject=s;",
             [&](TvlProcState& s) { ddfm = s.ddfMethod; });
    EXPECT_EQ(ddfm, c.withRandom) << c.name;
    readBack(std::string("; model y = x / ddfm=") + c.name + ";", [&](TvlProcState& s) { ddfm = s.ddfMethod; });
    EXPECT_EQ(ddfm, c.without) << c.name;
  }
}

TEST(TarnvelStatements, EventsTrialsAndOffset) {
  int eventsTrials = 0, offset = 0;
  readBack("method=laplace; model k/n = x / offset=w;", [&](TvlProcState& s) {
    eventsTrials = s.eventsTrials;
    offset = s.haveOffset;
  });
  EXPECT_EQ(eventsTrials, 1);
  EXPECT_EQ(offset, 1);
  // events/trials only with the binomial distribution.
  EXPECT_NE(readBack("method=laplace; model k/n = x / dist=poisson;"), 0);
  EXPECT_TRUE(logged(839, 50));
  // The offset can be neither the response nor the trials variable.
  EXPECT_NE(readBack("method=laplace; model y = x / offset=y;"), 0);
  EXPECT_TRUE(logged(839, 36)) << joined(loggedNumbers());
  EXPECT_NE(readBack("method=laplace; model k/n = x / offset=n;"), 0);
  EXPECT_TRUE(logged(839, 37)) << joined(loggedNumbers());
}

TEST(TarnvelStatements, StepErrors) {
  struct Case {
    const char* text;
    int catalog, number;
  };
  const std::vector<Case> cases = {
      {"model y = x;", 129, 100},  // a statement among the procedure options
      {"method=laplace; random intercept / subject=s; model y = x;", 839, 28},
      {"method=laplace; class a;", 839, 2},
      {"method=laplace; model y = x / dist=multinomial; lsmeans a;", 839, 658},
      {"method=laplace; model y = x; random intercept / subject=s type=ar(2);", 839, 20},
  };
  for (const auto& c : cases) {
    EXPECT_NE(readBack(c.text), 0) << c.text;
    EXPECT_TRUE(logged(c.catalog, c.number)) << c.text << " " << joined(loggedNumbers());
  }
}

TEST(TarnvelStatements, PostFitSeedsAndSocket) {
  // A seed that does not fit the generator gives a warning, not an error.
  int64_t rc = readBack("method=laplace; model y = x; nloptions tech=newrap socket=here;");
  EXPECT_TRUE(logged(839, 416)) << joined(loggedNumbers());
  EXPECT_LT(rc, 1000);
  readBack("method=laplace; model y = x; nloptions tech=levmar;");
  EXPECT_TRUE(logged(839, 415)) << joined(loggedNumbers());
}

}  // namespace

namespace {

using tvltest::loggedArgs;

TEST(TarnvelStatements, SimulationSeeds) {
  struct Case {
    const char* text;
    int note;        // the message expected, 0 for none
    int64_t seed;    // the seed kept, -2 when any
    bool ends;
  };
  const std::vector<Case> cases = {
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=12345);", 0, 12345, false},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=9007199254740992);", 646, -2, true},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=-3);", 647, -2, false},
      {"; class a; model y = a; lsmeans a / adjust=simulate(seed=5); lsmeans a / adjust=simulate(seed=6);", 648,
       -2, false},
      {"; class a; model y = a; lsmeans a / adjust=simulate;", 649, -2, false},
  };
  for (const auto& c : cases) {
    int64_t seed = -99;
    double published = -1;
    int64_t rc = readBack(c.text, [&](TvlProcState& s) {
      seed = s.randomSeed;
      xjsymgn(xalanch(qorGcb()->task), "SYSRANDOM", 9, &published, 'N', 0);
    });
    if (c.note) {
      EXPECT_TRUE(logged(839, c.note)) << c.text << " " << joined(loggedNumbers());
    }
    if (c.ends) {
      EXPECT_EQ(rc, 3000) << c.text;
      continue;
    }
    EXPECT_LT(rc, 1000) << c.text;
    if (c.seed != -2) {
      EXPECT_EQ(seed, c.seed) << c.text;
    }
    // The seed the simulation uses is published after it is read.
    EXPECT_GT(published, 0) << c.text;
    if (c.seed > 0) {
      EXPECT_EQ(published, (double)c.seed) << c.text;
    }
  }
  // Two different seeds: the step warns with the new one, and the last one read is used.
  int64_t seed = 0;
  int64_t rc = readBack(
      "; class a; model y = a; lsmeans a / adjust=simulate(seed=5); lsmeans a / adjust=simulate(seed=6);",
      [&](TvlProcState& s) { seed = s.randomSeed; });
  EXPECT_EQ(seed, 6);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(loggedArgs(839, 648), std::vector<std::string>{"6"});
  // The seed in use at the end of the step is published when the step ends.
  readBack("; class a; model y = a; lsmeans a / adjust=simulate(seed=777);");
  double ending = 0;
  qortest::runInStep([&] { xjsymgn(xalanch(qorGcb()->task), "SYSRANEND", 9, &ending, 'N', 0); });
  EXPECT_EQ(ending, 777);
}

TEST(TarnvelStatements, Threads) {
  int count = -1, inUse = -1;
  readBack("thread(nthreads=3); model y = x;", [&](TvlProcState& s) {
    count = s.threads ? s.threads->count : 0;
    inUse = s.threadsInUse;
  });
  if (count != 0) {  // threads available here
    EXPECT_EQ(count, 3);
    EXPECT_EQ(inUse, 1);
  }
  // NOTHREADS by itself, and beside THREAD, turns the workers off.
  for (const char* off : {"thread(nothreads)", "thread(nthreads=0)", "nothreads", "thread(nthreads=3) nothreads"}) {
    readBack(std::string(off) + "; model y = x;", [&](TvlProcState& s) { count = s.threads ? s.threads->count : 0; });
    EXPECT_EQ(count, 0) << off;
  }
}

// Each refusal of the statements with the return code it ends the step with;
// a code of 4 is a warning (the step goes on with at least 4).
TEST(TarnvelStatements, RefusalsWithTheirCodes) {
  struct Case {
    const char* text;
    int number;
    int64_t rc;
  };
  const std::vector<Case> cases = {
      {"; model y = x; random intercept / subject=s; class a;", 0, 0},  // control: parses
      {"; class a; model a = x / dist=poisson;", 691, 3000},           // CLASS response, counting distribution
      {"; model k/g = x;", 5, 3000},                                     // character trials
      {"method=laplace; random intercept / subject=s; model y = x;", 28, 2000},
      {"; class a;", 2, 3000},
      {"method=laplace; model y = x / stdcoef; random intercept / subject=s;", 869, 3000},
      {"; model y = x / link=glogit;", 54, 3000},
      {"; model c = x / dist=multinomial link=logit;", 554, 3000},
      {"; model c = x / dist=multinomial noint;", 52, 3000},
      {"; model g = x / dist=gamma;", 48, 1012},
      {"; model y(descending) = x;", 40, 4},
      {"; model y = x; effect spl = spline(x);", 1280, 3000},
      {"; model y = x; model y = x;", 12, 3000},
      {"; model y = x; output out=o1 pred=p; output out=o2 pred=q;", 12, 3000},
      {"; model k/n = x / oddsratio(units x = 1 2);", 652, 1012},
      {"; model y = x; random intercept / subject=s; covtest ktl / df=-1;", 733, 3000},
      {"; model y = x; random _residual_ / subject=s weight=w;", 939, 3000},
      {"method=laplace; model y = x; random intercept / subject=s weight=w;", 938, 3000},
      {"; model y = x; random _residual_ / subject=s; random _residual_ / subject=a;", 699, 3000},
      {"; model y = x; random _residual_ / subject=s group=a; random _residual_ / subject=s group=b;", 700, 3000},
      {"; model c = x / dist=multinomial; random _residual_ / subject=s;", 693, 3000},
      {"empirical; model y = x; random intercept;", 547, 3000},
      {"empirical; model c = x / dist=multinomial; random intercept / subject=s;", 688, 3000},
      {"method=quad nobound; model y = x; random intercept / subject=s;", 740, 3000},
      {"; effect spl = spline(x / split); model y = spl;", 589, 3000},
      {"method=laplace scoring=2; model y = x / dist=poisson; random intercept / subject=s;", 876, 3000},
      {"scoring=2; model c = x / dist=multinomial link=glogit;", 57, 3000},
      {"exphessian; model c = x / dist=multinomial link=glogit;", 58, 4},
      {"; class a; effect spl = spline(x); model y = a spl; lsmeans a / slice=spl;", 783, 3000},
      {"", 4, 2000},
  };
  for (const auto& c : cases) {
    int64_t rc = readBack(c.text);
    if (c.number == 0) {
      EXPECT_LT(rc, 1000) << c.text << " " << joined(loggedNumbers());
      continue;
    }
    EXPECT_TRUE(logged(839, c.number)) << c.text << " " << joined(loggedNumbers());
    EXPECT_EQ(rc, c.rc) << c.text;
  }
}

TEST(TarnvelStatements, ConstructedEffectsChooseKenwardRoger) {
  int ddfm = -9;
  readBack("; effect spl = spline(x); model y = spl; random intercept / subject=s;",
           [&](TvlProcState& s) { ddfm = s.ddfMethod; });
  EXPECT_TRUE(logged(839, 788)) << joined(loggedNumbers());
  EXPECT_EQ(ddfm, 5);
  readBack("method=laplace; effect spl = spline(x); model y = spl; random intercept / subject=s;",
           [&](TvlProcState& s) { ddfm = s.ddfMethod; });
  EXPECT_TRUE(logged(839, 964)) << joined(loggedNumbers());
  EXPECT_EQ(ddfm, 2);
}

// A data-set variable named like the INTERCEPT keyword effect is not the
// intercept: a warning names it.
TEST(TarnvelStatements, VariableNamedIntercept) {
  std::string path = ::testing::TempDir() + "/tarnvel_intercept_" + std::to_string(getpid()) + ".csv";
  {
    std::ofstream f(path);
    f << "y,x,s,intercept\n";
    for (int i = 0; i < 8; i++) f << i << "," << i * 0.5 << "," << i / 2 << "," << i % 2 << "\n";
  }
  tvltest::readBackOn(path, "; model y = x; random intercept / subject=s;");
  EXPECT_TRUE(logged(839, 690)) << joined(loggedNumbers());
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A pool in front of the session pool that refuses one of the step records'
// requests (those of the procedure and its shared effect and settings code,
// not the statement parser's own), the countdown-th, and passes every other
// one on.
struct RefusingPool {
  MemPool ops;
  MemPool* real;
  int64_t countdown;
  int64_t requests;
};
void* refuseOne(MemPool* p, int64_t size, int64_t flags) {
  RefusingPool* r = reinterpret_cast<RefusingPool*>(p);
  if (flags == 0x3006) {
    r->requests++;
    if (--r->countdown == 0) return nullptr;
  }
  return r->real->allocate(r->real, size, flags);
}
int64_t passFree(MemPool* p, void* block, int64_t size, int64_t flags) {
  RefusingPool* r = reinterpret_cast<RefusingPool*>(p);
  return r->real->free(r->real, block, size, flags);
}

// Whichever of the parse's allocations fails, the step ends with 1016 and the
// memory message.
TEST(TarnvelStatements, AFailedAllocationEndsTheStepWith1016) {
  const std::string text = "TARNVEL DATA='" + tvltest::dataPath() +
                           "' method=laplace; class a; model y = a x / dist=poisson; "
                           "random intercept / subject=s; output out=o pred=p; lsmeans a / diff;";
  static RefusingPool pool;
  auto parse = [&](int64_t countdown, int64_t* requests) {
    qortest::clearLog();
    Gcb* g = nullptr;
    const int64_t rc = qortest::session().runStep(
        "TARNVEL",
        [&] {
          xinit(nullptr);
          TvlProcState s;
          std::memset(&s, 0, sizeof s);
          g = qorGcb();
          pool = {{refuseOne, passFree}, g->sessionPool, countdown, 0};
          g->sessionPool = &pool.ops;
          tvlprs(&s, nullptr);
          xexit(s.returnCode, 0);
        },
        text, 1);
    // However the step ended, the session pool is the real one again.
    if (g && g->sessionPool == &pool.ops) g->sessionPool = pool.real;
    *requests = pool.requests;
    return rc;
  };
  int64_t total = 0;
  ASSERT_LT(parse(-1, &total), 1000) << joined(loggedNumbers());
  ASSERT_GT(total, 0);
  for (int64_t k = 1; k <= total; k++) {
    int64_t seen = 0;
    const int64_t rc = parse(k, &seen);
    EXPECT_EQ(rc, 1016) << "request " << k << " of " << total << " " << joined(loggedNumbers());
    EXPECT_TRUE(logged(1, 16)) << "request " << k;
  }
}

}  // namespace

namespace {

// The information criteria the compile step settles: none without random
// effects, Q for the likelihood methods, NONE for pseudo-likelihood except a
// normal identity-link model without a program variance.
TEST(TarnvelStatements, InformationCriteriaDefaults) {
  const struct {
    const char* text;
    int32_t ic;
  } kCases[] = {
      {"; model y = x;", 0},
      {" ic=q; model y = x;", 0},
      {" ic=pq; model y = x;", 0},
      {" method=laplace; class s; model y = x / dist=poisson; random intercept / subject=s;", 3},
      {" method=laplace ic=none; class s; model y = x / dist=poisson; random intercept / subject=s;", 1},
      {" method=rspl; class s; model y = x; random intercept / subject=s;", 3},
      {" method=rspl; class s; model y = x / dist=poisson; random intercept / subject=s;", 1},
      {" method=rspl; class s; _variance_ = _phi_; model y = x; random intercept / subject=s;", 1},
  };
  for (const auto& c : kCases) {
    int32_t ic = -9, method = -9;
    tvltest::readBack(c.text, [&](TvlProcState& s) {
      tvlCompileStep(&s);
      ic = s.icCode;
      method = s.method;
    });
    EXPECT_EQ(ic, c.ic) << c.text << " method " << method << " " << joined(loggedNumbers());
  }
}

}  // namespace

}  // namespace tarnvel_statements_test
