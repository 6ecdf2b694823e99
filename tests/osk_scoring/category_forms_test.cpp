// The predicted-value section of the scoring program for CLASS responses
// (cumulative links, the generalized logit, a binary model without intercept)
// and for a zero-inflated count model, written for fixture models and run by
// the evaluator after given linear predictors: the category probabilities,
// the predicted category, the error and the residual indicators equal the
// closed forms computed here from the fixture's coefficients.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "program_evaluator.h"
#include "qor/effects/levelize_handle.h"
#include "qor/name_bridge.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor_test.h"
#include "scoring/code_destination.h"
#include "scoring_fixture.h"
#include "store/osk_zi_record.h"

namespace osk_scoring_category_forms_test {

using scoreeval::Value;
using Row = std::map<std::string, Value>;

// The evaluator keeps variables by their upper-case names.
std::string upper(std::string s) {
  // The cast matters because toupper on a negative char is undefined, and plain char may be
  // signed.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// A model with a CLASS response: its levels (texts, numeric or character
// values), the response layout and the leading coefficients.
struct ClassModel {
  // The first two go into the OskContext as they stand. The layout goes into the model state's
  // responseLayout and is one of the OSK_RESPONSE_ constants.
  int32_t distribution, link, layout;
  std::vector<std::string> levels;
  bool character;
  std::vector<double> leading;   // thresholds or intercepts
  // False sets QOR_LEV_NO_INTERCEPT on the model, and leading is then left empty.
  bool intercept = true;
  // Entry k is the stored index of the level at position k. Levels stored as b, c, a with order 1,
  // 2, 0 are therefore written as c, a, b.
  std::vector<int32_t> order;    // the response level order; empty: as stored
};

// A written section together with what is needed to read its results back. Tests that do not go
// through write() build one by hand from their text and the expected P_ names.
struct Written {
  std::string text;
  std::vector<std::string> probabilityNames;  // P_ names in the level order
};

// Builds the smallest set of host structures that Scoring reads for a CLASS response and returns
// the text it writes. Names and level order are supplied here directly and Response is not run, so
// the section expects _LP0, _LP1 and so on, and the observed index _Y, to be set before it.
// evaluate() does that.
Written write(const ClassModel& f) {
  Written out;
  const int32_t n = (int32_t)f.levels.size();
  std::vector<int32_t> order = f.order;
  // Without a given order the levels keep their stored positions: four levels give 0, 1, 2, 3.
  if (order.empty())
    for (int32_t i = 0; i < n; i++) order.push_back(i);
  // Name records: one per level in the level order, then the response.
  std::vector<std::vector<char>> texts;
  for (int32_t k = 0; k < n; k++) {
    std::string s = "P_" + f.levels[(size_t)order[(size_t)k]];
    out.probabilityNames.push_back(s);
    texts.emplace_back(s.begin(), s.end());
    // 32 characters of name and a closing null. The zero fill is what lets strlen find the name's
    // length further down.
    texts.back().resize(33, 0);
  }
  // The response's own record comes after the n level records, which is why nameCount is n + 1.
  texts.emplace_back(33, 0);
  std::strcpy(texts.back().data(), "I_y");
  out.text = scoretest::listingOf([&] {
    OskContext b{};
    OskStores stores{};
    OskModelState ms{};
    LevelizeModel m{};
    LevelizeHandle h{};
    QorVarDesc y{};
    y.name = "y";
    y.nameLength = 1;
    y.type = f.character ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC;
    std::vector<std::string> padded;
    std::vector<char*> levelTexts;
    std::vector<LevelizeLevelValue> values((size_t)n);
    // Texts are blank-padded to the format width of 8. A level text longer than 8 would make the
    // unsigned count wrap round, so fixtures must keep to 8 characters.
    for (int32_t i = 0; i < n; i++) padded.push_back(f.levels[(size_t)i] + std::string(8 - f.levels[(size_t)i].size(), ' '));
    // A second loop, because the pointers may be taken only when padded has stopped growing: a
    // push_back can move the strings and leave earlier data() pointers dangling.
    for (int32_t i = 0; i < n; i++) {
      levelTexts.push_back(padded[(size_t)i].data());
      // A level's value is its unpadded text and length for a character response, or its number
      // for a numeric one. The texts are borrowed from f.levels, which outlives the call.
      if (f.character) {
        values[(size_t)i].text = f.levels[(size_t)i].c_str();
        values[(size_t)i].length = (int64_t)f.levels[(size_t)i].size();
      } else {
        values[(size_t)i].number = std::atof(f.levels[(size_t)i].c_str());
      }
    }
    LevelizeClassVar yv{};
    yv.hostVar = &y;
    yv.levelCount = n;
    yv.levelTexts = levelTexts.data();
    yv.formatWidth = 8;
    yv.levelValues = values.data();
    m.classCount = 1;
    m.classVars = &yv;
    if (!f.intercept) m.flags |= QOR_LEV_NO_INTERCEPT;
    h.responseCount = 1;
    // The response is the same object as class variable 0 of the model, which matches the
    // responseIndex of 0 set below.
    h.responses = &yv;
    stores.model = &h;
    b.stores = &stores;
    b.modelState = &ms;
    b.distribution = f.distribution;
    b.link = f.link;
    // The coefficients are followed by one zero. For a model without intercept leading is empty,
    // so the array is that single zero and the pointer handed on still refers to a real element.
    std::vector<double> estimates = f.leading;
    estimates.push_back(0);
    ms.levelizedModel = &m;
    ms.estimates = estimates.data();
    ms.responseLevels = n;
    ms.responseIndex = 0;
    ms.responseLayout = f.layout;
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    CodeDestination d{};
    d.line = &line;
    d.width = 20;
    d.precision = 99;
    d.residual = d.error = 1;
    std::vector<PrefixedName> names;
    // Each record points into texts, so texts must not change from here until the section is
    // written.
    for (auto& t : texts) names.push_back({32, (int64_t)std::strlen(t.data()), t.data()});
    d.names = names.data();
    d.nameCount = n + 1;
    // This is the order that was used to make the P_ names, so name k and level order[k] belong
    // together.
    d.levelOrder = order.data();
    std::snprintf(d.skipLabel, sizeof d.skipLabel, "_SKIP_000");
    // The length of _SKIP_000 without its closing null.
    d.skipLength = 9;
    d.labelNeeded = 1;
    CodeRun run{};
    run.dest = &d;
    Scoring(&b, &run);
    // Flushing has to happen inside the lambda, since the line and the destination are locals of
    // it.
    codeFlush(&d);
  });
  return out;
}

Row evaluate(const std::string& section, const std::vector<double>& eta, Row row) {
  std::string start;
  for (size_t i = 0; i < eta.size(); i++) {
    char s[64];
    // Seventeen significant digits bring a double back exactly, which the tolerances near 1e-13
    // rely on.
    std::snprintf(s, sizeof s, "_LP%zu = %.17g;\n", i, eta[i]);
    start += s;
  }
  scoreeval::Program(start + section).run(row);
  return row;
}

// The inverse link, computed independently of the written program: 10 is the normal distribution
// function, 12 the complementary log-log, 13 the log-log, and other codes give the logistic
// function. Writing the normal case with erfc keeps its lower tail accurate where 1 minus a value
// near 1 would lose digits.
double cdf(int32_t link, double x) {
  switch (link) {
    case 10: return 0.5 * std::erfc(-x / std::sqrt(2.0));
    case 12: return 1 - std::exp(-std::exp(x));
    case 13: return std::exp(-std::exp(-x));
    default: return 1 / (1 + std::exp(-x));
  }
}

// The checks every CLASS response shares: probabilities, their sum, the
// predicted category (ties to the first), the error and residual indicators.
void expectCategories(const Written& w, const Row& row, const std::vector<double>& p, int32_t observed,
                      const std::vector<std::string>& levels, bool character) {
  // p, observed and levels all count in the level order, not the stored order. A caller whose
  // levels are reordered has to pass the reordered texts.
  double sum = 0;
  size_t best = 0;
  for (size_t k = 0; k < p.size(); k++) {
    const Value& v = row.at(upper(w.probabilityNames[k]));
    EXPECT_NEAR(v.number, p[k], 1e-13) << w.probabilityNames[k];
    sum += v.number;
    // A later category wins only if it is ahead by more than 1e-8, so rounding noise cannot break
    // a tie. With 0.2, 0.5, 0.3 the result is index 1; with 0.5, 0.5 it stays at index 0.
    if (p[k] > p[best] + 1e-8) best = k;
  }
  EXPECT_NEAR(sum, 1.0, 1e-13);
  EXPECT_EQ(row.at("I_Y").chars, levels[best]);
  // I_Y is the level as text in both cases, while U_Y has the type of the response itself, so a
  // numeric response is compared as a number.
  if (character) EXPECT_EQ(row.at("U_Y").chars, levels[best]);
  else EXPECT_EQ(row.at("U_Y").number, std::atof(levels[best].c_str()));
  const double py = p[(size_t)observed];
  // Below 1e-10 the error follows the tangent of -log(p) at 1e-10, which keeps it finite. Both
  // branches give 10 log 10, about 23.03, at the joint, and a probability of 0 gives about 24.03.
  EXPECT_NEAR(row.at("E_Y").number, py < 1e-10 ? 1 + 10 * std::log(10.0) - 1e10 * py : -std::log(py), 1e-12);
  for (size_t k = 0; k < p.size(); k++) {
    std::string r = w.probabilityNames[k];
    // A residual's name differs from its probability's name in the first letter only: P_1 becomes
    // R_1.
    r[0] = 'R';
    // With probabilities 0.2, 0.5, 0.3 and index 1 observed the residuals are -0.2, 0.5 and -0.3.
    EXPECT_NEAR(row.at(upper(r)).number, (k == (size_t)observed ? 1.0 : 0.0) - p[k], 1e-13) << r;
  }
}

TEST(CategoryForms, CumulativeLinksWriteThresholdsThenDifferences) {
  // Three ascending thresholds separate four levels. Because they ascend, each difference of
  // neighbouring cumulative probabilities is positive.
  const std::vector<double> theta = {-1.0, 0.5, 2.0};
  const std::vector<std::string> levels = {"1", "2", "3", "4"};
  for (int32_t link : {11, 10, 12, 13}) {
    const Written w = write({11, link, OSK_RESPONSE_CUMULATIVE, levels, false, theta, true, {}});
    // Three cumulative probabilities, the last category, then the differences
    // from the top down.
    const size_t last = w.text.find("_P3 = 1.0 - _P2;");
    ASSERT_NE(last, std::string::npos) << w.text;
    // The order is essential, because each step overwrites a cumulative value the step before it
    // has read. If _P1 were reduced first, _P2 - _P1 would subtract a single category's
    // probability instead of the cumulative one.
    EXPECT_LT(last, w.text.find("_P2 = _P2 - _P1;"));
    EXPECT_LT(w.text.find("_P2 = _P2 - _P1;"), w.text.find("_P1 = _P1 - _P0;"));
    for (double eta : {-3.0, 0.2, 1.7})
      for (int32_t observed : {0, 3}) {
        // The observed index counts from 0, so 0 and 3 are the first and the last of the four
        // levels.
        const Row row = evaluate(w.text, {eta}, {{"_Y", Value::of(observed)}});
        std::vector<double> p;
        double below = 0;
        for (double t : theta) {
          // For the logistic link and eta 0.2 the cumulative values are 0.310, 0.668 and 0.900.
          // The categories then get 0.310, 0.358, 0.232 and 0.100.
          const double c = cdf(link, t + eta);
          p.push_back(c - below);
          below = c;
        }
        p.push_back(1 - below);
        expectCategories(w, row, p, observed, levels, false);
      }
  }
}

TEST(CategoryForms, GeneralizedLogitAgainstTheLastCategory) {
  // Character levels stored as b, c, a with reference b: the level order puts
  // it last.
  const std::vector<std::string> levels = {"b", "c", "a"};
  const Written w = write({11, 14, OSK_RESPONSE_GENERALIZED_LOGIT, levels, true, {0.3, -0.4}, true, {1, 2, 0}});
  const std::vector<std::string> ordered = {"c", "a", "b"};
  // The third pair is there for overflow: exp(800) is beyond the range of a double, so the section
  // must not form it directly.
  for (const std::vector<double>& eta : std::vector<std::vector<double>>{{0.5, -1.2}, {-2.0, 0.1}, {800, 0}}) {
    const Row row = evaluate(w.text, eta, {{"_Y", Value::of(1)}});
    // The local a is the linear form of the first predictor, which belongs to level c, and the
    // local c is that of the second, which belongs to level a. The reference b has the form 0.
    // Subtracting the largest form makes every exponent 0 or less, so nothing overflows here
    // either.
    const double a = eta[0] + 0.3, c = eta[1] - 0.4, top = std::max({a, c, 0.0});
    const double e0 = std::exp(a - top), e1 = std::exp(c - top), e2 = std::exp(-top), s = e0 + e1 + e2;
    expectCategories(w, row, {e0 / s, e1 / s, e2 / s}, 1, ordered, true);
  }
  // An overwhelming category: probability 1 and the others 0, none missing;
  // the error of an observed category of probability 0 is the linear form.
  const Row big = evaluate(w.text, {800, 0}, {{"_Y", Value::of(2)}});
  // Exact comparison is possible because the other two exponentials, near exp(-800), underflow to
  // 0.
  EXPECT_EQ(big.at("P_C").number, 1.0);
  EXPECT_EQ(big.at("P_B").number, 0.0);
  EXPECT_NEAR(big.at("E_Y").number, 1 + 10 * std::log(10.0), 1e-12);
  // Equal probabilities: the first category is predicted.
  const Row tie = evaluate(w.text, {-0.3, 0.4}, {{"_Y", Value::missing()}});
  // Both predictors cancel their intercepts, so all three forms are 0 and each level has
  // probability one third. A missing response still gets a predicted category; only the error and
  // the residuals are missing.
  EXPECT_EQ(tie.at("I_Y").chars, "c");
  EXPECT_TRUE(tie.at("E_Y").isMissing());
  EXPECT_TRUE(tie.at("R_A").isMissing());
  // A row that cannot be scored.
  const Row bad = evaluate(w.text, {0.5, 0.5}, {{"_Y", Value::of(0)}, {"_OSK_BAD", Value::of(1)}});
  // _OSK_BAD overrides usable predictors and a known response: the probabilities and the error are
  // missing and the predicted category is blank.
  EXPECT_TRUE(bad.at("P_C").isMissing());
  EXPECT_EQ(bad.at("I_Y").chars, "");
  EXPECT_TRUE(bad.at("E_Y").isMissing());
}

TEST(CategoryForms, BinaryWithoutInterceptUsesTheLinearPredictorAlone) {
  const std::vector<std::string> levels = {"0", "1"};
  const Written w = write({4, 2, OSK_RESPONSE_SINGLE, levels, false, {}, false, {}});
  // No coefficient is added to the predictor, which shows that the zero at the end of the
  // estimates is not taken for an intercept.
  EXPECT_NE(w.text.find("_TEMP = _LP0;"), std::string::npos) << w.text;
  EXPECT_NE(w.text.find("_P1 = 1.0 - _P0;"), std::string::npos);
  for (double eta : {-40.0, 0.0, 1.3}) {
    const Row row = evaluate(w.text, {eta}, {{"_Y", Value::of(1)}});
    // p belongs to the first level, 0, and the observed level is the second. At eta 0 both are 0.5
    // and the tie goes to level 0.
    const double p = 1 / (1 + std::exp(-eta));
    expectCategories(w, row, {p, 1 - p}, 1, levels, false);
  }
}

// A zero-inflated Poisson model: the count mean times the probability of no
// inflation, under each zero-inflation link.
TEST(CategoryForms, ZeroInflatedMeanUnderEachInflationLink) {
  for (int32_t ziLink : {2, 5, 3}) {
    const std::string text = scoretest::listingOf([&] {
      OskContext b{};
      OskStores stores{};
      OskModelState ms{};
      LevelizeModel m{};
      OskZiRecord zi{};
      zi.linkCode = ziLink;
      stores.ziRecord = &zi;
      b.stores = &stores;
      b.modelState = &ms;
      b.distribution = 2;
      b.link = 4;
      b.ziModel = 1;
      // The count model's intercept. The program run below sets _LP0 to 0.25, so the mean before
      // inflation is exp(0.25 + 0.4).
      double estimates[1] = {0.4};
      ms.levelizedModel = &m;
      ms.estimates = estimates;
      CodeLine line{};
      line.lineSize = 78;
      line.leftMargin = 1;
      line.continuation = 8;
      line.lastBreak = -1;
      CodeDestination d{};
      d.line = &line;
      d.width = 20;
      d.precision = 99;
      d.residual = d.error = 1;
      char single[33] = "P_n";
      PrefixedName one[1] = {{32, 3, single}};
      d.names = one;
      d.nameCount = 1;
      CodeRun run{};
      run.dest = &d;
      Scoring(&b, &run);
      codeFlush(&d);
    });
    for (double z : {-1.5, 0.7}) {
      Row row = {{"_Y", Value::of(3)}};
      // to_string keeps six decimals, which is enough for -1.5 and 0.7. A value of z with more
      // decimals would differ from the one used in the closed form.
      scoreeval::Program("_LP0 = 0.25;\n_zLP0 = " + std::to_string(z) + ";\n" + text).run(row);
      // The probability of an inflated zero: code 5 is the complementary log-log link, 3 the
      // probit and 2 the logit.
      const double w = ziLink == 5 ? 1 - std::exp(-std::exp(z))
                       : ziLink == 3 ? 0.5 * std::erfc(-z / std::sqrt(2.0))
                                     : 1 / (1 + std::exp(-z));
      // With the logit link and z = 0.7, w is 0.668 and the mean is 1.916 times 0.332, about
      // 0.636.
      const double mu = std::exp(0.65) * (1 - w);
      EXPECT_NEAR(row.at("PZERO").number, w, 1e-14) << ziLink;
      EXPECT_NEAR(row.at("P_N").number, mu, 1e-12) << ziLink;
      EXPECT_NEAR(row.at("R_N").number, 3 - mu, 1e-12);
      // The error of a count is the Poisson deviance 2(y log(y/mu) - (y - mu)), here with y = 3
      // and the mean after inflation.
      EXPECT_NEAR(row.at("E_N").number, 2 * (3 * std::log(3 / mu) + mu - 3), 1e-12);
    }
  }
}

}  // namespace osk_scoring_category_forms_test

namespace osk_scoring_category_forms_test {

// The response section and the predicted values of a character CLASS
// response whose reference level is stored first, with the naming bridge of
// the host: the level order puts the reference last, the observed level's
// index comes from the formatted response, and the whole section runs.
TEST(CategoryForms, ClassResponseSectionOrdersTheLevelsAndIndexesTheResponse) {
  // A failure inside the lambda is only recorded here, and the assertion after it ends the test
  // with the text written so far.
  std::string failure;
  const std::string text = scoretest::listingOf([&] {
    NameBridge bridge{};
    void* entry = nullptr;
    int64_t scratch = 0;
    // The steps depend on each other and stop at the first failure: load the image, get its entry
    // point, then call the entry on the bridge. Only after the last one is the bridge given to the
    // destination.
    if (wiloadv(&bridge.image, "qornnmsr", 3, 1, 0, 1) != 0 || !bridge.image ||
        viidb2g(bridge.image, &entry, nullptr) != 0 || !entry ||
        reinterpret_cast<NameBridgeEntry>(entry)(&bridge, &scratch) != 0) {
      failure = "no naming bridge";
      return;
    }
    OskContext b{};
    OskStores stores{};
    OskModelState ms{};
    LevelizeModel m{};
    LevelizeHandle h{};
    QorVarDesc y{};
    y.name = "y";
    y.nameLength = 1;
    y.type = QOR_VAR_CHARACTER;
    y.length = 1;
    char t0[] = "b       ", t1[] = "c       ", t2[] = "a       ";
    char* levelTexts[3] = {t0, t1, t2};
    LevelizeLevelValue values[3];
    values[0].text = "b";
    values[1].text = "c";
    values[2].text = "a";
    for (auto& v : values) v.length = 1;
    LevelizeClassVar yv{};
    yv.hostVar = &y;
    yv.levelCount = 3;
    yv.levelTexts = levelTexts;
    yv.formatWidth = 8;
    yv.levelValues = values;
    // The reference is stored first. No names or level order are set on the destination here, so
    // Response has to provide them before Scoring uses them.
    yv.refLevel = 0;
    m.classCount = 1;
    m.classVars = &yv;
    h.responseCount = 1;
    h.responses = &yv;
    stores.model = &h;
    b.stores = &stores;
    b.modelState = &ms;
    b.distribution = 11;
    b.link = 14;
    double estimates[3] = {0.3, -0.4, 0};
    ms.levelizedModel = &m;
    ms.estimates = estimates;
    ms.responseLevels = 3;
    ms.responseIndex = 0;
    ms.responseLayout = OSK_RESPONSE_GENERALIZED_LOGIT;
    MemPool* pool = xmpoolc(0, 1024, 0);
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    CodeDestination d{};
    d.line = &line;
    d.width = 20;
    d.precision = 99;
    d.residual = d.error = 1;
    d.bridge = &bridge;
    // Two bytes, so that the closing null is copied with the underscore.
    std::memcpy(d.prefix, "_", 2);
    CodeRun run{};
    run.pool = pool;
    run.dest = &d;
    if (Response(&b, &run) != 0) failure = "Response failed";
    // These lines take the place of the linear predictor code between the two sections. e0 and e1
    // come from the input row.
    codeOut(&d, "_LP0 = e0;");
    codeOut(&d, "_LP1 = e1;");
    if (failure.empty() && Scoring(&b, &run) != 0) failure = "Scoring failed";
    // The pending text is flushed first, then the bridge is ended, and the pool goes last because
    // the run has been using it.
    codeFlush(&d);
    if (bridge.terminate) bridge.terminate(&bridge);
    xmpoold(pool);
  });
  ASSERT_EQ(failure, "") << text;
  // The two lengths have different sources: I_y holds formatted text and takes the format width 8,
  // while U_y takes the response's own length of 1.
  EXPECT_NE(text.find("length I_y $ 8;"), std::string::npos) << text;
  EXPECT_NE(text.find("length U_y $ 1;"), std::string::npos);
  EXPECT_NE(text.find("F_y = left(trim(put (y, $8.)));"), std::string::npos);
  // Levels c, a, then the reference b.
  const size_t c = text.find("if F_y = 'c'  then _Y = 0;"), a = text.find("else if F_y = 'a'  then _Y = 1;"),
               r = text.find("else if F_y = 'b'  then _Y = 2;");
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(c, a);
  EXPECT_LT(a, r);
  for (const char* label : {"label P_c", "label R_b", "label E_y", "label I_y", "label U_y", "label F_y"})
    EXPECT_NE(text.find(label), std::string::npos) << label;
  const double e0 = 0.5, e1 = -1.2;
  const double x0 = std::exp(e0 + 0.3), x1 = std::exp(e1 - 0.4), s = x0 + x1 + 1;
  const std::vector<double> p = {x0 / s, x1 / s, 1 / s};
  const char* observed[3] = {"c", "a", "b"};
  for (int k = 0; k < 3; k++) {
    Row row = {{"y", Value::of(std::string(observed[k]))}, {"e0", Value::of(e0)}, {"e1", Value::of(e1)}};
    scoreeval::Program(text).run(row);
    EXPECT_EQ(row.at("_Y").number, k);
    EXPECT_EQ(row.at("F_Y").chars, observed[k]);
    expectCategories({text, {"P_c", "P_a", "P_b"}}, row, p, k, {"c", "a", "b"}, true);
  }
  // A response value that is no level matches none of the comparisons, so the index is missing and
  // so is the error.
  Row other = {{"y", Value::of(std::string("z"))}, {"e0", Value::of(e0)}, {"e1", Value::of(e1)}};
  scoreeval::Program(text).run(other);
  EXPECT_TRUE(other.at("_Y").isMissing());
  EXPECT_TRUE(other.at("E_Y").isMissing());
}

}  // namespace osk_scoring_category_forms_test

namespace osk_scoring_category_forms_test {

// The whole program of a model with an intercept and one continuous effect x
// for a three-level response: the generalized logit has two linear
// predictors (its coefficients for x one per predictor, after the two
// intercepts), the cumulative logit one (its slope after the two thresholds).
std::string wholeProgram(int32_t link, const std::vector<double>& estimates, bool impute = false) {
  std::string failure;
  const std::string text = scoretest::listingOf([&] {
    OskContext b{};
    OskStores stores{};
    OskModelState ms{};
    LevelizeModel m{};
    LevelizeHandle h{};
    QorVarDesc y{}, x{};
    y.name = "y";
    y.nameLength = 1;
    y.type = QOR_VAR_NUMERIC;
    y.length = 8;
    x.name = "x";
    x.nameLength = 1;
    x.type = QOR_VAR_NUMERIC;
    char t0[] = "1       ", t1[] = "2       ", t2[] = "3       ";
    char* levelTexts[3] = {t0, t1, t2};
    LevelizeLevelValue values[3];
    for (int k = 0; k < 3; k++) values[k].number = k + 1, values[k].length = 0;
    LevelizeClassVar yv{}, xv{};
    yv.hostVar = &y;
    yv.levelCount = 3;
    yv.levelTexts = levelTexts;
    yv.formatWidth = 8;
    yv.levelValues = values;
    // No stored level is marked as the reference. In the generalized logit the last level, 3,
    // still takes that part, as the expected 1/s for P_3 shows.
    yv.refLevel = -1;
    xv.hostVar = &x;
    int32_t xIndex[1] = {0};
    char interceptName[] = "Intercept", xName[] = "x";
    LevelizeEffect effects[2]{};
    effects[0].name = interceptName;
    effects[0].columnCount = 1;
    effects[0].levelCount = 1;
    effects[1].name = xName;
    // Column 0 is the intercept's, so x starts at column 1.
    effects[1].firstColumn = 1;
    effects[1].columnCount = 1;
    effects[1].levelCount = 1;
    effects[1].contCount = 1;
    effects[1].contVars = xIndex;
    m.classCount = 1;
    m.classVars = &yv;
    m.contCount = 1;
    m.contVars = &xv;
    m.effectCount = 2;
    m.effects = effects;
    m.columnCount = 2;
    h.responseCount = 1;
    h.responses = &yv;
    stores.model = &h;
    b.stores = &stores;
    b.modelState = &ms;
    b.distribution = 11;
    b.link = link;
    ms.levelizedModel = &m;
    ms.estimates = const_cast<double*>(estimates.data());
    // The number of coefficients differs from the model's two columns: four for the generalized
    // logit, which has a pair per predictor, and three for the cumulative logit.
    ms.parameterCount = (int64_t)estimates.size();
    ms.responseLevels = 3;
    ms.responseIndex = 0;
    ms.responseLayout = link == 14 ? OSK_RESPONSE_GENERALIZED_LOGIT : OSK_RESPONSE_CUMULATIVE;
    // One mean per level in level order, flagged as loaded below. The impute test expects these as
    // the probabilities of a row without x.
    double means[3] = {0.2, 0.5, 0.3};
    ms.responseMean = means;
    ms.loaded[OSK_YMEAN] = 1;
    MemPool* pool = xmpoolc(0, 1024, 0);
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    CodeDestination d{};
    d.line = &line;
    d.width = 20;
    d.precision = 99;
    d.residual = d.error = 1;
    d.impute = impute ? 1 : 0;
    std::memcpy(d.prefix, "_", 2);
    CodeRun run{};
    run.pool = pool;
    run.dest = &d;
    if (WriteDest(&b, &run) != 0) failure = "WriteDest failed";
    codeFlush(&d);
    xmpoold(pool);
  });
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(failure, "") << text;
  return text;
}

TEST(CategoryForms, WholeProgramsOfMultinomialModels) {
  const double b0 = 0.3, b1 = -0.4, g0 = 0.8, g1 = -1.1;
  // Generalized logit: intercepts (b0, b1), then x's coefficient of each predictor.
  const std::string glogit = wholeProgram(14, {b0, b1, g0, g1});
  EXPECT_NE(glogit.find("drop _LP0 _LP1;"), std::string::npos) << glogit;
  // Cumulative logit: thresholds (b0, b1), then the slope g0.
  const std::string cumulative = wholeProgram(11, {b0, b1, g0});
  EXPECT_NE(cumulative.find("drop _LP0;"), std::string::npos) << cumulative;
  for (double xv : {-1.5, 0.0, 2.2}) {
    for (int32_t observed : {1, 3}) {
      Row row = {{"x", Value::of(xv)}, {"y", Value::of(observed)}};
      scoreeval::Program(glogit).run(row);
      // At x = 0 the exponentials are 1.350 and 0.670 and s is 3.020, so the levels get 0.447,
      // 0.222 and 0.331.
      const double e0 = std::exp(b0 + g0 * xv), e1 = std::exp(b1 + g1 * xv), s = e0 + e1 + 1;
      expectCategories({glogit, {"P_1", "P_2", "P_3"}}, row, {e0 / s, e1 / s, 1 / s}, observed - 1,
                       {"1", "2", "3"}, false);
      Row c = {{"x", Value::of(xv)}, {"y", Value::of(observed)}};
      scoreeval::Program(cumulative).run(c);
      const double f0 = 1 / (1 + std::exp(-(b0 + g0 * xv))), f1 = 1 / (1 + std::exp(-(b1 + g0 * xv)));
      expectCategories({cumulative, {"P_1", "P_2", "P_3"}}, c, {f0, f1 - f0, 1 - f1}, observed - 1, {"1", "2", "3"},
                       false);
    }
  }
  // A missing input: nothing is predicted.
  Row none = {{"x", Value::missing()}, {"y", Value::of(2)}};
  scoreeval::Program(glogit).run(none);
  EXPECT_TRUE(none.at("P_1").isMissing());
  EXPECT_EQ(none.at("I_Y").chars, "");
  // IMPUTE: a row with a missing input gets the response means of the
  // levels and the category of the largest; others are scored as before.
  const std::string imputed = wholeProgram(14, {b0, b1, g0, g1}, true);
  Row mean = {{"x", Value::missing()}, {"y", Value::of(2)}};
  scoreeval::Program(imputed).run(mean);
  // Level 2 has the largest mean, 0.5, and is predicted. The response is known, so the error and
  // residuals are still computed, from the means.
  expectCategories({imputed, {"P_1", "P_2", "P_3"}}, mean, {0.2, 0.5, 0.3}, 1, {"1", "2", "3"}, false);
  EXPECT_EQ(mean.at("_WARN_").chars.substr(0, 1), "M");
  Row scored = {{"x", Value::of(0.5)}, {"y", Value::of(3)}};
  scoreeval::Program(imputed).run(scored);
  const double e0 = std::exp(b0 + g0 * 0.5), e1 = std::exp(b1 + g1 * 0.5), s = e0 + e1 + 1;
  expectCategories({imputed, {"P_1", "P_2", "P_3"}}, scored, {e0 / s, e1 / s, 1 / s}, 2, {"1", "2", "3"}, false);
}

}  // namespace osk_scoring_category_forms_test

namespace osk_scoring_category_forms_test {

// The whole program of a zero-inflated Poisson model: count model Intercept
// and x, zero-inflation model Intercept, z and the CLASS variable g (levels
// a and b, effect-coded against b) under the logit link.
TEST(CategoryForms, WholeProgramOfAZeroInflatedModel) {
  // b0 and b1 belong to the count model. g0, g1 and ga are the inflation model's intercept, slope
  // of z and effect of level a.
  const double b0 = 0.4, b1 = 0.25, g0 = -0.7, g1 = 1.3, ga = 0.6;
  std::string failure;
  const std::string text = scoretest::listingOf([&] {
    OskContext b{};
    OskStores stores{};
    OskModelState ms{};
    LevelizeModel m{}, zm{};
    LevelizeHandle h{};
    QorVarDesc y{}, x{}, z{}, g{};
    g.name = "g";
    g.nameLength = 1;
    g.type = QOR_VAR_CHARACTER;
    g.length = 1;
    // The response is named n, which is why the results are read back as P_N, R_N and E_N.
    y.name = "n";
    y.nameLength = 1;
    x.name = "x";
    x.nameLength = 1;
    z.name = "z";
    z.nameLength = 1;
    y.type = x.type = z.type = QOR_VAR_NUMERIC;
    LevelizeClassVar yv{}, xv{}, zv{}, gv{};
    yv.hostVar = &y;
    xv.hostVar = &x;
    zv.hostVar = &z;
    char la[] = "a", lb[] = "b";
    char* gTexts[2] = {la, lb};
    gv.hostVar = &g;
    gv.levelCount = 2;
    gv.levelTexts = gTexts;
    gv.formatWidth = 1;
    gv.refLevel = 1;
    // One shared index of 0, read against different lists: x in the count model, z in the
    // inflation model, and g among the inflation model's class variables.
    int32_t first[1] = {0}, gLevels[1] = {0};
    char interceptName[] = "Intercept", xName[] = "x", zName[] = "z", gName[] = "g";
    LevelizeEffect effects[2]{}, zEffects[3]{};
    // Both models begin with an intercept in column 0 and a continuous effect in column 1, so
    // their first two effects are filled alike and only the names differ.
    for (LevelizeEffect* e : {effects, zEffects}) {
      e[0].name = interceptName;
      e[0].columnCount = e[0].levelCount = 1;
      e[1].firstColumn = e[1].columnCount = e[1].levelCount = e[1].contCount = 1;
      e[1].contVars = first;
    }
    effects[1].name = xName;
    zEffects[1].name = zName;
    zEffects[2].name = gName;
    // g has a single column, for level a. Level b is the reference and has no column of its own,
    // so its contribution must come from the coefficient of a.
    zEffects[2].firstColumn = 2;
    zEffects[2].columnCount = 1;
    zEffects[2].levelCount = 1;
    zEffects[2].classCount = zEffects[2].crossedCount = 1;
    zEffects[2].classVars = zEffects[2].crossed = first;
    zEffects[2].levelTable = gLevels;
    m.contCount = zm.contCount = 1;
    m.contVars = &xv;
    zm.contVars = &zv;
    zm.classCount = 1;
    zm.classVars = &gv;
    m.effectCount = 2;
    zm.effectCount = 3;
    m.effects = effects;
    zm.effects = zEffects;
    m.columnCount = 2;
    zm.columnCount = 3;
    double estimates[2] = {b0, b1}, zEstimates[3] = {g0, g1, ga};
    OskZiRecord zi{};
    zi.levelizedModel = &zm;
    zi.estimates = zEstimates;
    zi.linkCode = 2;
    h.responseCount = 1;
    h.responses = &yv;
    stores.model = &h;
    stores.ziRecord = &zi;
    b.stores = &stores;
    b.modelState = &ms;
    b.distribution = 2;
    b.link = 4;
    b.ziModel = 1;
    ms.levelizedModel = &m;
    ms.estimates = estimates;
    ms.parameterCount = 2;
    // The response is a count and not a class variable of the model, so it has no class index.
    ms.responseIndex = -1;
    MemPool* pool = xmpoolc(0, 1024, 0);
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    CodeDestination d{};
    d.line = &line;
    d.width = 20;
    d.precision = 99;
    d.residual = d.error = 1;
    d.lookup = 2;
    std::memcpy(d.prefix, "_", 2);
    CodeRun run{};
    run.pool = pool;
    run.dest = &d;
    if (WriteDest(&b, &run) != 0) failure = "WriteDest failed";
    codeFlush(&d);
    xmpoold(pool);
  });
  ASSERT_EQ(failure, "") << text;
  // One test covers the continuous inputs of both models. g is not in the list; its levels are
  // dealt with separately.
  EXPECT_NE(text.find("if nmiss(x,z) then do;"), std::string::npos) << text;
  EXPECT_NE(text.find("label pZero = 'Zero Inflation Probability';"), std::string::npos);
  for (double xv : {-1.0, 0.5})
    for (double zv : {-2.0, 0.3})
      for (const char* level : {"a", "b"}) {
      Row row = {{"x", Value::of(xv)}, {"z", Value::of(zv)}, {"n", Value::of(2)}, {"g", Value::of(std::string(level))}};
      scoreeval::Program(text).run(row);
      // Effect coding of g: a is 1, the reference b -1.
      const double eta = g0 + g1 * zv + (level[0] == 'a' ? ga : -ga);
      // For x = 0.5, z = 0.3 and level a, eta is -0.7 + 0.39 + 0.6 = 0.29 and w is 0.572. The mean
      // is exp(0.525) times 0.428, about 0.724.
      const double w = 1 / (1 + std::exp(-eta)), mu = std::exp(b0 + b1 * xv) * (1 - w);
      EXPECT_NEAR(row.at("PZERO").number, w, 1e-14);
      EXPECT_NEAR(row.at("P_N").number, mu, 1e-12);
      EXPECT_NEAR(row.at("R_N").number, 2 - mu, 1e-12);
      EXPECT_NEAR(row.at("E_N").number, 2 * (2 * std::log(2 / mu) + mu - 2), 1e-12);
    }
  // A missing input or an unknown level of the zero-inflation model leaves
  // the row unscored.
  Row none = {{"x", Value::of(0.1)}, {"z", Value::missing()}, {"n", Value::of(2)}, {"g", Value::of(std::string("a"))}};
  scoreeval::Program(text).run(none);
  EXPECT_TRUE(none.at("P_N").isMissing());
  // Both continuous inputs are present, so the missing result can come only from the level c,
  // which g does not have.
  Row unknown = {{"x", Value::of(0.1)}, {"z", Value::of(0.2)}, {"n", Value::of(2)}, {"g", Value::of(std::string("c"))}};
  scoreeval::Program(text).run(unknown);
  EXPECT_TRUE(unknown.at("P_N").isMissing());
}

}  // namespace osk_scoring_category_forms_test
