// Work memory of the fit: the areas and their sizes for models without RANDOM
// effects, with RANDOM effects only and with both, the size check before any
// allocation, and the areas of the second pool after convergence.
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "driver/nrv_stages.h"
#include "memory/nrv_area.h"
#include "memory/nrv_pass_areas.h"
#include "norva_fixture.h"
#include "qor/hk_handle.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_work_memory_test {

namespace {

// A pool that remembers the size of every block and refuses large ones.
struct RecordingPool {
  HKPool base;
  std::map<void*, int64_t> sizes;
  int64_t allocations = 0;
  bool destroyed = false;
  static void Destroy(HKPool* p) {
    RecordingPool* r = reinterpret_cast<RecordingPool*>(p);
    for (auto& kv : r->sizes) std::free(kv.first);
    r->sizes.clear();
    r->destroyed = true;
  }
  static void* Allocate(HKPool* p, int64_t size, uint32_t flags) {
    RecordingPool* r = reinterpret_cast<RecordingPool*>(p);
    r->allocations++;
    if (size > (int64_t)1 << 26) return nullptr;
    void* b = (flags & HK_ALLOC_ZERO) ? std::calloc(1, (size_t)size) : std::malloc((size_t)size);
    r->sizes[b] = size;
    return b;
  }
  static void Free(HKPool* p, void* b) {
    RecordingPool* r = reinterpret_cast<RecordingPool*>(p);
    r->sizes.erase(b);
    std::free(b);
  }
  static const HKPoolOps kOps;
  RecordingPool() { base.ops = &kOps; }
  ~RecordingPool() {
    if (!destroyed) Destroy(&base);
  }
  // Elements of 8 bytes in the block, -1 when the block is not this pool's.
  int64_t Doubles(const void* b) const {
    auto it = sizes.find(const_cast<void*>(b));
    return it == sizes.end() ? -1 : it->second / 8;
  }
};
const HKPoolOps RecordingPool::kOps = {RecordingPool::Destroy, RecordingPool::Allocate, RecordingPool::Free};

// p = 2, q = 3 (one VC block of 3 columns), a residual UN block of order 4,
// 5 subjects of at most 4 observations, k = 1 + 10 parameters.
struct Model {
  std::unique_ptr<NrvContext> c = std::make_unique<NrvContext>();
  NrvCovStruct d[2] = {};
  NrvDfRecord df{};
  RecordingPool A, B;
  explicit Model(int fitForm) {
    c->fitForm = fitForm;
    c->nFixedColumns = 2;
    c->nColsXY = 3;
    c->nColsZ = fitForm == 0 ? 0 : 3;
    c->nColsXZY = 2 + c->nColsZ + 1;
    c->nColsMme = 2 + c->nColsZ;
    c->nColsMmeY = c->nColsMme + 1;
    c->xpxPackedSize = 3;
    c->xyPackedSize = 6;
    c->maxObsPerSubject = 4;
    c->maxRespObsPerRSubject = 4;
    c->maxObsPerRSubject = 4;
    c->nSubjects = 5;
    c->maxSubjectBlocks = 1;
    c->gDiagonal = 1;
    int n = 0;
    if (fitForm != 0) {
      d[n].code = 1;
      d[n].dim = 3;
      d[n].nParms = 1;
      d[n].nColumns = 3;
      d[n].blockSubjects = 1;
      n++;
    }
    if (fitForm != 1) {
      d[n].code = 3;
      d[n].dim = 4;
      d[n].nParms = 10;
      d[n].residualSide = 1;
      n++;
    }
    c->covStructs = d;
    c->nCovStructs = n;
    c->nCovParms = fitForm == 0 ? 10 : fitForm == 1 ? 1 : 11;
    c->nCovParmsAll = c->nCovParms + 1;
    c->residualMethod = fitForm == 0 ? 1 : 2;
    c->iterate = 1;
    c->workPool = &A.base;
    c->workPool2 = &B.base;
    c->dfRecord = &df;
    if (fitForm != 0) {
      static LevelizeModel repeated{};
      if (fitForm == 2) c->repeatedModel = &repeated;
    }
  }
  int64_t Run(int32_t (*stage)(NrvContext*)) {
    return qortest::runInStep([&] { EXPECT_EQ(stage(c.get()), 0); });
  }
};

TEST(WorkMemory, AreasWithoutRandomEffects) {
  Model m(0);
  ASSERT_EQ(m.Run(nrvmem), 0);
  NrvContext& c = *m.c;
  const int64_t k = 10, K = 11, kp = 55, kh = kp + K;
  EXPECT_EQ(c.covParmPackedSize, kp);
  EXPECT_EQ(c.covParmWorkSize, kh);
  EXPECT_EQ(c.rPackedSize, 10);
  EXPECT_EQ(c.nResidualParms, 10);
  EXPECT_EQ(m.A.Doubles(c.covGrad), k);
  EXPECT_EQ(m.A.Doubles(c.covHessStore), (k + 3) * (k + 2) / 2);
  EXPECT_EQ(c.covHessTail, c.covHessStore + kp);
  EXPECT_EQ(m.B.Doubles(c.optWork), 5 * K + kh);
  EXPECT_EQ(m.B.Doubles(c.optWorkB), kp + 4 * K);
  EXPECT_EQ(m.A.Doubles(c.covParmSquare), K * K);
  EXPECT_EQ(m.A.Doubles(c.sweepMatrix), 6);
  EXPECT_EQ(m.B.Doubles(c.xRows), 2 * 4 + 1);
  EXPECT_EQ(m.B.Doubles(c.rBlock), 10);
  EXPECT_EQ(m.B.Doubles(c.rSquare), 16);
  EXPECT_EQ(m.B.Doubles(c.rDerivWork), 10 * k);
  EXPECT_EQ(m.B.Doubles(c.intWork) * 2, k);  // int32
  EXPECT_EQ(m.A.Doubles(m.d[0].obsIndex) * 2, 4);
  EXPECT_EQ(m.A.Doubles(c.parmSide) * 2, 10);
  EXPECT_EQ(c.parmSide[0] + c.parmSide[9], 2);
  // It stops after the per-subject areas: nothing of the G side.
  EXPECT_EQ(c.gMatrix, nullptr);
  EXPECT_EQ(c.gDerivA, nullptr);
}

TEST(WorkMemory, AreasOfTheGSide) {
  Model one(1), two(2);
  ASSERT_EQ(one.Run(nrvmem), 0);
  ASSERT_EQ(two.Run(nrvmem), 0);
  // fitForm 1: no per-subject areas; the G side with a diagonal G.
  EXPECT_EQ(one.c->xRows, nullptr);
  EXPECT_EQ(one.A.Doubles(one.c->gMatrix), 3);
  EXPECT_EQ(one.c->gPackedSize, 6);
  EXPECT_EQ(one.B.Doubles(one.c->gSquare), 6);
  EXPECT_EQ(one.B.Doubles(one.c->vecWorkA), 6);
  EXPECT_EQ(one.c->xxWork, nullptr);
  // fitForm 2: both sides; the square areas of G and of the equations.
  EXPECT_EQ(two.B.Doubles(two.c->xRows), 9);
  EXPECT_EQ(two.B.Doubles(two.c->zRows), 12);
  EXPECT_EQ(two.B.Doubles(two.c->gSquare), 9);
  EXPECT_EQ(two.B.Doubles(two.c->xxWork), 4);
  EXPECT_EQ(two.B.Doubles(two.c->zzWork), 9);
  EXPECT_EQ(two.B.Doubles(two.c->rParmZ), 3 * 10);
  EXPECT_EQ(two.B.Doubles(two.c->rParmXZ), 2 * 3 * 10);
  EXPECT_EQ(two.c->nResidualParms, 10);
  EXPECT_EQ(two.c->parmSide[0], 0);
  EXPECT_EQ(two.c->parmSide[1], 1);
}

TEST(WorkMemory, KenwardRogerAreas) {
  for (int diagonal = 0; diagonal <= 1; diagonal++) {
    Model m(1);
    m.c->ddfMethod = 4;
    m.c->gDiagonal = (int16_t)diagonal;
    m.c->needFullMme = 1;
    m.c->fullMmePackedSize = 15;
    m.c->fullMmeyPackedSize = 21;
    ASSERT_EQ(m.Run(nrvmem), 0);
    const NrvDfRecord& df = m.df;
    // residualMethod 2: one matrix per parameter with the residual variance.
    EXPECT_EQ(df.krCount, 2);
    EXPECT_EQ(df.krOrder, 5);
    EXPECT_EQ(df.krSize, 15);
    EXPECT_EQ(m.A.Doubles(df.krDerivs[1]), 15);
    EXPECT_EQ(m.A.Doubles(df.krPairs[2]), 15);
    EXPECT_EQ(m.A.Doubles(df.krSquare), 25);
    EXPECT_EQ(m.A.Doubles(df.krWork), (2 + 3) * 15);
    // A diagonal G needs no G work area.
    if (diagonal) {
      EXPECT_EQ(df.krGWork, nullptr);
    } else {
      EXPECT_EQ(m.A.Doubles(df.krGWork), 6 * 2);
    }
  }
}

TEST(WorkMemory, TheGPackedSizeIsCheckedBeforeAnyAllocation) {
  // q(q+1)/2 just above 2^53 for q = 2^27.
  Model big(1);
  big.c->nColsZ = 134217728;
  qortest::clearLog();
  EXPECT_EQ(big.Run(nrvmem), QOR_RC_NO_MEMORY);
  EXPECT_TRUE(nrvtest::logged(337, 349));
  EXPECT_EQ(big.A.allocations + big.B.allocations, 0);
  // One column fewer passes the check (the pool refuses the areas later).
  Model fits(1);
  fits.c->nColsZ = 134217727;
  qortest::clearLog();
  EXPECT_EQ(fits.Run(nrvmem), QOR_RC_NO_MEMORY);
  EXPECT_FALSE(nrvtest::logged(337, 349));
  EXPECT_EQ(fits.c->gPackedSize, (int64_t)134217727 * 134217728 / 2);
  EXPECT_GT(fits.A.allocations, 0);
}

TEST(WorkMemory, TheSecondPoolIsGivenBackAndStaysGone) {
  Model m(2);
  m.c->printSolution = 1;
  ASSERT_EQ(m.Run(nrvmem), 0);
  ASSERT_NE(m.c->xRows, nullptr);
  ASSERT_EQ(m.Run(nrvmemf), 0);
  NrvContext& c = *m.c;
  EXPECT_TRUE(m.B.destroyed);
  EXPECT_EQ(c.workPool2, nullptr);
  for (const double* f : {c.xRows, c.zRows, c.rBlock, c.gWork, c.gSquare, c.zzWork, c.rParmZ, c.vecWorkA})
    EXPECT_EQ(f, nullptr);
  EXPECT_EQ(m.A.Doubles(c.mmeRow), 6);
  EXPECT_EQ(m.A.Doubles(c.optWork), 12);
  EXPECT_EQ(m.A.Doubles(c.optWorkB), 24);
  EXPECT_EQ(m.A.Doubles(c.xxWork), 4);  // 2 p2 for p2 = 2
  // A later request for an area of the second pool ends the step with 1016.
  EXPECT_EQ(qortest::runInStep([&] { nrvTakeWork2(&c, 10, 8); }), QOR_RC_NO_MEMORY);
  // With the PRIOR statement the pool stays and the row goes back into it.
  Model prior(2);
  prior.c->havePrior = 1;
  ASSERT_EQ(prior.Run(nrvmem), 0);
  double* row = prior.c->mmeRow;
  ASSERT_EQ(prior.Run(nrvmemf), 0);
  EXPECT_FALSE(prior.B.destroyed);
  EXPECT_EQ(prior.B.Doubles(row), -1);
  EXPECT_NE(prior.c->xRows, nullptr);
}

// The pass areas of the crossed design without SUBJECT= (one subject of
// 10^5 rows, 1050 random-effect columns): the equations of that one subject
// need nothing of its length, so the areas fit a pool of 64 MiB; a form that
// whitens the subject's rows (a G that is not diagonal, or an R side) needs
// q x n, and the refusal names the request.
TEST(WorkMemory, PassAreasFollowTheFormThatReadsThem) {
  struct Case {
    int fitForm;
    int16_t diagonal;
    int16_t noBound;
    bool vBased;
  };
  const Case cases[] = {{1, 1, 0, false}, {1, 0, 0, true}, {1, 1, 1, true}, {2, 1, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "fitForm " << k.fitForm << " diagonal " << k.diagonal << " nobound " << k.noBound);
    Model m(k.fitForm);
    m.c->gDiagonal = k.diagonal;
    m.c->noBound = k.noBound;
    ASSERT_EQ(m.Run(nrvmem), 0);
    m.c->nColsZ = 1050;
    m.c->nColsMme = 2 + 1050;
    m.c->nColsMmeY = m.c->nColsMme + 1;
    m.c->nSubjects = 1;
    m.c->maxObsPerSubject = 100000;
    qortest::clearLog();
    const int64_t rc = m.Run(nrvPassAreas);
    if (!k.vBased) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(m.c->wZt, nullptr);
      EXPECT_EQ(m.c->blockR, nullptr);
      EXPECT_EQ(m.c->rFullMatrix, nullptr);
      EXPECT_EQ(m.A.Doubles(m.c->mMatrix), 1050 * 1051 / 2);
      EXPECT_FALSE(nrvtest::logged(1, 16));
      continue;
    }
    EXPECT_EQ(rc, QOR_RC_NO_MEMORY);
    const qor::host::LogEntry* e = qortest::findMessage(1, 16);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->args.size(), 2u);
    // The first area refused is wZt, q x n doubles, in whole kilobytes.
    EXPECT_EQ(e->args[0], std::to_string((1050LL * 100000 * 8 + 1023) / 1024));
  }
  // A subject-wise form with subjects of 4 rows takes its q x n area.
  Model small(1);
  small.c->gDiagonal = 0;
  ASSERT_EQ(small.Run(nrvmem), 0);
  ASSERT_EQ(small.Run(nrvPassAreas), 0);
  EXPECT_EQ(small.A.Doubles(small.c->wZt), 3 * 4);
}

}  // namespace

}  // namespace norva_work_memory_test
