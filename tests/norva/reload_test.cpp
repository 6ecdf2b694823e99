// Subject reload from UTDATA over the orthodont Male group written as the
// data pass writes it (REPEATED / SUBJECT=Subject TYPE=SP(LEAR)(age distance),
// a WEIGHT variable): the loaded rows are the records, an unusable weight is
// counted and not loaded, and the LEAR distance ranges of every subject
// equal R's range(dist()).
#include <algorithm>
#include <cfloat>
#include <iterator>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

struct Row {
  double distance, age;
  std::string subject;
};

std::vector<Row> MaleRows() {
  std::ifstream in(QOR_SHARED_DIR "/data/orthodont.csv");
  std::string line;
  std::getline(in, line);
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string d, a, s, sex;
    std::getline(ss, d, ',');
    std::getline(ss, a, ',');
    std::getline(ss, s, ',');
    std::getline(ss, sex, ',');
    if (sex.find("\"Male\"") == std::string::npos) continue;
    rows.push_back({std::stod(d), std::stod(a), s.substr(1, s.size() - 2)});
  }
  return rows;
}

std::map<std::string, std::pair<double, double>> LearReference() {
  std::ifstream in(QOR_SHARED_DIR "/reference/norva-data/orthodont_male_lear_ranges.csv");
  std::string line;
  std::getline(in, line);
  std::map<std::string, std::pair<double, double>> ref;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string s, lo, hi;
    std::getline(ss, s, ',');
    std::getline(ss, lo, ',');
    std::getline(ss, hi, ',');
    ref[s] = {std::stod(lo), std::stod(hi)};
  }
  return ref;
}

TEST(SubjectReload, RowsCountsAndLearRanges) {
  const std::vector<Row> rows = MaleRows();
  const auto ref = LearReference();
  ASSERT_EQ(rows.size(), 64u);
  ASSERT_EQ(ref.size(), 16u);
  const int N = 64, width = 7;  // 1, age | distance | index | age, distance | w
  const int zeroWeightPos = 5;  // the second observation of the second subject
  EXPECT_EQ(qortest::runInStep([&] {
    auto c = std::make_unique<NrvContext>();
    NrvCovStruct lear{};
    lear.residualSide = 1;
    lear.code = 7;
    lear.order = 12;
    lear.nCoords = 2;
    lear.nEffects = 1;
    lear.isResidualEffect = 1;
    lear.hasContinuous = 1;
    double learWork[2] = {-1, -1};
    lear.learWork = learWork;
    std::vector<int32_t> obsIndex(4), obsPresent(4), used(4), missing(4), missingCounts(N, -1);
    std::vector<double> coords(8), xRows(9), y(4), w(4), record(width);
    lear.obsIndex = obsIndex.data();
    lear.obsPresent = obsPresent.data();
    lear.coordValues = coords.data();
    c->covStructs = &lear;
    c->nCovStructs = 1;
    c->fitForm = 0;
    c->nFixedColumns = 2;
    c->levelizer.responseCount = 1;
    c->nRIndexValues = 1;
    c->nRCoordValues = 2;
    c->haveWeight = 1;
    c->nObsRead = N;
    c->xRows = xRows.data();
    c->yValues = y.data();
    c->weights = w.data();
    c->rowBuffer = record.data();
    c->blockUsedCounts = used.data();
    c->blockMissingCounts = missing.data();
    c->obsMissingCounts = missingCounts.data();
    // Subjects numbered in sorted order, stored by subject.
    std::map<std::string, int> number;
    for (const auto& kv : ref) number.emplace(kv.first, (int)number.size());
    std::vector<int32_t> level(N), perSubject(16, 0);
    std::vector<std::vector<double>> records;
    for (int i = 0; i < N; i++) {
      const Row& r = rows[(size_t)i];
      level[(size_t)i] = number[r.subject];
      perSubject[(size_t)level[(size_t)i]]++;
      records.push_back({1, r.age, r.distance, 0, r.age, r.distance, i == zeroWeightPos ? 0.0 : 1.0});
    }
    ASSERT_EQ(level, [&] {
      std::vector<int32_t> sorted = level;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }());
    SubjectEffectList subjects{};
    int16_t effect[1] = {0};
    int32_t levels[1] = {16};
    subjects.count = 1;
    subjects.effectIndex = effect;
    subjects.levelCount = levels;
    subjects.levelIndex = level.data();
    subjects.levelObsCount = perSubject.data();
    c->repeatedSubjects = &subjects;
    const std::vector<double> blank(width, 0.0);
    nrvutPrefill(c.get(), NRV_UT_DATA, N, blank.data(), width * 8);
    for (int i = 0; i < N; i++) nrvutWrite(c.get(), NRV_UT_DATA, i, records[(size_t)i].data(), width * 8);

    for (int s = 0; s < 16; s++) {
      const int64_t start = c->nextStoragePosition;
      nrvload(c.get());
      EXPECT_EQ(c->currentRSubject, s);
      EXPECT_EQ(c->nBlocks, 1);
      const int expected = s == 1 ? 3 : 4;
      ASSERT_EQ(c->nObsLoaded, expected) << s;
      EXPECT_EQ(used[0], expected);
      EXPECT_EQ(c->nextStoragePosition, start + 4);
      // The loaded rows are the records of the usable observations.
      int F = 0;
      for (int64_t pos = start; pos < start + 4; pos++) {
        if (pos == zeroWeightPos) continue;
        const std::vector<double>& r = records[(size_t)pos];
        EXPECT_EQ(xRows[(size_t)(2 * F)], r[0]);
        EXPECT_EQ(xRows[(size_t)(2 * F + 1)], r[1]);
        EXPECT_EQ(y[(size_t)F], r[2]);
        EXPECT_EQ(w[(size_t)F], r[6]);
        EXPECT_EQ(coords[(size_t)(2 * F)], r[4]);
        EXPECT_EQ(coords[(size_t)(2 * F + 1)], r[5]);
        EXPECT_EQ(obsIndex[(size_t)F], F);  // the "Residual" effect: the place in the subject
        F++;
      }
      if (s == 1) continue;  // one observation fewer than R's subject
      const std::string name = std::next(ref.begin(), s)->first;
      EXPECT_NEAR(learWork[0], ref.at(name).first, 1e-13) << name;
      EXPECT_NEAR(learWork[1], ref.at(name).second, 1e-13) << name;
    }
    // The unusable weight is counted at its position and kept in the running count.
    EXPECT_EQ(missingCounts[4], 0);
    EXPECT_EQ(missingCounts[5], 1);
    EXPECT_EQ(missingCounts[7], 1);
    EXPECT_EQ(missingCounts[8], 0);
  }), 0);
}

}  // namespace
