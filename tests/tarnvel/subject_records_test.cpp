// The per-subject records on utility members: dense and compressed records
// written and read back for each type, the keep-leading read, rewinding at
// record 0, the random-effect blocks in both layouts, a record read with
// sizes it was not written with, and the frame of a threaded pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "qor_test.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_state.h"

namespace {

void* openMember() {
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "        ", 8);
  std::memcpy(r.member, "        ", 8);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x4000008;
  r.mode = 1;
  void* f = nullptr;
  EXPECT_FALSE(qorFailed(xcopen(&f, &r)));
  return f;
}

// A state with the four members open, p fixed columns and q random columns.
struct Fixture {
  TvlProcState s{};
  TvlUtilFiles files{};
  TvlSubjectRecordIndex index{};
  TvlSubjectInfo info{};
  explicit Fixture(int64_t subjects, int64_t p = 3, int64_t q = 2) {
    const uint32_t options[4] = {1, 0, 0, 0};
    s.workPool = hkPoolCreate(Exported_HKHandle, options, 0, "test pool");
    files.subjectValues = openMember();
    files.subjectIndexes = openMember();
    files.secondValues = openMember();
    files.secondIndexes = openMember();
    s.utilFiles = &files;
    s.subjectRecordIndex = &index;
    s.subjectInfo = &info;
    s.subjectCount = subjects;
    s.xColumns = p;
    s.subjectRandomColumns = q;
    s.fixedCrossCount = p * (p + 1) / 2;
    s.mmeBlockSize = q * (q + 1) / 2;
    s.thirdBlockSize = 4;
    s.sparsity = 0.5;
  }
  ~Fixture() { s.workPool->ops->destroy(s.workPool); }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 8 * a.size()) == 0;
}

TEST(SubjectRecords, EachTypeRoundTripsDenseAndCompressed) {
  qortest::runInStep([] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Leading part of 6 (types 0 and 1) or 4 (type 3), then a trailing part.
    struct Case {
      int32_t type;
      std::vector<double> record;
      bool compressed;
    } cases[] = {
        {0, {1, 0, 2, 0, 3, 0, 7, 8}, false},        // exactly half zeros: dense
        {0, {0, 0, 2, 0, -0.0, 0, 7, 8}, true},      // -0 counts as zero
        {1, {0, 0, 0, 0, 0, 0, 5}, true},            // all-zero leading part
        {1, {nan, 0, 0, nan, 0, 0, 5}, true},        // a NaN is not a zero: two pairs
        {3, {0, 0, 9, 0, 1, 2}, true},
        {2, {4, 5, 6, 7}, false},
    };
    Fixture f(3);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      const int64_t bytes = 8 * (int64_t)c.record.size();
      // Three subjects: the case's record, a dense one, the case's again.
      std::vector<double> dense(c.record.size(), 1.5);
      ASSERT_EQ(tvlwspr(&f.s, c.type, c.record.data(), 0, bytes), 0);
      ASSERT_EQ(tvlwspr(&f.s, c.type, dense.data(), 1, bytes), 0);
      ASSERT_EQ(tvlwspr(&f.s, c.type, c.record.data(), 2, bytes), 0);
      const int64_t* dir = c.type == 1 || c.type == 3 ? f.index.pairCounts13 : f.index.pairCounts02;
      if (c.compressed) {
        ASSERT_NE(dir, nullptr);
        const int64_t g = c.type <= 1 ? f.s.fixedCrossCount : f.s.thirdBlockSize;
        int64_t nonzero = 0;
        for (int64_t j = 0; j < g; j++) nonzero += !(c.record[j] == 0.0);
        EXPECT_EQ(dir[0], nonzero);
        EXPECT_EQ(dir[1], -1);
      } else if (dir) {
        EXPECT_EQ(dir[0], -1);
      }
      for (int64_t k = 0; k < 3; k++) {
        std::vector<double> back(c.record.size(), -3.0);
        ASSERT_EQ(tvlrspr(&f.s, c.type, back.data(), k, bytes, 0), 0);
        std::vector<double> want = k == 1 ? dense : c.record;
        if (k != 1 && c.compressed)
          for (double& w : want)
            if (w == 0.0) w = 0.0;  // a compressed zero comes back as +0
        EXPECT_TRUE(sameBits(back, want)) << "record " << k;
      }
    }
  });
}

TEST(SubjectRecords, KeepLeadingReadAndRecordsOfOtherSizes) {
  qortest::runInStep([] {
    Fixture f(2);
    const std::vector<double> r = {0, 0, 4, 0, 0, 0, 9, 10};
    ASSERT_EQ(tvlwspr(&f.s, 1, r.data(), 0, 64), 0);
    ASSERT_EQ(tvlwspr(&f.s, 1, r.data(), 1, 64), 0);
    std::vector<double> back(8, -1.0);
    ASSERT_EQ(tvlrspr(&f.s, 1, back.data(), 0, 64, 1), 0);
    EXPECT_EQ(back, (std::vector<double>{-1, -1, -1, -1, -1, -1, 9, 10}));  // the leading part kept
    // The flag counts for type 1 only.
    ASSERT_EQ(tvlwspr(&f.s, 3, r.data(), 0, 48), 0);
    std::vector<double> third(6, -1.0);
    ASSERT_EQ(tvlrspr(&f.s, 3, third.data(), 0, 48, 1), 0);
    EXPECT_EQ(third, (std::vector<double>{0, 0, 4, 0, 0, 0}));
    // A dense record is read whole, flag or not.
    const std::vector<double> full = {1, 2, 3, 4, 5, 6, 9, 10};
    ASSERT_EQ(tvlwspr(&f.s, 1, full.data(), 0, 64), 0);
    ASSERT_EQ(tvlrspr(&f.s, 1, back.data(), 0, 64, 1), 0);
    EXPECT_EQ(back, full);
    // Read as a record with a longer leading part, the pairs would land out
    // of place: refused.
    ASSERT_EQ(tvlwspr(&f.s, 1, r.data(), 0, 64), 0);
    f.s.fixedCrossCount = 1;
    std::vector<double> small(8, 0.0);
    EXPECT_EQ(tvlrspr(&f.s, 1, small.data(), 0, 64, 0), TVL_RECORD_IO_FAILED);
    f.s.fixedCrossCount = 6;
    // Index files that no write of these sizes gives: positions out of order,
    // repeated, past the leading part or negative.
    const std::vector<double> two = {0, 0, 4, 0, 5, 0, 9, 10};
    const int64_t badIndexes[][2] = {{4, 2}, {2, 2}, {2, 6}, {-1, 2}};
    for (const auto& bad : badIndexes) {
      ASSERT_EQ(tvlwspr(&f.s, 1, two.data(), 0, 64), 0);
      ASSERT_EQ(f.index.pairCounts13[0], 2);
      ASSERT_EQ(xcpntd(f.files.secondIndexes, 0.0), 0);
      ASSERT_EQ(xcwrite(f.files.secondIndexes, bad, sizeof bad), 0);
      std::vector<double> d(8, -1.0);
      EXPECT_EQ(tvlrspr(&f.s, 1, d.data(), 0, 64, 0), TVL_RECORD_IO_FAILED) << bad[0] << "," << bad[1];
    }
  });
}

TEST(SubjectRecords, OnlyTheFirstRecordRewinds) {
  qortest::runInStep([] {
    Fixture f(3);
    for (int64_t k = 0; k < 3; k++) {
      const std::vector<double> r(7, (double)(k + 1));
      ASSERT_EQ(tvlwspr(&f.s, 0, r.data(), k, 56), 0);
    }
    // Record 0, then record 1 twice: the second read continues at record 2.
    std::vector<double> d(7);
    for (int64_t k : {0, 1, 1}) ASSERT_EQ(tvlrspr(&f.s, 0, d.data(), k, 56, 0), 0);
    EXPECT_EQ(d, std::vector<double>(7, 3.0));
    ASSERT_EQ(tvlrspr(&f.s, 0, d.data(), 0, 56, 0), 0);
    EXPECT_EQ(d, std::vector<double>(7, 1.0));
  });
}

TEST(SubjectRecords, RandomEffectBlocksInBothLayouts) {
  qortest::runInStep([] {
    // p = 2, q = 2: g = 3 fixed values, then row 0: 2 crossproducts and 1
    // block value, row 1: 2 crossproducts and 2 block values.
    Fixture f(3, 2, 2);
    const std::vector<double> r = {1, 2, 3, 10, 11, 100, 20, 21, 200, 201};
    for (int64_t k = 0; k < 2; k++) ASSERT_EQ(tvlwspr(&f.s, 1, r.data(), k, 80), 0);
    std::vector<double> work(10), block(3);
    for (int64_t k = 0; k < 2; k++) {
      ASSERT_EQ(tvlrmi(&f.s, block.data(), work.data(), k, 80), 0);
      EXPECT_EQ(block, (std::vector<double>{100, 200, 201}));
    }
    // First strategy without combined equations: the member holds the blocks
    // of the subjects with observations only.
    f.s.likStrategy = 1;
    int64_t counts[3] = {2, 0, 5};
    f.info.obsCounts = counts;
    const double blocks[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(xcpntd(f.files.secondValues, -2.0), 0);  // emptied
    ASSERT_EQ(xcwrite(f.files.secondValues, blocks, sizeof blocks), 0);
    const std::vector<std::vector<double>> want = {{1, 2, 3}, {0, 0, 0}, {4, 5, 6}};
    for (int64_t k = 0; k < 3; k++) {
      ASSERT_EQ(tvlrmi(&f.s, block.data(), work.data(), k, 80), 0);
      EXPECT_EQ(block, want[(size_t)k]) << k;
    }
    counts[1] = 1;  // now the third block is one the member does not hold
    for (int64_t k = 0; k < 3; k++) EXPECT_EQ(tvlrmi(&f.s, block.data(), work.data(), k, 80), k == 2 ? TVL_RECORD_IO_FAILED : 0);
  });
}

// Ten times the subjects takes about ten times the work; a pass that does
// anything per record over all subjects takes a hundred times. Measured in
// processor time of this thread, the best of up to three tries, so that
// neither a loaded machine nor a sanitizer's slowness moves the ratio.
TEST(SubjectRecords, APassOverManySubjectsTakesLinearTime) {
  qortest::runInStep([] {
    auto pass = [](int64_t subjects) {
      Fixture f(subjects, 4, 2);
      std::vector<double> r(16, 0.0);
      r[3] = 1;
      const double t0 = qortest::threadCpuSeconds();
      for (int64_t k = 0; k < subjects; k++) EXPECT_EQ(tvlwspr(&f.s, 0, r.data(), k, 128), 0);
      std::vector<double> back(16);
      for (int64_t k = 0; k < subjects; k++) EXPECT_EQ(tvlrspr(&f.s, 0, back.data(), k, 128, 0), 0);
      EXPECT_EQ(back, r);
      return qortest::threadCpuSeconds() - t0;
    };
    double small = pass(10000), large = pass(100000);
    for (int i = 1; i < 3 && !(large < 30 * small + 0.01); i++) {
      small = std::min(small, pass(10000));
      large = std::min(large, pass(100000));
    }
    EXPECT_LT(large, 30 * small + 0.01) << small << " s for 10000 subjects";
  });
}

TEST(SubjectRecords, ThreadedPassFrame) {
  qortest::runInStep([] {
    Fixture f(2);
    TvlThreadBuffers t{};
    TvlThreadBuffer records[2]{};
    void* jobBuffers[2] = {&records[0], &records[1]};
    t.count = 2;
    t.records = records;
    t.jobBuffers = jobBuffers;
    t.passCounters[0] = 7;
    t.passWord = 3;
    t.busy = 1;
    const uint32_t options[4] = {1, 0, 0, 0};
    records[0].pool = hkPoolCreate(Exported_HKHandle, options, 0, "thread pool");
    records[0].buffers[2] = records[0].pool->ops->allocate(records[0].pool, 64, 0);
    f.s.threads = &t;
    f.s.currentSubject = 5;
    f.s.subjectOrdinal = 9;
    f.info.processingIndex = 2;
    double n = 4;
    f.s.symbolN = &n;
    ZcthreadJob job;
    std::memset(&job, 0x5A, sizeof job);
    tvlthri(&f.s, &job, 0);
    EXPECT_EQ(job.bufferCount, 2);
    EXPECT_EQ(job.buffers, jobBuffers);
    EXPECT_EQ(job.fill, nullptr);
    EXPECT_EQ(job.endPointer, nullptr);
    EXPECT_EQ(t.passCounters[0], 0);
    EXPECT_EQ(t.passWord, 0);
    EXPECT_EQ(f.s.currentSubject, 0);
    EXPECT_EQ(f.s.subjectOrdinal, 0);
    EXPECT_EQ(f.info.processingIndex, -1);
    EXPECT_EQ(f.info.savedProcessingIndex, 2);
    EXPECT_EQ(n, 0);
    f.info.processingIndex = 2;
    tvlthri(&f.s, &job, 1);  // sub-subjects kept
    EXPECT_EQ(f.info.processingIndex, 2);
    tvlthrf(&f.s);
    EXPECT_EQ(records[0].pool, nullptr);
    EXPECT_EQ(records[0].buffers[2], nullptr);
    EXPECT_EQ(t.busy, 0);
    EXPECT_EQ(t.currentIndex, -1);
  });
}

}  // namespace
