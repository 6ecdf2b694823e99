// The hkswp extension: loaded by name, its threaded sweep equals its own
// single-threaded rule, the callback sees each accepted pivot before it changes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "linalg_fixtures.h"
#include "qor/gcb.h"
#include "qor/hkswp.h"
#include "qor/linalg/factorizations.h"
#include "qor_test.h"

using namespace linalgtest;

namespace {

struct CallbackRecord {
  const double* matrix;
  double logDet = 0;
  int count = 0;
  std::string seen;  // previous status bytes handed over
};

void Callback(void* data, int64_t k, char c) {
  CallbackRecord* r = static_cast<CallbackRecord*>(data);
  r->seen.push_back(c);
  if (c != '0') return;
  r->logDet += std::log(std::fabs(r->matrix[k * (k + 3) / 2]));
  r->count++;
}

struct SweepResult {
  std::vector<double> matrix;
  std::string status;
  CallbackRecord record;
};

SweepResult SweepWithExtension(const std::vector<double>& P0, int n, int threads, double tol, int first, int last) {
  SweepResult out;
  out.matrix = P0;
  out.status.assign(n, '0');
  out.record.matrix = out.matrix.data();
  EXPECT_EQ(qortest::runInStep([&] {
              void* word = nullptr;
              auto* x = static_cast<HkswpExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkswp", 5, 0, &word));
              ASSERT_NE(x, nullptr);
              EXPECT_EQ(word, Exported_HKHandle);
              HkswpSettings settings{};
              settings.tolerance = tol;
              settings.threads = threads;
              settings.one = settings.one2 = 1;
              settings.callbackData = &out.record;
              settings.callback = Callback;
              HkswpSweeper* s = x->ops->createSweeper(x, 0, &settings);
              ASSERT_NE(s, nullptr);
              HkswpBlock block{};
              block.n = n;
              block.matrix = out.matrix.data();
              block.status = &out.status[0];
              EXPECT_EQ(s->ops->describeBlocks(s, 0, 1, &block, 0, 0), 0u);
              EXPECT_EQ(s->ops->sweepRange(s, 0, first, last), 0u);
              s->ops->destroy(s);
              x->ops->release(x);
            }),
            0);
  return out;
}

}  // namespace

TEST(Hkswp, ThreadedEqualsItsSingleThreadedRule) {
  std::mt19937_64 g(26);
  const int n = 600;
  auto P0 = RandomSpd(g, n);
  // Log determinant by a second method: the Cholesky factor.
  auto L = P0;
  double ld = 0;
  for (int k = 0; k < n; k++) {
    zchol(k, L.data(), 0.0);
    ld += 2 * std::log(L[Pos(k, k)]);
  }
  SweepResult one = SweepWithExtension(P0, n, 1, 1e-10, 0, n - 1);
  SweepResult four = SweepWithExtension(P0, n, 4, 1e-10, 0, n - 1);
  EXPECT_TRUE(one.matrix == four.matrix);
  EXPECT_EQ(one.status, four.status);
  EXPECT_EQ(one.record.logDet, four.record.logDet);
  EXPECT_EQ(four.status, std::string(n, '1'));
  EXPECT_EQ(four.record.count, n);
  EXPECT_EQ(four.record.seen, std::string(n, '0'));
  EXPECT_NEAR(four.record.logDet, ld, 1e-10 * std::fabs(ld));
}

TEST(Hkswp, ToleranceAsGivenAndRangeOnly) {
  // diag(2, -3, 0.5, 4): a positive tolerance skips the negative pivot, a
  // negative one takes it; pivots outside the range are left alone.
  std::vector<double> P0 = {2, 0, -3, 0, 0, 0.5, 0, 0, 0, 4};
  SweepResult pos = SweepWithExtension(P0, 4, 2, 1e-8, 0, 2);
  EXPECT_EQ(pos.status, "1010");
  EXPECT_EQ(pos.record.count, 2);
  EXPECT_EQ(pos.matrix[2], -3.0);  // not swept and not zeroed
  EXPECT_EQ(pos.matrix[9], 4.0);
  SweepResult neg = SweepWithExtension(P0, 4, 2, -1e-8, 0, 3);
  EXPECT_EQ(neg.status, "1111");
  EXPECT_NEAR(neg.record.logDet, std::log(2.0 * 3.0 * 0.5 * 4.0), 1e-14);
  EXPECT_NEAR(neg.matrix[2], -1.0 / 3.0, 1e-16);
}

// The driver hands the address of Exported_HKHandle as the handle word.
TEST(Hkswp, LoadLeavesTheExportedHandleAlone) {
  qortest::runInStep([] {
    HKHandle* before = Exported_HKHandle;
    auto* x = static_cast<HkswpExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkswp", 5, 0, &Exported_HKHandle));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(Exported_HKHandle, before);
    x->ops->release(x);
  });
}

TEST(Hkswp, RefusesBadRequests) {
  qortest::runInStep([] {
    void* word = nullptr;
    auto* x = static_cast<HkswpExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkswp", 5, 0, &word));
    ASSERT_NE(x, nullptr);
    HkswpSettings settings{};
    HkswpSweeper* s = x->ops->createSweeper(x, 0, &settings);
    EXPECT_NE(s->ops->sweepPivot(s, 0, 0), 0u);  // no block yet
    double m[1] = {1};
    char st[1] = {'0'};
    HkswpBlock block{};
    block.n = 1;
    block.matrix = m;
    block.status = st;
    EXPECT_NE(s->ops->describeBlocks(s, 0, 2, &block, 0, 0), 0u);
    EXPECT_EQ(s->ops->describeBlocks(s, 0, 1, &block, 0, 0), 0u);
    EXPECT_NE(s->ops->sweepPivot(s, 0, 1), 0u);
    EXPECT_NE(s->ops->sweepRange(s, 0, 0, 5), 0u);
    EXPECT_EQ(st[0], '0');
    s->ops->destroy(s);
    x->ops->release(x);
  });
}
