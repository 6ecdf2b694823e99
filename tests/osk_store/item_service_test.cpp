// The host's item-store service on its own: values read back as written,
// directory listings, the index rules of "Model", and reads that would pass
// the end of an item or trust a declared count.
#include "core/host_services.h"
#include "qor/services/store_types.h"
#include "store_fixture.h"

namespace {

QorStatus openItem(void* parent, void** item, const char* name, int32_t kind, int32_t mode, int32_t* index = nullptr) {
  return qorh_xysopen(parent, item, name, (int32_t)std::strlen(name), index, kind, mode, nullptr);
}
QorStatus write(void* item, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const QorStatus s = qorh_xyswrit(item, format, ap);
  va_end(ap);
  return s;
}
QorStatus read(void* item, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const QorStatus s = qorh_xysread(item, format, ap);
  va_end(ap);
  return s;
}

TEST(ItemService, ValuesDirectoriesAndIndexes) {
  const std::string dir = oskstore::freshDir("service");
  ASSERT_EQ(oskstore::runHere(dir, ""), 0);  // declares FITS
  qortest::runInStep([&] {
    QorStoreAttributes attr{};
    const uint8_t tag[6] = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C};
    attr.typeTag = tag;
    attr.typeTagLength = 6;
    void* store = nullptr;
    ASSERT_EQ(qorh_xysopen(nullptr, &store, "FITS.T", 6, nullptr, 1, QOR_ITEM_CREATE_STORE, &attr), 0u);
    void* rec = nullptr;
    ASSERT_EQ(openItem(store, &rec, "Values", 16, 2), 0u);
    const double d3[3] = {1.5, -2.25, 1e300};
    EXPECT_EQ(write(rec, "iildc", 7, -8, (int64_t)1 << 40, 0.125, 'x'), 0u);
    EXPECT_EQ(write(rec, "3d*b", d3, 5, "hello"), 0u);
    EXPECT_EQ(write(rec, "b", "x"), QOR_ST_ITEM_REQUEST);  // "b" needs a count
    EXPECT_EQ(qorh_xysclos(rec, 0), 0u);
    // "Model" for writing: index 1 is not there until -1 makes it.
    void* model = nullptr;
    int32_t index = 1;
    EXPECT_EQ(openItem(store, &model, "Model", 4, 8, &index), QOR_ST_ITEM_NO_INDEX);
    index = -1;
    ASSERT_EQ(openItem(store, &model, "Model", 4, 8, &index), 0u);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(qorh_xysclos(store, 1), 0u);

    ASSERT_EQ(qorh_xysopen(nullptr, &store, "FITS.T", 6, nullptr, 1, 1, &attr), 0u);
    ASSERT_EQ(attr.typeTagLength, 6);
    EXPECT_EQ(std::memcmp(attr.typeTag, tag, 6), 0);
    ASSERT_EQ(openItem(store, &rec, "Values", 16, 1), 0u);
    int32_t i1 = 0, i2 = 0, n = 0;
    int64_t l = 0, left = 0;
    double d = 0, back[3] = {};
    char c = 0, text[6] = {};
    EXPECT_EQ(read(rec, "iildc", &i1, &i2, &l, &d, &c), 0u);
    EXPECT_EQ(i1, 7);
    EXPECT_EQ(i2, -8);
    EXPECT_EQ(l, (int64_t)1 << 40);
    EXPECT_EQ(d, 0.125);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(read(rec, "3d", back), 0u);
    EXPECT_EQ(std::memcmp(back, d3, sizeof d3), 0);
    EXPECT_EQ(read(rec, "i", &n), 0u);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(qorh_xysrems(rec, &left), 0u);
    EXPECT_EQ(left, 5);
    // A declared count beyond the item is refused, nothing read; the rest reads.
    EXPECT_EQ(read(rec, "*b", 1 << 30, text), QOR_ST_ITEM_TOO_LARGE);
    EXPECT_EQ(read(rec, "1099511627776d", back), QOR_ST_ITEM_TOO_LARGE);
    EXPECT_EQ(read(rec, "*b", 5, text), 0u);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(read(rec, "i", &n), QOR_ST_ITEM_PAST_END);
    EXPECT_EQ(qorh_xysclos(rec, 0), 0u);
    // The listing, entry by entry, to its end.
    uint8_t entry[QOR_ITEM_ENTRY_BYTES];
    std::vector<std::string> names;
    while (read(store, "D", entry) == 0)
      names.emplace_back(reinterpret_cast<const char*>(entry + QOR_ITEM_ENTRY_NAME), oskstore::at<uint16_t>(
                             std::vector<uint8_t>(entry, entry + 4), 2));
    EXPECT_EQ(names, (std::vector<std::string>{"Values", "Model"}));
    EXPECT_EQ(read(store, "D", entry), QOR_ST_ITEM_END_OF_LIST);
    EXPECT_EQ(openItem(store, &rec, "Absent", 16, 1), QOR_ST_ITEM_NOT_FOUND);
    index = 1;
    EXPECT_EQ(openItem(store, &model, "Model", 4, 1, &index), 0u);
    // Writing into a store opened for reading is refused.
    EXPECT_EQ(openItem(store, &rec, "New", 16, 2), QOR_ST_ITEM_REQUEST);
    EXPECT_EQ(qorh_xysclos(store, 1), 0u);
    // A closed item is no longer an item.
    EXPECT_EQ(read(model, "i", &n), QOR_ST_ITEM_REQUEST);
  });
}

TEST(ItemService, NamesStayInTheirLibrary) {
  const std::string dir = oskstore::freshDir("paths");
  ASSERT_EQ(oskstore::runHere(dir, ""), 0);
  qortest::runInStep([&] {
    for (const char* name : {"FITS.../X", "FITS./etc/passwd", "FITS.A/B", "FITS..", "NOSUCHLIB.X", "FITS.",
                             "FITS.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
      void* store = nullptr;
      EXPECT_EQ(qorh_xysopen(nullptr, &store, name, (int32_t)std::strlen(name), nullptr, 1, QOR_ITEM_CREATE_STORE,
                             nullptr),
                QOR_ST_STORE_NAME)
          << name;
      EXPECT_EQ(store, nullptr);
    }
  });
  EXPECT_TRUE(oskstore::filesIn(dir).empty());
}

}  // namespace
