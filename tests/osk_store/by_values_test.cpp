// Stored BY values ("ByValues" of "By.%d") read into the BY area of the
// service: slots laid out per BY variable of the data, stored variables
// matched by name, and nothing copied past a slot.
#include <functional>

#include "input_store.h"
#include "qor/services/store_types.h"

namespace {

using oskstore::node;
using qor::host::ItemNode;

// "*b" raw then "*b" formatted.
std::vector<uint8_t> values(const std::string& raw, const std::string& formatted, int32_t rawDeclared = -1) {
  // Each text follows its own 4-byte length, so the record is 8 bytes plus both texts. For
  // "Female" twice that is 20 bytes, with the second length at offset 10.
  std::vector<uint8_t> b(8 + raw.size() + formatted.size());
  // A rawDeclared of zero or more replaces only the length word; the bytes and the place of the
  // second length still follow the real text. Declaring 1 << 30 thus gives a 20-byte record whose
  // first length runs far past its end.
  oskstore::put<int32_t>(&b, 0, rawDeclared < 0 ? (int32_t)raw.size() : rawDeclared);
  std::memcpy(b.data() + 4, raw.data(), raw.size());
  oskstore::put<int32_t>(&b, 4 + raw.size(), (int32_t)formatted.size());
  std::memcpy(b.data() + 8 + raw.size(), formatted.data(), formatted.size());
  return b;
}
// The double's own 8 bytes, not its digits; the string carries its size, so zero bytes inside the
// number are kept.
std::string rawNumber(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// "By.1" with the stored values of Sex (first) and Age.
std::unique_ptr<ItemNode> byGroup(std::vector<std::pair<std::string, std::vector<uint8_t>>> vars) {
  auto g = node(4, "By.1");
  g->children.push_back(node(4, "Model"));
  g->children.back()->index = 1;
  auto byValues = node(4, "ByValues");
  for (auto& v : vars) {
    auto dir = node(4, v.first);
    dir->children.push_back(node(16, "Values", std::move(v.second)));
    byValues->children.push_back(std::move(dir));
  }
  g->children.push_back(std::move(byValues));
  return g;
}
std::unique_ptr<ItemNode> goodGroup() {
  // Sex is stored before Age, the reverse of the data's order in read(), so matching by position
  // would put the values in the wrong slots.
  return byGroup({{"Sex", values("Female", "Female")}, {"Age", values(rawNumber(12), "  12        ")}});
}

// Copies of the BY area, taken before the service ends. An rc still at -1 means the step stopped
// before zoskisbyvals returned, which neither test accepts.
struct ByArea {
  int32_t rc = -1;
  std::vector<int64_t> offsets;
  std::vector<int32_t> widths, lengths;
  int64_t size = 0;
  std::string buffer;
};

class StoredByValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("byvals"));
    ASSERT_EQ(oskstore::runHere(*dir_, oskstore::oatsFitFrom("d.oats")), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  // The BY variables of the data: Age (numeric) and Sex (character, 6 bytes).
  static ByArea read(std::unique_ptr<ItemNode> group) {
    std::vector<std::unique_ptr<ItemNode>> added;
    added.push_back(std::move(group));
    oskstore::writeOatsWith(*dir_, "byv", std::move(added));
    // Cleared after the store is written, so a message found later comes from this read and not
    // from an earlier case.
    qortest::clearLog();
    ByArea area;
    // A failed ASSERT in the lambda leaves only the lambda; read() still returns the area as
    // filled so far.
    qortest::runInStep([&] {
      OskContext b{};
      ASSERT_EQ(oskEntry(&b), 0);
      OskStoreHandle* in = oskstore::inputStore(&b, "FITS.BYV");
      in->byGroup = 1;
      ASSERT_EQ(zoskisOpen(in, 1), 0u);
      QorVarDesc age{}, sex{};
      age.type = QOR_VAR_NUMERIC;
      age.length = 8;
      age.name = "Age";
      age.nameLength = 3;
      sex.type = QOR_VAR_CHARACTER;
      sex.length = sex.displayLength = 6;
      sex.name = "Sex";
      sex.nameLength = 3;
      QorVarDesc* descs[2] = {&age, &sex};
      b.byCount = 2;
      b.byVarDescs = descs;
      area.rc = zoskisbyvals(&b, 0);
      const int64_t* offsets = static_cast<const int64_t*>(b.bySlotOffsets);
      const int32_t* widths = static_cast<const int32_t*>(b.bySlotWidths);
      const int32_t* lengths = static_cast<const int32_t*>(b.bySlotLengths);
      ASSERT_NE(offsets, nullptr);
      // Two BY variables make four slots: raw then formatted for Age, then the same for Sex.
      area.offsets.assign(offsets, offsets + 4);
      area.widths.assign(widths, widths + 4);
      area.lengths.assign(lengths, lengths + 4);
      area.size = b.byBufferSize;
      // One byte more than the area's size, so a test can check the NUL that follows the last
      // slot.
      area.buffer.assign(static_cast<const char*>(b.byBuffer), (size_t)b.byBufferSize + 1);
      // The descriptors are locals of this lambda, so the context lets go of them before it is
      // terminated.
      b.byVarDescs = nullptr;
      oskTerminate(&b, 0);
    });
    return area;
  }
  static std::string* dir_;
};
std::string* StoredByValues::dir_ = nullptr;

TEST_F(StoredByValues, ValuesGoToTheSlotsOfTheVariablesOfTheSameName) {
  const ByArea a = read(goodGroup());
  ASSERT_EQ(a.rc, 0);
  // Age sets no display length, and its formatted slot is 12 wide.
  EXPECT_EQ(a.widths, (std::vector<int32_t>{8, 12, 6, 6}));
  // Slots start at multiples of 8: the 12-byte slot at 8 takes 16, so the next starts at 24, and
  // each 6-byte slot takes 8, which ends the area at 40.
  EXPECT_EQ(a.offsets, (std::vector<int64_t>{0, 8, 24, 32}));
  EXPECT_EQ(a.size, 40);
  EXPECT_EQ(a.buffer[40], '\0');
  double age = 0;
  std::memcpy(&age, a.buffer.data(), 8);
  EXPECT_EQ(age, 12.0);
  EXPECT_EQ(a.buffer.substr(8, 12), "  12        ");
  EXPECT_EQ(a.buffer.substr(24, 6), "Female");
  EXPECT_EQ(a.buffer.substr(32, 6), "Female");
  // Trailing blanks of a formatted value do not count; leading ones do.
  EXPECT_EQ(a.lengths, (std::vector<int32_t>{8, 4, 6, 6}));
}

// Failure is all or nothing: where Sex is good and Age comes later and fails, no part of Sex may
// remain.
TEST_F(StoredByValues, WhatDoesNotFitTheDataFailsWithTheAreaBlank) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<ItemNode>()> group;
    int32_t message;
  } cases[] = {
      {"a value longer than its slot", [] {
         return byGroup({{"Sex", values("Females", "Female")}, {"Age", values(rawNumber(12), "12")}});
       }, 1110},
      {"a formatted value longer than its slot", [] {
         return byGroup({{"Sex", values("Female", "Female")}, {"Age", values(rawNumber(12), std::string(13, '1'))}});
       }, 1110},
      {"a variable the data lacks", [] {
         return byGroup({{"Height", values(rawNumber(1), "1")}, {"Age", values(rawNumber(12), "12")}});
       }, 1109},
      {"more variables than the data's", [] {
         return byGroup({{"Sex", values("Female", "Female")}, {"Age", values(rawNumber(12), "12")},
                         {"Zone", values("A", "A")}});
       }, 1109},
      {"a length past its record", [] {
         return byGroup({{"Sex", values("Female", "Female", 1 << 30)}, {"Age", values(rawNumber(12), "12")}});
       }, 1102},
  };
  for (const auto& c : cases) {
    const ByArea a = read(c.group());
    EXPECT_EQ(a.rc, 6) << c.name;
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr) << c.name;
    // The restore's general failure, 1102, is expected beside the specific message; in the last
    // case both checks look for the same one.
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << c.name;
    // All 40 bytes must be blanks, the raw numeric slot included, not zeros.
    EXPECT_EQ(a.buffer.substr(0, 40).find_first_not_of(' '), std::string::npos) << c.name;
    EXPECT_EQ(a.lengths, (std::vector<int32_t>{0, 0, 0, 0})) << c.name;
  }
}

}  // namespace
