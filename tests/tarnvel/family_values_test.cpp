// The generated family programs against the reference values: the mean, the
// variance function and the log likelihood with their derivatives for every
// row of family_values.csv, under the model's codes and by observation (by
// number and by word); the golden text of every code; the native boundary
// contributions of boundary_extensions.csv.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "families/tvl_exec.h"
#include "families/tvl_family_text.h"
#include "family_state.h"
#include "program_fixture.h"
#include "state/tvl_state.h"

namespace {

using Row = std::map<std::string, std::string>;

// Reads a comma-separated file into one map per data line, keyed by the header's column names.
// Quotes get no special treatment, so a field cannot contain a comma. A file that cannot be opened
// gives an empty vector rather than an error; the callers catch that by asserting the row count.
std::vector<Row> readCsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    // std::getline yields nothing after a final comma, so "a,b," would split into two fields. This
    // adds the empty third one.
    if (!l.empty() && l.back() == ',') f.push_back("");
    return f;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    Row r;
    // A line shorter than the header gets empty strings for its missing columns, and fields beyond
    // the header are dropped. Each row therefore has a key for each header column.
    for (size_t i = 0; i < header.size(); i++) r[header[i]] = i < f.size() ? f[i] : "";
    rows.push_back(r);
  }
  return rows;
}

// An absent column and an empty cell count as the same thing: no value.
bool has(const Row& r, const char* k) { return r.count(k) && !r.at(k).empty(); }
// A missing value becomes NaN, not 0, so it cannot pass for a real number in a later comparison.
double num(const Row& r, const char* k) { return has(r, k) ? std::strtod(r.at(k).c_str(), nullptr) : std::nan(""); }

using familytest::collect;
using familytest::FamilyState;

// The word a data set would hold for a distribution, in mixed case and with short forms such as
// "ig" and "expo". A name outside the table makes at() throw.
const char* distWord(const std::string& d) {
  static const std::map<std::string, const char*> words = {
      {"normal", "normal"},   {"poisson", "Poisson"}, {"binomial", "Binomial"}, {"binary", "binary"},
      {"gamma", "GAMMA"},     {"igaussian", "ig"},    {"negbin", "negbin"},     {"geometric", "geometric"},
      {"exponential", "expo"}, {"t", "tdist"},        {"lognormal", "lognormal"}, {"beta", "beta"}};
  return words.at(d);
}
// The index is the link code itself, with slot 0 as filler. Codes outside 1 to 8 never reach the
// array.
const char* linkWord(int32_t code) {
  static const char* const words[] = {"", "identity", "logit", "probit", "log", "cloglog", "loglog", "reciprocal",
                                      "powminus2"};
  return code >= 1 && code <= 8 ? words[code] : "";
}

// Results at one row's point. dmu to d3mu and dl to d3l are derivatives by the linear predictor,
// dvar, dlphi and d2lphi are by phi, and d2lep is the mixed second derivative.
struct Computed {
  double mu, dmu, d2mu, d3mu, variance, dvar, logl, dl, d2l, d3l, dlphi, d2lep, d2lphi;
  int32_t status;
};

// Compiles the text, binds the model quantities, asks for the derivatives
// the fit asks for, and runs at level 3 at the row's point.
Computed evaluate(const std::string& text, const Row& r, const FamilyState& fs, bool word) {
  // Zeroed at the start because a failing ASSERT in the lambda below leaves just the lambda;
  // evaluate still returns this struct.
  Computed out{};
  // These locals are the program's storage: their addresses are bound to symbols further down, so
  // they must stay in scope until withProgram returns.
  double linp = num(r, "eta"), mu = 0, variance = 0, logl = 0, phi = num(r, "phi"), y = num(r, "y");
  double w = num(r, "w"), f = num(r, "f"), n = num(r, "n"), reml = 1, calc = 1, mean = 0.5, eta = 0;
  double censor = has(r, "censor") ? num(r, "censor") : 0;
  double distNumber = num(r, "dist_code"), linkNumber = num(r, "link_code");
  // Character cells are blank-padded to 12 bytes with no terminator, and their length is passed as
  // sizeof. The longest word copied in, "reciprocal", takes 10 bytes, so a longer synonym must
  // still fit.
  char distText[12], linkText[12];
  std::memset(distText, ' ', sizeof distText);
  std::memset(linkText, ' ', sizeof linkText);
  std::memcpy(distText, distWord(r.at("dist")), std::strlen(distWord(r.at("dist"))));
  std::memcpy(linkText, linkWord((int32_t)linkNumber), std::strlen(linkWord((int32_t)linkNumber)));
  if (r.at("dist") == "lognormal") y = std::log(y);  // the data pass holds log y
  programtest::withProgram(
      text,
      [&](CmpContext* c, int32_t kept) {
        ASSERT_GT(kept, 0);
        auto sym = [&](const char* name) { return cmpsyms(name, -1, c); };
        // Builds a symbol list in the order the names are given. That order fixes the positions of
        // the derivatives read after the run.
        auto list = [&](std::initializer_list<const char*> names) {
          CmpSymbolList* l = nullptr;
          cmplsta(&l, 2, c);
          for (const char* nm : names) cmplst(l, sym(nm), c);
          return l;
        };
        CmpSymbolList* muList = list({"_MU_"});
        CmpSymbolList* linpList = list({"_LINP_"});
        CmpSymbolList* phiList = list({"_PHI_"});
        CmpSymbolList* loglList = list({"_LOGL_"});
        // _LINP_ comes first and _PHI_ second, so first derivatives by this list sit at 0 (linear
        // predictor) and 1 (phi).
        CmpSymbolList* both = list({"_LINP_", "_PHI_"});
        CmpDerivative m1{}, m2{}, m3{}, v1{}, l1{}, l2{}, l3{};
        cmpdfla(nullptr, 0, 0, 0, 1, c);
        int32_t a = 0, b = 0, d = 0;
        ASSERT_EQ(cmpchck(1, &a, &b, &d, c), 0) << text;
        // Higher orders are formed by differentiating the list the previous call filled in: m2
        // from m1.list, m3 from m2.list. The calls cannot be reordered.
        ASSERT_EQ(cmpder(&m1, muList, linpList, 101, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&m2, m1.list, linpList, 201, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&m3, m2.list, linpList, 301, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&v1, list({"_VARIANCE_"}), phiList, 102, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&l1, loglList, both, 103, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&l2, l1.list, both, 203, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&l3, l2.list, both, 303, 112, 0, 0, c), 0);
        // Code is generated once, after the last derivative request and before the run.
        ASSERT_EQ(cmpgen(c), 0);
        int32_t r1 = 0, r2 = 0;
        out.status = cmprun(0, 0, 0, 1, 1, 3, 1, 1, &r1, &r2, c);
        // A derivative's value is read through the symbol in its result list, so it is meaningful
        // after cmprun.
        auto at = [](const CmpDerivative& rec, int i) { return *static_cast<double*>(rec.list->items[i]->value); };
        out.mu = mu;
        out.dmu = at(m1, 0);
        out.d2mu = at(m2, 0);
        out.d3mu = at(m3, 0);
        out.variance = variance;
        out.dvar = at(v1, 0);
        out.logl = logl;
        out.dl = at(l1, 0);
        out.dlphi = at(l1, 1);
        out.d2l = at(l2, 0);
        out.d2lep = at(l2, 1);
        // Two symbols differentiated twice give four entries: 0 is the second derivative by the
        // predictor, 1 the mixed one, 3 the second by phi. Entry 2 would repeat the mixed one.
        out.d2lphi = at(l2, 3);
        out.d3l = at(l3, 0);
      },
      [&](CmpContext* c) {
        // Program names and the cells behind them. _MU_, _VARIANCE_ and _LOGL_ are read back as
        // results. The row's eta goes into _LINP_, while _ETA_ is a separate cell that starts at
        // 0.
        struct {
          const char* name;
          double* cell;
        } cells[] = {{"_LINP_", &linp}, {"_MU_", &mu},     {"_VARIANCE_", &variance}, {"_LOGL_", &logl},
                     {"_PHI_", &phi},   {"__Y__", &y},     {"__W__", &w},             {"__F__", &f},
                     {"__T__", &n},     {"_REMLFAC_", &reml}, {"_CALCMU_", &calc},    {"_MEAN_", &mean},
                     {"_ETA_", &eta},   {"_CENSOR_", &censor}};
        for (auto& k : cells) cmpsyma(k.name, -1, QOR_CMP_NUMERIC, 8, k.cell, c);
        // With code 15 the program takes its distribution and link from data variables. The names
        // bound here must match those the test passes to byObservation.
        if (fs.s.distCode == 15) {
          if (word) {
            cmpsyma("dc", 2, QOR_CMP_CHARACTER, sizeof distText, distText, c);
            cmpsyma("lc", 2, QOR_CMP_CHARACTER, sizeof linkText, linkText, c);
          } else {
            cmpsyma("dn", 2, QOR_CMP_NUMERIC, 8, &distNumber, c);
            cmpsyma("ln", 2, QOR_CMP_NUMERIC, 8, &linkNumber, c);
          }
        }
      });
  return out;
}

// The tolerance is relative for reference values above 1 in size and absolute below: with tol
// 1e-10, a reference of 250 allows 2.5e-8 and one of 0.001 allows 1e-10. An empty reference cell
// is skipped, and a NaN result fails.
void expectClose(double got, const Row& r, const char* key, double tol, const std::string& what) {
  if (!has(r, key)) return;
  const double want = num(r, key);
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what << " " << key;
}

// Third derivatives get 1e-8, a hundred times looser than the other quantities.
void compare(const Computed& c, const Row& r, const std::string& what) {
  EXPECT_LT(c.status, 3) << what;
  expectClose(c.mu, r, "mu", 1e-10, what);
  expectClose(c.dmu, r, "dmu", 1e-10, what);
  expectClose(c.d2mu, r, "d2mu", 1e-10, what);
  expectClose(c.d3mu, r, "d3mu", 1e-8, what);
  expectClose(c.variance, r, "variance", 1e-10, what);
  if (has(r, "dvariance_dphi")) expectClose(c.dvar, r, "dvariance_dphi", 1e-10, what);
  expectClose(c.logl, r, "logl_program", 1e-10, what);
  expectClose(c.dl, r, "dlogl", 1e-10, what);
  expectClose(c.d2l, r, "d2logl", 1e-10, what);
  expectClose(c.d3l, r, "d3logl", 1e-8, what);
  expectClose(c.dlphi, r, "dlogl_dphi", 1e-10, what);
  expectClose(c.d2lep, r, "d2logl_deta_dphi", 1e-10, what);
  expectClose(c.d2lphi, r, "d2logl_dphi2", 1e-10, what);
}

// Runs each row through up to three programs, with fixed codes, with codes from numeric variables
// and with codes from words, and holds them to the same reference values.
TEST(FamilyValues, GeneratedProgramsGiveTheReferenceValues) {
  const std::vector<Row> rows = readCsv(qortest::sharedPath("reference/tarnvel/family_values.csv"));
  ASSERT_EQ(rows.size(), 60u);
  int byObservation = 0;
  for (const Row& r : rows) {
    const int32_t dist = (int32_t)num(r, "dist_code"), link = (int32_t)num(r, "link_code");
    const double nu = has(r, "nu") ? num(r, "nu") : 3;
    const std::string what = "case " + r.at("case") + " " + r.at("dist") + "/" + r.at("link");
    FamilyState model(dist, link, num(r, "power"), nu, has(r, "censor"));
    compare(evaluate(model.program(), r, model, false), r, what);
    if (link > 8) continue;  // only the links 1 to 8 can come from data
    FamilyState numbers(dist, link, num(r, "power"), nu, has(r, "censor"));
    numbers.byObservation("dn", "ln", 'n');
    compare(evaluate(numbers.program(), r, numbers, false), r, what + " by observation (numbers)");
    FamilyState words(dist, link, num(r, "power"), nu, has(r, "censor"));
    words.byObservation("dc", "lc", 'c');
    compare(evaluate(words.program(), r, words, true), r, what + " by observation (words)");
    byObservation++;
  }
  // Guards against the skip above quietly removing the by-observation checks: at least 51 of the
  // 60 rows must reach them.
  EXPECT_GT(byObservation, 50);
}

// The golden text of every distribution and link code.
TEST(FamilyValues, GoldenTextOfEveryCode) {
  struct Golden {
    std::string name;
    FamilyState* state;
  };
  // Owns the states through pointers, so their addresses survive growth of the vector. The cases
  // and the laplace pointer below rely on that.
  std::vector<std::unique_ptr<FamilyState>> states;
  std::vector<Golden> cases;
  // Returns the new state so that the caller can still change it; the text is not generated until
  // the loop over the cases.
  auto add = [&](const std::string& name, int32_t dist, int32_t link, double power = 1, double nu = 3,
                 bool censor = false) {
    states.push_back(std::make_unique<FamilyState>(dist, link, power, nu, censor));
    cases.push_back({name, states.back().get()});
    return states.back().get();
  };
  for (int32_t dist = 1; dist <= 14; dist++) add("dist" + std::to_string(dist), dist, 1);
  add("dist9_censor", 9, 4, 1, 3, true);
  add("dist10_nu5", 10, 1, 1, 5);
  FamilyState* laplace = add("dist1_laplace_program_variance", 1, 1);
  laplace->s.method = TVL_METHOD_LAPLACE;
  laplace->flags.assignsVariance = 1;
  for (int32_t link = 1; link <= 14; link++) add("link" + std::to_string(link), 2, link, 0.3333333333333333);
  add("link9_log", 2, 9, 0);
  add("byobs_numbers", 1, 1)->byObservation("dn", "ln", 'n');
  add("byobs_words", 1, 1)->byObservation("dc", "lc", 'c');
  add("byobs_words_censor", 1, 1, 1, 3, true)->byObservation("dc", "lc", 'c');
  // When this variable is set and not empty, the golden files are rewritten instead of compared.
  // The parse check still runs.
  const char* update = std::getenv("QOR_UPDATE_GOLDEN");
  const std::string dir = std::string(QOR_TARNVEL_GOLDEN_DIR) + "/";
  for (const Golden& g : cases) {
    std::string text;
    for (int32_t part = 0; part < 3; part++) {
      text += "* part " + std::to_string(part) + ";\n";
      tvlFamilyLines(&g.state->s, part, [](void* arg, const char* line, int32_t n) {
        *static_cast<std::string*>(arg) += std::string(line, (size_t)n) + "\n";
        return 0;
      }, &text);
    }
    const std::string path = dir + "family_" + g.name + ".txt";
    if (update && *update) {
      std::ofstream(path) << text;
    } else {
      // A golden file that is missing reads as empty text and fails, since the generated text has
      // at least its three part headings.
      std::ifstream in(path);
      std::stringstream want;
      want << in.rdbuf();
      EXPECT_EQ(text, want.str()) << path;
    }
    // Each text parses as programming statements (without its run; lines).
    std::string program;
    for (int32_t part = 0; part < 3; part++) tvlFamilyLines(&g.state->s, part, collect, &program);
    // Starts at -1 so that the test fails if the check never gets to store a count.
    int32_t errors = -1;
    programtest::withProgram(program, [&](CmpContext* c, int32_t) {
      int32_t a = 0, b = 0;
      cmpdfla(nullptr, 0, 0, 0, 1, c);
      cmpchck(1, &errors, &a, &b, c);
    }, [&](CmpContext* c) {
      // Static, so the bound address stays valid after this lambda returns. Seven letters and the
      // terminator fill the 8 bytes. The word serves for the link too, as the program is checked
      // here but not run.
      static char word[8] = "POISSON";
      if (g.state->s.distCode == 15 && g.state->distVar.type == 'c') {
        cmpsyma("dc", 2, QOR_CMP_CHARACTER, 8, word, c);
        cmpsyma("lc", 2, QOR_CMP_CHARACTER, 8, word, c);
      }
    });
    EXPECT_EQ(errors, 0) << g.name;
  }
}

// Numbers keep 17 significant digits where six would change them.
TEST(FamilyValues, NumbersAreWrittenExactly) {
  FamilyState t(10, 1, 1, 3, false);
  FamilyState power(2, 9, 0.3333333333333333, 3, false);
  std::string tText, powerText;
  tvlFamilyLines(&t.s, TVL_FAMILY_LOGL, collect, &tText);
  tvlFamilyLines(&power.s, TVL_FAMILY_LINK, collect, &powerText);
  // At six significant digits this constant would read -1.00089.
  EXPECT_NE(tText.find("-1.0008888496235098"), std::string::npos) << tText;
  EXPECT_NE(tText.find("-1e+20"), std::string::npos);
  FamilyState poisson(2, 4, 1, 3, false);
  std::string poissonText;
  tvlFamilyLines(&poisson.s, TVL_FAMILY_LOGL, collect, &poissonText);
  EXPECT_NE(poissonText.find("(_MU_ < 1e-13)"), std::string::npos) << poissonText;
  // With six digits the exponent would be 1/0.333333, about 3.000003, instead of 3.
  EXPECT_NE(powerText.find("_LINP_**(1/(0.3333333333333333))"), std::string::npos) << powerText;
  FamilyState t5(10, 1, 1, 5.5, false);
  std::string t5Text;
  tvlFamilyLines(&t5.s, TVL_FAMILY_LOGL, collect, &t5Text);
  EXPECT_NE(t5Text.find("3.141592653589793"), std::string::npos);
}

// The quote inside the name must be doubled and the literal closed with 'n, so that the semicolon
// stays part of the name and does not end the statement.
TEST(FamilyValues, NamesAreWrittenAsNameLiterals) {
  FamilyState s(15, 15, 1, 3, false);
  s.byObservation("a'b;c", "x", 'c');
  std::string text;
  tvlFamilyLines(&s.s, TVL_FAMILY_VARIANCE, collect, &text);
  EXPECT_NE(text.find("substr('a''b;c'n,1,4)"), std::string::npos) << text;
}

// Calls tvlc1 directly on a hand-built state, with no compiled program. The local cells and
// one-item lists stand in for the symbols it reads and writes, and must outlive the call.
TEST(BoundaryExtensions, NativeContributionsAndSlopes) {
  const std::vector<Row> rows = readCsv(qortest::sharedPath("reference/tarnvel/boundary_extensions.csv"));
  ASSERT_EQ(rows.size(), 49u);
  for (const Row& r : rows) {
    FamilyState fs((int32_t)num(r, "dist_code"), 1, 1, 3, false);
    TvlFitCriterion criterion{};
    criterion.code = (int32_t)num(r, "criterion");
    fs.s.fitCriterion = &criterion;
    fs.s.fitDerivLevel = 2;
    // dmu is 1, so the slope written to dlogl can be compared directly with the slope by the mean.
    // dlogl starts as NaN, which fails the comparison if no slope is stored.
    double phi = num(r, "phi"), trials = num(r, "n"), dmu = 1, dlogl = std::nan("");
    fs.s.cellPhi = &phi;
    fs.s.cellT = &trials;
    CmpSymbol dmuSym{}, dloglSym{};
    dmuSym.value = &dmu;
    dloglSym.value = &dlogl;
    CmpSymbol* dmuItems[1] = {&dmuSym};
    CmpSymbol* dloglItems[1] = {&dloglSym};
    CmpSymbolList dmuList{1, 1, dmuItems}, dloglList{1, 1, dloglItems};
    TvlDerivative dMu{}, dLogl{};
    dMu.record.list = &dmuList;
    dLogl.record.list = &dloglList;
    fs.s.dMu[0] = &dMu;
    fs.s.dLogl[0] = &dLogl;
    const double v = tvlc1(&fs.s, (int32_t)num(r, "dist_code"), num(r, "f"), num(r, "w"), num(r, "y"), num(r, "mu"),
                           num(r, "eps"));
    const std::string what = "case " + r.at("case") + " " + r.at("dist") + " " + r.at("side") + " " + r.at("kind");
    const double want = num(r, "value");
    // Purely relative, so a reference value of 0 would demand an exact 0.
    EXPECT_NEAR(v, want, 1e-9 * std::fabs(want)) << what;
    const std::string kind = r.at("kind");
    // The slope is compared for these three kinds; for other kinds dlogl is not looked at.
    if (kind == "tangent" || kind == "quadratic" || kind == "curvature") {
      const double slope = num(r, "slope_mu");
      // The floor keeps the tolerance above zero: a reference slope of 0 still allows 1e-21.
      EXPECT_NEAR(dlogl, slope, 1e-9 * std::max(std::fabs(slope), 1e-12)) << what << " slope";
    }
  }
}

}  // namespace
