// OUTPUT and PLOTS request lists, the model type of the RANDOM statements and
// the checks that follow the MODEL statement.
#include <string>
#include <vector>

#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor_test.h"
#include "statements_fixture.h"

namespace {

using tvltest::countLogged;
using tvltest::logged;
using tvltest::loggedArgs;
using tvltest::loggedNumbers;
using tvltest::readBack;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

struct Entry {
  int code, variant, userNamed;
  std::string name;
};

std::vector<Entry> outputEntries(const std::string& text, int* graphs = nullptr) {
  std::vector<Entry> out;
  readBack(text, [&](TvlProcState& s) {
    for (const TvlStatEntry* e = s.outputRequest ? s.outputRequest->head : nullptr; e; e = e->next)
      out.push_back({e->code, e->variant, e->userNamed, e->name ? std::string(e->name, (size_t)e->nameLength) : ""});
    if (graphs) *graphs = s.plotRequest ? s.plotRequest->count : -1;
  });
  return out;
}

int countCode(const std::vector<Entry>& v, int code) {
  int n = 0;
  for (const auto& e : v) n += e.code == code;
  return n;
}

TEST(TarnvelRequests, OutputStatistics) {
  auto e = outputEntries("; model y = x; output out=o pred(ilink)=p pred=q;");
  ASSERT_EQ(e.size(), 2u) << joined(loggedNumbers());
  EXPECT_EQ(e[0].code, 1);
  EXPECT_EQ(e[0].variant, 3);
  EXPECT_EQ(e[0].userNamed, 1);
  EXPECT_EQ(e[0].name, "p");
  EXPECT_EQ(e[1].code, 1);
  EXPECT_EQ(e[1].variant, 1);
  EXPECT_EQ(e[1].name, "q");

  // The Laplace fit has no pseudo-data statistics without the random effects.
  e = outputEntries("method=laplace; model y = x; random intercept / subject=s; output out=o / allstats;");
  EXPECT_FALSE(e.empty());
  for (const auto& x : e)
    if (x.code == 6 || x.code == 7 || x.code == 8) {
      EXPECT_EQ(x.variant & 1, 1) << "code " << x.code << " variant " << x.variant;
    }

  // An ALPHA= outside (0, 1) falls back to 0.05 with a note.
  double alpha = 0;
  readBack("; model y = x; output out=o / alpha=1;", [&](TvlProcState& s) {
    ASSERT_NE(s.outputRequest, nullptr);
    alpha = s.outputRequest->alpha;
  });
  EXPECT_EQ(alpha, 0.05);
  EXPECT_TRUE(logged(839, 757));
  EXPECT_EQ(loggedArgs(839, 757), std::vector<std::string>{"OUTPUT"});
  // One OUTPUT statement per step.
  EXPECT_NE(readBack("; model y = x; output out=o pred=p; output out=o2 resid=r;"), 0);
  EXPECT_TRUE(logged(839, 12));
}

TEST(TarnvelRequests, GraphRequests) {
  // Identical requests give one graph and one entry of each statistic it draws.
  int graphs = 0;
  auto e = outputEntries("plots=(residualpanel residualpanel); model y = x;", &graphs);
  EXPECT_EQ(graphs, 1);
  EXPECT_EQ(countCode(e, 1), 1);
  EXPECT_EQ(countCode(e, 3), 1);

  // Student panels on the data scale are not drawn for a logit link: one note
  // for all of them, and with nothing left to draw, the graphics are off.
  int16_t available = 1;
  readBack("plots=(studentpanel(ilink) studentpanel(ilink blup)); model k/n = x;", [&](TvlProcState& s) {
    graphs = s.plotRequest ? s.plotRequest->count : -1;
    available = s.graphicsAvailable;
  });
  EXPECT_EQ(countLogged(839, 706), 1) << joined(loggedNumbers());
  EXPECT_EQ(graphs, 0);
  EXPECT_TRUE(logged(210, 1108));
  EXPECT_EQ(available, 0);

  // PLOTS=NONE with a graph request: a note, no graphics.
  readBack("plots=(none residualpanel); model y = x;", [&](TvlProcState& s) { available = s.graphicsAvailable; });
  EXPECT_TRUE(logged(210, 1100));
  EXPECT_EQ(available, 0);

  // The odds-ratio plot's log base is E, 2 or 10.
  EXPECT_NE(readBack("plots=oddsratio(logbase=3); model k/n = x / oddsratio;"), 0);
  EXPECT_TRUE(logged(839, 782));
}

int modelType(const std::string& text, int* method = nullptr) {
  int type = -1;
  readBack(text, [&](TvlProcState& s) {
    type = s.modelType;
    if (method) *method = s.method;
  });
  return type;
}

TEST(TarnvelRequests, ModelTypes) {
  int method = 0;
  EXPECT_EQ(modelType("; model y = x;"), 0);
  EXPECT_EQ(modelType("; model y = x; random _residual_;", &method), 1);
  EXPECT_EQ(method, -1);
  EXPECT_EQ(modelType("; model y = x; random _residual_; random _residual_;"), 3);
  EXPECT_EQ(modelType("; model y = x; random intercept / subject=s;", &method), 2);
  EXPECT_EQ(method, 1);
  // Laplace needs G-side random effects and no R-side structure.
  EXPECT_NE(readBack("method=laplace; model y = x; random _residual_ / subject=s type=ar(1);"), 0);
  EXPECT_TRUE(logged(839, 870)) << joined(loggedNumbers());
}

TEST(TarnvelRequests, ChecksAfterModel) {
  struct Case {
    const char* text;
    int number;
    bool ends;
  };
  const std::vector<Case> cases = {
      // Generalized logits need GROUP= the response on every RANDOM statement.
      {"method=laplace; model c = x / dist=multinomial link=glogit; random intercept / subject=s;", 692, true},
      // Quadrature needs one subject effect in which all others nest.
      {"method=quad; class a s; model y = x / dist=poisson; random intercept / subject=s; "
       "random intercept / subject=a;",
       763, true},
      {"; model y = x; random intercept / subject=s; covtest ktl / wght=1 -0.5;", 732, true},
      {"; model y = x; random intercept / subject=s; covtest zerog / cl(type=plr); covtest ktl / cl(type=plr);",
       864, true},
      {"; model k/n = x / link=probit oddsratio;", 721, false},
      {"; class a; model y = a / ddfm=satterth; random intercept / subject=s; lsmeans a / adjust=tukey;", 609,
       false},
  };
  for (const auto& c : cases) {
    int64_t rc = readBack(c.text);
    EXPECT_TRUE(logged(839, c.number)) << c.text << " " << joined(loggedNumbers());
    if (c.ends) {
      EXPECT_GE(rc, 1000) << c.text;
    } else {
      EXPECT_LT(rc, 1000) << c.text;
    }
  }
  // The same weights without a test are taken as they stand.
  readBack("; model y = x; random intercept / subject=s; covtest / wght=1 -0.5;");
  EXPECT_FALSE(logged(839, 732));
  // Degrees of freedom per row leave the adjustment alone.
  readBack("; class a; model y = a / ddfm=satterth; random intercept / subject=s; lsmeans a / adjust=tukey adjdfe=row;");
  EXPECT_FALSE(logged(839, 609));
}

// The CODE statement's passwords never reach the statement text the step
// keeps for its messages.
TEST(TarnvelRequests, CodePasswordsMasked) {
  std::string text;
  readBack("; model y = x; code catalog=m(read=secret protect=other);", [&](TvlProcState&) {
    ParsedStatement* st = nullptr;
    if (tvlfst("CODE", &st) > 0 && st->text) text.assign(st->text, (size_t)st->textLength);
  });
  ASSERT_FALSE(text.empty()) << joined(loggedNumbers());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << text;
  EXPECT_NE(text.find("catalog=m"), std::string::npos) << text;
  for (const auto& e : qortest::logEntries())
    for (const auto& a : e.args) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
}

TEST(TarnvelRequests, MethodAndModelTypeChecks) {
  struct Case {
    const char* text;
    int number;
    int64_t rc;  // 0: the step goes on
  };
  const std::vector<Case> cases = {
      {"method=composite asycov; model y = x; random intercept / subject=s;", 544, 0},
      {"method=laplace empirical; model y = x / dist=poisson; random intercept / subject=s;", 871, 0},
      {"method=laplace empirical=hc1; model y = x / dist=poisson; random intercept / subject=s;", 874, 3000},
      {"method=laplace; model y = x / dist=poisson ddfm=satterth; random intercept / subject=s;", 872, 3000},
      {"; model y = x; random x _residual_ / subject=s;", 555, 2000},
  };
  for (const auto& c : cases) {
    int64_t rc = readBack(c.text);
    EXPECT_TRUE(logged(839, c.number)) << c.text << " " << joined(loggedNumbers());
    if (c.rc) {
      EXPECT_EQ(rc, c.rc) << c.text;
    } else {
      EXPECT_LT(rc, 1000) << c.text;
    }
  }
  // Both Laplace errors are reported before the step ends.
  readBack("method=laplace empirical=hc1; model y = x / dist=poisson ddfm=kr; random intercept / subject=s;");
  EXPECT_TRUE(logged(839, 874));
  EXPECT_TRUE(logged(839, 872));

  TvlMbnRequest mbn{};
  int nameLimit = 0;
  readBack("empirical=mbn namelen=10; model y = x; random intercept / subject=s;", [&](TvlProcState& s) {
    ASSERT_NE(s.mbnSettings, nullptr);
    mbn = *static_cast<TvlMbnRequest*>(s.mbnSettings);
    nameLimit = s.effectNameLimit;
  });
  EXPECT_EQ(mbn.deltaBound, 2);
  EXPECT_EQ(mbn.phiFloor, 1);
  EXPECT_EQ(mbn.sampleFactor, 1);
  EXPECT_EQ(nameLimit, 20);
}

}  // namespace
