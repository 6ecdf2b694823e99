// Atomic words, the lock-free stack, hkWait's choice of context and wobmth.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "qor/gcb.h"
#include "qor/runtime/atomics.h"
#include "qor/runtime/host_wait.h"
#include "qor/runtime/object_methods.h"
#include "qor/services/threads_types.h"

namespace {

// The arithmetic and bit operations return the new value, so adding 0 serves as a read. The set
// operation takes the expected value first, and stores and returns 1 only if the word still holds
// it. The chain is 6 | 0x11 = 0x17, then & 3 = 3, then - 4 = -1.
TEST(Atomics, SingleThreadSemantics) {
  alignas(8) int64_t w = 0;
  EXPECT_EQ(hkAtomicInit(&w, 5), 0);
  EXPECT_EQ(hkAtomicAdd(&w, 0), 5);
  EXPECT_EQ(hkAtomicSet(&w, 5, 7), 1);
  EXPECT_EQ(w, 7);
  hkAtomicInit(&w, 6);
  EXPECT_EQ(hkAtomicSet(&w, 5, 7), 0);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(hkAtomicOr(&w, 0x11), 0x17);
  EXPECT_EQ(hkAtomicAnd(&w, 0x3), 0x3);
  EXPECT_EQ(hkAtomicAdd(&w, -4), -1);
  EXPECT_EQ(hkAtomicDestroy(&w), 0);
  EXPECT_EQ(w, 0);
}

TEST(Atomics, ConcurrentAddAndOrLoseNothing) {
  alignas(8) int64_t sum = 0, bits = 0;
  std::vector<std::thread> ts;
  // Each thread gets its own copy of t, since the loop goes on changing the variable while threads
  // run.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) hkAtomicAdd(&sum, 1);
      hkAtomicOr(&bits, (int64_t)1 << t);
    });
  for (auto& t : ts) t.join();
  // Eight threads add 1 twenty thousand times each, and each sets a bit of its own, so a lost
  // update would show as a smaller sum or a missing bit.
  EXPECT_EQ(sum, 160000);
  EXPECT_EQ(bits, 0xFF);
}

// The stack threads its chain through the nodes themselves: the caller names the place of the link
// word by its offset and must keep the node alive while it is on the stack.
struct Node {
  int64_t value;
  uint64_t link;
};

TEST(LockFreeStack, LastInFirstOut) {
  alignas(8) uint64_t head = 0;
  // An empty stack yields null, and the head word stays 0.
  EXPECT_EQ(hkAStackPop(&head, 8), nullptr);
  EXPECT_EQ(head, 0u);
  Node a{1, 0}, b{2, 0};
  hkAStackPush(&head, &a, offsetof(Node, link));
  hkAStackPush(&head, &b, offsetof(Node, link));
  EXPECT_EQ(hkAStackPop(&head, offsetof(Node, link)), &b);
  EXPECT_EQ(hkAStackPop(&head, offsetof(Node, link)), &a);
  EXPECT_EQ(hkAStackPop(&head, offsetof(Node, link)), nullptr);
}

TEST(LockFreeStack, ConcurrentPushPopKeepsEveryNodeOnce) {
  alignas(8) uint64_t head = 0;
  const int kThreads = 4, kPer = 5000;
  // The vector has its full size before the threads start, because the stack holds addresses of
  // its elements and a reallocation would leave them dangling.
  std::vector<Node> nodes(kThreads * kPer);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].value = (int64_t)i;
  std::vector<std::thread> ts;
  // Each thread pushes its nodes, popping one for every second push, and keeps what it popped.
  std::vector<std::vector<Node*>> popped(kThreads);
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        hkAStackPush(&head, &nodes[t * kPer + i], offsetof(Node, link));
        if (i % 2)
          if (void* n = hkAStackPop(&head, offsetof(Node, link))) popped[t].push_back(static_cast<Node*>(n));
      }
    });
  for (auto& t : ts) t.join();
  // Value equals index, so this counts how often each node came out, first from the threads and
  // then from draining the stack. A count of 0 means a lost node and 2 a node handed out twice.
  std::vector<int> seen(nodes.size(), 0);
  for (auto& v : popped)
    for (Node* n : v) ++seen[n->value];
  while (void* n = hkAStackPop(&head, offsetof(Node, link))) ++seen[static_cast<Node*>(n)->value];
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(HostWait, NoContextAnywhereIsAWaitFailure) {
  HKHandleOps ops{};
  HKHandle handle{};
  handle.ops = &ops;  // no thread operations, no main-thread context
  // The module's handle is global and is put back at the end of the test; the checks before that
  // are EXPECTs so that the restoring line is reached.
  HKHandle* saved = Exported_HKHandle;
  Exported_HKHandle = &handle;
  QorStatus st = 0;
  // The call runs on a new thread, away from any context tied to the test's own thread. Joining at
  // once makes the status ready to read.
  std::thread([&] { st = hkWait(nullptr, 1, nullptr, nullptr, 1, 0); }).join();
  EXPECT_EQ(st, QOR_ST_WAIT_FAILURE);
  st = 0;
  std::thread([&] { st = hkWait(&handle, 1, nullptr, nullptr, 1, 0); }).join();
  EXPECT_EQ(st, QOR_ST_WAIT_FAILURE);
  Exported_HKHandle = saved;
}

// A context whose wait records what it was handed.
struct FakeContext : HKThread {
  int64_t count = 0;
  uint8_t flags = 0;
  int32_t timeout = 0;
};
// The downcast holds because this function is installed only in the operations of a FakeContext.
// The odd status lets the test see that hkWait passes the result through unchanged.
QorStatus fakeWait(HKThread* ctx, int64_t count, void* const*, int32_t* index, uint8_t flags, int32_t timeout) {
  FakeContext* f = static_cast<FakeContext*>(ctx);
  f->count = count;
  f->flags = flags;
  f->timeout = timeout;
  if (index) *index = 2;
  return 0x1234;
}

TEST(HostWait, MainThreadContextStandsIn) {
  static HKThreadOps fakeOps{};
  fakeOps.wait = fakeWait;
  FakeContext main;
  main.ops = &fakeOps;
  HKHandleOps ops{};
  HKHandle handle{};
  handle.ops = &ops;
  handle.mainThreadContext = &main;
  HKHandle* saved = Exported_HKHandle;
  Exported_HKHandle = &handle;
  int32_t index = 0;
  // With a null handle the module's handle is used, and with no thread operations there its
  // main-thread context does the waiting. The flag 0x101 has to arrive as 1.
  EXPECT_EQ(hkWait(nullptr, 3, nullptr, &index, 0x101, 250), 0x1234u);
  EXPECT_EQ(main.count, 3);
  EXPECT_EQ(main.flags, 1);  // the flag reduced to one byte
  EXPECT_EQ(main.timeout, 250);
  EXPECT_EQ(index, 2);
  Exported_HKHandle = saved;
}

// A small class hierarchy: root has method 7, child has method 9 and overrides 5.
int32_t methodEcho(void* object, void* self, int64_t argument, int64_t count, ObjectMethodArg* args,
                   HostMethodEntry* entry) {
  (void)object;
  (void)args;
  (void)entry;
  // The result encodes what the method was given: argument 9, count 2 and a self pointer make 902
  // + 1000 = 1902.
  return (int32_t)(argument * 100 + count) + (self ? 1000 : 0);
}

// An entry's bucket is its method number masked: 13 & 3 and 5 & 3 are both 1, and 7 & 3 is 3. In
// the child, with mask 1, both 9 and 5 fall into bucket 1. The members point at each other, so a
// copy of the fixture would still refer to the original.
struct ClassFixture {
  // The third value is the argument handed to the method. The root's method 5 carries 50 so that
  // its result differs from the child's.
  HostMethodDescriptor d7{methodEcho, nullptr, 7, 0}, d9{methodEcho, nullptr, 9, 0},
      d5root{methodEcho, nullptr, 50, 0}, d5child{methodEcho, nullptr, 5, 0};
  HostMethodEntry e7{}, e9{}, e5root{}, e5child{}, e13{};
  HostMethodEntry* rootBuckets[4] = {};
  HostMethodEntry* childBuckets[2] = {};
  HostClass root{}, child{};
  HostObject object{};
  int selfMark = 0;
  ClassFixture() {
    // Root, mask 3: 7 in bucket 3; 13 and 5 share bucket 1.
    e7 = {nullptr, nullptr, &d7, 7, 0};
    e5root = {nullptr, nullptr, &d5root, 5, 0};
    e13 = {&e5root, nullptr, &d7, 13, 0};  // shares bucket 1 with 5, first in the chain
    rootBuckets[3] = &e7;
    rootBuckets[1] = &e13;
    root.buckets = rootBuckets;
    root.hashMask = 3;
    e9 = {nullptr, &selfMark, &d9, 9, 0};
    e5child = {nullptr, nullptr, &d5child, 5, 0};
    childBuckets[1] = &e9;
    e9.next = &e5child;
    child.parent = &root;
    child.buckets = childBuckets;
    child.hashMask = 1;
    object.cls = &child;
  }
};

TEST(ObjectMethods, LookupThroughTheParentChain) {
  ClassFixture f;
  ObjectMethodArg args[2] = {};
  EXPECT_EQ(wobmth(&f.object, nullptr, 9, 2, args), 9 * 100 + 2 + 1000);  // own class, self handed over
  EXPECT_EQ(wobmth(&f.object, nullptr, 7, 1, args), 7 * 100 + 1);         // only in the parent
  EXPECT_EQ(wobmth(&f.object, nullptr, 5, 0, args), 5 * 100);             // the child's wins
  EXPECT_EQ(wobmth(&f.object, &f.root, 5, 0, args), 50 * 100);            // explicit class searched instead
  EXPECT_EQ(wobmth(&f.object, nullptr, 13, 0, args), 7 * 100);            // chain walked past the head
  // 11 falls into occupied buckets in both classes, 1 in the child and 3 in the root, so the
  // number itself must be compared along the chain.
  EXPECT_EQ((uint32_t)wobmth(&f.object, nullptr, 11, 0, args), QOR_ST_NO_METHOD);
  // The search goes from a class to its parent, so starting at the root does not find a method of
  // the child.
  EXPECT_EQ((uint32_t)wobmth(&f.object, &f.root, 9, 0, args), QOR_ST_NO_METHOD);
}

}  // namespace
