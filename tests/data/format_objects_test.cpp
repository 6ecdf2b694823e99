// Host format objects: per-variable, per-worker instances and their routine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data_test_util.h"
#include "qor/gcb.h"
#include "qor/services.h"

namespace {

// Each formatter object is driven through its own routine pointer: input address, byte size,
// buffer and capacity are stored in the object, the routine fills the buffer, and outputLength
// says how many characters to read back. The tests get objects from xfrfilet, by variable number
// or by format text, or through the hkefmt extension, and hand them back with xfrdel or the
// object's release. The buffer lives for one call only, so output has to be set again before every
// use of the routine. Narrowing to char works because the expected results are plain ASCII.
std::string run(HostFormatObject* o, const void* input, int64_t size) {
  HKChar out[64];
  o->input = input;
  o->inputSize = size;
  o->output = out;
  o->outputCapacity = 64;
  o->reserved = 0;
  EXPECT_EQ(o->routine(o), 0);
  std::string s;
  for (int64_t i = 0; i < o->outputLength; i++) s.push_back((char)out[i]);
  return s;
}

}  // namespace

TEST(FormatObjects, VariableFormatsAndExplicitFormats) {
  datatest::dataStep([] {
    QorDataSet* ds = datatest::openFixture("missing.csv");
    HostFormatObject* num = nullptr;
    ASSERT_EQ(xfrfilet(ds, 2, nullptr, 0, &num), 0);  // x: no format of its own, BEST12.
    EXPECT_EQ(num->width, 12);
    EXPECT_EQ(num->outputKind, QOR_FMT_KIND_HKCHAR);
    double v = 1.5;
    EXPECT_EQ(run(num, &v, 8), "1.5");  // unpadded: the caller aligns
    v = qorMissingOf('A');
    EXPECT_EQ(run(num, &v, 8), "A");
    // The fields are read when the routine runs, so changing them on a live object takes effect at
    // the next call: 2/3 in 4 columns with 2 decimals gives 0.67.
    num->width = 4;  // the caller's width parameter wins
    num->second = 2;
    v = 2.0 / 3.0;
    EXPECT_EQ(run(num, &v, 8), "0.67");
    num->release(num);

    HostFormatObject* chr = nullptr;
    ASSERT_EQ(xfrfilet(ds, 3, nullptr, 0, &chr), 0);  // y: character of length 1, $1.
    EXPECT_EQ(chr->inputKind, QOR_FMT_KIND_HKCHAR);
    EXPECT_EQ(chr->width, 1);
    const HKChar e[] = {U'e'};
    EXPECT_EQ(run(chr, e, 1), "e");
    xfrdel(chr);
    ASSERT_EQ(xfrfilet(nullptr, 0, "$3.", 3, &chr), 0);
    const HKChar text[] = {U'a', U'b', U' ', U'c'};
    EXPECT_EQ(run(chr, text, 4), "ab");  // cut to 3, trailing blank dropped
    xfrdel(chr);

    HostFormatObject* pct = nullptr;
    ASSERT_EQ(xfrfilet(nullptr, 0, "PERCENT8.1", 10, &pct), 0);
    v = 0.125;
    EXPECT_EQ(run(pct, &v, 8), "12.5%");
    xfrdel(pct);

    HostFormatObject* bad = nullptr;
    EXPECT_NE(xfrfilet(ds, 2, "$8.", 3, &bad), 0);  // character format on a number
    EXPECT_NE(xfrfilet(ds, 99, nullptr, 0, &bad), 0);
    EXPECT_EQ(bad, nullptr);
  });
}

TEST(FormatObjects, SameFormattedValuesInEveryThread) {
  datatest::dataStep([] {
    QorDataSet* ds = datatest::openFixture("by_two.csv");
    ASSERT_NE(xbynext(ds), 0);
    std::vector<double> values;
    QorDataReader* r = xoreadr(ds);
    while (xybyget(r) == 0) {
      double x;
      xvget1f(r, 3, &x);
      values.push_back(x / 7.0);
    }
    QorVarDesc d;
    ASSERT_EQ(xvname(ds, 3, &d), 0);
    // This has to come before formatAll, whose objects take their format from the data set's
    // variable. With 4 decimals the first value, 1/7, becomes 0.1429.
    ASSERT_EQ(xvfmt(ds, &d, "10.4", 4), 0);
    auto formatAll = [&](std::vector<std::string>* out) {
      HostFormatObject* o = nullptr;  // each worker its own instance
      ASSERT_EQ(xfrfilet(ds, 3, nullptr, 0, &o), 0);
      for (double v : values) out->push_back(run(o, &v, 8));
      xfrdel(o);
    };
    std::vector<std::string> mine;
    formatAll(&mine);
    EXPECT_EQ(mine[0], "0.1429");
    // Sized before the threads start, so the element addresses given to the workers stay valid and
    // each worker appends to its own vector.
    std::vector<std::vector<std::string>> theirs(3);
    std::vector<std::thread> workers;
    for (auto& t : theirs) workers.emplace_back(formatAll, &t);
    for (auto& w : workers) w.join();
    for (auto& t : theirs) EXPECT_EQ(t, mine);
    // The reading thread's formatted value agrees too.
    ASSERT_EQ(xbyrwnd(ds, 66), 0);
    ASSERT_EQ(xybyget(r), 0);
    // The formatted value fills all 10 characters and leaves no room for a terminator, hence the
    // explicit length below.
    char text[10];
    ASSERT_EQ(xvget1v(r, 3, text), 0);
    EXPECT_EQ(std::string(text, 10), "    1.0000");
    // Another handle on the same file keeps the variable's own format.
    QorDataSet* other = datatest::openFixture("by_two.csv");
    QorVarDesc od;
    ASSERT_EQ(xvname(other, 3, &od), 0);
    EXPECT_EQ(od.formatNameLength + od.formatLength2, 0);
    EXPECT_EQ(od.formattedWidth, 12);
  });
}

TEST(FormatObjects, FormatServiceExtensionMakesInstances) {
  datatest::dataStep([] {
    QorDataSet* ds = datatest::openFixture("missing.csv");
    void* word = nullptr;
    auto* x = static_cast<HkefmtExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkefmt", 6, 0, &word));
    ASSERT_NE(x, nullptr);
    HkefmtFormatter* f = x->ops->createFormatter(x);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x->ops->bindTextService(f, nullptr), 0);
    HostFormatObject* o = nullptr;
    ASSERT_EQ(x->ops->newInstance(f, ds, 2, &o), 0);
    double v = -0.5;
    EXPECT_EQ(run(o, &v, 8), "-0.5");
    // Released in reverse order of creation: the instance, then its formatter, then the extension.
    o->release(o);
    x->ops->destroyFormatter(f);
    x->ops->release(x);
  });
}
