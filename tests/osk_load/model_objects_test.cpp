// The objects Norva registers, read back through the loader of a probing
// build of the service: registered arrays as given, X'X and its bordered form
// rebuilt by the data pass against the reference crossproducts, the Hermite
// matrix of the oats fit, and the data pass sequential and threaded on the
// weighted machines data.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/program.h"
#include "core/session.h"
#include "qor_test.h"
#include "test_output_dir.h"

namespace {

using Dump = std::map<std::string, std::vector<double>>;

qor::host::Session& probeSession() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_PROBE_MODULE_DIR;
    o.outDir = qortest::outputDir();
    o.dataDir = qortest::sharedPath("data");
    o.echoLog = false;
    auto session = std::make_unique<qor::host::Session>(o);
    session->setListingStream(std::fopen("/dev/null", "w"));
    return session;
  }();
  return *s;
}

// Runs a Norva program under the probing service (a CODE statement loads
// it); the probe's dump.
Dump probe(const std::string& data, const std::string& statements) {
  const std::string file = ::testing::TempDir() + "/osk_probe_" + std::to_string(getpid()) + ".txt";
  std::remove(file.c_str());
  setenv("QOR_OSK_PROBE", file.c_str(), 1);
  qor::host::Session& s = probeSession();
  s.clearLog();
  const std::string program = "libname ref '" + qortest::sharedPath("reference/norva-data") + "';\n" +
                              "libname tmp '" + ::testing::TempDir() + "';\n" +
                              "proc norva data=" + data + "; " + statements + " code; run;\n";
  qor::host::runProgram(s, program, "probe.qor");
  unsetenv("QOR_OSK_PROBE");
  Dump out;
  std::ifstream in(file);
  std::string tag;
  long long n = 0;
  while (in >> tag >> n) {
    std::vector<double>& v = out[tag];
    for (long long i = 0; i < n; i++) {
      std::string x;
      in >> x;
      v.push_back(std::strtod(x.c_str(), nullptr));
    }
  }
  return out;
}

nlohmann::json reference(const std::string& file) {
  std::ifstream in(qortest::sharedPath("reference/osk/" + file));
  return nlohmann::json::parse(in);
}

void expectRelative(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " element " << i;
}

std::vector<double> numbers(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

// The oats design in the full dummy coding of the reference columns.
std::vector<std::vector<double>> oatsDesign() {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  const std::vector<std::string> varieties = {"Golden Rain", "Marvellous", "Victory"};
  const std::vector<double> nitro = {0, 0.2, 0.4, 0.6};
  std::vector<std::vector<double>> X;
  for (size_t r = 1; r < rows.size(); r++) {
    std::vector<double> x(20, 0.0);
    size_t v = 0, n = 0;
    while (varieties[v] != rows[r][1]) v++;
    while (std::fabs(nitro[n] - std::stod(rows[r][2])) > 1e-9) n++;
    x[0] = 1;
    x[1 + v] = 1;
    x[4 + n] = 1;
    x[8 + 4 * v + n] = 1;
    X.push_back(x);
  }
  return X;
}

TEST(OskModelObjects, OatsObjectsComeBackAndTheHermiteMatrixIsAProjection) {
  const Dump d = probe("oats", "class Block Variety nitro; model yield = Variety nitro Variety*nitro; "
                               "random Block Block*Variety;");
  ASSERT_EQ(d.count("p"), 1u) << "the probe did not run";
  ASSERT_EQ(d.at("p")[0], 20);
  // Display widths: the longest level text of the character classes, the
  // twelve places of the numeric format for nitro; the level-name buffer
  // holds one widest name per class.
  {
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
    size_t block = 0, variety = 0;
    for (size_t r = 1; r < rows.size(); r++) {
      block = std::max(block, rows[r][0].size());
      variety = std::max(variety, rows[r][1].size());
    }
    const double widest = std::max<double>({(double)block, (double)variety, 12.0});
    const std::vector<double>& w = d.at("widths");
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(std::vector<double>(w.begin() + 4, w.end()), (std::vector<double>{(double)block, (double)variety, 12}));
    EXPECT_EQ(w[0], widest);
    EXPECT_EQ(w[1], 3 * widest + 1);
    EXPECT_EQ(w[2], w[3] + 1024);
  }
  const auto fits = reference("fits.json")["models"]["oats_splitplot"];
  for (int kind : {3, 6, 13, 25}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(d.at("rc" + std::to_string(kind))[0], 0);
    const std::vector<double>& reg = d.at("reg" + std::to_string(kind));
    const std::vector<double>& got = d.at("load" + std::to_string(kind));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size(), kind == 25 ? 1u : reg.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(std::memcmp(&got[i], &reg[i], 8), 0) << i;
  }
  EXPECT_NEAR(d.at("load25")[0], fits["response_mean"].get<double>(), 1e-12 * fits["response_mean"].get<double>());
  expectRelative(d.at("seq.8"), numbers(fits["xpx_bordered_packed"]), 1e-13, "bordered X'X");
  expectRelative(d.at("xpx7"), numbers(fits["xpx_packed"]), 1e-13, "X'X");
  // The next statement finds them in the registry, without data.
  EXPECT_EQ(d.at("again.rc"), (std::vector<double>{0, 0}));
  EXPECT_EQ(d.at("again.7"), d.at("xpx7"));
  EXPECT_EQ(d.at("again.9"), d.at("hermite"));
  // H H = H and X H = X on the full dummy design; H is by rows.
  const std::vector<double>& H = d.at("hermite");
  ASSERT_EQ(H.size(), 400u);
  auto h = [&](int i, int j) { return H[(size_t)(i * 20 + j)]; };
  for (int i = 0; i < 20; i++)
    for (int j = 0; j < 20; j++) {
      double s = 0;
      for (int k = 0; k < 20; k++) s += h(i, k) * h(k, j);
      EXPECT_NEAR(s, h(i, j), 1e-10) << i << "," << j;
    }
  for (const auto& x : oatsDesign())
    for (int j = 0; j < 20; j++) {
      double s = 0;
      for (int k = 0; k < 20; k++) s += x[k] * h(k, j);
      ASSERT_NEAR(s, x[j], 1e-10) << j;
    }
  // Estimability: every reference function satisfies L H = L; one Variety column alone does not.
  const auto lf = reference("linear_functions.json")["models"]["oats_splitplot"];
  std::vector<std::vector<double>> rows;
  for (const auto& s : lf["single"]) rows.push_back(numbers(s["L_full"]));
  for (const auto& j : lf["joint"])
    for (const auto& r : j["L_full"]) rows.push_back(numbers(r));
  std::vector<double> single(20, 0.0);
  single[1] = 1;
  auto estimable = [&](const std::vector<double>& L) {
    for (int j = 0; j < 20; j++) {
      double s = 0;
      for (int k = 0; k < 20; k++) s += L[k] * h(k, j);
      if (std::fabs(s - L[j]) > 1e-8) return false;
    }
    return true;
  };
  for (const auto& L : rows) EXPECT_TRUE(estimable(L));
  EXPECT_FALSE(estimable(single));
}

TEST(OskModelObjects, SleepstudyObjectsComeBack) {
  const Dump d = probe("sleepstudy", "class Subject; model Reaction = Days; "
                                     "random intercept Days / subject=Subject type=un;");
  ASSERT_EQ(d.count("p"), 1u) << "the probe did not run";
  ASSERT_EQ(d.at("p")[0], 2);
  const auto fits = reference("fits.json")["models"]["sleepstudy_un"];
  for (int kind : {3, 6, 14}) {
    const std::vector<double>& reg = d.at("reg" + std::to_string(kind));
    const std::vector<double>& got = d.at("load" + std::to_string(kind));
    ASSERT_EQ(got.size(), reg.size()) << kind;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(std::memcmp(&got[i], &reg[i], 8), 0) << kind << " " << i;
  }
  expectRelative(d.at("load14"), {fits["covariate_means"].get<double>()}, 1e-13, "covariate means");
  expectRelative(d.at("load25"), {fits["response_mean"].get<double>()}, 1e-12, "response mean");
  expectRelative(d.at("seq.8"), numbers(fits["xpx_bordered_packed"]), 1e-13, "bordered X'X");
  expectRelative(d.at("xpx7"), numbers(fits["xpx_packed"]), 1e-13, "X'X");
  // The pass computes the covariate means again, the same as registered.
  expectRelative(d.at("seq.14"), d.at("load14"), 1e-13, "covariate means of the pass");
}

TEST(OskDataPass, ThreadedPassesEqualTheSequentialPassOnWeightedData) {
  const Dump d = probe("ref.machines_weights", "class Worker Machine; model score = Machine Worker Worker*Machine; "
                                               "weight w;");
  ASSERT_EQ(d.count("p"), 1u) << "the probe did not run";
  ASSERT_EQ(d.at("p")[0], 28);
  // The weighted crossproducts of the reference, packed over the 29 columns.
  std::vector<double> want(435, 0.0);
  const auto rows = qortest::readCsvRows(qortest::sharedPath("reference/norva-data/machines_crossproducts.csv"));
  for (size_t r = 1; r < rows.size(); r++)
    if (rows[r][0] == "1") want[(size_t)std::stoi(rows[r][1])] = std::stod(rows[r][4]);
  expectRelative(d.at("seq.8"), want, 1e-13, "weighted bordered X'X");
  EXPECT_EQ(d.at("seq.rc")[0], 0);
  EXPECT_EQ(d.at("passmode")[0], 41);  // the handle's pass-mode word is restored
  const std::vector<double> marks = d.at("stats");
  EXPECT_EQ(marks[0], -777.0);  // the mean square error is not written
  EXPECT_EQ(marks[1], -555.0);  // nor the error df
  // 54 records, every one used; frequencies 1 each.
  EXPECT_EQ(d.at("seq.counts"), (std::vector<double>{54, 54, 54, 54}));
  // 1, 2 and 8 threads with automatic, 3-row and whole-data buffers; an
  // accumulator over its budget falls back to the sequential pass; a writer's
  // observation count far below or above the rows read changes nothing.
  for (const char* label : {"t1", "t1small", "t1large", "t2", "t2small", "t2large", "t8", "t8small", "t8large",
                            "overbudget", "stat3low", "stat3high"}) {
    SCOPED_TRACE(label);
    const std::string l = label;
    EXPECT_EQ(d.at(l + ".rc")[0], 0);
    if (l == "overbudget") EXPECT_EQ(d.at(l + ".fills")[0], 0);
    else EXPECT_GT(d.at(l + ".fills")[0], 0);
    if (l == "t1small") { EXPECT_GE(d.at(l + ".fills")[0], 18); }
    for (const char* part : {".8", ".13", ".14", ".15"})
      expectRelative(d.at(l + part), d.at(std::string("seq") + part), 1e-13, part);
    EXPECT_EQ(d.at(l + ".counts"), d.at("seq.counts"));
  }
}

// The reference linear functions over the objects Norva registers under each
// df method: single rows with their t tests and limits, joint F tests.
TEST(OskModelObjects, NorvaFitsGiveTheReferenceLinearFunctions) {
  struct Fit {
    const char* key;
    const char* data;
    const char* statements;  // MODEL ends in "/ ddfm=" followed by the method
    const char* random;
  };
  const Fit fits[] = {
      {"oats_splitplot", "oats", "class Block Variety nitro; model yield = Variety nitro Variety*nitro / ddfm=",
       "random Block Block*Variety;"},
      {"sleepstudy_un", "sleepstudy", "class Subject; model Reaction = Days / ddfm=",
       "random intercept Days / subject=Subject type=un;"},
      {"machines", "machines", "class Worker Machine; model score = Machine / ddfm=", "random Worker Worker*Machine;"},
  };
  const auto all = reference("linear_functions.json")["models"];
  const std::string file = ::testing::TempDir() + "/osk_linear_" + std::to_string(getpid()) + ".txt";
  for (const Fit& fit : fits) {
    const auto& lf = all[fit.key];
    {
      std::ofstream f(file);
      for (const auto& r : lf["single"]) {
        const std::vector<double> L = numbers(r["L_full"]);
        f << "S " << L.size();
        for (double x : L) f << " " << std::hexfloat << x;
        f << "\n";
      }
      for (const auto& j : lf["joint"]) {
        f << "J " << j["L_full"].size() << " " << j["L_full"][0].size();
        for (const auto& row : j["L_full"])
          for (double x : numbers(row)) f << " " << std::hexfloat << x;
        f << "\n";
      }
    }
    for (const char* method : {"kr", "satterthwaite"}) {
      SCOPED_TRACE(std::string(fit.key) + " " + method);
      const std::string sfx = std::string("_") + method;
      const bool kr = sfx == "_kr";
      const double dfTol = kr ? 1e-6 : 5e-5;
      setenv("QOR_OSK_PROBE_LINEAR", file.c_str(), 1);
      const Dump d = probe(fit.data, std::string(fit.statements) + method + "; " + fit.random);
      unsetenv("QOR_OSK_PROBE_LINEAR");
      ASSERT_EQ(d.count("linear.rc"), 1u) << "the probe did not run";
      EXPECT_EQ(d.at("linear.rc")[0], 0);
      size_t i = 0;
      auto rel = [](double got, double want, double tol, const std::string& what) {
        EXPECT_NEAR(got, want, tol * std::max(std::fabs(want), 1e-300)) << what;
      };
      for (const auto& r : lf["single"]) {
        const std::string what = r["label"].get<std::string>();
        const std::vector<double>& v = d.at("linear" + std::to_string(i++));
        ASSERT_EQ(v.size(), 7u) << what;
        rel(v[0], r["estimate"].get<double>(), 1e-6, what + " estimate");
        rel(v[1], r[kr ? "stderr_kr" : "stderr"].get<double>(), 1e-5, what + " stderr");
        rel(v[2], r["df" + sfx].get<double>(), dfTol, what + " df");
        rel(v[3], r[kr ? "t_kr" : "t"].get<double>(), 1e-5, what + " t");
        EXPECT_NEAR(v[4], r["p" + sfx].get<double>(), std::max(1e-4 * r["p" + sfx].get<double>(), 1e-10)) << what;
        rel(v[5], r["lower" + sfx].get<double>(), 1e-5, what + " lower");
        rel(v[6], r["upper" + sfx].get<double>(), 1e-5, what + " upper");
      }
      for (const auto& j : lf["joint"]) {
        const std::string what = j["label"].get<std::string>();
        const std::vector<double>& v = d.at("linear" + std::to_string(i++));
        ASSERT_EQ(v.size(), 5u) << what;
        EXPECT_EQ(v[0], j["rank"].get<double>()) << what;
        rel(v[1], j["F" + sfx].get<double>(), 1e-5, what + " F");
        rel(v[2], j["dendf" + sfx].get<double>(), dfTol, what + " DenDF");
        if (kr) rel(v[4] == 0 ? 1.0 : v[4], j["F_scaling_kr"].get<double>(), 1e-6, what + " F scale");
      }
    }
  }
  std::remove(file.c_str());
}

// Records the pass leaves out in part: a zero and a missing weight, a CLASS
// value without a level (unusable), a missing response.
TEST(OskDataPass, RecordsLeftOutAddNothingAndBothPassesAgree) {
  struct Row {
    const char* a;
    double x, y;
    const char* w;
  };
  const Row rows[] = {{"1", 1.0, 3.0, "1"},  {"1", 2.0, 4.5, "2"}, {"2", 3.0, 7.0, "1.5"}, {"2", 4.5, 8.0, "1"},
                      {"1", 5.0, 9.5, "0"},  {"2", 6.0, 11.0, "."}, {"", 7.0, 12.0, "2"},   {"2", 8.0, 0, "3"},
                      {"1", 2.5, 5.0, "0.5"}, {"2", 1.5, 4.0, "2.5"}};
  const std::string name = "osk_pass_" + std::to_string(getpid());
  {
    std::ofstream f(::testing::TempDir() + "/" + name + ".csv");
    f << "a,x,y,w\n";
    for (const Row& r : rows) {
      f << r.a << "," << r.x << ",";
      if (&r == &rows[7]) f << ".";
      else f << r.y;
      f << "," << r.w << "\n";
    }
  }
  const Dump d = probe("tmp." + name, "class a; model y = a x; weight w;");
  ASSERT_EQ(d.count("p"), 1u) << "the probe did not run";
  ASSERT_EQ(d.at("p")[0], 4);
  // Closed forms: crossproducts over the records with a level, a positive
  // weight and a response; the weighted covariate mean over the records with
  // a level and a valid weight; the second mean over those with a response.
  std::vector<double> S(15, 0.0);
  double sw = 0, swx = 0, n2 = 0, sx2 = 0;
  for (size_t i = 0; i < 10; i++) {
    const Row& r = rows[i];
    const bool level = r.a[0] != 0, response = i != 7;
    const double w = r.w[0] == '.' ? -1 : std::atof(r.w);
    if (!level || !(w > 0)) continue;
    sw += w;
    swx += w * r.x;
    if (!response) continue;
    n2 += 1;
    sx2 += r.x;
    const double row[5] = {1, r.a[0] == '1' ? 1.0 : 0.0, r.a[0] == '2' ? 1.0 : 0.0, r.x, r.y};
    for (int k = 0; k < 5; k++)
      for (int j = 0; j <= k; j++) S[(size_t)(k * (k + 1) / 2 + j)] += w * row[k] * row[j];
  }
  expectRelative(d.at("seq.8"), S, 1e-13, "bordered X'X");
  expectRelative(d.at("seq.14"), {swx / sw}, 1e-13, "weighted covariate mean");
  expectRelative(d.at("seq.15"), {sx2 / n2}, 1e-13, "second covariate mean");
  for (const char* label : {"t1", "t2small", "t8", "t8large"}) {
    SCOPED_TRACE(label);
    for (const char* part : {".8", ".13", ".14", ".15"})
      expectRelative(d.at(std::string(label) + part), d.at(std::string("seq") + part), 1e-13, part);
    EXPECT_EQ(d.at(std::string(label) + ".counts"), d.at("seq.counts"));
  }
}

}  // namespace
