// The post-fit scan: which statements load the service, what happens when it
// cannot be loaded, and the statement texts saved for the item store.
#include <string>

#include "norva_fixture.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

const char kFailed[] = "Failed to load qoroskbr bridge.";

bool loggedText(const std::string& text) {
  for (const auto& e : qortest::logEntries())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(PostfitScan, ServiceStatementsLoadTheServiceOthersDoNot) {
  struct ScanCase {
    const char* statements;
    bool loads;
  };
  const ScanCase cases[] = {
      {"; model y = a; slice a;", true},
      {"; model y = a; lsmestimate a 1 -1;", true},
      {"; model y = a; code;", true},
      {"; class a; model y = a; slice a; code; lsmeans a;", true},
      {"; class a; model y = a; lsmeans a; estimate 'e' a 1;", false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.statements);
    bool bridge = false, ops = false;
    int64_t rc = nrvtest::readBack(c.statements, [&](NrvContext& ctx) {
      bridge = ctx.oskContext != nullptr;
      ops = bridge && ctx.oskContext->ops && ctx.oskContext->ops->zoskstm;
    });
    EXPECT_EQ(bridge, c.loads);
    EXPECT_EQ(ops, c.loads);  // the service fills its operation table
    EXPECT_FALSE(loggedText(kFailed));
    // The service runs the statements after the fit; the read-back alone says nothing.
    EXPECT_EQ(nrvtest::countLogged(1, 201), 0);
    EXPECT_EQ(rc, 0);
  }
}

TEST(PostfitScan, StoreLoadsTheServiceAndTheFitRuns) {
  bool reached = false;
  EXPECT_EQ(nrvtest::readBack("; model y = a; store work.fit;", [&](NrvContext&) { reached = true; }), 0);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(loggedText(kFailed));
  EXPECT_FALSE(nrvtest::logged(505, 991));
  EXPECT_FALSE(nrvtest::logged(1, 202));
}

TEST(PostfitScan, ResidStaysAVariableOfTheDataSet) {
  std::string withVar, withoutVar;
  auto check = [](std::string* out) {
    return [out](NrvContext&) {
      ParsedStatement* r = nrvtest::find(static_cast<ParsedStatement*>(qorStepOutput()->firstStatement), "REPEATED");
      *out = r ? nrvtest::dump(r) : "<none>";
    };
  };
  EXPECT_EQ(nrvtest::readBack("; model y = a; repeated resid / subject=b;", check(&withoutVar)), 0);
  EXPECT_EQ(nrvtest::readBack("; model y = a; repeated resid / subject=b;", check(&withVar), true), 0);
  // The keyword puts a residual item in slot 7; the variable is an effect.
  EXPECT_NE(withoutVar.find("s7=[-1]"), std::string::npos) << withoutVar;
  EXPECT_EQ(withVar.find("s7="), std::string::npos) << withVar;
}

// The recorder over a step's own text, statement by statement.
std::vector<std::string> recorded(const std::string& text) {
  std::vector<std::string> out;
  qortest::session().runStep(
      "NORVA",
      [&] {
        xinit(nullptr);
        TokenAnchor* anchor = xtanch(nullptr);
        StatementTextRecorder* rec = zttksi(anchor);
        ASSERT_NE(rec, nullptr);
        QorToken t{};
        for (int guard = 0; guard < 10; guard++) {
          if (zttkus(rec, &t, 0, nullptr) == 0) break;
          zttks(rec);
          xttksp(anchor, 32, 0);  // skip the rest of the statement
        }
        for (StatementTextNode* n = rec->first; n; n = n->next) out.emplace_back(n->text, (size_t)n->length);
        zttkse(rec);
      },
      text, 1);
  return out;
}

TEST(StatementTexts, WholeStatementsEndingWithSemicolons) {
  std::string longStatement = "code file='x'";
  while (longStatement.size() < 600) longStatement += " residuals";
  std::vector<std::string> texts = recorded(longStatement + "; lsmeans a(b) / diff=control('1');");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].size(), longStatement.size() + 1);
  EXPECT_EQ(texts[0].back(), ';');
  // No blank inside an inner parenthesis; the outermost ")" keeps the one before it.
  EXPECT_EQ(texts[1], "lsmeans a(b ) / diff=control('1' );");
}

TEST(StatementTexts, PasswordsAreMasked) {
  std::vector<std::string> texts = recorded("code metabase=lib.m(read=secret protect=other);");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].find("secret"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("other"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("read=XXXXXXXX"), std::string::npos) << texts[0];
}

}  // namespace
