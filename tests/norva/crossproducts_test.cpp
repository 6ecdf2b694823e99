// Per-subject crossproducts of the orthodont Male group (random intercept,
// SUBJECT=Subject) against R's crossprod() of each subject's [1 age 1
// distance], and the assembled equations against crossprod(cbind(1, age, Z));
// subjects arriving interleaved give the same records.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cblas.h>

#include "crossprod/nrv_accumulate.h"
#include "state/nrv_utility_records.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// The subject is a number from 0 to 15, not the name in the data: it selects the record in the
// utility member, so it has to stay below nSubjects.
struct Obs {
  double distance, age;
  int subject;
};

// The header line is dropped and quotes stay part of a field, so callers compare or strip them. A
// file that cannot be opened gives no rows, which the count checks in the test turn into a
// failure.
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
  // Names are collected first and numbered afterwards, because a number is the name's rank among
  // all names and is not known until the last row is in. The map's sorted order supplies the
  // ranks; repeated names leave a single entry.
  for (const auto& r : raw) number->emplace(r.first, 0);
  int k = 0;
  for (auto& kv : *number) kv.second = k++;  // sorted level order
  for (const auto& r : raw) rows.push_back({r.second.first, r.second.second, number->at(r.first)});
  return rows;
}

// Runs the accumulation over the observations in the given order; returns
// the 16 subject records and the assembled equations.
// With buffered, rows go through a buffer of 5 (so that buffers fill and
// subjects change inside them); with kept, the buffer also holds every
// subject's record until the pass finishes.
void Accumulate(const std::vector<Obs>& rows, std::vector<std::vector<double>>* records, std::vector<double>* mme,
                bool buffered = false, bool kept = false) {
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
    // One row is [X Z y] with 2 + 1 + 1 = 4 columns, so its packed triangle has 4 * 5 / 2 = 10
    // entries, or 80 bytes. X alone gives 2 * 3 / 2 = 3, and the 18 columns of the equations give
    // 18 * 19 / 2 = 171.
    c->mmeyPackedSize = 10;
    c->xpxPackedSize = 3;
    std::vector<double> cross(10, 0.0), v(4), assembled(171, 0.0);
    c->crossprod = cross.data();
    c->valueRow = v.data();
    c->mmeAssembled = assembled.data();
    // Sixteen zero records are laid down before any row arrives, so that a subject's record exists
    // whatever order the subjects come in.
    nrvutPrefill(c.get(), NRV_UT_RAW, 16, cross.data(), 80);
    std::vector<double> bufferRows(5 * 4), block(16);
    std::vector<double> keptRecords(16 * 10, 0.0);
    NrvCrossBuffer buffer{bufferRows.data(), block.data(), 5, 0, 4, 0, kept ? keptRecords.data() : nullptr};
    for (const Obs& o : rows) {
      // The order is the two X columns, the Z intercept, then the response; the packed index k of
      // a record rests on it. Entry 8 (row 3, column 1) is the sum of distance * age.
      const double record[4] = {1, o.age, 1, o.distance};
      const int32_t subject[1] = {o.subject};
      nrvAccumulateBuffered(c.get(), buffered ? &buffer : nullptr, record, 1.0, subject, nullptr, o.subject);
    }
    // Rows may still wait in the buffer after the loop, and with kept the records are in memory.
    // Both have to be settled before the equations are assembled and the records are read from the
    // member below.
    if (buffered) nrvCrossBufferFinish(c.get(), &buffer);
    nrvAssembleBySubjectBuffered(c.get(), buffered ? &buffer : nullptr, 1);
    records->clear();
    for (int s = 0; s < 16; s++) {
      std::vector<double> r(10);
      // Records are found by byte offset: subject 3 starts at 3 * 80 = 240.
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
    // The tolerance is relative to the reference value, so a reference of zero would demand an
    // exact zero.
    EXPECT_NEAR(records[(size_t)s][(size_t)k], std::stod(f[4]), 1e-12 * std::fabs(std::stod(f[4]))) << f[0] << " " << k;
    checked++;
  }
  // 16 subjects times 10 entries: a missing or short reference file fails here instead of passing
  // with nothing compared.
  EXPECT_EQ(checked, 160);
  checked = 0;
  for (const auto& f : Csv(QOR_SHARED_DIR "/reference/norva-data/orthodont_male_mme.csv")) {
    if (f[0] != "0") continue;
    const int k = std::stoi(f[2]);
    // Z columns of two different subjects share no row, so their entry, such as k = 8 (row 3,
    // column 2), is zero and has to match exactly.
    EXPECT_NEAR(mme[(size_t)k], std::stod(f[5]), 1e-12 * std::fabs(std::stod(f[5]))) << k;
    checked++;
  }
  EXPECT_EQ(checked, 171);
  // Subjects arriving interleaved (2, 1, 2, ...): the same records.
  std::vector<Obs> shuffled = rows;
  // Sorting by age alone puts the subjects' rows apart; the stable sort keeps the order within an
  // age fixed, so the run is repeatable.
  std::stable_sort(shuffled.begin(), shuffled.end(), [](const Obs& a, const Obs& b) { return a.age < b.age; });
  std::vector<std::vector<double>> again;
  std::vector<double> mme2;
  Accumulate(shuffled, &again, &mme2);
  for (int s = 0; s < 16; s++)
    for (int k = 0; k < 10; k++)
      EXPECT_NEAR(again[(size_t)s][(size_t)k], records[(size_t)s][(size_t)k], 1e-12 * std::fabs(records[(size_t)s][(size_t)k]));
  EXPECT_EQ(mme2.size(), mme.size());
  // A buffer of rows at a time, with the records in the utility file or kept
  // in memory: the same records to rounding, sorted or not.
  for (int kept = 0; kept < 2; kept++)
  for (const std::vector<Obs>* order : {&rows, static_cast<const std::vector<Obs>*>(&shuffled)}) {
    SCOPED_TRACE(kept);
    std::vector<std::vector<double>> buffered;
    std::vector<double> mme3;
    Accumulate(*order, &buffered, &mme3, true, kept == 1);
    for (int s = 0; s < 16; s++)
      for (int k = 0; k < 10; k++)
        EXPECT_NEAR(buffered[(size_t)s][(size_t)k], records[(size_t)s][(size_t)k],
                    1e-13 * std::fabs(records[(size_t)s][(size_t)k]))
            << s << " " << k;
    for (size_t k = 0; k < mme.size(); k++) EXPECT_NEAR(mme3[k], mme[k], 1e-13 * std::fabs(mme[k])) << k;
  }
}

// One group matrix of order 301 from 1000 weighted rows: the buffered sums
// equal the rank-one sums to rounding, and the BLAS threads change no bit.
TEST(Crossproducts, BufferedSumsDoNotDependOnTheThreadCount) {
  const int32_t p = 60, q = 240, m = p + q + 1, n = 1000;
  auto run = [&](bool buffered, int threads) {
    std::vector<double> cross((size_t)m * (m + 1) / 2, 0.0);
    // This setting holds for the whole process, so the test saves the count before its first run
    // and puts it back after the last.
    openblas_set_num_threads(threads);
    EXPECT_EQ(qortest::runInStep([&] {
      auto c = std::make_unique<NrvContext>();
      NrvCovStruct d{};
      d.dim = q;
      d.blockSubjects = 1;
      d.nColumns = q;
      d.subjectEntry = -1;
      d.groupEntry = -1;
      c->covStructs = &d;
      c->nCovStructs = 1;
      c->nFixedColumns = p;
      c->nColsZ = q;
      c->levelizer.responseCount = 1;
      LevelizeModel random{};
      random.columnCount = q;
      c->randomModel = &random;
      c->mmeyPackedSize = (int64_t)m * (m + 1) / 2;
      std::vector<double> v((size_t)m), record((size_t)m), rowsBuf(64 * (size_t)m), block((size_t)m * m);
      NrvCrossBuffer buffer{rowsBuf.data(), block.data(), 64, 0, m, 0, nullptr};
      c->crossprod = cross.data();
      c->valueRow = v.data();
      // The fixed seed gives every run the same rows, so differences can come only from buffering
      // or threads. Unsigned overflow wraps by definition, and the top 53 bits scaled by 2^53 give
      // values from -0.5 up to but not including 0.5.
      uint64_t x = 12345;
      for (int32_t r = 0; r < n; r++) {
        for (int32_t j = 0; j < m; j++) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          record[(size_t)j] = (double)(x >> 11) / 9007199254740992.0 - 0.5;
        }
        nrvAccumulateBuffered(c.get(), buffered ? &buffer : nullptr, record.data(), 1.0 + r % 3, nullptr, nullptr, 0);
      }
      // 1000 rows do not fill buffers of 64 evenly: 15 * 64 = 960 leaves 40, which would be absent
      // from cross without this flush.
      nrvCrossBufferFlush(c.get(), buffered ? &buffer : nullptr);
    }), 0);
    return cross;
  };
  const int saved = openblas_get_num_threads();
  const std::vector<double> single = run(false, 1), one = run(true, 1), four = run(true, 4);
  openblas_set_num_threads(saved);
  ASSERT_EQ(one.size(), single.size());
  size_t differing = 0;
  for (size_t k = 0; k < one.size(); k++) {
    // Products of values of both signs can nearly cancel, where a purely relative bound would be
    // too strict; below magnitude 1 the bound is therefore 1e-12 absolute.
    EXPECT_NEAR(one[k], single[k], 1e-12 * std::max(1.0, std::fabs(single[k]))) << k;
    // Here equality is exact, unlike the line above. Differences are counted, so a failure reports
    // one number and not up to 301 * 302 / 2 = 45451 messages.
    differing += one[k] != four[k];
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
