// Constructed effects in a store: a collection and a multimember effect
// written by the service's writer read back field by field; stored indexes,
// kinds and maps that cannot be so are refused with nothing attached; and
// SHOW EFFECTS lists the details of a restored model's constructed effects.
#include "core/host_services.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/services/store_types.h"
#include "store/osk_store.h"
#include "store_fixture.h"
#include "store_reader.h"

namespace {

using oskstore::at;
using oskstore::find;
using qor::host::ItemNode;

// Oats' CLASS variables (Block, Variety, nitro) and two constructed effects:
// a collection of Variety and nitro, and a multimember effect of Variety
// named by a statement of another name.
struct Fixture {
  LevelizeClassVar vars[3]{};
  LevelizeEft efts[2]{};
  LevelizeModel m{};
  int32_t collectionVars[2] = {1, 2};
  int32_t memberVars[1] = {1};
  int32_t collectionLengths[2] = {7, 5};
  char* collectionNames[2] = {const_cast<char*>("Variety"), const_cast<char*>("nitro")};
  int32_t memberLengths[3] = {11, 10, 7};
  char* memberNames[3] = {const_cast<char*>("Golden_rain"), const_cast<char*>("Marvellous"),
                          const_cast<char*>("Victory")};
  int32_t map[3] = {2, 0, 1};
  int32_t* maps[1] = {map};
  Fixture() {
    vars[0].levelCount = 6;
    vars[1].levelCount = 3;
    vars[2].levelCount = 4;
    m.classCount = 3;
    m.classVars = vars;
    m.eftCount = 2;
    m.efts = efts;
    LevelizeEft& c = efts[0];
    c.name = c.primaryName = const_cast<char*>("coll");
    c.nameLength = c.primaryNameLength = 4;
    c.type = QOR_EFT_COLLECTION;
    c.classCount = 2;
    c.classVars = collectionVars;
    c.levelCount = c.columnCount = 2;
    c.levelNameLengths = collectionLengths;
    c.levelNames = collectionNames;
    c.ownsData = 1;
    c.separator = ' ';
    LevelizeEft& mm = efts[1];
    mm.name = const_cast<char*>("mm.2");  // a name that itself ends in a period and digits
    mm.nameLength = 4;
    mm.primaryName = const_cast<char*>("members");
    mm.primaryNameLength = 7;
    mm.type = QOR_EFT_MULTIMEMBER;
    mm.classCount = 1;
    mm.classVars = memberVars;
    mm.levelCount = mm.columnCount = 3;
    mm.levelNameLengths = memberLengths;
    mm.levelNames = memberNames;
    mm.memberMaps = maps;
    mm.ownsData = 1;
    mm.normalizeWeights = 1;
    mm.separator = ',';
  }
};

template <typename Body>
void withService(Body body) {
  OskContext b{};
  ASSERT_EQ(oskEntry(&b), 0);
  char buffer[1024];
  OskStoreHandle* h = oskstore::newStoreHandle(&b, "FITS.EFTS", buffer, sizeof buffer);
  body(&b, h);
  oskTerminate(&b, 0);
}

QorStatus open(void* parent, void** item, const char* name, int32_t kind, int32_t mode) {
  return qorh_xysopen(parent, item, name, (int32_t)std::strlen(name), nullptr, kind, mode, nullptr);
}

// Writes the fixture's constructed effects into "Model" of FITS.EFTS.
void writeFixture(const std::string& dir) {
  ASSERT_EQ(oskstore::runHere(dir, ""), 0);  // the library
  Fixture f;
  qortest::runInStep([&] {
    withService([&](OskContext*, OskStoreHandle* h) {
      void* store = nullptr;
      QorStoreAttributes attr{};
      ASSERT_EQ(qorh_xysopen(nullptr, &store, "FITS.EFTS", 9, nullptr, QOR_ITEM_STORE, QOR_ITEM_CREATE_STORE, &attr),
                0u);
      ASSERT_EQ(open(store, &h->modelItem, "Model", QOR_ITEM_DIRECTORY, QOR_ITEM_CREATE), 0u);
      EXPECT_EQ(zoskisWriteEftVars(h, &f.m), 0u);
      qorh_xysclos(h->modelItem, 0);
      EXPECT_EQ(qorh_xysclos(store, QOR_ITEM_CLOSE_COMPLETE), 0u);
    });
  });
}

// Reads the constructed effects of FITS.EFTS into m: LoadEftVars, then the maps.
int32_t readFixture(LevelizeModel* m, const std::function<void(const LevelizeModel&)>& check) {
  int32_t rc = -1;
  qortest::runInStep([&] {
    withService([&](OskContext* b, OskStoreHandle* h) {
      void* store = nullptr;
      QorStoreAttributes attr{};
      ASSERT_EQ(qorh_xysopen(nullptr, &store, "FITS.EFTS", 9, nullptr, QOR_ITEM_STORE, QOR_ITEM_READ, &attr), 0u);
      ASSERT_EQ(open(store, &h->modelItem, "Model", QOR_ITEM_DIRECTORY, QOR_ITEM_READ), 0u);
      MemPool* pool = static_cast<MemPool*>(b->servicePool);
      rc = LoadEftVars(b, h, m, pool);
      if (rc == 0) rc = oskLoadEftLevels(b, h, m, pool);
      if (rc == 0) check(*m);
      qorh_xysclos(h->modelItem, 0);
      qorh_xysclos(store, 0);
    });
  });
  return rc;
}

std::string text(const char* p, int32_t n) { return p ? std::string(p, (size_t)n) : std::string(); }

class ConstructedEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = oskstore::freshDir("efts");
    writeFixture(dir_);
    path_ = dir_ + "/efts.qis";
  }
  // The fixture's model as a reader starts it: the counts, the variables.
  int32_t restore(const std::function<void(const LevelizeModel&)>& check = [](const LevelizeModel&) {}) {
    Fixture f;
    LevelizeModel m{};
    m.classCount = 3;
    m.classVars = f.vars;
    m.eftCount = 2;
    return readFixture(&m, check);
  }
  std::string dir_, path_;
};

TEST_F(ConstructedEffects, WrittenEffectsReadBackAsTheyWere) {
  // The layout: one directory per constructed effect, named "name.index".
  oskstore::Store s = oskstore::decode(oskstore::readBytes(path_));
  ASSERT_EQ(s.status, 0u);
  const ItemNode* efts = find(s.root.get(), "Model/EftVars");
  ASSERT_NE(efts, nullptr);
  ASSERT_EQ(efts->children.size(), 2u);
  EXPECT_EQ(efts->children[0]->name, "coll.0");
  EXPECT_EQ(efts->children[1]->name, "mm.2.1");
  std::vector<std::string> items;
  for (const auto& c : efts->children[1]->children) items.push_back(c->name);
  EXPECT_EQ(items, (std::vector<std::string>{"Sizes", "Flags", "varLists", "primaryName", "LevNames", "mmMap"}));
  const ItemNode* sizes = find(s.root.get(), "Model/EftVars/coll.0/Sizes");
  ASSERT_EQ(sizes->bytes.size(), 44u);
  EXPECT_EQ(at<int32_t>(sizes->bytes, 8), QOR_EFT_COLLECTION);
  EXPECT_EQ(find(s.root.get(), "Model/EftVars/coll.0/Flags")->bytes.size(), 8u);
  EXPECT_EQ(find(s.root.get(), "Model/EftVars/coll.0/primaryName"), nullptr);  // its own name
  EXPECT_EQ(find(s.root.get(), "Model/EftVars/mm.2.1/mmMap")->bytes.size(), 12u);

  Fixture f;
  EXPECT_EQ(restore([&](const LevelizeModel& m) {
              for (int32_t i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                const LevelizeEft& a = f.efts[i];
                const LevelizeEft& r = m.efts[i];
                EXPECT_EQ(text(r.name, r.nameLength), text(a.name, a.nameLength));
                EXPECT_EQ(text(r.primaryName, r.primaryNameLength), text(a.primaryName, a.primaryNameLength));
                EXPECT_EQ(r.type, a.type);
                EXPECT_EQ(r.levelCount, a.levelCount);
                EXPECT_EQ(r.columnCount, a.columnCount);
                ASSERT_EQ(r.classCount, a.classCount);
                for (int32_t k = 0; k < r.classCount; k++) EXPECT_EQ(r.classVars[k], a.classVars[k]);
                for (int32_t k = 0; k < r.levelCount; k++)
                  EXPECT_EQ(text(r.levelNames[k], r.levelNameLengths[k]), text(a.levelNames[k], a.levelNameLengths[k]));
                EXPECT_EQ(r.ownsData, 1);
                EXPECT_EQ(r.normalizeWeights, a.normalizeWeights);
                EXPECT_EQ(r.separator, a.separator);
                EXPECT_EQ(r.maxLevelNameLength, i == 0 ? 7 : 11);
              }
              // The collection's own name buffer is its primary name.
              EXPECT_EQ(m.efts[0].primaryName, m.efts[0].name);
              ASSERT_NE(m.efts[1].memberMaps, nullptr);
              for (int32_t l = 0; l < 3; l++) EXPECT_EQ(m.efts[1].memberMaps[0][l], f.map[l]);
            }),
            0);
}

// Each change makes the store say something that cannot be so: the read
// fails with a numbered message and attaches no table.
TEST_F(ConstructedEffects, WhatCannotBeSoIsRefused) {
  const std::vector<uint8_t> good = oskstore::readBytes(path_);
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
    int32_t message;
  } cases[] = {
      {"an index past the effects", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/Sizes")->bytes, 0, 2); }, 1102},
      {"a negative index", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/Sizes")->bytes, 0, -1); }, 1102},
      {"one index twice", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "Model/EftVars/mm.2.1/Sizes")->bytes, 0, 0);
         oskstore::put<int32_t>(&find(r, "Model/EftVars/mm.2.1/Sizes")->bytes, 4, 0);
       }, 1102},
      {"an unknown kind", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/Sizes")->bytes, 8, 9); }, 1102},
      {"a spline", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/Sizes")->bytes, 8, QOR_EFT_SPLINE); }, 1108},
      {"a variable past the CLASS list", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/varLists")->bytes, 8, 3);
       }, 1102},
      {"a level map past the effect's levels", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "Model/EftVars/mm.2.1/mmMap")->bytes, 4, 3);
       }, 1102},
      {"a short level map", [](ItemNode* r) { find(r, "Model/EftVars/mm.2.1/mmMap")->bytes.resize(8); }, 1102},
      {"a level name past its record", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "Model/EftVars/coll.0/LevNames")->bytes, 4, 4000);
       }, 1102},
      {"a missing effect", [](ItemNode* r) { find(r, "Model/EftVars")->children.pop_back(); }, 1102},
      {"no EftVars", [](ItemNode* r) { find(r, "Model")->children.clear(); }, 1102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oskstore::Store bad = oskstore::decode(good);
    c.edit(bad.root.get());
    oskstore::writeBytes(path_, qor::host::encodeItemStore(*bad.root, bad.tag));
    qortest::clearLog();
    Fixture f;
    LevelizeModel m{};
    m.classCount = 3;
    m.classVars = f.vars;
    m.eftCount = 2;
    EXPECT_NE(readFixture(&m, [](const LevelizeModel&) {}), 0);
    if (c.message == 1108) {
      EXPECT_EQ(m.efts, nullptr);
    }
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr);
  }
  oskstore::writeBytes(path_, good);
  EXPECT_EQ(restore(), 0);
}

// The oats store with the fixture's constructed effects grafted into its
// model, the Variety effect made to contain both: SHOW EFFECTS lists each
// constructed effect's levels under its statement's name; the other tables
// are made as before, and a store without constructed effects lists none.
TEST_F(ConstructedEffects, ShowEffectsListsTheRestoredDetails) {
  ASSERT_EQ(oskstore::runHere(dir_, oskstore::oatsFitFrom("d.oats")), 0);
  oskstore::Store oats = oskstore::decode(oskstore::readBytes(dir_ + "/oatsfit.qis"));
  oskstore::Store efts = oskstore::decode(oskstore::readBytes(path_));
  ASSERT_EQ(oats.status, 0u);
  ItemNode* model = find(oats.root.get(), "Model");
  oskstore::put<int32_t>(&find(model, "ZLEVMOD")->bytes, 52, 2);
  std::vector<uint8_t> texts(4);
  oskstore::put<int32_t>(&texts, 0, 2);
  for (const std::string& t : {std::string("effect coll = collection(Variety nitro);"),
                               std::string("effect members = mm(Variety Variety);")}) {
    const std::vector<uint8_t> c = oskstore::counted(t);
    texts.insert(texts.end(), c.begin(), c.end());
  }
  model->children.push_back(oskstore::node(16, "EftParseInfo", texts));
  for (auto& c : find(efts.root.get(), "Model")->children)
    if (c->name == "EftVars") model->children.push_back(std::move(c));
  ItemNode* variety = nullptr;
  for (auto& e : find(model, "Effects")->children)
    if (e->name.rfind("Variety.", 0) == 0) variety = e.get();
  ASSERT_NE(variety, nullptr);
  oskstore::put<int32_t>(&find(variety, "Sizes")->bytes, 40, 2);
  auto info = oskstore::node(4, "EftVarInfo");
  std::vector<uint8_t> components(8);
  oskstore::put<int32_t>(&components, 0, 0);
  oskstore::put<int32_t>(&components, 4, 1);
  info->children.push_back(oskstore::node(16, "EfCt", components));
  variety->children.push_back(std::move(info));
  oskstore::writeBytes(dir_ + "/withefts.qis", qor::host::encodeItemStore(*oats.root, oats.tag));

  const oskstore::Run shown = oskstore::run(dir_, "proc dru restore=fits.withefts noinfo; show effects parms; run;");
  ASSERT_EQ(shown.exitCode, 0) << shown.log;
  const auto collection = oskstore::rowsOf(shown.doc, "CollectionLevelInfo");
  ASSERT_EQ(collection.size(), 1u) << shown.log;
  EXPECT_EQ(collection[0], (std::vector<std::string>{"2", "Variety nitro"}));
  const auto members = oskstore::rowsOf(shown.doc, "MMLevelInfo");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0], (std::vector<std::string>{"3", "Golden_rain,Marvellous,Victory"}));
  EXPECT_EQ(oskstore::rowsOf(shown.doc, "ParameterEstimates").size(), 20u);
  // Without EFFECTS, and on a store without constructed effects, no details.
  const oskstore::Run parms = oskstore::run(dir_, "proc dru restore=fits.withefts noinfo; show parms; run;");
  EXPECT_EQ(parms.exitCode, 0);
  EXPECT_TRUE(oskstore::rowsOf(parms.doc, "CollectionLevelInfo").empty());
  const oskstore::Run plain = oskstore::run(dir_, "proc dru restore=fits.oatsfit noinfo; show effects; run;");
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_TRUE(oskstore::rowsOf(plain.doc, "CollectionLevelInfo").empty());
  EXPECT_TRUE(oskstore::rowsOf(plain.doc, "MMLevelInfo").empty());
}

}  // namespace

namespace {

// A stored polynomial's control record that does not fit together is refused
// with the item named, never read into the model: a degree its vectors do not
// have, a term of a variable the polynomial lacks, a count of centres other
// than its variables, a separated-terms mark on a polynomial kept together.
// The record as written restores.
TEST(StoredPolynomial, AControlRecordThatDoesNotFitIsRefused) {
  const std::string dir = oskstore::freshDir("poly_bad");
  const oskstore::Run fit = oskstore::run(
      dir, "proc tarnvel data=cbpp; class period; effect pp = poly(size / degree=2 noseparate standardize);"
           " model incidence/size = period pp / dist=binomial; store fits.std; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const std::vector<uint8_t> good = oskstore::readBytes(dir + "/std.qis");
  struct Case {
    const char* what;
    const char* record;  // under the polynomial's control directory
    size_t offset;
    int32_t value;       // a 32-bit value, or a byte when the record is Flags
  };
  const Case cases[] = {
      {"the degree", "Sizes", 4, 3},
      {"a term's variable", "Vectors", 28, 7},
      {"the count of centres", "CenterScale", 0, 2},
      {"the separated mark", "Flags", 0, 0},
      {"as written", "", 0, 0},
  };
  for (const Case& c : cases) {
    oskstore::Store store = oskstore::decode(good);
    ASSERT_EQ(store.status, 0u);
    if (*c.record) {
      ItemNode* item = find(store.root.get(), std::string("Model/EftVars/pp.0/PolyControl/") + c.record);
      ASSERT_NE(item, nullptr) << c.what;
      if (std::string(c.record) == "Flags") item->bytes[c.offset] = (uint8_t)c.value;
      else oskstore::put<int32_t>(&item->bytes, c.offset, c.value);
    }
    oskstore::writeBytes(dir + "/changed.qis", qor::host::encodeItemStore(*store.root, store.tag));
    const oskstore::Run restored =
        oskstore::run(dir, "proc dru restore=fits.changed noinfo; score data=cbpp out=fits.sc predicted; run;");
    if (*c.record) {
      EXPECT_EQ(restored.exitCode, 2) << c.what;
      EXPECT_TRUE(oskstore::logHas(restored.log, "PolyControl cannot be read as stored")) << c.what << restored.log;
    } else {
      EXPECT_EQ(restored.exitCode, 0) << restored.log;
    }
  }
}

}  // namespace
