// The post-fit service core on a small registry fixture: the entry and its
// records, registration by reference, copy, hand-over and immediate write,
// the renewal at each BY group and pass, the release of single kinds, the
// statement-kind order of the dispatch and the out-of-memory protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_eft.h"
#include "qor/hypotheses/eft_contain_info.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

// A levelized model of p columns and two effects, enough for the registry.
struct ModelFixture {
  LevelizeEffect effects[3];
  LevelizeModel model;
  LevelizeHandle handle;
  explicit ModelFixture(int32_t p) {
    std::memset(effects, 0, sizeof effects);
    std::memset(&model, 0, sizeof model);
    std::memset(&handle, 0, sizeof handle);
    model.columnCount = p;
    model.effectCount = 2;
    model.effects = effects;
    handle.model = &model;
  }
};

// A Satterthwaite record of one covariance parameter and two derivative values.
struct SatterthwaiteRecord {
  double w[1] = {0.5};
  double d0[2] = {1, 2};
  double* first[1] = {d0};
  OskKRSatInfo kr;
  SatterthwaiteRecord() {
    std::memset(&kr, 0, sizeof kr);
    kr.method = 4;
    kr.covParmCount = 1;
    kr.derivLength = 2;
    kr.bOrder = 2;
    kr.w = w;
    kr.firstDer = first;
  }
};

struct Service {
  OskContext b;
  ModelFixture fx;
  explicit Service(int32_t p = 3) : fx(p) {
    std::memset(&b, 0, sizeof b);
    EXPECT_EQ(oskEntry(&b), 0);
    b.stores->model = &fx.handle;
  }
};

TEST(OskEntry, FillsTheTableStoresTolerancesAndTearsDown) {
  qortest::runInStep([] {
    Service s;
    OskContext& b = s.b;
    ASSERT_NE(b.ops, nullptr);
    const void* const* slots = reinterpret_cast<const void* const*>(b.ops);
    for (int i = 0; i < 17; i++) EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(b.stores->tolerances[0], 1e-13);
    EXPECT_EQ(b.stores->tolerances[3], 709.782712893384);
    EXPECT_EQ(b.stores->tolerances[9], 1e-8);
    EXPECT_EQ(b.stores->tolerances[10], 1e-4);
    for (double v : b.stores->fitStats->stats) EXPECT_TRUE(qorIsMissing(v));
    EXPECT_EQ(b.stores->fitStats->scale, 1.0);
    EXPECT_TRUE(qorIsMissing(b.alpha));
    EXPECT_TRUE(qorIsMissing(b.linkPower));
    EXPECT_NE(b.servicePool, nullptr);
    EXPECT_NE(b.objectPool, nullptr);
    EXPECT_NE(b.byModelPool, nullptr);
    EXPECT_NE(b.hkPool, nullptr);
    // A second entry keeps the table, stores and template path.
    OskOps* ops = b.ops;
    OskStores* stores = b.stores;
    EXPECT_EQ(oskEntry(&b), 0);
    EXPECT_EQ(b.ops, ops);
    EXPECT_EQ(b.stores, stores);
    // Without a store option no store is created, and that is no failure.
    EXPECT_EQ(b.ops->oskInitStores(&b, -1, nullptr), 0);
    EXPECT_EQ(b.stores->outputStore, nullptr);
    EXPECT_EQ(b.ops->oskTerminate(&b, 0), 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof b; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  });
}

TEST(OskRegistry, ModesKeepCopyOrTakeOverAndResetRenewsTheRegistry) {
  qortest::runInStep([] {
    Service s(3);
    OskContext& b = s.b;
    double estimates[3] = {1, 2, 3};
    double cov[6] = {1, 0.5, 2, 0.25, 0.125, 3};
    EXPECT_EQ(zoskreg(&b, OSK_PARAMETERS, estimates, 0), 0);
    EXPECT_EQ(zoskreg(&b, OSK_COVARIANCE, cov, 1), 0);
    OskObjectEntry* e3 = oskEntryOf(&b, 3);
    OskObjectEntry* e6 = oskEntryOf(&b, 6);
    ASSERT_TRUE(e3 && e6);
    EXPECT_EQ(e3->data, estimates);
    EXPECT_EQ(e3->count, 3);
    EXPECT_EQ(e3->owned, 0);
    EXPECT_NE(e6->data, cov);
    EXPECT_EQ(e6->owned, 1);
    EXPECT_EQ(e6->shape, 0);
    EXPECT_EQ(std::memcmp(e6->data, cov, sizeof cov), 0);
    // A hand-over: the array lies in the object pool and becomes the registry's.
    double* xpx = static_cast<double*>(oskAlloc(&b, static_cast<MemPool*>(b.objectPool), 8 * 6, 8198));
    EXPECT_EQ(zoskreg(&b, OSK_XPX, xpx, 'L'), 0);
    EXPECT_EQ(oskEntryOf(&b, 7)->data, xpx);
    EXPECT_EQ(oskEntryOf(&b, 7)->owned, 1);
    // Kind 9 is a full square; kinds 4 and 5 never register; no store: 'C' fails.
    std::vector<double> h(9, 0.0);
    EXPECT_EQ(zoskreg(&b, OSK_HERMITE, h.data(), 0), 0);
    EXPECT_EQ(oskEntryOf(&b, 9)->shape, 1);
    EXPECT_EQ(oskEntryOf(&b, 9)->count, 9);
    EXPECT_EQ(zoskreg(&b, OSK_LOWER_BOUNDS, estimates, 1), 3);
    EXPECT_EQ(zoskreg(&b, OSK_PARAMETERS, estimates, 'C'), 3);
    // Kind 25 takes one value without a response class variable.
    double ymean = 7.5;
    EXPECT_EQ(zoskreg(&b, OSK_YMEAN, &ymean, 1), 0);
    EXPECT_EQ(oskEntryOf(&b, 25)->count, 1);
    // A Kenward-Roger record registered with mode 1 is the service's copy.
    SatterthwaiteRecord sat;
    OskKRSatInfo& kr = sat.kr;
    EXPECT_EQ(zoskreg(&b, OSK_KRSAT_INFO, &kr, 1), 0);
    ASSERT_NE(b.stores->krSatInfo, nullptr);
    EXPECT_NE(b.stores->krSatInfo, &kr);
    EXPECT_EQ(b.stores->krSatInfo->arraysOwned, 1);
    EXPECT_EQ(b.stores->krSatInfo->firstDer[0][1], 2.0);
    // The BY-group reset: owned payloads go, the caller's arrays stay untouched.
    b.stores->fitStats->stats[4] = 12;
    EXPECT_EQ(oskReset(&b), 0);
    for (int kind : {3, 6, 7, 9, 25}) EXPECT_EQ(oskEntryOf(&b, kind)->count, 0) << kind;
    EXPECT_EQ(oskEntryOf(&b, 6)->data, nullptr);
    EXPECT_EQ(b.stores->krSatInfo, nullptr);
    EXPECT_TRUE(qorIsMissing(b.stores->fitStats->stats[4]));
    EXPECT_EQ(estimates[2], 3.0);
    EXPECT_EQ(cov[5], 3.0);
    EXPECT_EQ(b.modelState, nullptr);
    // A pass renews the object pool the same way.
    EXPECT_EQ(zoskreg(&b, OSK_PARAMETERS, estimates, 1), 0);
    EXPECT_EQ(NewPass(&b), 0);
    EXPECT_EQ(oskEntryOf(&b, 3)->count, 0);
    oskTerminate(&b, 1);
  });
}

// Every kind the registry keeps, copied in (mode 1), and what each renewal leaves.
TEST(OskRegistry, EveryKindIsEmptiedAtEachGroupAndPass) {
  qortest::runInStep([] {
    Service s(3);
    s.fx.model.contCount = 1;
    OskContext& b = s.b;
    std::vector<double> payload(16, 2.5);
    char sweep[3] = {'1', '0', '1'};
    const int kinds[] = {3, 6, 7, 8, 9, 11, 13, 14, 15, 16, 18, 22, 24, 25};
    SatterthwaiteRecord sat;
    OskKRSatInfo& kr = sat.kr;
    auto registerAll = [&] {
      for (int kind : kinds)
        ASSERT_EQ(zoskreg(&b, kind, kind == 11 ? static_cast<void*>(sweep) : payload.data(), 1), 0) << kind;
      ASSERT_EQ(zoskreg(&b, OSK_KRSAT_INFO, &kr, 1), 0);
      b.stores->fitStats->stats[4] = 12;
      for (int kind : kinds) ASSERT_GT(oskEntryOf(&b, kind)->count, 0) << kind;
    };
    auto expectEmpty = [&](const char* after) {
      for (int kind : kinds) {
        const OskObjectEntry* e = oskEntryOf(&b, kind);
        ASSERT_NE(e, nullptr) << after << " " << kind;  // entries stay, emptied
        EXPECT_EQ(e->count, 0) << after << " " << kind;
        EXPECT_TRUE(e->data == nullptr && e->bytes == nullptr && e->owned == 0) << after << " " << kind;
      }
      EXPECT_EQ(b.stores->krSatInfo, nullptr) << after;
      EXPECT_TRUE(qorIsMissing(b.stores->fitStats->stats[4])) << after;
      EXPECT_EQ(b.modelState, nullptr) << after;
    };
    registerAll();
    EXPECT_EQ(oskEntryOf(&b, 11)->count, 3);
    EXPECT_EQ(std::memcmp(oskEntryOf(&b, 11)->bytes, sweep, 3), 0);
    EXPECT_EQ(oskEntryOf(&b, 8)->count, 10);
    EXPECT_EQ(oskEntryOf(&b, 25)->count, 1);
    // A stored group's objects are flagged in its record; a pass keeps the
    // record and the BY-model pool.
    ASSERT_EQ(NewGroup(&b, 2), 0);
    void* group = b.groupRecord;
    void* byModels = b.byModelPool;
    ASSERT_EQ(zlmsetp(&b, 0), 0);
    EXPECT_EQ(NewPass(&b), 0);
    expectEmpty("pass");
    EXPECT_EQ(b.groupRecord, group);
    EXPECT_EQ(b.byModelPool, byModels);
    // A BY group drops the group record as well.
    registerAll();
    ASSERT_EQ(zlmsetp(&b, 0), 0);
    EXPECT_EQ(oskReset(&b), 0);
    expectEmpty("BY group");
    EXPECT_EQ(b.groupRecord, nullptr);
    EXPECT_NE(b.byModelPool, nullptr);
    EXPECT_EQ(payload[0], 2.5);
    oskTerminate(&b, 1);
  });
}

// The stored-model procedure's tasks on a registry without stores. The BY-group
// synchronisation and the read of user formats find nothing to do.
TEST(OskRegistry, StoredModelTasksWithoutStores) {
  qortest::runInStep([] {
    Service s(3);
    OskContext& b = s.b;
    struct Case {
      int32_t task, result;
    } cases[] = {{0, 2},  {19, 2}, {1, 2},  {5, 2},  {8, 2},  {12, 2}, {15, 2}, {18, 2},
                 {2, 2},  {14, 0}, {3, 0},  {4, 3},  {16, 0}};
    for (const Case& c : cases) EXPECT_EQ(oskDoTask(&b, c.task), c.result) << "task " << c.task;
    // The undo of effect insertions needs a model state; with one and nothing inserted it is done.
    ASSERT_EQ(SetupDru(&b), 0);
    EXPECT_EQ(oskDoTask(&b, 4), 0);
    // Task 17 sets the fit statistics back to missing.
    b.stores->fitStats->stats[4] = 12;
    b.stores->fitStats->scale = 3;
    EXPECT_EQ(oskDoTask(&b, 17), 0);
    for (double v : b.stores->fitStats->stats) EXPECT_TRUE(qorIsMissing(v));
    EXPECT_EQ(b.stores->fitStats->scale, 1.0);
    oskTerminate(&b, 1);
  });
}

TEST(OskRegistry, FreeingOneCrossproductKindWithdrawsBothFromTheModelState) {
  qortest::runInStep([] {
    Service s(2);
    OskContext& b = s.b;
    double bordered[6] = {4, 2, 3, 1, 1, 5};
    EXPECT_EQ(zoskreg(&b, OSK_XPX_BORDERED, bordered, 0), 0);
    ASSERT_EQ(zlmload(&b, 7, 0), 0);
    OskModelState* ms = static_cast<OskModelState*>(b.modelState);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->xpx, bordered);  // X'X is the leading part of the bordered matrix
    EXPECT_EQ(ms->available[OSK_MARK_XPX], 1);
    EXPECT_EQ(ms->available[OSK_MARK_XPX_BORDERED], 1);
    EXPECT_EQ(NewGroup(&b, 2), 0);
    OskGroupRecord* g = static_cast<OskGroupRecord*>(b.groupRecord);
    ASSERT_NE(g, nullptr);
    g->kindMarks[7] = '1';
    EXPECT_EQ(FreeObject(&b, 7), 0);
    EXPECT_EQ(g->kindMarks[7], '0');
    EXPECT_EQ(ms->xpx, nullptr);
    EXPECT_EQ(ms->xpxBordered, nullptr);
    EXPECT_EQ(ms->available[OSK_MARK_XPX_BORDERED], 0);
    EXPECT_EQ(oskEntryOf(&b, 7)->count, 0);
    EXPECT_EQ(oskEntryOf(&b, 8)->data, bordered);  // the bordered entry stays
    EXPECT_EQ(bordered[5], 5.0);
    // A negative count frees the flagged objects and leaves no group record.
    g->kindMarks[8] = '1';
    EXPECT_EQ(NewGroup(&b, -1), 0);
    EXPECT_EQ(b.groupRecord, nullptr);
    EXPECT_EQ(oskEntryOf(&b, 8)->count, 0);
    oskTerminate(&b, 1);
  });
}

TEST(OskLoader, SweepZeroesTheAliasedPivotAndInvertsTheRest) {
  // [[2, 0, 2], [0, 1, 0], [2, 0, 2]]: the third column repeats the first.
  qortest::runInStep([] {
    double A[6] = {2, 0, 1, 2, 0, 2};
    Sweep(A, 3, 1e-12);
    EXPECT_NEAR(A[0], 0.5, 1e-15);
    EXPECT_NEAR(A[2], 1.0, 1e-15);
    for (int k : {3, 4, 5}) EXPECT_EQ(A[k], 0.0) << k;
  });
}

TEST(OskModelState, AdjustmentHeadingsFollowTheTable) {
  EXPECT_EQ(zlmatypem(-1, 1, 1, 1), 202);
  EXPECT_EQ(zlmatypem(-2, 1, 0, 1), 206);
  EXPECT_EQ(zlmatypem(-4, 1, 1, 0), 188);
  EXPECT_EQ(zlmatypem(-5, 1, 0, 0), 193);
  EXPECT_EQ(zlmatypem(-5, 0, 1, 1), 194);
  EXPECT_EQ(zlmatypem(-6, 0, 0, 0), 220);
  EXPECT_EQ(zlmatypem(-3, 1, 1, 1), 195);
}

TEST(OskModelState, ParameterCountFollowsTheResponseLayout) {
  qortest::runInStep([] {
    Service s(4);
    OskContext& b = s.b;
    ASSERT_EQ(zlmsetp(&b, 0), 0);
    OskModelState* ms = static_cast<OskModelState*>(b.modelState);
    EXPECT_EQ(ms->parameterCount, 4);
    EXPECT_EQ(ms->responseLayout, 0);
    EXPECT_EQ(ms->responseIndex, -1);
    EXPECT_EQ(ms->defaultParameterization, 1);
    ASSERT_NE(ms->pool, nullptr);
    EXPECT_EQ(zlmfrep(&b), 0);
    EXPECT_EQ(ms->pool, nullptr);
    EXPECT_EQ(ms->available, nullptr);
    // The stored-model set-up leaves the statement arrays to the first statement.
    EXPECT_EQ(SetupDru(&b), 0);
    EXPECT_EQ(ms->pool, nullptr);
    EXPECT_EQ(ms->available, nullptr);
    oskTerminate(&b, 1);
  });
}

TEST(OskModelState, InsertedEffectsShiftTheColumnsAndTheResetRestoresTheModel) {
  qortest::runInStep([] {
    Service s(3);
    OskContext& b = s.b;
    LevelizeModel* original = &s.fx.model;
    s.fx.effects[0].columnCount = 1;
    s.fx.effects[1].firstColumn = 1;
    s.fx.effects[1].columnCount = 2;
    ASSERT_EQ(zlmsetp(&b, 0), 0);
    EXPECT_EQ(zlmInsertEffect(&b, nullptr, 0, 1), 0);
    const LevelizeModel* m = s.fx.handle.model;
    ASSERT_NE(m, original);
    EXPECT_EQ(m->effectCount, 3);
    EXPECT_EQ(m->columnCount, 4);
    EXPECT_STREQ(m->effects[0].name, "Intercept");
    EXPECT_EQ(m->effects[0].firstColumn, 0);
    EXPECT_EQ(m->effects[1].firstColumn, 1);
    EXPECT_EQ(m->effects[2].firstColumn, 2);
    EXPECT_STREQ(m->parmNames[0], "Intercept");
    OskModelState* ms = static_cast<OskModelState*>(b.modelState);
    EXPECT_EQ(ms->parameterCount, 4);
    // A second one past the end starts after the last effect's columns.
    EXPECT_EQ(zlmInsertEffect(&b, nullptr, 99, 0), 0);
    m = s.fx.handle.model;
    EXPECT_EQ(m->effectCount, 4);
    EXPECT_EQ(m->effects[3].firstColumn, 4);
    EXPECT_EQ(ms->parameterCount, 5);
    EXPECT_EQ(original->effectCount, 2);  // the caller's model is not touched
    EXPECT_EQ(zlmmodreset(&b), 0);
    EXPECT_EQ(s.fx.handle.model, original);
    EXPECT_EQ(ms->parameterCount, 3);
    EXPECT_EQ(zlmmodreset(&b), 0);  // nothing inserted since
    oskTerminate(&b, 1);
  });
}

TEST(OskModelState, ConstructedEffectInformationNeedsACrossproductMatrixAndGoesWithThePool) {
  qortest::runInStep([] {
    Service s(3);
    OskContext& b = s.b;
    LevelizeEft eft;
    std::memset(&eft, 0, sizeof eft);
    s.fx.model.eftCount = 1;
    s.fx.model.efts = &eft;
    s.fx.effects[0].columnCount = 1;
    s.fx.effects[1].firstColumn = 1;
    s.fx.effects[1].columnCount = 2;
    s.fx.effects[1].eftCount = 1;
    ASSERT_EQ(zlmsetp(&b, 0), 0);
    OskModelState* ms = static_cast<OskModelState*>(b.modelState);
    ASSERT_EQ(ms->hasConstructedEffects, 1);
    qortest::clearLog();
    EXPECT_EQ(zlmcont(&b), 5);
    EXPECT_NE(qortest::findMessage(505, 725), nullptr);
    EXPECT_GE(b.highestReturnCode, 4);
    EXPECT_EQ(s.fx.effects[1].containInfo, nullptr);

    double xpx[6] = {4, 1, 5, 2, 0.5, 6};
    ASSERT_EQ(zoskreg(&b, OSK_XPX, xpx, 0), 0);
    EXPECT_EQ(zlmcont(&b), 0);
    const EftContainInfo* info = s.fx.effects[1].containInfo;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->pool, ms->pool);
    EXPECT_EQ(info->columns, 3);
    for (int k = 0; k < 6; k++) EXPECT_EQ(info->crossproducts[k], xpx[k]);
    EXPECT_EQ(ms->eftMapsBuilt, 1);
    // The release leaves no pointer into the destroyed pool.
    EXPECT_EQ(zlmfrep(&b), 0);
    EXPECT_EQ(s.fx.effects[1].containInfo, nullptr);
    EXPECT_EQ(ms->eftMapsBuilt, 0);
    oskTerminate(&b, 1);
  });
}

// A pool whose every request fails.
void* refuse(MemPool*, int64_t, int64_t) { return nullptr; }
int64_t ignore(MemPool*, void*, int64_t, int64_t) { return 0; }

// The service pool a case replaced by the failing one, given back before the
// service ends (its termination destroys that pool).
void* gServicePool = nullptr;
void failServicePool(OskContext* b) {
  gServicePool = b->servicePool;
  b->servicePool = b->objectPool;
}

TEST(OskOutOfMemory, AFailedAllocationLogsBothFiguresAndEndsTheStep) {
  MemPool failing{refuse, ignore};
  struct Case {
    const char* what;
    void (*run)(OskContext* b);
  };
  const Case cases[] = {
      {"registry copy", [](OskContext* b) {
         double x[3] = {1, 2, 3};
         zoskreg(b, OSK_PARAMETERS, x, 1);
       }},
      {"model state", [](OskContext* b) { zlmsetp(b, 0); }},
      {"Kenward-Roger copy", [](OskContext* b) {
         double w[1] = {1};
         OskKRSatInfo kr;
         std::memset(&kr, 0, sizeof kr);
         kr.method = 4;
         kr.covParmCount = 1;
         kr.w = w;
         zoskreg(b, OSK_KRSAT_INFO, &kr, 1);
       }},
      {"loader derivation", [](OskContext* b) {
         // The object pool holds; the statement pool fails once the state is made.
         static double xpx[6] = {2, 1, 2, 0, 0, 1};
         MemPool* objects = static_cast<MemPool*>(b->objectPool);
         b->objectPool = b->servicePool;
         zoskreg(b, OSK_XPX, xpx, 0);
         zlmsetp(b, 0);
         static MemPool refusing{refuse, ignore};
         static_cast<OskModelState*>(b->modelState)->pool = &refusing;
         b->objectPool = objects;
         zlmload(b, OSK_XPXI, 0);
       }},
      {"registry entry", [](OskContext* b) {
         double x[3] = {1, 2, 3};
         failServicePool(b);
         zoskreg(b, OSK_PARAMETERS, x, 0);
       }},
      {"performance area", [](OskContext* b) {
         static OskCallerPerformance caller{4, 1};
         b->callerPerformance = &caller;
         failServicePool(b);
         zlmsetPerformance(b);
       }},
      {"percentile copy", [](OskContext* b) {
         double x[3] = {5, 50, 95};
         OskParmBlock block;
         std::memset(&block, 0, sizeof block);
         block.kind = OSK_PERCENTILES;
         block.count = 3;
         block.data = x;
         block.copy = 1;
         oskDoParmBlock(b, &block);
       }},
      {"fit statistics read", [](OskContext* b) {
         OskParmBlock block;
         std::memset(&block, 0, sizeof block);
         block.op = 2;
         block.kind = OSK_FIT_STATS;
         oskDoParmBlock(b, &block);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qortest::clearLog();
    static OskContext* ending = nullptr;
    const int64_t rc = qortest::runInStep([&] {
      Service s(3);
      // As a procedure does, the step's end-of-task handler ends the service.
      ending = &s.b;
      xytexit(
          [] {
            if (gServicePool) ending->servicePool = gServicePool;
            gServicePool = nullptr;
            oskTerminate(ending, 1);
          },
          nullptr, nullptr, nullptr, nullptr);
      s.b.objectPool = &failing;
      c.run(&s.b);
      ADD_FAILURE() << "the step went on";
    });
    EXPECT_EQ(rc, 1016);
    const qor::host::LogEntry* m = qortest::findMessage(505, 18);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->args.size(), 2u);
    EXPECT_GE(std::stoll(m->args[0]), 1);
    EXPECT_GE(std::stoll(m->args[1]), 0);
  }
}

}  // namespace
