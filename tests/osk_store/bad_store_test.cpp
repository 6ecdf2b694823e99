// Stores that are not what they claim: truncated, damaged, of another format
// or kind, or with counts, widths and indexes that do not fit. Each restore
// ends with a numbered message and a failing return code, nothing used.
#include <sys/stat.h>

#include <cmath>

#include "qor/effects/levelize_model.h"
#include "qor/services/store_types.h"
#include "store_fixture.h"

namespace {

using oskstore::find;
using qor::host::ItemNode;

// One good store, written once; each case restores a changed copy as FITS.BAD.
class BadStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("bad"));
    ASSERT_EQ(oskstore::runHere(*dir_, oskstore::oatsFitFrom("d.oats")), 0);
    image_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/oatsfit.qis"));
    ASSERT_GT(image_->size(), 1000u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete image_;
  }
  static std::string badPath() { return *dir_ + "/bad.qis"; }
  // Restores bytes as FITS.BAD; the return code.
  static int64_t restore(const std::vector<uint8_t>& bytes) {
    std::remove(badPath().c_str());
    ::rmdir(badPath().c_str());
    oskstore::writeBytes(badPath(), bytes);
    return oskstore::runHere(*dir_, "proc dru restore=fits.bad; run;");
  }
  // Restores the good store changed by edit, re-encoded with a valid checksum.
  template <typename Edit>
  static int64_t restoreEdited(Edit edit, std::vector<uint8_t> tag = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C}) {
    oskstore::Store s = oskstore::decode(*image_);
    EXPECT_EQ(s.status, 0u);
    edit(s.root.get());
    return restore(qor::host::encodeItemStore(*s.root, tag));
  }
  static bool storeStatusLogged() {
    for (const auto& e : qortest::logEntries())
      if (e.catalog == 65535 && (uint32_t)e.number >= QOR_ST_STORE_NOT_STORE && (uint32_t)e.number <= QOR_ST_STORE_NAME)
        return true;
    return false;
  }
  static std::string* dir_;
  static std::vector<uint8_t>* image_;
};
std::string* BadStore::dir_ = nullptr;
std::vector<uint8_t>* BadStore::image_ = nullptr;

TEST_F(BadStore, TheGoodCopyRestores) {
  EXPECT_EQ(restore(*image_), 0);
  EXPECT_FALSE(storeStatusLogged());
}

TEST_F(BadStore, TruncatedAnywhereIsRefused) {
  for (int k = 0; k < 16; k++) {
    const size_t cut = image_->size() * (size_t)k / 16 + (k == 0 ? 1 : 0);
    std::vector<uint8_t> bytes(image_->begin(), image_->begin() + (std::ptrdiff_t)cut);
    EXPECT_NE(restore(bytes), 0) << "cut at " << cut;
    EXPECT_TRUE(storeStatusLogged()) << "cut at " << cut;
  }
}

TEST_F(BadStore, AFlippedByteAnywhereIsRefused) {
  for (int k = 0; k < 16; k++) {
    std::vector<uint8_t> bytes = *image_;
    const size_t at = k < 4 ? (size_t)(k * 10 + 2) : bytes.size() * (size_t)k / 16;
    bytes[at] ^= 0x10;
    EXPECT_NE(restore(bytes), 0) << "flip at " << at;
    EXPECT_TRUE(storeStatusLogged()) << "flip at " << at;
  }
}

TEST_F(BadStore, OtherFormatsAndFilesAreRefused) {
  // An unknown format version, with a checksum that fits it.
  oskstore::Store s = oskstore::decode(*image_);
  std::vector<uint8_t> v2 = qor::host::encodeItemStore(*s.root, s.tag);
  oskstore::put<uint32_t>(&v2, 8, 2);
  EXPECT_NE(restore(v2), 0);
  EXPECT_NE(qortest::findMessage(65535, (int32_t)QOR_ST_STORE_VERSION), nullptr);
  EXPECT_NE(restore({}), 0);
  EXPECT_NE(qortest::findMessage(65535, (int32_t)QOR_ST_STORE_NOT_STORE), nullptr);
  std::vector<uint8_t> text(100, 'x');
  EXPECT_NE(restore(text), 0);
  EXPECT_NE(qortest::findMessage(65535, (int32_t)QOR_ST_STORE_NOT_STORE), nullptr);
  // A directory in place of the store file.
  std::remove(badPath().c_str());
  ASSERT_EQ(::mkdir(badPath().c_str(), 0755), 0);
  EXPECT_NE(oskstore::runHere(*dir_, "proc dru restore=fits.bad; run;"), 0);
  EXPECT_NE(qortest::findMessage(65535, (int32_t)QOR_ST_STORE_NOT_STORE), nullptr);
  ::rmdir(badPath().c_str());
}

TEST_F(BadStore, AStoreOfAnotherKindEndsTheStep) {
  EXPECT_EQ(restoreEdited([](ItemNode*) {}, {0xF0, 0x0D, 0x00, 0x04, 0x7A, 0x6C}), 3000);
  const qor::host::LogEntry* e = qortest::findMessage(505, 20);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text.find("FITS.BAD"), std::string::npos);
  EXPECT_EQ(restoreEdited([](ItemNode*) {}, {0xF0, 0x0D, 0x01, 0x05, 0x7A, 0x6C}), 3000);
  // Bytes 0, 1, 4 and 5 of the tag are not examined.
  EXPECT_EQ(restoreEdited([](ItemNode*) {}, {0, 0, 0x00, 0x05, 0, 0}), 0);
}

TEST_F(BadStore, AMissingStoreIsNamed) {
  EXPECT_NE(oskstore::runHere(*dir_, "proc dru restore=fits.nosuch; run;"), 0);
  const qor::host::LogEntry* e = qortest::findMessage(505, 371);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text.find("FITS.NOSUCH"), std::string::npos);
}

// An object that declares another element width, or more elements than its
// item holds, is refused before anything is allocated.
TEST_F(BadStore, ObjectSizesMustFitTheirItems) {
  EXPECT_NE(restoreEdited([](ItemNode* r) { oskstore::put<int64_t>(&find(r, "Model/FitInfo/Parameters")->bytes, 0, 16); }),
            0);
  EXPECT_NE(qortest::findMessage(505, 1100), nullptr);
  EXPECT_NE(restoreEdited([](ItemNode* r) {
              oskstore::put<int64_t>(&find(r, "Model/FitInfo/Covariance")->bytes, 8, (int64_t)1 << 40);
            }),
            0);
  EXPECT_NE(qortest::findMessage(505, 1101), nullptr);
}

// Stored indexes and positions out of range, or two members at one place.
TEST_F(BadStore, IndexesOutOfRangeFailTheRestore) {
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"effect index", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/Effects")->children[1]->children[0]->bytes, 0, 99); }},
      {"negative effect index", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/Effects")->children[2]->children[0]->bytes, 0, -1); }},
      {"effect twice", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/Effects")->children[2]->children[0]->bytes, 0, 1); }},
      {"variable position", [](ItemNode* r) { find(r, "Classvars/Block.0")->name = "Block.7"; }},
      {"two at one position", [](ItemNode* r) { find(r, "Classvars/Variety.1")->name = "Variety.0"; }},
      {"short VarInfo", [](ItemNode* r) {
         auto& b = find(r, "Classvars/nitro.2/VarInfo")->bytes;
         b.pop_back();
         oskstore::put<int32_t>(&b, 0, 111);
       }},
      {"level count", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Classvars/nitro.2/VarInfo")->bytes, 4 + 64, 1 << 30); }},
      {"a level value past its record", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "Classvars/Variety.1/True")->bytes, 0, 1 << 30);
       }},
      {"level index", [](ItemNode* r) {
         for (auto& e : find(r, "Model/Effects")->children)
           if (e->name.rfind("nitro.", 0) == 0) oskstore::put<int32_t>(&find(e.get(), "Levels")->bytes, 0, 9);
       }},
      {"variable index of an effect", [](ItemNode* r) {
         for (auto& e : find(r, "Model/Effects")->children)
           if (e->name.rfind("Variety.", 0) == 0) oskstore::put<int32_t>(&find(e.get(), "varLists")->bytes, 8, 5);
       }},
      {"effect count", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 4, 1 << 28); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(restoreEdited(c.edit), 0) << c.name;
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << c.name;
  }
}

// An effect's sizes that do not fit together, or an effect without the
// records its sizes call for: each a store the reader once used as it stood.
ItemNode* effectDir(ItemNode* r, const char* prefix) {
  for (auto& e : find(r, "Model/Effects")->children)
    if (e->name.rfind(prefix, 0) == 0) return e.get();
  return nullptr;
}
void dropChild(ItemNode* dir, const char* name) {
  auto& c = dir->children;
  for (auto it = c.begin(); it != c.end(); ++it)
    if ((*it)->name == name) {
      c.erase(it);
      return;
    }
}

TEST_F(BadStore, EffectsThatDoNotFitTogetherFailTheRestore) {
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"first column moved", [](ItemNode* r) { oskstore::put<int32_t>(&find(effectDir(r, "nitro."), "Sizes")->bytes, 4, 1 << 24); }},
      {"more columns than levels", [](ItemNode* r) { oskstore::put<int32_t>(&find(effectDir(r, "Variety."), "Sizes")->bytes, 8, 65536); }},
      {"negative column-table width", [](ItemNode* r) { oskstore::put<int32_t>(&find(effectDir(r, "Variety."), "Sizes")->bytes, 20, -1); }},
      {"parameter-name width", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 40, -65536); }},
      {"no effect names", [](ItemNode* r) { dropChild(find(r, "Model"), "Names"); }},
      {"no variables of an effect", [](ItemNode* r) { dropChild(effectDir(r, "Variety."), "varLists"); }},
      {"no levels of an effect", [](ItemNode* r) { dropChild(effectDir(r, "nitro."), "Levels"); }},
      // Counts that would size memory the file does not hold.
      {"more effects than names", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 4, 65536); }},
      {"levels of no width", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Classvars/nitro.2/VarInfo")->bytes, 4 + 68, 0); }},
      {"no effects in a model that stores some", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 4, 0); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(restoreEdited(c.edit), 0) << c.name;
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << c.name;
  }
}

// The singularity and rank tolerances decide which pivots hold: one out of
// [0, 1) (a negative one made the type 1 tests count rows they then overran)
// is refused before any statement uses it.
TEST_F(BadStore, RankTolerancesOutOfRangeAreRefused) {
  for (double bad : {-3783866187776.0, std::nan(""), 1.0}) {
    EXPECT_NE(restoreEdited([bad](ItemNode* r) {
                oskstore::put<double>(&find(r, "Environment/Tolerances")->bytes, 6 * 8, bad);
              }),
              0)
        << bad;
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << bad;
  }
}

// The listing's creation date is the items' own date-time: one out of any
// calendar is left out of the listing, the store restored as it is.
TEST_F(BadStore, AnItemDateOutOfRangeLeavesTheDateOut) {
  for (double when : {1e300, -1e300, std::nan("")}) {
    EXPECT_EQ(restoreEdited([when](ItemNode* r) {
                find(r, "CreatedBy")->created = when;
                find(r, "CreatedDS")->created = when;
              }),
              0)
        << when;
  }
}

// The stored EFFECT texts of a model with constructed effects: each must be
// one EFFECT statement of the EFFECT grammar, else the restore fails before
// any text is parsed further; a sound text still finds no constructed-effect
// records to restore.
std::vector<uint8_t> effectTexts(const std::vector<std::string>& texts, int32_t count) {
  std::vector<uint8_t> b(4);
  oskstore::put<int32_t>(&b, 0, count);
  for (const auto& t : texts) {
    const size_t at = b.size();
    b.resize(at + 4 + t.size());
    oskstore::put<int32_t>(&b, at, (int32_t)t.size());
    std::memcpy(b.data() + at + 4, t.data(), t.size());
  }
  return b;
}

// Texts that pass go on to the constructed effects, which these stores lack
// ("EftVars", 505/1102).
TEST_F(BadStore, StoredEffectTextsMustBeOneEffectStatement) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
    int32_t count;  // -1: the number of texts
    int32_t message;
  } cases[] = {
      {"a spline", {"effect sp = spline(nitro / knotmethod=equal(3) degree=2);"}, -1, 1102},
      {"a quoted semicolon", {"EFFECT mm = mm(Block Variety / details(delimiter=';'));"}, -1, 1102},
      {"two effects", {"effect a = poly(nitro / degree=2);", "effect b = collection(Block);"}, -1, 1102},
      {"another statement", {"proc print data=d.oats; run;"}, -1, 1106},
      {"an effect and a step", {"effect a = spline(nitro); proc print data=d.oats; run;"}, -1, 1106},
      {"an effect and RUN", {"effect a = spline(nitro); run;"}, -1, 1106},
      {"a WHERE clause", {"where yield > 100;"}, -1, 1106},
      {"no semicolon", {"effect a = spline(nitro)"}, -1, 1106},
      {"an unknown option", {"effect a = spline(nitro / nosuchoption);"}, -1, 1106},
      {"an unclosed quote", {"effect a = mm(Block / details(delimiter=';));"}, -1, 1106},
      {"a word beginning EFFECT", {"effects a = spline(nitro);"}, -1, 1106},
      {"the second text bad", {"effect a = spline(nitro);", "libname x '/';"}, -1, 1106},
      {"a NUL", {std::string("effect a = spline(nitro);\0 run;", 31)}, -1, 1106},
      {"over the limit", {"effect a = spline(nitro" + std::string(40000, ' ') + ");"}, -1, 1107},
      {"a count the record cannot hold", {}, 1 << 30, 1102},
      {"a length past the record", {"effect a = spline(nitro);"}, 2, 1102},
  };
  for (const auto& c : cases) {
    const int64_t rc = restoreEdited([&](ItemNode* r) {
      oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 52, 1);
      auto texts = std::make_unique<ItemNode>();
      texts->kind = 16;
      texts->name = "EftParseInfo";
      texts->bytes = effectTexts(c.texts, c.count < 0 ? (int32_t)c.texts.size() : c.count);
      find(r, "Model")->children.push_back(std::move(texts));
    });
    EXPECT_NE(rc, 0) << c.name;
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr) << c.name;
    for (int32_t other : {1102, 1106, 1107, 1108}) {
      if (other == c.message) continue;
      EXPECT_EQ(qortest::findMessage(505, other), nullptr) << c.name << " " << other;
    }
  }
  // Constructed effects without their texts.
  EXPECT_NE(restoreEdited([](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/ZLEVMOD")->bytes, 52, 1); }), 0);
  const qor::host::LogEntry* e = qortest::findMessage(505, 1102);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text.find("EftParseInfo"), std::string::npos);
}

}  // namespace

namespace {

// A store whose model says its levels are fixed (a coding the fit did not
// use) scores its data through the same design rows as any other: the
// restored handle forms the crossed columns in a row of its own.
TEST_F(BadStore, AModelMarkedWithFixedLevelsScoresWithoutFault) {
  oskstore::Store s = oskstore::decode(*image_);
  ASSERT_EQ(s.status, 0u);
  std::vector<uint8_t>& zlevmod = find(s.root.get(), "Model/ZLEVMOD")->bytes;
  ASSERT_GT(zlevmod.size(), 56u);
  zlevmod[56] |= QOR_LEV_FIXED_LEVELS;  // the first option byte: the model's flags
  std::remove(badPath().c_str());
  oskstore::writeBytes(badPath(), qor::host::encodeItemStore(*s.root, {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C}));
  const int64_t rc =
      oskstore::runHere(*dir_, "proc dru restore=fits.bad; score data=d.oats out=fits.scored predicted; run;");
  EXPECT_GE(rc, 0);
}

}  // namespace
