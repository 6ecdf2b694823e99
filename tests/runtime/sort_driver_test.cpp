// The sort driver over the host sort service, zbubles and zmiscom.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "qor/runtime/byte_strings.h"
#include "qor/runtime/sort_driver.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "qor_test.h"

namespace runtime_sort_driver_test {

namespace {

// The id is the input position and no sort key, so comparing ids alone proves both the key order
// and the stability of equal keys.
struct Rec {
  double value;
  int32_t group;
  int32_t id;
};

// Sets the top 16 bits, which makes the value a NaN, and puts the code in bits 40 to 47: 0xE6
// gives 0xFFFFE60000000000. The cast widens the byte before the shift, which a 32-bit int could
// not hold.
double missingWithCode(uint8_t codeByte) {
  return qorBitsToDouble(0xFFFF000000000000ull | (uint64_t)codeByte << 40);
}

// The name fields are padded with blanks to 8 characters and carry no terminating null. The handle
// starts as null, so the caller can assert on it after a failed open.
void* openUtility() {
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "        ", 8);
  std::memcpy(r.member, "        ", 8);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x4000008;
  r.mode = 1;
  void* f = nullptr;
  QorStatus st = xcopen(&f, &r);
  EXPECT_FALSE(qorFailed(st));
  return f;
}

// The expected order: ._ < . < .A < .Z < numbers.
bool sortsBefore(double a, double b) {
  // Only a NaN differs from itself, so na and nb are true for ordinary numbers. Handling missing
  // values before a < b keeps this a strict weak ordering, which std::stable_sort requires.
  bool na = a == a, nb = b == b;
  if (na != nb) return nb;
  if (!na) return qorMissingCode(a) < qorMissingCode(b);
  return a < b;
}

TEST(SortDriver, SortsAUtilityFileWithMissingValuesOrdered) {
  int64_t rc = qortest::runInStep([] {
    std::mt19937 rng(7);
    const double pool[] = {3.5, -1.0, 0.0, 2.0, qorMissing(), missingWithCode(0xFF), missingWithCode(0xFD),
                           missingWithCode(0xE6), 1e300, -1e300};
    std::vector<Rec> in;
    // Ten values times three groups give at most 30 distinct keys for 300 records, so ties are
    // plentiful. The fixed seed repeats the same data on each run.
    for (int i = 0; i < 300; ++i) in.push_back({pool[rng() % 10], (int32_t)(rng() % 3), i});
    void* file = openUtility();
    ASSERT_NE(file, nullptr);
    for (const Rec& r : in) ASSERT_EQ(xcwrite(file, &r, sizeof r), 0);

    // Group descending, then value ascending with missing values first; equal keys keep their order.
    const SortKey keys[2] = {{offsetof(Rec, group), 0, 1, 0}, {offsetof(Rec, value), -1, 0, 0}};
    SortControl c;
    std::memset(&c, 0, sizeof c);
    c.setup = zsorxci;
    c.compareGate = reinterpret_cast<void*>(0x5A5A);  // untouched without a compare routine
    c.request.recordSize = sizeof(Rec);
    // Input and output are the same handle, so the sorted records are read back from the file that
    // held the unsorted ones.
    c.request.inputFile = file;
    c.request.outputFile = file;
    c.request.recordCount = (int64_t)in.size();
    c.request.keys = keys;
    c.request.keyCount = 2;
    // The slots are untyped, so the compiler cannot check a routine's signature against its slot.
    c.routines[SORT_ROUTINE_GET] = reinterpret_cast<void*>(zxcget);
    c.routines[SORT_ROUTINE_PUT] = reinterpret_cast<void*>(zxcput);
    c.routines[SORT_ROUTINE_END] = reinterpret_cast<void*>(zxcrtn);
    EXPECT_EQ(zsort(&c), 0);
    EXPECT_EQ(c.compareGate, reinterpret_cast<void*>(0x5A5A));
    for (void* g : c.gates) EXPECT_EQ(g, nullptr);
    EXPECT_EQ(c.request.recordsOut, (int64_t)in.size());

    std::vector<Rec> expected = in;
    // Must be the stable sort: std::sort may reorder ties, and the id comparison below would then
    // fail.
    std::stable_sort(expected.begin(), expected.end(), [](const Rec& a, const Rec& b) {
      if (a.group != b.group) return a.group > b.group;
      return sortsBefore(a.value, b.value);
    });
    ASSERT_EQ(xcpntd(file, 0), 0);
    for (const Rec& e : expected) {
      Rec got;
      ASSERT_EQ(xcread(file, &got, sizeof got), 0);
      ASSERT_EQ(got.id, e.id);
    }
    xcclose(file, 1);
  });
  EXPECT_EQ(rc, 0);
}

// Caller routines: records come from and go to memory.
struct MemorySort {
  std::vector<int32_t> in, out;
  size_t next = 0;
  int setupCalls = 0;
};
int32_t memSetup(SortRequest* r, void*) {
  static_cast<MemorySort*>(r->userData)->setupCalls++;
  return 0;
}
// Returns 1 when a record was delivered and 0 at the end, unlike memPut, where 0 means success. An
// empty input ends on the first call.
int32_t memGet(SortRequest* r, void* record) {
  MemorySort* m = static_cast<MemorySort*>(r->userData);
  if (m->next >= m->in.size()) return 0;
  std::memcpy(record, &m->in[m->next++], 4);
  return 1;
}
int32_t memPut(SortRequest* r, const void* record) {
  int32_t v;
  std::memcpy(&v, record, 4);
  static_cast<MemorySort*>(r->userData)->out.push_back(v);
  return 0;
}
// Negative puts a first, so 9 against 5 gives -1. Comparing instead of subtracting avoids overflow
// for distant values.
int32_t descendingInt(const void* a, const void* b, SortRequest*) {
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x > y ? -1 : (x < y ? 1 : 0);
}

TEST(SortDriver, CallerRoutinesCompareAndNoDupKey) {
  qortest::runInStep([] {
    MemorySort m;
    m.in = {5, -1, 9, 5, 0, 9, 9};
    SortControl c;
    std::memset(&c, 0, sizeof c);
    c.setup = memSetup;
    c.compare = descendingInt;
    c.request.recordSize = 4;
    // No count is given here; the input ends when memGet returns 0.
    c.request.recordCount = -1;
    // Duplicates are records for which descendingInt returns 0: the three 9s and two 5s shrink to
    // one each, so seven records become four.
    c.request.flags = SORT_NODUPKEY;
    c.request.userData = &m;
    c.routines[SORT_ROUTINE_GET] = reinterpret_cast<void*>(memGet);
    c.routines[SORT_ROUTINE_PUT] = reinterpret_cast<void*>(memPut);
    EXPECT_EQ(zsort(&c), 0);
    EXPECT_EQ(m.setupCalls, 1);
    EXPECT_EQ(m.out, (std::vector<int32_t>{9, 5, 0, -1}));
    EXPECT_NE(c.compareGate, nullptr);
    for (void* g : c.gates) EXPECT_EQ(g, nullptr);
    // A request the host's set-up refuses (no record size) fails.
    SortControl bad;
    std::memset(&bad, 0, sizeof bad);
    bad.setup = zsorxci;
    EXPECT_LT(zsort(&bad), 0);
  });
}

TEST(SortDriver, BubbleSortByField) {
  std::vector<Rec> recs = {{2, 0, 0}, {qorMissing(), 0, 1}, {-3, 0, 2}, {missingWithCode(0xFF), 0, 3},
                           {2, 0, 4}, {7, 0, 5},           {1, 0, 6},  {0, 0, 7},
                           {5, 0, 8}};
  std::vector<void*> ptrs;
  // The pointers refer into recs, which must not grow from here on. The sort rearranges the
  // pointers and leaves the records in place.
  for (auto& r : recs) ptrs.push_back(&r);
  zbubles(ptrs.data(), (int32_t)ptrs.size(), -1, offsetof(Rec, value));
  std::vector<int32_t> ids;
  for (void* p : ptrs) ids.push_back(static_cast<Rec*>(p)->id);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 1, 2, 7, 6, 0, 4, 8, 5}));  // stable for the two 2s
  zbubles(ptrs.data(), 1, -1, 0);
  // Reversed int keys.
  int32_t keys[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  void* kp[9];
  for (int i = 0; i < 9; ++i) kp[i] = &keys[i];
  // Here 0 goes with int32 keys, where -1 above went with doubles. Fully reversed input puts all
  // 36 pairs out of order.
  zbubles(kp, 9, 0, 0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(*static_cast<int32_t*>(kp[i]), i + 1);
}

TEST(SortDriver, MissingAwareComparison) {
  const double m = qorMissing();
  // The result is more than a sign: -1 for less, 2 for greater, 0 for equal, and 1 when both are
  // the plain missing value. Two equal coded missing values give 0.
  struct Case {
    double a, b;
    int32_t expected;
  } cases[] = {{1, 2, -1},  {2, 1, 2}, {3, 3, 0}, {m, 5, -1}, {5, m, 2}, {m, m, 1},
               {missingWithCode(0xFF), m, -1}, {m, missingWithCode(0xFF), 2},
               {missingWithCode(0xFD), missingWithCode(0xFD), 0}};
  for (const auto& c : cases) EXPECT_EQ(zmiscom(c.a, c.b), c.expected) << c.a << " " << c.b;
}

}  // namespace

}  // namespace runtime_sort_driver_test
