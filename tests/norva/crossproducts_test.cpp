// Per-subject crossproducts of the orthodont Male group (random intercept,
// SUBJECT=Subject) against R's crossprod() of each subject's [1 age 1
// distance], and the assembled equations against crossprod(cbind(1, age, Z));
// subjects arriving interleaved give the same records.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crossprod/nrv_accumulate.h"
#include "data/nrv_utility_records.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

struct Obs {
  double distance, age;
  int subject;
};

std::vector<std::vector<std::string>> Csv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::vector<std::string> f;
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    rows.push_back(f);
  }
  return rows;
}

std::vector<Obs> MaleRows(std::map<std::string, int>* number) {
  std::vector<Obs> rows;
  std::vector<std::pair<std::string, std::pair<double, double>>> raw;
  for (const auto& f : Csv(QOR_SHARED_DIR "/data/orthodont.csv")) {
    if (f[3] != "\"Male\"") continue;
    raw.push_back({f[2].substr(1, f[2].size() - 2), {std::stod(f[0]), std::stod(f[1])}});
  }
  for (const auto& r : raw) number->emplace(r.first, 0);
  int k = 0;
  for (auto& kv : *number) kv.second = k++;  // sorted level order
  for (const auto& r : raw) rows.push_back({r.second.first, r.second.second, number->at(r.first)});
  return rows;
}

// Runs the accumulation over the observations in the given order; returns
// the 16 subject records and the assembled equations.
void Accumulate(const std::vector<Obs>& rows, std::vector<std::vector<double>>* records, std::vector<double>* mme) {
  ASSERT_EQ(qortest::runInStep([&] {
    auto c = std::make_unique<NrvContext>();
    NrvCovStruct d{};
    d.dim = 1;
    d.blockSubjects = 1;
    d.nColumns = 1;
    d.subjectEntry = 0;
    d.groupEntry = -1;
    c->covStructs = &d;
    c->nCovStructs = 1;
    c->fitForm = 1;
    c->bySubject = 1;
    c->nFixedColumns = 2;
    c->nColsZ = 1;
    c->nSubjects = 16;
    c->nColsMme = 2 + 16;
    c->levelizer.responseCount = 1;
    LevelizeModel random{};
    random.columnCount = 1;
    c->randomModel = &random;
    c->mmeyPackedSize = 10;
    c->xpxPackedSize = 3;
    std::vector<double> cross(10, 0.0), v(4), assembled(171, 0.0);
    c->crossprod = cross.data();
    c->valueRow = v.data();
    c->mmeAssembled = assembled.data();
    nrvutPrefill(c.get(), NRV_UT_RAW, 16, cross.data(), 80);
    for (const Obs& o : rows) {
      const double record[4] = {1, o.age, 1, o.distance};
      const int32_t subject[1] = {o.subject};
      nrvAccumulate(c.get(), record, 1.0, subject, nullptr, o.subject);
    }
    nrvAssembleBySubject(c.get(), 1);
    records->clear();
    for (int s = 0; s < 16; s++) {
      std::vector<double> r(10);
      ASSERT_EQ(xcpntd(c->utRaw, s * 80.0), 0);
      ASSERT_EQ(xcread(c->utRaw, r.data(), 80), 0);
      records->push_back(r);
    }
    *mme = assembled;
  }), 0);
}

TEST(Crossproducts, SubjectRecordsAndAssembledEquations) {
  std::map<std::string, int> number;
  const std::vector<Obs> rows = MaleRows(&number);
  ASSERT_EQ(rows.size(), 64u);
  std::vector<std::vector<double>> records;
  std::vector<double> mme;
  Accumulate(rows, &records, &mme);
  int checked = 0;
  for (const auto& f : Csv(QOR_SHARED_DIR "/reference/norva-data/orthodont_male_subject_crossproducts.csv")) {
    const int s = number.at(f[0]), k = std::stoi(f[1]);
    EXPECT_NEAR(records[(size_t)s][(size_t)k], std::stod(f[4]), 1e-12 * std::fabs(std::stod(f[4]))) << f[0] << " " << k;
    checked++;
  }
  EXPECT_EQ(checked, 160);
  checked = 0;
  for (const auto& f : Csv(QOR_SHARED_DIR "/reference/norva-data/orthodont_male_mme.csv")) {
    if (f[0] != "0") continue;
    const int k = std::stoi(f[2]);
    EXPECT_NEAR(mme[(size_t)k], std::stod(f[5]), 1e-12 * std::fabs(std::stod(f[5]))) << k;
    checked++;
  }
  EXPECT_EQ(checked, 171);
  // Subjects arriving interleaved (2, 1, 2, ...): the same records.
  std::vector<Obs> shuffled = rows;
  std::stable_sort(shuffled.begin(), shuffled.end(), [](const Obs& a, const Obs& b) { return a.age < b.age; });
  std::vector<std::vector<double>> again;
  std::vector<double> mme2;
  Accumulate(shuffled, &again, &mme2);
  for (int s = 0; s < 16; s++)
    for (int k = 0; k < 10; k++)
      EXPECT_NEAR(again[(size_t)s][(size_t)k], records[(size_t)s][(size_t)k], 1e-12 * std::fabs(records[(size_t)s][(size_t)k]));
  EXPECT_EQ(mme2.size(), mme.size());
}

}  // namespace
