// The reload of the group's crossproduct record before each likelihood pass
// and the record's write with its zero runs left as gaps. A crossed design:
// a leading factor of na levels (a diagonal block), a second factor whose
// rows reach into it, X = intercept. Whatever a pass did to C, the reload
// must give the record back bit for bit, whether the second factor's rows
// are read back from the record (they reach into many leading columns) or
// put back from the runs kept of them (they reach into few).
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "state/nrv_utility_records.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

namespace {

constexpr int64_t kP = 1, kNa = 300, kNb = 20, kQ = kNa + kNb, kN = kP + kQ + 1;

int64_t PackedSize(int64_t n) { return n * (n + 1) / 2; }
int64_t PackedAt(int64_t i, int64_t j) { return PackedSize(i) + j; }

// The record of the crossed design: rows of the leading factor hold only
// their X part and diagonal; those of the second factor reach into every
// stride-th of its columns.
std::vector<double> CrossedRecord(int64_t stride) {
  std::vector<double> r((size_t)PackedSize(kN), 0.0);
  r[0] = 1000;
  for (int64_t a = 0; a < kNa; a++) {
    r[PackedAt(kP + a, 0)] = 3 + a % 4;
    r[PackedAt(kP + a, kP + a)] = 3 + a % 4;
  }
  for (int64_t b = 0; b < kNb; b++) {
    const int64_t row = kP + kNa + b;
    r[PackedAt(row, 0)] = 50;
    for (int64_t a = b; a < kNa; a += stride) r[PackedAt(row, kP + a)] = 1;
    r[PackedAt(row, row)] = 50;
  }
  for (int64_t j = 0; j < kN; j++) r[PackedAt(kN - 1, j)] = 0.25 * (double)(j % 9) - 1;
  return r;
}

std::vector<uint64_t> BitsOf(const double* x, int64_t n) {
  std::vector<uint64_t> b((size_t)n);
  std::memcpy(b.data(), x, sizeof(double) * (size_t)n);
  return b;
}

// A context of the crossed layout with a work pool of its own.
std::unique_ptr<NrvContext> CrossedContext() {
  static const uint32_t options[4] = {1, 0, 0, 0};
  auto c = std::make_unique<NrvContext>();
  c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
  c->nFixedColumns = kP;
  c->nColsZ = kQ;
  c->mmeyPackedSize = PackedSize(kN);
  return c;
}

struct PassChange {
  const char* what;
  void (*change)(double* C);
};

// What a pass may leave in C: the elimination's changes outside the leading
// block's zeros are put back by the short reload; a written zero of the
// leading block (or a -0.0 there) makes the next reload whole.
const PassChange kPassChanges[] = {
    {"pivots of the leading block, the tail and the response row",
     [](double* C) {
       for (int64_t a = 0; a < kNa; a++) C[PackedAt(kP + a, kP + a)] = 1.0 / (a + 1), C[PackedAt(kP + a, 0)] = -2;
       for (int64_t k = PackedAt(kP + kNa, 0); k < PackedSize(kN); k++) C[k] *= 0.5;
       C[0] = 7;
     }},
    {"fill inside the leading block", [](double* C) { C[PackedAt(kP + 200, kP + 17)] = 0.125; }},
    {"a negative zero inside the leading block", [](double* C) { C[PackedAt(kP + 250, kP + 3)] = -0.0; }},
    {"fill in the second factor's rows over the leading columns",
     [](double* C) {
       for (int64_t a = 0; a < kNa; a++) C[PackedAt(kP + kNa + 5, kP + a)] += 0.5;
     }},
    {"a negative zero in the second factor's rows", [](double* C) { C[PackedAt(kP + kNa + 9, kP + 2)] = -0.0; }},
    {"nothing changed", [](double*) {}},
};

TEST(CrossprodReload, EveryPassStartsFromTheRecordBitForBit) {
  struct Layout {
    int64_t stride;
    bool restKept;
  };
  for (const Layout& layout : {Layout{7, false}, Layout{40, true}}) {
  SCOPED_TRACE(layout.stride);
  ASSERT_EQ(qortest::runInStep([&] {
    auto c = CrossedContext();
    const std::vector<double> record = CrossedRecord(layout.stride);
    nrvutOpen(c.get(), NRV_UT_RAW);
    nrvutWriteFresh(c.get(), NRV_UT_RAW, 0, record.data(), (int64_t)record.size());
    std::vector<double> C(record.size(), -99.0);
    c->crossprod = C.data();
    const std::vector<uint64_t> want = BitsOf(record.data(), (int64_t)record.size());
    // The first reload is whole and finds the leading block.
    nrvReloadCrossprod(c.get());
    EXPECT_EQ(BitsOf(C.data(), (int64_t)C.size()), want);
    EXPECT_EQ(c->rawLeadRows, kNa);
    EXPECT_EQ(c->rawRestRunCount >= 0, layout.restKept);
    for (const PassChange& s : kPassChanges) {
      SCOPED_TRACE(s.what);
      s.change(C.data());
      nrvReloadCrossprod(c.get());
      EXPECT_EQ(BitsOf(C.data(), (int64_t)C.size()), want);
      EXPECT_EQ(c->rawLeadRows, kNa);
    }
    // A new record (the next group, a refit) voids what was kept: its
    // leading rows are no longer zero left of the diagonal.
    std::vector<double> other = record;
    for (int64_t a = 1; a < kNa; a++) other[PackedAt(kP + a, kP + a - 1)] = 0.5;
    nrvutOpen(c.get(), NRV_UT_RAW);
    EXPECT_EQ(c->rawLeadRows, 0);
    nrvutWriteFresh(c.get(), NRV_UT_RAW, 0, other.data(), (int64_t)other.size());
    nrvReloadCrossprod(c.get());
    EXPECT_EQ(BitsOf(C.data(), (int64_t)C.size()), BitsOf(other.data(), (int64_t)other.size()));
    EXPECT_EQ(c->rawLeadRows, 0);
    c->workPool->ops->destroy(c->workPool);
    c->workPool = nullptr;
  }), 0);
  }
}

// Right after the data pass writes the record from C, what is kept of it
// serves the first reload; the degrees of freedom later read the record's
// triangle of [X Z] into a buffer holding anything.
TEST(CrossprodReload, TheRecordKeptAtItsWriteServesTheReloadAndTheReadBack) {
  for (int64_t stride : {7, 40}) {
  SCOPED_TRACE(stride);
  ASSERT_EQ(qortest::runInStep([&] {
    auto c = CrossedContext();
    std::vector<double> C = CrossedRecord(stride);
    const std::vector<uint64_t> want = BitsOf(C.data(), (int64_t)C.size());
    c->crossprod = C.data();
    nrvutOpen(c.get(), NRV_UT_RAW);
    nrvutWriteFresh(c.get(), NRV_UT_RAW, 0, C.data(), (int64_t)C.size());
    nrvKeepRecordLead(c.get());
    EXPECT_EQ(c->rawLeadRows, kNa);
    // The X sweep of the data pass changed the rows of X and y.
    C[0] = 0.001;
    for (int64_t j = 0; j < kN; j++) C[PackedAt(kN - 1, j)] = 3;
    nrvReloadCrossprod(c.get());
    EXPECT_EQ(BitsOf(C.data(), (int64_t)C.size()), want);
    const int64_t n = PackedSize(kP + kQ);
    std::vector<double> B((size_t)n, 0.0);
    for (int64_t k = 0; k < n; k += 3) B[(size_t)k] = -5;
    c->xpxBuffer = B.data();
    c->xpxBufferInRecord = 1;
    nrvKeptCrossproductMaterialize(c.get());
    EXPECT_EQ(BitsOf(B.data(), n), std::vector<uint64_t>(want.begin(), want.begin() + n));
    EXPECT_EQ(c->xpxBufferInRecord, 0);
    c->workPool->ops->destroy(c->workPool);
    c->workPool = nullptr;
  }), 0);
  }
}

// A record that what is kept of it holds whole stays in memory: read back
// whole or in part it is the record, and it goes to its file, readable
// there, as soon as another record of the member is written.
TEST(CrossprodReload, AHeldRecordReadsBackAndGoesToItsFileBeforeAnother) {
  ASSERT_EQ(qortest::runInStep([&] {
    auto c = CrossedContext();
    std::vector<double> C = CrossedRecord(40);
    const int64_t n = (int64_t)C.size();
    const std::vector<uint64_t> want = BitsOf(C.data(), n);
    c->crossprod = C.data();
    nrvutOpen(c.get(), NRV_UT_RAW);
    ASSERT_TRUE(nrvHoldRecord(c.get()));
    std::vector<double> back((size_t)n, 9.0);
    nrvutRead(c.get(), NRV_UT_RAW, 0, back.data(), n * 8);
    EXPECT_EQ(BitsOf(back.data(), n), want);
    const int64_t from = PackedAt(kP + 100, 0), len = PackedSize(kN) - from - 5;
    std::vector<double> part((size_t)len, 9.0);
    nrvutReadPart(c.get(), NRV_UT_RAW, 0, n * 8, from * 8, part.data(), len * 8);
    EXPECT_EQ(BitsOf(part.data(), len), std::vector<uint64_t>(want.begin() + from, want.begin() + from + len));
    EXPECT_EQ(c->rawRecordHeld, 1);
    std::vector<double> other((size_t)n, 0.5);
    nrvutWrite(c.get(), NRV_UT_RAW, 1, other.data(), n * 8);
    EXPECT_EQ(c->rawRecordHeld, 0);
    std::fill(back.begin(), back.end(), 9.0);
    nrvutRead(c.get(), NRV_UT_RAW, 0, back.data(), n * 8);
    EXPECT_EQ(BitsOf(back.data(), n), want);
    nrvutRead(c.get(), NRV_UT_RAW, 1, back.data(), n * 8);
    EXPECT_EQ(BitsOf(back.data(), n), BitsOf(other.data(), n));
    c->workPool->ops->destroy(c->workPool);
    c->workPool = nullptr;
  }), 0);
}

// Zero runs longer than a page are gaps: a run at the start, one at the end
// and a -0.0 inside a run all read back as written, and a later record of
// the member starts where the first ends.
TEST(CrossprodReload, AFreshRecordWithZeroRunsReadsBackAsWritten) {
  ASSERT_EQ(qortest::runInStep([&] {
    auto c = std::make_unique<NrvContext>();
    std::vector<double> r(6000, 0.0);
    r[1500] = 1.5;
    r[1501] = -0.0;
    r[3000] = 2.5;
    r[4100] = -0.0;
    nrvutOpen(c.get(), NRV_UT_RAW);
    nrvutWriteFresh(c.get(), NRV_UT_RAW, 0, r.data(), (int64_t)r.size());
    nrvutWriteFresh(c.get(), NRV_UT_RAW, 1, r.data(), (int64_t)r.size());
    for (int k = 0; k < 2; k++) {
      std::vector<double> back(r.size(), 7.0);
      nrvutRead(c.get(), NRV_UT_RAW, k, back.data(), (int64_t)back.size() * 8);
      EXPECT_EQ(BitsOf(back.data(), (int64_t)back.size()), BitsOf(r.data(), (int64_t)r.size())) << k;
    }
  }), 0);
}

}  // namespace
