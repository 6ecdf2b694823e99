// The V tables through doubles of the V builders: which subjects print and
// in which order, the triangles of the factors, the profiled scale, and the
// correlations of V against R's for subject 308 of the sleep study.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/tvl_subject_index.h"
#include "output/tvl_v_tables.h"
#include "random/tvl_random.h"
#include "tables_fixture.h"

namespace tarnvel_output_v_tables_test {

using namespace tvlout;

namespace {

using Matrix = std::vector<std::vector<double>>;

const nlohmann::json& sleepstudy() {
  static nlohmann::json j = nlohmann::json::parse(
      qortest::readFile(QOR_SHARED_DIR "/reference/tarnvel-output/tables.json"))["sleepstudy_un"];
  return j;
}

Matrix matrixOf(const nlohmann::json& m) {
  Matrix a;
  for (const auto& row : m) a.emplace_back(row.get<std::vector<double>>());
  return a;
}

// What the doubles of the four V builders leave for each subject: the
// matrices below times (subject + 1), the loaded subject's size n.
struct Doubles {
  Matrix kinds[4];
  double scale = 1;
  std::vector<int64_t> loaded;
  std::vector<double> storage;
};
Doubles* current = nullptr;

void store(TvlProcState* s, int32_t subject, int kind) {
  const Matrix& m = current->kinds[kind];
  current->storage.clear();
  for (size_t i = 0; i < m.size(); i++)
    for (size_t j = 0; j <= i; j++) current->storage.push_back(m[i][j] * (subject + 1) * current->scale);
  s->matrixCache->storage = current->storage.data();
}
void buildV(TvlProcState* s, int32_t subject) { store(s, subject, 0); }
void buildChol(TvlProcState* s, int32_t subject) { store(s, subject, 1); }
void buildInvChol(TvlProcState* s, int32_t subject) { store(s, subject, 2); }
void buildInv(TvlProcState* s, int32_t subject) { store(s, subject, 3); }
int32_t load(TvlProcState* s, int64_t subject) {
  current->loaded.push_back(subject);
  s->nObs = (int64_t)current->kinds[0].size();
  return subject == 7 ? 1 : 0;  // subject 8 cannot be loaded
}
int32_t mem(TvlProcState*, int32_t) { return 0; }

struct VFixture {
  StateFixture f;
  Doubles d;
  TvlMatrixCache cache{};
  TvlSubjectIndex index{};
  TvlPrintRequests requests{};
  std::vector<int32_t> lists[5];
  VFixture() {
    current = &d;
    tvlVTableServices = {{buildV, buildChol, buildInvChol, buildInv}, load, mem, nullptr};
    const Matrix v = matrixOf(sleepstudy()["v_subject_308"]);
    d.kinds[0] = v;
    d.kinds[1] = matrixOf(sleepstudy()["cholv_subject_308"]);
    d.kinds[2] = v;  // any lower triangle will do for the layout
    d.kinds[3] = matrixOf(sleepstudy()["invv_subject_308"]);
    index.primary = 0;
    f.s->subjectIndex = &index;
    f.s->matrixCache = &cache;
    f.s->printRequests = &requests;
    f.s->subjectCount = 18;
    f.s->method = TVL_METHOD_PL;
  }
  ~VFixture() {
    tvlVTableServices = tvlDefaultVTableServices();
    current = nullptr;
  }
  void request(int kind, std::vector<int32_t> subjects) {
    lists[kind] = {(int32_t)subjects.size()};
    lists[kind].insert(lists[kind].end(), subjects.begin(), subjects.end());
    requests.vList[kind] = lists[kind].data();
  }
};

void expectMatrix(const qor::host::OutputTable& t, const Matrix& want, double factor, double relative,
                  const std::string& where) {
  ASSERT_EQ(t.rows.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(number(t, i, "Row"), (double)(i + 1)) << where;
    for (size_t j = 0; j < want.size(); j++) {
      const double w = want[i][j] * factor;
      EXPECT_NEAR(number(t, i, "Col" + std::to_string(j + 1)), w, relative * std::max(1.0, std::fabs(w)))
          << where << " " << i << "," << j;
    }
  }
}

}  // namespace

TEST(TvlVTables, SubjectsPrintOnceInListOrderAndOutOfRangeNumbersAreIgnored) {
  VFixture x;
  // The option without numbers: the first subject.
  x.request(0, {0});
  runCodes(x.f.s, {40});
  ASSERT_NE(table("V"), nullptr);
  EXPECT_EQ(table("V", 1), nullptr);
  EXPECT_EQ(text(*table("V"), 0, "Subject"), "1");
  EXPECT_NE(table("V")->title().find("Subject 1"), std::string::npos) << table("V")->title();
  // Subjects 0, 0 and 2 of the merged lists, with numbers out of range.
  x.d.loaded.clear();
  x.request(0, {-1, 0, 0, 2, 18});
  runCodes(x.f.s, {40});
  ASSERT_NE(table("V", 1), nullptr);
  EXPECT_EQ(table("V", 2), nullptr);
  EXPECT_EQ(text(*table("V", 0), 0, "Subject"), "1");
  EXPECT_EQ(text(*table("V", 1), 0, "Subject"), "3");
  EXPECT_EQ(x.d.loaded, (std::vector<int64_t>{0, 2}));
  expectMatrix(*table("V", 1), x.d.kinds[0], 3, 1e-12, "V of subject 3");
  // A subject that cannot be loaded ends the printing; what was printed stays.
  x.request(0, {1, 7, 9});
  runCodes(x.f.s, {40});
  ASSERT_NE(table("V"), nullptr);
  EXPECT_EQ(table("V", 1), nullptr);
}

TEST(TvlVTables, FactorsAreLowerTrianglesAndTheOthersSymmetric) {
  VFixture x;
  for (int k = 0; k < 5; k++) x.request(k, {0});
  runCodes(x.f.s, {40, 41, 42, 44});
  const Matrix v = x.d.kinds[0];
  const size_t n = v.size();
  ASSERT_EQ(n, 10u);
  expectMatrix(*table("V"), v, 1, 1e-12, "V");
  expectMatrix(*table("CholV"), x.d.kinds[1], 1, 1e-12, "CholV");
  expectMatrix(*table("InvV"), x.d.kinds[3], 1, 1e-12, "InvV");
  const auto* ic = table("InvCholV");
  ASSERT_NE(ic, nullptr);
  for (size_t i = 0; i < n; i++)
    for (size_t j = i + 1; j < n; j++) EXPECT_EQ(number(*ic, i, "Col" + std::to_string(j + 1)), 0);
  // R's factor: L L' is V.
  const auto* c = table("CholV");
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) {
      double s = 0;
      for (size_t k = 0; k < n; k++)
        s += number(*c, i, "Col" + std::to_string(k + 1)) * number(*c, j, "Col" + std::to_string(k + 1));
      EXPECT_NEAR(s, v[i][j], 1e-9 * std::fabs(v[i][j])) << i << "," << j;
    }
}

TEST(TvlVTables, ProfiledScaleMultipliesTheTableByItsFactor) {
  VFixture x;
  const double phi = 654.94;
  x.d.scale = 1 / phi;  // the builders see the profiled parameters
  x.f.s->scaleHandling = 2;
  x.f.s->residualScale = phi;
  for (int k : {0, 1, 4}) x.request(k, {0});
  runCodes(x.f.s, {40, 41});
  expectMatrix(*table("V"), x.d.kinds[0], 1, 1e-12, "V");
  expectMatrix(*table("CholV"), x.d.kinds[1], std::sqrt(phi) / phi, 1e-12, "CholV");
  x.d.scale = phi;  // the inverse of the profiled V
  runCodes(x.f.s, {44});
  expectMatrix(*table("InvV"), x.d.kinds[3], 1, 1e-12, "InvV");
}

TEST(TvlVTables, VCorrOfTheReferenceSubjectAndOfAZeroVariance) {
  VFixture x;
  x.request(3, {0});
  runCodes(x.f.s, {43});
  const auto* t = table("VCorr");
  ASSERT_NE(t, nullptr);
  expectMatrix(*t, matrixOf(sleepstudy()["vcorr_subject_308"]), 1, 1e-9, "VCorr");
  // A variance of 0: its correlations are 0, not the covariance, and the
  // diagonal stays 1. A computed value beyond 1 is clamped.
  x.d.kinds[0] = {{4, 0.5, 2.0000001}, {0.5, 0, 0.25}, {2.0000001, 0.25, 1}};
  runCodes(x.f.s, {43});
  t = table("VCorr");
  ASSERT_NE(t, nullptr);
  expectMatrix(*t, {{1, 0, 1}, {0, 1, 0}, {1, 0, 1}}, 1, 0, "VCorr with a zero variance");
}

}  // namespace tarnvel_output_v_tables_test
