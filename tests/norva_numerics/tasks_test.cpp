// Task stacks, the shared pool, spilling, stealing and growth.
#include "la_fixtures.h"
#include "numerics/la_engine_internal.h"

namespace {

// A group of T threads' scheduling records, driven from one thread.
struct Group {
  latest::Env e;
  int T;
  // One stack, one lock and 100 steal buffer entries per thread. The contexts hold raw pointers to
  // these and to pool and done, so a Group must not be copied or moved.
  std::vector<LaTaskStack> stacks;
  std::vector<HKLock*> locks;
  std::vector<LaTask> buffers;
  LaTaskPool pool;
  std::vector<LaWorkerContext> ctx;
  int64_t done = 0;
  explicit Group(int threads) : T(threads), stacks(threads), locks(threads), buffers(100 * threads), ctx(threads) {
    for (auto& s : stacks) s.count = 0;
    for (auto& l : locks) l = laLockCreate();
    EXPECT_EQ(laTaskPoolCreate(&pool, e.env), 0);
    for (int t = 0; t < T; t++) {
      // Clears the context fields that this harness does not set.
      std::memset(&ctx[t], 0, sizeof(LaWorkerContext));
      ctx[t].index = t;
      ctx[t].threadCount = T;
      ctx[t].stacks = stacks.data();
      ctx[t].stackLocks = locks.data();
      ctx[t].pool = &pool;
      ctx[t].stealBuffer = &buffers[100 * t];
      ctx[t].doneCounter = &done;
    }
  }
  ~Group() {
    // The destructor body runs before the members are destroyed, so the environment the pool was
    // created with still exists here.
    laTaskPoolDestroy(&pool);
    for (auto l : locks) laLockDestroy(l);
  }
  // Row records the push order and column the owning thread, which lets the tests tell which tasks
  // moved. A failed ASSERT leaves only this helper, not the calling test.
  void Fill(int t, int count, int kind = LA_TASK_UPDATE) {
    for (int k = 0; k < count; k++) {
      LaTask task = {kind, 0, 0, k, t, 0};
      ASSERT_EQ(laPushTask(&ctx[t], &task), 0);
    }
  }
  int PoolCount(int kind) {
    int c = 0;
    // The lists are chained by slot index, and a negative index ends them.
    for (int s = pool.heads[kind]; s >= 0; s = pool.links[s]) c++;
    return c;
  }
};

}  // namespace

TEST(LaTasks, PushSpillsTheOlderHalfOfAFullStack) {
  Group g(1);
  g.Fill(0, 99);
  LaTask t = {LA_TASK_UPDATE, 0, 0, 99, 0, 0};
  ASSERT_EQ(laPushTask(&g.ctx[0], &t), 0);
  EXPECT_EQ(g.stacks[0].count, 100);
  EXPECT_EQ(g.PoolCount(2), 0);
  // The 101st push finds 100 entries: rows 0 to 49 go to the pool in that order, rows 50 to 99
  // move down, and the new task makes 51.
  t.row = 100;
  ASSERT_EQ(laPushTask(&g.ctx[0], &t), 0);
  EXPECT_EQ(g.stacks[0].count, 51);
  EXPECT_EQ(g.stacks[0].entries[0].row, 50);
  EXPECT_EQ(g.stacks[0].entries[50].row, 100);
  EXPECT_EQ(g.PoolCount(2), 50);
  // The pool's lists are last in, first out.
  EXPECT_EQ(g.pool.entries[g.pool.heads[2]].row, 49);
  // Own stack newest first, then the pool.
  LaTask got;
  GetNextTask(&got, &g.ctx[0]);
  EXPECT_EQ(got.row, 100);
}

TEST(LaTasks, PoolServesFactorsBeforeSolvesBeforeUpdates) {
  Group g(1);
  // The insert routine expects its caller to hold the pool lock.
  laLock(g.pool.lock);
  for (int kind : {2, 1, 0, 2}) {
    LaTask t = {kind, 0, 0, kind, 0, 0};
    laTaskPoolInsertLocked(&g.pool, &t);
  }
  laUnlock(g.pool.lock);
  std::vector<int> kinds;
  for (;;) {
    LaTask t;
    GetNextTask(&t, &g.ctx[0]);
    // An empty pool with no other thread to steal from yields LA_TASK_NONE instead of blocking.
    if (t.kind == LA_TASK_NONE) break;
    kinds.push_back(t.kind);
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2, 2}));
}

TEST(LaTasks, StealingTakesTheOlderHalfOfTheFullestStack) {
  struct Case {
    std::vector<int> counts;
    // When found is false the loop moves on before reading victim and left.
    int victim, left;
    bool found;
  };
  const Case cases[] = {
      {{0, 3, 7, 7}, 2, 4, true},
      {{0, 5}, 1, 3, true},
      {{0, 1, 1}, -1, 1, false},
  };
  for (const Case& c : cases) {
    Group g((int)c.counts.size());
    for (int t = 1; t < g.T; t++) g.Fill(t, c.counts[t]);
    LaTask got;
    // Thread 0 has an empty stack and the pool is empty, so a task can only come from stealing.
    GetNextTask(&got, &g.ctx[0]);
    EXPECT_EQ(got.kind != LA_TASK_NONE, c.found);
    if (!c.found) continue;
    EXPECT_EQ(g.stacks[c.victim].count, c.left);
    // The stolen tasks are the victim's oldest; the first now sits at the bottom.
    EXPECT_EQ(got.column, c.victim);
    EXPECT_EQ(g.stacks[c.victim].entries[0].row, c.counts[c.victim] / 2);
    // One stolen task is returned and the others go to the pool: 3 - 1 = 2 for a stack of 7.
    EXPECT_EQ(g.PoolCount(2), c.counts[c.victim] / 2 - 1);
  }
}

TEST(LaTasks, PoolDoublesWhenFull) {
  Group g(1);
  laLock(g.pool.lock);
  for (int k = 0; k < 1000; k++) {
    LaTask t = {LA_TASK_SOLVE, 0, 0, k, 0, 0};
    ASSERT_EQ(laTaskPoolInsertLocked(&g.pool, &t), 0);
  }
  // All 1000 slots are in use. Growth must keep existing slot indexes valid: the new task takes
  // slot 1000, the free list continues at 1001, and list 1 keeps its 1000 tasks.
  EXPECT_EQ(g.pool.freeHead, -1);
  LaTask t = {LA_TASK_UPDATE, 0, 0, 1000, 0, 0};
  ASSERT_EQ(laTaskPoolInsertLocked(&g.pool, &t), 0);
  laUnlock(g.pool.lock);
  EXPECT_EQ(g.pool.capacity, 2000);
  EXPECT_EQ(g.pool.heads[2], 1000);
  EXPECT_EQ(g.pool.freeHead, 1001);
  EXPECT_EQ(g.pool.entries[1000].row, 1000);
  EXPECT_EQ(g.PoolCount(1), 1000);
  EXPECT_EQ(g.pool.entries[g.pool.heads[1]].row, 999);
}

// An allocator that refuses once its budget is spent.
namespace {
struct Budget : HKPool {
  int left;
};
void* BudgetAllocate(HKPool* p, int64_t size, uint32_t) {
  Budget* b = static_cast<Budget*>(p);
  // Counts calls, not bytes, and freeing gives nothing back: with left = 2 the third request gets
  // null.
  if (b->left-- <= 0) return nullptr;
  return std::malloc((size_t)size);
}
void BudgetFree(HKPool*, void* block) { std::free(block); }
// Nothing to release, as the Budget is a local variable of the test.
void BudgetDestroy(HKPool*) {}
const HKPoolOps kBudgetOps = {BudgetDestroy, BudgetAllocate, BudgetFree};
}  // namespace

TEST(LaTasks, PoolThatCannotGrowSetsItsFlagAndEndsTheGroup) {
  qortest::session();
  Budget b;
  b.ops = &kBudgetOps;
  // Two allocations must suffice for the environment and the pool, so that growth is the first
  // request refused.
  b.left = 2;
  int st = -1;
  LinearAlgebraEnv* env = LA_CreateLAEnv(&b, nullptr, &st);
  ASSERT_EQ(st, 0);
  LaTaskPool pool;
  ASSERT_EQ(laTaskPoolCreate(&pool, env), 0);
  LaTaskStack stacks[2];
  stacks[0].count = 0;
  stacks[1].count = 0;
  HKLock* locks[2] = {laLockCreate(), laLockCreate()};
  LaTask buffers[200];
  int64_t done = 0;
  LaWorkerContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.threadCount = 2;
  ctx.stacks = stacks;
  ctx.stackLocks = locks;
  ctx.pool = &pool;
  ctx.stealBuffer = buffers;
  ctx.doneCounter = &done;
  // Fill the pool with tasks of a kind the dense take routine never serves.
  laLock(pool.lock);
  for (int k = 0; k < 1000; k++) {
    LaTask t = {3, 0, 0, k, 0, 0};
    laTaskPoolInsertLocked(&pool, &t);
  }
  laUnlock(pool.lock);
  // A push that must spill fails.
  for (int k = 0; k < 100; k++) stacks[0].entries[k] = LaTask{LA_TASK_UPDATE, 0, 0, k, 0, 0};
  // The stack is filled directly to its limit, so the next push has to spill into a pool without a
  // free slot.
  stacks[0].count = 100;
  LaTask t = {LA_TASK_UPDATE, 0, 0, 7, 0, 0};
  EXPECT_EQ(laPushTask(&ctx, &t), 1);
  EXPECT_EQ(pool.errorFlag, 1);
  // A steal that must grow the pool ends the group.
  ctx.index = 1;
  LaTask got;
  GetNextTask(&got, &ctx);
  EXPECT_GE(done, 1000000);
  laTaskPoolDestroy(&pool);
  laLockDestroy(locks[0]);
  laLockDestroy(locks[1]);
  LA_FreeLAEnv(&env);
}

TEST(LaTasks, DynamicScheduleSeeds199SolvesAlternately) {
  Group g(2);
  // Rows 1 to 199 go to stack row % 2: the odd ones make 100 on stack 1, the even ones 99 on stack
  // 0.
  ASSERT_EQ(laSeedCholeskyTasks(g.stacks.data(), 2, &g.pool, 200), 0);
  EXPECT_EQ(g.stacks[1].count, 100);
  EXPECT_EQ(g.stacks[0].count, 99);
  EXPECT_EQ(g.stacks[1].entries[0].row, 1);
  EXPECT_EQ(g.stacks[0].entries[0].row, 2);
  EXPECT_EQ(g.stacks[0].entries[98].row, 198);
  EXPECT_EQ(g.stacks[1].entries[0].kind, LA_TASK_SOLVE);
  EXPECT_EQ(g.PoolCount(1), 0);
  // More blocks than 100 P: the rest go to the pool, largest first out.
  Group h(1);
  // One thread takes rows 1 to 99; rows 100 to 149 are the 50 in the pool.
  ASSERT_EQ(laSeedCholeskyTasks(h.stacks.data(), 1, &h.pool, 150), 0);
  EXPECT_EQ(h.stacks[0].count, 99);
  EXPECT_EQ(h.PoolCount(1), 50);
  EXPECT_EQ(h.pool.entries[h.pool.heads[1]].row, 149);
}
