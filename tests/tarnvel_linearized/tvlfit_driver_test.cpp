// The fit driver of the reference points: each entry of the table runs its
// program's step up to the fit, evaluates the engine at the reference's
// parameter points (or link grids), writes tvlfit_<case>.json with the
// reference entry's keys into the test's temporary directory and compares it with the
// reference at the tolerances its README states. A new family of entries
// (the linearized cases) adds a row to the table and an evaluator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/tvl_driver.h"
#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "fit_services_double.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "links/tvl_links.h"
#include "loader/tvl_multinomial_rows.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_linearized_tvlfit_driver_test {

using nlohmann::json;

namespace {

json reference(const std::string& file) {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/" + file)));
}

// num and out are inverses: the engine's missing value becomes null in JSON and null is read back
// as missing, so a missing result can be written, stored and compared like a number.
double num(const json& v) { return v.is_null() ? qorMissing() : v.get<double>(); }
json out(double v) { return qorIsMissing(v) ? json(nullptr) : json(v); }

// |got - want| within rel |want| + abs.
void expectNear(const std::string& what, double got, double want, double rel, double abs) {
  // A missing reference value has no distance to measure, so it is matched by a missing result
  // alone and the tolerances are not used.
  if (qorIsMissing(want)) {
    EXPECT_TRUE(qorIsMissing(got)) << what << ": " << got << " against missing";
    return;
  }
  // The absolute part keeps the bound above zero when want is 0. With rel 1e-11, abs 1e-15 and
  // want 2 the bound is 2e-11 + 1e-15.
  EXPECT_LE(std::fabs(got - want), rel * std::fabs(want) + abs) << what << ": " << got << " against " << want;
}

// A failed size check leaves this function before got is indexed past its end; the caller still
// goes on to its next comparison.
void expectVector(const std::string& what, const json& got, const json& want, double rel, double abs) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++)
    expectNear(what + "[" + std::to_string(i) + "]", num(got[i]), num(want[i]), rel, abs);
}

// Matrices: relative to each entry and to the matrix's largest entry.
void expectMatrix(const std::string& what, const json& got, const json& want, double rel) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0;
  for (const auto& row : want)
    for (const auto& v : row) largest = std::max(largest, std::fabs(v.get<double>()));
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++) {
      const double w = want[i][j].get<double>(), g = got[i][j].get<double>();
      // Small entries are judged against a thousandth of the largest one, since rounding in the
      // big entries reaches them. With largest 2000 and rel 1e-6, an entry of 0.5 may differ by
      // 2e-6 instead of 5e-7, and a zero entry need not be met exactly.
      EXPECT_LE(std::fabs(g - w), rel * std::max(std::fabs(w), largest * 1e-3))
          << what << "(" << i << "," << j << "): " << g << " against " << w;
    }
}

// Into the test's temporary directory, never the working directory.
void writeResult(const std::string& name, const json& doc) {
  // The stream is a temporary, so the file is closed when the statement ends. Callers write before
  // they compare, which leaves the results on disk when a comparison fails.
  std::ofstream(::testing::TempDir() + "/tvlfit_" + name + ".json") << doc.dump(1) << "\n";
}

// ---- links.json

const char* kLinkData = "y,x\n0.2,1\n0.5,2\n0.7,3\n0.4,4\n";

// Runs one step per link, per mean_scale entry and per programmed mean. The callbacks run inside
// fitStep, so their captures by reference stay valid while they fill the result.
json linkGrids(const json& ref) {
  json doc;
  for (const auto& [name, l] : ref["links"].items()) {
    std::string link = name;
    // The JSON key serves as the option text except for code 9, whose power has to be spelled out:
    // std::to_string gives six decimals, so 0.5 becomes power(0.500000).
    if (l["code"].get<int>() == 9) link = "power(" + std::to_string(l["power"].get<double>()) + ")";
    json entry = {{"code", l["code"]}, {"power", l["power"]}, {"eta", l["eta"]}, {"mean_values", l["mean_values"]}};
    fitStep(writeData("links", kLinkData), "; model y = x / dist=normal link=" + link + ";", [&](TvlProcState* s) {
      json mu = json::array(), dmu = json::array(), linp = json::array();
      for (const auto& e : l["eta"]) {
        // tvlmuet returns the mean and writes the dmu value through this variable; it starts at 0
        // for each eta so that nothing carries over from the previous grid point.
        double d = 0;
        mu.push_back(out(tvlmuet(s, &d, nullptr, e.get<double>())));
        dmu.push_back(out(d));
      }
      // The opposite direction, from means to linear predictors, has a grid of its own, so these
      // results do not pair with the entries of eta.
      for (const auto& m : l["mean_values"]) linp.push_back(out(tvletmu(s, 0, m.get<double>())));
      entry["mu"] = mu;
      entry["dmu"] = dmu;
      entry["linp"] = linp;
    });
    doc["links"][name] = entry;
  }
  for (const auto& c : ref["mean_scale"]) {
    // The distribution follows from the link, so that the responses suit it: cloglog takes the
    // binary data of 0 and 1, log takes poisson counts, and a link not named here falls through to
    // normal.
    const std::string dist = c["link"] == "logit" || c["link"] == "probit" || c["link"] == "cloglog" ? "binary"
                             : c["link"] == "log"                                                 ? "poisson"
                             : c["link"] == "reciprocal"                                          ? "gamma"
                                                                                                  : "normal";
    const bool weighted = !c["weight"].is_null();
    // Both data sets carry the column w, so the same text serves with and without the WEIGHT
    // statement. The second has positive responses only, as the log and reciprocal links need.
    const std::string data = dist == "binary" ? "y,x,w\n0,1,2\n1,2,2\n1,3,2\n0,4,2\n" : "y,x,w\n1,1,2\n3,2,2\n2,3,2\n5,4,2\n";
    // Starting from the reference entry carries its label, link and inputs into the written file;
    // the callback then overwrites the results named in its list.
    json got = c;
    fitStep(writeData("mean_scale", data),
            std::string(weighted ? "; weight w" : "") + "; model y = x / dist=" + dist + " link=" +
                c["link"].get<std::string>() + ";",
            [&](TvlProcState* s) {
              TvlInference r;
              // The record is cleared first, so a field that is not set below reaches tvlmust as
              // zero and not as stack contents.
              std::memset(&r, 0, sizeof r);
              r.estimate = c["estimate"];
              r.stdErr = c["stdErr"];
              r.lower = c["lower"];
              r.upper = c["upper"];
              // The data gives each row the weight 2; the reference's own weight takes its place
              // through the cellW pointer and must be there before tvlmust runs.
              if (weighted && s->cellW) *s->cellW = c["weight"].get<double>();
              tvlmust(s, &r, 1, 1);
              for (const char* k : {"mean", "meanStdErr", "meanLower", "meanUpper", "meanDeriv", "meanVariance",
                                    "meanScaleRatio"}) {
                // The last branch takes whatever name is left. A name added to the list needs its
                // own branch, or it would report meanScaleRatio.
                const double v = std::string(k) == "mean"          ? r.mean
                                 : std::string(k) == "meanStdErr"  ? r.meanStdErr
                                 : std::string(k) == "meanLower"   ? r.meanLower
                                 : std::string(k) == "meanUpper"   ? r.meanUpper
                                 : std::string(k) == "meanDeriv"   ? r.meanDeriv
                                 : std::string(k) == "meanVariance" ? r.meanVariance
                                                                    : r.meanScaleRatio;
                got[k] = out(v);
              }
            });
    // push_back turns the absent member into an array and keeps the reference's order, on which
    // compareLinks relies when it pairs entries by index.
    doc["mean_scale"].push_back(got);
  }
  for (const auto& p : ref["programmed"]) {
    json got = p;
    json linp = json::array();
    // Here the mean is program text assigned to _mu_ with no LINK= option, and tvletmu has to find
    // the linear predictor that gives each target.
    fitStep(writeData("programmed", kLinkData), "; _mu_ = " + p["mean"].get<std::string>() + "; model y = x;",
            [&](TvlProcState* s) {
              for (const auto& t : p["targets"]) linp.push_back(out(tvletmu(s, 0, t.get<double>())));
            });
    got["linp"] = linp;
    doc["programmed"].push_back(got);
  }
  return doc;
}

void compareLinks(const json& got, const json& ref) {
  for (const auto& [name, l] : ref["links"].items()) {
    const json& g = got["links"][name];
    // An absolute part of 1e-300 makes the test purely relative in practice: a tail mean of 1e-50
    // must still agree to 1e-61.
    expectVector(name + " mu", g["mu"], l["mu"], 1e-11, 1e-300);
    expectVector(name + " dmu", g["dmu"], l["dmu"], 1e-11, 1e-300);
    // Linear predictors can be zero, as the logit of 0.5 is, and a relative bound alone would then
    // demand an exact zero; 1e-14 leaves room for rounding.
    expectVector(name + " linp", g["linp"], l["linp"], 1e-11, 1e-14);
  }
  ASSERT_EQ(got["mean_scale"].size(), ref["mean_scale"].size());
  for (size_t i = 0; i < ref["mean_scale"].size(); i++) {
    const json &g = got["mean_scale"][i], &w = ref["mean_scale"][i];
    for (const char* k :
         {"mean", "meanStdErr", "meanLower", "meanUpper", "meanDeriv", "meanVariance", "meanScaleRatio"})
      expectNear(w["label"].get<std::string>() + " " + k, num(g[k]), num(w[k]), 1e-11, 1e-15);
  }
  for (size_t i = 0; i < ref["programmed"].size(); i++)
    expectVector(ref["programmed"][i]["mean"].get<std::string>(), got["programmed"][i]["linp"],
                 ref["programmed"][i]["linp"], 0, 1e-6);
}

// ---- fixed.json

// Generalized logits: the reference interleaves the categories (position
// c + (K-1) j), the likelihood takes one block per category.
struct Order {
  int32_t blocks = 1, width = 0;
  // With three categories and three columns, blocks is 2 and width 3: reference position 3 is
  // category 1, column 1, and goes to 1 * 3 + 1 = 4. Positions 0 to 5 go to 0, 3, 1, 4, 2, 5. With
  // one block the order is unchanged and width is not used.
  int64_t toEngine(int64_t i) const { return blocks == 1 ? i : (i % blocks) * width + i / blocks; }
};

json packedToRows(const double* H, int32_t n, const Order& o) {
  json rows = json::array();
  for (int32_t i = 0; i < n; i++) {
    json row = json::array();
    for (int32_t j = 0; j < n; j++) {
      const int64_t a = o.toEngine(i), b = o.toEngine(j);
      // H holds the lower triangle by rows, so the larger index must select the row. The
      // reordering can reverse a pair: in the example of Order, i = 2 and j = 1 become a = 1 and b
      // = 3, and the value is read at 3 * 4 / 2 + 1 = 7.
      row.push_back(a >= b ? H[a * (a + 1) / 2 + b] : H[b * (b + 1) / 2 + a]);
    }
    rows.push_back(row);
  }
  return rows;
}

// One evaluation at level 3: the kernel sums before the objective is formed.
json evaluateAt(TvlProcState* s, const json& point, bool expected, const Order& o) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t n = pb->parmCount;
  // The point goes in through the same mapping by which the gradient and Hessian come out;
  // changing one without the others would pair values with the wrong parameters.
  for (int32_t i = 0; i < n; i++) pb->point[o.toEngine(i)] = point[i].get<double>();
  s->fitDerivLevel = 3;
  s->expectedHessian = expected ? 1 : 0;
  tvldpp(s, 1);
  // Distribution 14, the multinomial, has its own likelihood routine; both routines leave their
  // sums in the same summary, gradient and Hessian, so the code below serves either.
  const int32_t rc = s->distCode == 14 ? tvlmlik(s) : tvlliki(s);
  json r;
  r["rc"] = rc;
  const TvlDistSummary& R = s->distTable->summaries[0];
  r["loglik"] = out(R.logLik);
  r["pearson"] = out(R.pearson);
  r["weighted_ssr"] = out(R.weightedSsr);
  json g = json::array();
  for (int32_t i = 0; i < n; i++) g.push_back(pb->gradient[o.toEngine(i)]);
  r["grad_loglik"] = g;
  r["hessian"] = packedToRows(pb->hessian, n, o);
  // The switch lives in the state, not in the call, so it is put back for whatever evaluates this
  // state next.
  s->expectedHessian = 0;
  return r;
}

TvlThreadBuffers* fourSlots() {
  // Static storage lets the state keep the pointer after the return; all calls share this one
  // object.
  static TvlThreadBuffers t;
  t.count = 4;
  return &t;
}

json fixedCase(const std::string& name, const json& c) {
  std::string data;
  const std::string rest = programOf(c["program"].get<std::string>(), &data);
  json doc = {{"case", name}};
  const int fits = fitStep(data, rest, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, (int32_t)c["parms"].size());
    Order o;
    if (s->distCode == 14) {
      TvlMultinomialRec* m = tvlMultiSetup(s);
      ASSERT_NE(m, nullptr);
      // Cumulative models keep the identity order. Only the generalized logits are split, into one
      // block fewer than there are categories, each as wide as the rank.
      if (!m->cumulative) {
        o.blocks = m->categories - 1;
        o.width = s->rank;
      }
    }
    // The step's own buffers are set aside because the loop switches between none and four slots;
    // they go back before the callback returns.
    TvlThreadBuffers* threads = s->threads;
    for (const auto& at : c["at"]) {
      json e;
      s->threads = nullptr;
      json one = evaluateAt(s, at["point"], false, o);
      s->threads = fourSlots();
      json threaded = evaluateAt(s, at["point"], false, o);
      // The one-thread code comes first and the threaded one second, as compareFixed reads them.
      e["rc"] = {one["rc"], threaded["rc"]};
      for (const char* k : {"loglik", "grad_loglik", "pearson", "weighted_ssr"}) {
        e[k] = one[k];
        e[std::string(k) + "_threaded"] = threaded[k];
      }
      // The Hessian is stored as that of the negative log likelihood while the gradient is that of
      // the log likelihood; both are compared as the engine leaves them, with no change of sign.
      e["hess_neg_loglik"] = one["hessian"];
      e["hess_neg_loglik_threaded"] = threaded["hessian"];
      // One pass yields either the observed or the expected matrix, so the expected one costs a
      // further evaluation per thread setting. Multinomial cases skip it and have no such key.
      if (s->distCode != 14) {
        s->threads = nullptr;
        e["info_expected"] = evaluateAt(s, at["point"], true, o)["hessian"];
        s->threads = fourSlots();
        e["info_expected_threaded"] = evaluateAt(s, at["point"], true, o)["hessian"];
      }
      e["point"] = at["point"];
      doc["at"].push_back(e);
    }
    s->threads = threads;
    // The block and its arrays are locals of this callback, so the state must let go of them
    // before they are destroyed.
    own.remove(s);
  });
  // The data forms a single BY group, so the callback must have run exactly once; zero means the
  // step stopped before the fit, and the log printed here tells why.
  EXPECT_EQ(fits, 1) << name << "\n" << logText();
  return doc;
}

// Threaded results are checked against the one-thread text, where equal dumps mean equal doubles,
// and again against the reference. A key absent from both passes, such as info_expected of a
// multinomial, compares null with null.
void compareFixed(const std::string& name, const json& got, const json& ref) {
  ASSERT_EQ(got["at"].size(), ref["at"].size()) << name;
  for (size_t i = 0; i < ref["at"].size(); i++) {
    const json &g = got["at"][i], &w = ref["at"][i];
    const std::string at = name + " point " + std::to_string(i + 1);
    EXPECT_EQ(g["rc"][0], 0) << at;
    EXPECT_EQ(g["rc"][1], 0) << at;
    // Four workers give the one-thread sums to the bit.
    for (const char* k : {"loglik", "grad_loglik", "pearson", "weighted_ssr", "hess_neg_loglik", "info_expected"})
      EXPECT_EQ(g.value(std::string(k) + "_threaded", json()).dump(), g.value(k, json()).dump()) << at << " " << k;
    for (const char* pass : {"", "_threaded"}) {
      const std::string p(pass);
      expectNear(at + " loglik" + p, num(g["loglik" + p]), num(w["loglik"]), 1e-10, 0);
      // At the optimum the reference gradient is a numerical derivative of a
      // vanishing gradient: its noise, not the engine, sets the bound there.
      expectVector(at + " grad_loglik" + p, g["grad_loglik" + p], w["grad_loglik"], 1e-6, i == 0 ? 5e-5 : 1e-6);
      expectMatrix(at + " hess_neg_loglik" + p, g["hess_neg_loglik" + p], w["hess_neg_loglik"], 1e-6);
      // The reference decides which optional quantities are compared, so a case without them needs
      // no special row in the table.
      if (w.contains("info_expected")) expectMatrix(at + " info_expected" + p, g["info_expected" + p], w["info_expected"], 1e-6);
      if (w.contains("pearson")) expectNear(at + " pearson" + p, num(g["pearson" + p]), num(w["pearson"]), 1e-9, 0);
      if (w.contains("weighted_ssr"))
        expectNear(at + " weighted_ssr" + p, num(g["weighted_ssr" + p]), num(w["weighted_ssr"]), 1e-9, 0);
    }
  }
}

// ---- The table of entries.

struct Entry {
  const char* file;
  const char* name;  // a case of the file, or "" for the whole file
};

// A name serves as key in the reference file, as part of the result file's name and as the test's
// name, so it must be unique and hold only letters, digits and underscores.
const Entry kEntries[] = {
    {"links.json", ""},
    {"fixed.json", "cbpp_binomial"},
    {"fixed.json", "contraception_logit"},
    {"fixed.json", "contraception_probit"},
    {"fixed.json", "grouseticks_poisson"},
    {"fixed.json", "grouseticks_negbin"},
    {"fixed.json", "trees_gamma"},
    {"fixed.json", "sleepstudy_normal"},
    {"fixed.json", "housing_cumlogit"},
    {"fixed.json", "housing_glogit"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Entry's namespace;
// without it a failure would show the bytes of the two pointers.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.file << " " << e.name; }

class TvlFitDriver : public ::testing::TestWithParam<Entry> {};

TEST_P(TvlFitDriver, MatchesTheReference) {
  const Entry& e = GetParam();
  const json ref = reference(e.file);
  if (std::string(e.file) == "links.json") {
    const json got = linkGrids(ref);
    writeResult("links", got);
    compareLinks(got, ref);
    return;
  }
  const json& c = ref[e.name];
  const json got = fixedCase(e.name, c);
  writeResult(e.name, got);
  compareFixed(e.name, got, c);
}

std::string entryName(const ::testing::TestParamInfo<Entry>& info) {
  // GoogleTest does not accept an empty parameter name, so the row that stands for the whole file
  // is called links.
  return info.param.name[0] ? info.param.name : "links";
}

INSTANTIATE_TEST_SUITE_P(Cases, TvlFitDriver, ::testing::ValuesIn(kEntries), entryName);

}  // namespace

}  // namespace tarnvel_linearized_tvlfit_driver_test
