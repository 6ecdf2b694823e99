// The LA environment: parameter table, thread limit, worker pool.
#include "la_fixtures.h"

using latest::Env;

TEST(LaEnvironment, FreshDefaultsAndAcceptedValues) {
  Env e;
  LinearAlgebraEnv* env = e.env;
  // Reset first, so that the values read below are the table's defaults whatever the fixture has
  // set.
  EXPECT_EQ(LA_ResetLAEnvParams(env, e.pool, nullptr), 0);
  // None of these starting values is an expected result, so a getter that wrote nothing would be
  // noticed.
  int v = -7;
  double d = -1;
  char c = 0;
  EXPECT_EQ(LA_GetIntParam(env, 0, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(LA_GetDblParam(env, 13, &d), 0);
  EXPECT_EQ(d, 1.053671212772351e-8);
  EXPECT_EQ(LA_GetDblParam(env, 20, &d), 0);
  EXPECT_EQ(d, 1e-16);
  EXPECT_EQ(LA_GetCharParam(env, 25, &c), 0);
  EXPECT_EQ(c, 'S');
  LA_GetIntParam(env, 27, &v);
  EXPECT_EQ(v, 464);
  LA_GetIntParam(env, 28, &v);
  EXPECT_EQ(v, 64);
  LA_GetIntParam(env, 23, &v);
  EXPECT_EQ(v, 1);
  LA_GetIntParam(env, 8, &v);
  EXPECT_EQ(v, 0);

  // The status is what the setter returns, and reads is what the integer getter gives afterwards.
  // The cases share one environment and run in order: code 7 refuses -2 and keeps -1, then takes
  // 4.
  struct Case { int code, value, status, reads; };
  // A status of 0 does not prove that the integer changed: code 13, read as a double above, still
  // gives 0 as an integer, and code 27 accepts 9 but stays at 464.
  const Case cases[] = {
      {7, -2, 9, -1}, {1, 8, 9, 1},  {7, -1, 0, -1}, {7, 4, 0, 4},   {1, 7, 0, 7},  {24, 0, 9, -1},
      {24, 5, 0, 5},  {13, 5, 0, 0}, {8, 2, 9, 0},   {8, 1, 0, 1},   {23, 0, 0, 0}, {6, 0, 9, 1},
      {5, -1, 9, 0},  {19, 3, 9, 0}, {16, 0, 0, 0},  {27, 9, 0, 464}, {30, 1, 9, 0}, {-1, 1, 9, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(LA_SetIntParam(env, k.code, k.value), k.status) << "code " << k.code << " value " << k.value;
    // Codes 30 and -1 lie outside the table, so there is nothing to read back.
    if (k.code >= 0 && k.code <= 29) {
      LA_GetIntParam(env, k.code, &v);
      EXPECT_EQ(v, k.reads) << "code " << k.code;
    }
  }
  EXPECT_EQ(LA_GetIntParam(env, 30, &v), 9);
  // Zero is the lowest value accepted here; a negative one is refused with 9.
  EXPECT_EQ(LA_SetDblParam(env, 13, -1e-9), 9);
  EXPECT_EQ(LA_SetDblParam(env, 13, 0.0), 0);
  LA_GetDblParam(env, 13, &d);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(LA_SetDblParam(env, 30, 1.0), 9);
  EXPECT_EQ(LA_SetCharParam(env, 25, 'l'), 9);
  EXPECT_EQ(LA_SetCharParam(env, 25, 'L'), 0);
  EXPECT_EQ(LA_SetCharParam(env, -1, 'L'), 9);
  // Code 29 cannot be switched on here: the call returns 15 and the value stays 0. Both allocators
  // below give the same status.
  EXPECT_EQ(LA_SetIntParam(env, 29, 1), 15);
  LA_GetIntParam(env, 29, &v);
  EXPECT_EQ(v, 0);
  void* p = nullptr;
  EXPECT_EQ(LA_MallocHost(&p, 8), 15);
  EXPECT_EQ(LA_MallocDevice(&p, 8), 15);
  // Reset brings every parameter back.
  EXPECT_EQ(LA_ResetLAEnvParams(env, e.pool, nullptr), 0);
  // The cases above left code 1 at 7, so reading 1 shows that the reset took effect.
  LA_GetIntParam(env, 1, &v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(LA_ResetLAEnvParams(env, nullptr, nullptr), 9);
}

TEST(LaEnvironment, CreationNeedsAPool) {
  // No Env is built in this test, so the session is started directly.
  qortest::session();
  int st = -1;
  EXPECT_EQ(LA_CreateLAEnv(nullptr, nullptr, &st), nullptr);
  EXPECT_EQ(st, 9);
}

// A handle whose name/value store has no "host.cpucorecount".
static int NoOption(HKHandle*, const HKChar*, int64_t) { return 0; }

TEST(LaEnvironment, ThreadCountIsCappedByTheCoreCount) {
  Env e;
  int v = 0;
  latest::SetCoreCount(8);
  // With eight cores a request for 0 becomes 1 and one for 16 becomes 8, while -1 is refused and
  // leaves the 8 in place.
  EXPECT_EQ(LA_SetIntParam(e.env, 0, 0), 0);
  LA_GetIntParam(e.env, 0, &v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(LA_SetIntParam(e.env, 0, 16), 0);
  LA_GetIntParam(e.env, 0, &v);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(LA_SetIntParam(e.env, 0, -1), 9);
  LA_GetIntParam(e.env, 0, &v);
  EXPECT_EQ(v, 8);
  // A core count of zero still leaves one thread.
  latest::SetCoreCount(0);
  LA_SetIntParam(e.env, 0, 4);
  LA_GetIntParam(e.env, 0, &v);
  EXPECT_EQ(v, 1);

  // The handle's operations are swapped for a local copy with one entry replaced. The saved
  // pointer goes back before the checks, as the copy dies with this test.
  HKHandleOps ops = *Exported_HKHandle->ops;
  const HKHandleOps* saved = Exported_HKHandle->ops;
  ops.nameValueExists = NoOption;
  Exported_HKHandle->ops = &ops;
  LA_SetIntParam(e.env, 0, 6);
  Exported_HKHandle->ops = saved;
  LA_GetIntParam(e.env, 0, &v);
  EXPECT_EQ(v, 1);
  // The core count outlives this test's Env, so it is put back for the tests that follow.
  latest::SetCoreCount(8);
}

TEST(LaEnvironment, PoolOnlyWithSeveralThreads) {
  // One thread needs no pool: setup succeeds and leaves the pointer null.
  Env one(1);
  EXPECT_EQ(LA_SetupLAThreadPool(one.env), 0);
  EXPECT_EQ(one.env->threadPool, nullptr);
  Env four(4);
  ASSERT_EQ(LA_SetupLAThreadPool(four.env), 0);
  ASSERT_NE(four.env->threadPool, nullptr);
  EXPECT_EQ(four.env->threadPool->workerCount, 4);
  LA_DestroyLAThreadPool(four.env);
  EXPECT_EQ(four.env->threadPool, nullptr);
}

// Factor with the persistent pool equals the factor with host threads, under both
// schedules; raising the thread count after the pool was made uses no more
// workers than it holds.
TEST(LaEnvironment, PoolFactorsAsHostThreadsDo) {
  // With blocks of 40 this order gives seven full blocks and a last one of 20.
  const int n = 300;
  auto A = latest::RandomSpd(n, 11);
  latest::WithinSeconds(30, [&] {
  for (int schedule : {1, 0}) {
    Env threads(4, schedule), pooled(2, schedule);
    ASSERT_EQ(LA_SetupLAThreadPool(pooled.env), 0);
    // The pool was made for two workers, and the parameter now asks for eight.
    LA_SetIntParam(pooled.env, 0, 8);
    for (int storage : {0, 1}) {
      int s1 = -1, s2 = -1;
      auto L1 = latest::FactorWith(A, n, storage, 40, threads.env, &s1);
      auto L2 = latest::FactorWith(A, n, storage, 40, pooled.env, &s2);
      EXPECT_EQ(s1, 0);
      EXPECT_EQ(s2, 0);
      EXPECT_LE(latest::RelFrob(L2, L1), 1e-13) << "schedule " << schedule << " storage " << storage;
    }
    // The inverse runs on the pool as well.
    std::vector<double> L = latest::Potrf(A, n), X1 = L, X2 = L;
    // The inverse overwrites its input, so each environment gets its own copy of the factor.
    EXPECT_EQ(LA_ParallelFindInverseTriang(n, 0, 40, n, X1.data(), threads.env), 0);
    EXPECT_EQ(LA_ParallelFindInverseTriang(n, 0, 40, n, X2.data(), pooled.env), 0);
    EXPECT_LE(latest::RelFrob(X2, X1), 1e-13);
  }
  });
}
