// Unique parameter names: repeated names get counters, a name already used by
// a counter pushes the next one on, and at the name limit the counter
// overwrites the tail of the name.
#include <gtest/gtest.h>

#include "levelize_fixture.h"
#include "qor/runtime/pool_handlers.h"
#include "qor_test.h"

namespace {

std::vector<std::string> MadeUnique(const std::vector<std::string>& names, int32_t limit, bool* changed) {
  std::vector<std::string> out;
  qortest::runInStep([&] {
    MemPool* pool = xmpoolc(0, 1024, 0);
    LevelizeModel m{};
    m.columnCount = (int32_t)names.size();
    std::vector<char*> texts;
    for (const auto& n : names) {
      char* t = static_cast<char*>(vmalcp_handler(pool, (int64_t)n.size() + 1, 0x3006));
      std::memcpy(t, n.c_str(), n.size() + 1);
      texts.push_back(t);
    }
    m.parmNames = texts.data();
    zlevUniqueParmNames(&m, pool, limit);
    for (int32_t c = 0; c < m.columnCount; c++) out.push_back(m.parmNames[c]);
    *changed = (m.flags2 & QOR_LEV2_NAMES_MADE_UNIQUE) != 0;
    xmpoold(pool);
  });
  return out;
}

TEST(UniqueNames, RepeatsCountersAndTheNameLimit) {
  const struct {
    std::vector<std::string> in;
    int32_t limit;
    std::vector<std::string> want;
    bool changed;
  } cases[] = {
      {{"x", "x", "x"}, 32, {"x", "x2", "x3"}, true},
      {{"A", "A2", "A"}, 32, {"A", "A2", "A3"}, true},
      {{"a", "b", "c"}, 32, {"a", "b", "c"}, false},
      // The limit equals the longest name: the counter takes the last place.
      {{"abcd", "abcd", "abcd"}, 4, {"abcd", "abc2", "abc3"}, true},
      // A name longer than the limit is cut to it.
      {{"abcdef", "xy"}, 4, {"abcd", "xy"}, false},
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(MadeUnique(c.in, c.limit, &changed), c.want) << c.in[0];
    EXPECT_EQ(changed, c.changed) << c.in[0];
  }
  // Twelve copies: two-digit counters.
  bool changed = false;
  std::vector<std::string> many = MadeUnique(std::vector<std::string>(12, "v"), 32, &changed);
  EXPECT_EQ(many[9], "v10");
  EXPECT_EQ(many[11], "v12");
}

}  // namespace
