// The small numeric rules of the Ktl pass (counted frequencies, the memory
// limit taken from what the host reports), the vector kernels, the key trees
// and the text utilities of the fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "fit/ktl_vectors.h"
#include "pass/ktl_keytree.h"
#include "pass/ktl_pass.h"
#include "qor/runtime/byte_strings.h"
#include "qor/status.h"
#include "tables/ktlname.h"

namespace {

// The fraction is dropped, so 2.7 counts as 2 and 0.99 as 0. Negative and NaN frequencies count as
// 0. The upper end is 2^31 - 1: 2147483647 is kept, while 2147483648 gives 0 rather than being
// clamped to the limit.
TEST(KtlHelpers, CountedFrequencyIsTruncatedWithinItsRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value, counted;
  } cases[] = {{1, 1}, {2.7, 2}, {0.99, 0}, {0, 0}, {-3, 0}, {nan, 0}, {2147483647.0, 2147483647.0},
               {2147483648.0, 0}, {1e300, 0}};
  for (const auto& c : cases) EXPECT_EQ(ktlCountedFrequency(c.value), c.counted) << c.value;
}

// Halving is integer division, so 3 gives 1. The 65536 is a fallback for a zero or negative report
// and not a floor, since 3 is not raised to it. The cap is 2^42: half of 2^50 would be 2^49.
TEST(KtlHelpers, MemoryLimitIsHalfOfWhatIsAvailableWithinBounds) {
  const struct {
    int64_t availableKb, limit;
  } cases[] = {{0, 65536}, {-5, 65536}, {1000000, 500000}, {3, 1}, {int64_t(1) << 50, int64_t(1) << 42}};
  for (const auto& c : cases) EXPECT_EQ(ktlMemoryLimit(c.availableKb), c.limit) << c.availableKb;
}

}  // namespace

namespace {

// With scale 0.5, y[4] becomes 1 + 1 + 2.5 = 4.5 and y[0] becomes 1 + 1.5 = 2.5. These values are
// exact in binary, which is why plain equality is used.
TEST(KtlVectors, IndexedUpdateAddsScaledValuesAndSkipsZeroScale) {
  double y[5] = {1, 1, 1, 1, 1};
  const int64_t idx[3] = {4, 0, 4};
  const double x[3] = {2, 3, 5};
  zvxayp1(y, idx, x, 3, 0.5);
  const double expected[5] = {2.5, 1, 1, 1, 4.5};  // repeated index accumulates
  for (int i = 0; i < 5; i++) EXPECT_EQ(y[i], expected[i]) << i;
  // 0 * NaN is NaN, so a kernel that multiplied through would spoil y[0] and y[4] here.
  double nan = std::numeric_limits<double>::quiet_NaN();
  const double bad[3] = {nan, nan, nan};
  zvxayp1(y, idx, bad, 3, 0.0);  // a zero scale touches nothing, not even with NaN input
  for (int i = 0; i < 5; i++) EXPECT_EQ(y[i], expected[i]) << i;
}

// For n = 4 the value 21 of element (2, 1) moves from source index 5, after the four of column 0
// and (1, 1), to 2 * 3 / 2 + 1 = 4. For n = 1 and 2 both packings are the same, so the size 4 is
// what tells them apart. The -1 fill exposes a slot left unwritten.
TEST(KtlVectors, ColumnWiseTriangleBecomesRowWise) {
  for (int n : {1, 2, 4}) {
    // Element (i, j) holds 10 i + j; columns of the lower triangle one after another.
    std::vector<double> src, dst((size_t)(n * (n + 1) / 2), -1);
    for (int j = 0; j < n; j++)
      for (int i = j; i < n; i++) src.push_back(10 * i + j);
    zcmprss(src.data(), dst.data(), n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) EXPECT_EQ(dst[(size_t)(i * (i + 1) / 2 + j)], 10 * i + j) << n << ' ' << i << j;
  }
}

// Each covariance is divided by both standard deviations: 3 / (2 * 3) = 0.5 and -6 / (3 * 4) =
// -0.5. A variable without variance gets 0 on its diagonal, not 1, and the 7s in its row and
// column are cleared too.
TEST(KtlVectors, CovarianceBecomesCorrelation) {
  // Variables 0 and 2 with variances 4 and 9 and covariance 3 (r = 0.5);
  // variable 1 has no variance; variable 3 is nearly uncorrelated with 0.
  // Packed lower by rows: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2) (3,0) (3,1) (3,2) (3,3)
  double c[10] = {4, 7, 0, 3, 7, 9, 2e-14, 0, -6, 16};
  double sd[4];
  // The matrix is converted in place, so the covariances are gone after the call; sd receives the
  // square roots of the diagonal.
  zcovcor(4, c, sd);
  const double sdExpected[4] = {2, 0, 3, 4};
  for (int i = 0; i < 4; i++) EXPECT_EQ(sd[i], sdExpected[i]) << i;
  const double expected[10] = {1, 0, 0, 0.5, 0, 1, 0, 0, -0.5, 1};  // 2e-14/8 is below the zero band
  for (int i = 0; i < 10; i++) EXPECT_DOUBLE_EQ(c[i], expected[i]) << i;
  double neg[3] = {-1, 1, 1};  // a negative variance counts as none
  zcovcor(2, neg, sd);
  EXPECT_EQ(sd[0], 0);
  EXPECT_EQ(neg[0], 0);
  EXPECT_EQ(neg[1], 0);
  EXPECT_EQ(neg[2], 1);
}

// The stretch is given by inclusive indexes and judged by absolute value, so -2 counts. When
// nothing is found, first is n and last is -1, which makes a loop from first to last run zero
// times. The -9 start values show that both outputs are written in that case as well.
TEST(KtlVectors, NonZeroStretchOfARow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> row;
    double tol;
    int32_t first, last, found;
  } cases[] = {
      {{0, 0, 0, 0}, 1e-12, 4, -1, 0},
      {{}, 1e-12, 0, -1, 0},
      {{0, -2, 0, 3, 0}, 1e-12, 1, 3, 1},
      {{5, 0, 0}, 1e-12, 0, 0, 1},
      {{nan, 1e-13, 2e-12, nan}, 1e-12, 2, 2, 1},  // NaN and small values lie below the tolerance
      {{1e-12, 0}, 1e-12, 0, 0, 1},                 // the tolerance itself counts
  };
  for (const auto& c : cases) {
    int32_t first = -9, last = -9;
    const int32_t n = (int32_t)c.row.size();
    EXPECT_EQ(ktlsubv(c.row.data(), n, &first, &last, c.tol), c.found) << n;
    EXPECT_EQ(first, c.first) << n;
    EXPECT_EQ(last, c.last) << n;
  }
}

// The link must stay the first member: inOrder and the tree calls treat a node's address and its
// link's address as the same. The text holds three bytes without a terminating NUL, so it needs a
// length wherever it is compared or copied.
struct KeyNode {
  TreNode link;
  double key;
  char text[3];
  int id;
};

// Recomputes the height from the leaves up and holds each stored balance against right height
// minus left height. The flag is cleared on a mismatch but not set to true here, so the caller
// must initialise it.
int heightOf(const TreNode* t, bool* balanced) {
  if (!t) return 0;
  const int l = heightOf(t->left, balanced), r = heightOf(t->right, balanced);
  if (r - l != t->balance || std::abs(r - l) > 1) *balanced = false;
  return 1 + std::max(l, r);
}

void inOrder(const TreNode* t, std::vector<const KeyNode*>* out) {
  if (!t) return;
  inOrder(t->left, out);
  out->push_back(reinterpret_cast<const KeyNode*>(t));
  inOrder(t->right, out);
}

TEST(KtlKeyTree, MissingValuesOrderByKindBeforeNumbers) {
  const double keys[] = {3.5, qorMissingOf('A'), -1e300, qorMissing(), qorMissingOf('Z'), qorMissingUnderscore(),
                         0.0, qorMissing(), -2.0, qorMissingOf('A')};
  // The tree links the caller's own nodes, so the vector gets its full size first; growing it
  // later would move nodes that the tree points to.
  std::vector<KeyNode> nodes(sizeof keys / sizeof keys[0]);
  TreNode* root = nullptr;
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].key = keys[i];
    nodes[i].id = (int)i;
    void* got = ztrebldT(&root, &nodes[i], KTL_KEY_MISSING_FIRST, (int32_t)offsetof(KeyNode, key));
    const int expectedId = i == 7 ? 3 : (i == 9 ? 1 : (int)i);  // repeated kinds return the resident node
    EXPECT_EQ(static_cast<KeyNode*>(got)->id, expectedId) << i;
  }
  std::vector<const KeyNode*> order;
  inOrder(root, &order);
  const int expectedOrder[] = {5, 3, 1, 4, 2, 8, 6, 0};  // ._ . .A .Z -1e300 -2 0 3.5
  ASSERT_EQ(order.size(), 8u);
  for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i]->id, expectedOrder[i]) << i;
  bool balanced = true;
  heightOf(root, &balanced);
  EXPECT_TRUE(balanced);
}

TEST(KtlKeyTree, PlainDoubleAndByteKeysStayBalancedAndSorted) {
  std::mt19937 gen(7);
  // A positive kind is the byte length of the key, here 3. The 2000 nodes share at most 500
  // numbers or 4^3 = 64 texts, so both passes meet many duplicates.
  for (int32_t kind : {(int32_t)KTL_KEY_DOUBLE, 3}) {
    std::vector<KeyNode> nodes(2000);
    TreNode* root = nullptr;
    std::vector<double> distinctD;
    std::vector<std::string> distinctS;
    for (size_t i = 0; i < nodes.size(); i++) {
      nodes[i].key = (double)(gen() % 500) - 250;
      for (char& ch : nodes[i].text) ch = (char)(gen() % 2 ? 0xE9 : 'a' + gen() % 3);  // high bytes sort last
      nodes[i].id = (int)i;
      const int32_t offset = kind > 0 ? (int32_t)offsetof(KeyNode, text) : (int32_t)offsetof(KeyNode, key);
      void* got = ztrebldT(&root, &nodes[i], kind, offset);
      // Getting the node's own address back means its key was new; otherwise the resident node
      // with the equal key is returned and this one stays out of the tree.
      if (got == &nodes[i]) {
        distinctD.push_back(nodes[i].key);
        distinctS.push_back(std::string(nodes[i].text, 3));
      } else if (kind > 0) {
        EXPECT_EQ(std::memcmp(static_cast<KeyNode*>(got)->text, nodes[i].text, 3), 0);
      } else {
        EXPECT_EQ(static_cast<KeyNode*>(got)->key, nodes[i].key);
      }
    }
    std::vector<const KeyNode*> order;
    inOrder(root, &order);
    bool balanced = true;
    const int h = heightOf(root, &balanced);
    EXPECT_TRUE(balanced) << kind;
    // The height limit of a balanced (AVL) tree is about 1.44 log2(n + 2); 64 keys may therefore
    // stand at most 8 levels deep.
    EXPECT_LE(h, 1.45 * std::log2((double)order.size() + 2)) << kind;
    if (kind > 0) {
      // memcmp compares bytes as unsigned, which puts 0xE9 after the letters even where char is
      // signed.
      std::sort(distinctS.begin(), distinctS.end(), [](const std::string& a, const std::string& b) {
        return std::memcmp(a.data(), b.data(), 3) < 0;
      });
      ASSERT_EQ(order.size(), distinctS.size());
      for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(std::string(order[i]->text, 3), distinctS[i]);
    } else {
      std::sort(distinctD.begin(), distinctD.end());
      ASSERT_EQ(order.size(), distinctD.size());
      for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i]->key, distinctD[i]);
    }
  }
}

// A fixed-length field is refilled with blanks whatever character was squeezed, and the result
// counts what remains before that padding: "--x---y-" leaves 5 characters and 3 blanks. A run of
// only blanks still leaves one, hence 1 for the all-blank field.
TEST(KtlText, SqueezeCollapsesRuns) {
  const struct {
    const char* in;
    int32_t length;  // -1: NUL-terminated
    char c;
    const char* out;
    int32_t result;
  } cases[] = {
      {"a  b", 4, ' ', "a b ", 3},
      {"a  b", -1, ' ', "a b", 3},
      {"--x---y-", 8, '-', "-x-y-   ", 5},
      {"abc", 3, ' ', "abc", 3},
      {"    ", 4, ' ', "    ", 1},
      {"", -1, ' ', "", 0},
  };
  for (const auto& c : cases) {
    char buf[16] = {};
    std::strcpy(buf, c.in);
    EXPECT_EQ(wzstsqz(buf, c.length, c.c), c.result) << c.in;
    EXPECT_EQ(std::string(buf, c.length < 0 ? std::strlen(buf) : (size_t)c.length), c.out) << c.in;
  }
}

// The mode letter works in either case. When centring leaves an odd number of blanks, the extra
// one goes right: "a" in 6 gets 2 before and 3 after.
TEST(KtlText, JustifyReturnsContentLength) {
  const struct {
    const char* in;
    int32_t mode;
    const char* out;
    int32_t result;
  } cases[] = {
      {"  ab  ", 'L', "ab    ", 2}, {"  ab  ", 'r', "    ab", 2}, {"a     ", 'C', "  a   ", 1},
      {"      ", 'R', "      ", 0}, {"abcdef", 'c', "abcdef", 6},
  };
  for (const auto& c : cases) {
    char buf[8] = {};
    std::strcpy(buf, c.in);
    EXPECT_EQ(wzstjus(buf, 6, c.mode), c.result) << c.in;
    EXPECT_EQ(std::string(buf, 6), c.out) << c.in << ' ' << (char)c.mode;
  }
}

// Numbers, infinity included, give 0, and a plain NaN reads as the ordinary missing value.
TEST(KtlText, MissingKindCharacter) {
  const struct {
    double value;
    int32_t expected;
  } cases[] = {
      {0.0, 0},
      {-1e300, 0},
      {std::numeric_limits<double>::infinity(), 0},
      {qorMissing(), '.'},
      {qorMissingUnderscore(), '_'},
      {qorMissingOf('A'), 'A'},
      {qorMissingOf('Z'), 'Z'},
      {std::numeric_limits<double>::quiet_NaN(), '.'},
  };
  for (const auto& c : cases) EXPECT_EQ(wzmism(c.value), c.expected) << c.value;
}

}  // namespace

namespace {

// The number is taken modulo 1000 and zero-padded, so 1 and 1001 share the name Dummy001; a name
// alone does not identify a column.
TEST(KtlColumnNames, GeneratedNameKeepsTheLastThreeDigits) {
  const struct {
    int32_t g;
    bool classEffect;
    const char* name;
  } cases[] = {{1, false, "Dummy001"}, {1, true, "Dummy001"}, {42, true, "Dummy042"}, {999, false, "Dummy999"},
               {1000, true, "Dummy000"}, {1001, false, "Dummy001"}, {123456, true, "Dummy456"}};
  for (const auto& c : cases) {
    char out[9] = {};
    ktlGeneratedName(c.g, c.classEffect, out);
    EXPECT_EQ(std::string(out, 8), c.name) << c.g;
  }
}

}  // namespace

namespace {

// The first element count of the fit beyond 2^53 elements (or 2^64 bytes)
// stops the step; the counts are doubles, so that none of them overflows.
TEST(KtlHelpers, FitSizesBeyondTwoToThe53AreFound) {
  // A result of 0 means that the sizes fit; otherwise it tells which count failed first. At n =
  // 2^27 both n(n + 1)/2 and n^2 are too large and 1 is reported, ahead of 3.
  const struct {
    double n, m, p;
    int32_t classCount, which;
  } cases[] = {
      {1, 3, 2, 0, 0},
      {1, 3, 2, 1, 0},
      {134217728, 134217729, 1, 0, 1},                // n(n + 1)/2 just above 2^53
      {100000000, 100000001, 1, 0, 3},                // n^2 above, n(n + 1)/2 below
      {1, 94906267, 94906266, 0, 4},                  // p^2 above 2^53
      {1, 94906267, 94906266, 1, 2},                  // one CLASS variable: its count comes first
      {1, 67108865, 67108864, 1, 0},                  // 2p^2 = 2^53 exactly is still allowed
      {3e9, 3e9 + 10, 10, 0, 1},                      // no integer overflow on the way
  };
  for (const auto& c : cases) {
    double count = -1, bytes = -1;
    EXPECT_EQ(ktlSizeCheck(c.n, c.m, c.p, c.classCount, &count, &bytes), c.which) << c.n << ' ' << c.p;
    // Eight bytes per element; scaling a double by a power of two is exact, so equality holds even
    // for counts above 2^53.
    if (c.which) {
      EXPECT_EQ(bytes, 8 * count);
    }
  }
}

}  // namespace
