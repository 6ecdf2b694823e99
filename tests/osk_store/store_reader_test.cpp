// The service's readers on a written store, in this test program: the query
// answers of every kind against the store's items as the host's codec reads
// them, the whole item tree, the Kenward-Roger record and the full model read
// back as stored, or not at all.
#include "core/host_services.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "store/osk_store.h"
#include "qor/services/store_types.h"
#include "store_fixture.h"
#include "store_reader.h"

namespace {

using oskstore::at;
using oskstore::find;
using qor::host::ItemNode;

// The reader of the shared fixture, with the store's query.
struct Reader : oskstore::Reader {
  using oskstore::Reader::Reader;
  // Zeroing the whole block first means the answer fields start at 0 and name stays null for the
  // kinds that need none. A return code other than 0 is recorded as a failure, but the block still
  // comes back, so the caller's checks run too. The name must end in a zero byte, since its length
  // is taken with strlen.
  OskParmBlock query(int32_t kind, const char* name = nullptr) {
    OskParmBlock q;
    std::memset(&q, 0, sizeof q);
    q.op = 3;
    q.kind = kind;
    q.name = name;
    q.nameLength = name ? (int32_t)std::strlen(name) : 0;
    EXPECT_EQ(zoskisQuery(&b, &q), 0) << kind;
    return q;
  }
};

// One oats fit, made once, serves all the tests of the suite. A test that needs a damaged or
// extended store edits a freshly decoded copy and writes it under another name, so oatsfit.qis has
// to stay as the fit wrote it.
class StoreReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("reader"));
    // The program runs in this session, where the shared data is the library D, so the fit has to
    // name d.oats. The run also assigns FITS to the directory; the tests rely on that when they
    // open FITS.OATSFIT in a step without a LIBNAME of their own.
    ASSERT_EQ(oskstore::runHere(*dir_, oskstore::oatsFitFrom("d.oats")), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Decodes the file anew at each call, so edits to the returned tree never reach another test or
  // the file itself.
  static oskstore::Store file() { return oskstore::decode(oskstore::readBytes(*dir_ + "/oatsfit.qis")); }
  static std::string* dir_;
};
std::string* StoreReader::dir_ = nullptr;

TEST_F(StoreReader, QueriesAnswerForEveryKind) {
  oskstore::Store s = file();
  ASSERT_EQ(s.status, 0u);
  ItemNode* root = s.root.get();
  qortest::runInStep([&] {
    // The reader is made inside the step and ends with the block, so the service's entry and
    // termination both run while the step is active.
    Reader r("FITS.OATSFIT");
    // The object kinds: present with the stored count exactly when the item is there.
    const struct {
      int32_t kind;
      const char* item;
    } objects[] = {{3, "FitInfo/Parameters"}, {4, "FitInfo/LowerBounds"}, {5, "FitInfo/UpperBounds"},
                   {6, "FitInfo/Covariance"}, {7, "FitInfo/XpX"},         {8, "FitInfo/XpXY"},
                   {9, "FitInfo/Hermite"},    {11, "FitInfo/SweepDf"},    {13, "EffectMeans"},
                   {14, "ContMeans"},         {15, "ContMeansNM"},        {16, "FitInfo/XpXI"},
                   {18, "FitInfo/DenDF"},     {22, "FitInfo/Hessian"},    {24, "FitInfo/XpXChol"},
                   {25, "FitInfo/YMean"}};
    int present = 0;
    for (const auto& o : objects) {
      const ItemNode* n = find(root, std::string("Model/") + o.item);
      const OskParmBlock q = r.query(o.kind);
      EXPECT_EQ(q.present, n ? 1 : 0) << o.item;
      if (n) {
        // The stored count is the 64-bit number at byte 8 of the item. For an item shorter than 16
        // bytes the helper gives 0 instead of reading past the end.
        EXPECT_EQ(q.count, at<int64_t>(n->bytes, 8)) << o.item;
        present++;
      }
    }
    // Without this floor the loop would also pass on a store holding none of the items, since
    // absent on both sides counts as agreement.
    EXPECT_GE(present, 6);
    // The intercept gives 1 column, Variety 3, nitro 4 and their crossing 12: 1 + 3 + 4 + 12 = 20.
    EXPECT_EQ(r.query(3).count, 20);
    // One triangle of a symmetric 20 by 20 matrix with its diagonal: 20 * 21 / 2 = 210.
    EXPECT_EQ(r.query(6).count, 210);
    EXPECT_EQ(r.query(27).present, 1);
    EXPECT_EQ(r.query(1).count, 3);
    EXPECT_EQ(r.query(-8).count, 3);
    EXPECT_EQ(r.query(-4).count, (int64_t)find(root, "Model/Effects")->children.size());
    EXPECT_EQ(r.query(-7).count, 4);
    EXPECT_EQ(r.query(-9).count, 20);
    EXPECT_EQ(r.query(-6).present, 1);
    EXPECT_EQ(r.query(-5).present, 1);
    EXPECT_EQ(r.query(-1).present, 1);
    // Kind -2 finds a record by name and kind -3 a directory, so the same name can be present for
    // one and absent for the other.
    EXPECT_EQ(r.query(-2, "DRUInfo").present, 1);
    EXPECT_EQ(r.query(-2, "KRSatInfo").present, 0);  // a directory, not a record
    EXPECT_EQ(r.query(-3, "KRSatInfo").present, 1);
    EXPECT_EQ(r.query(-3, "Nothing").present, 0);
    EXPECT_EQ(r.query(12).present, 0);
  });
}

TEST_F(StoreReader, KenwardRogerInformationReadsBackAsStored) {
  oskstore::Store s = file();
  ItemNode* root = s.root.get();
  // These are references into the decoded tree, so s must stay alive until the comparisons in the
  // step are done.
  const std::vector<uint8_t>& w = find(root, "KRSatInfo/Wij")->bytes;
  const std::vector<uint8_t>& d1 = find(root, "KRSatInfo/FirstDer")->bytes;
  const std::vector<uint8_t>& d2 = find(root, "KRSatInfo/SecondDer")->bytes;
  qortest::runInStep([&] {
    Reader r("FITS.OATSFIT");
    ASSERT_EQ(zoskisReadWriteKRSAT(&r.b, nullptr, 1), 0);
    const OskKRSatInfo* kr = r.b.stores->krSatInfo;
    ASSERT_NE(kr, nullptr);
    EXPECT_EQ(kr->method, 5);
    // The pairs count one triangle of a q by q matrix: q = 3 gives 3 * 4 / 2 = 6, so Wij must be
    // 48 bytes of doubles.
    const int64_t q = kr->covParmCount, m = kr->derivLength, pairs = q * (q + 1) / 2;
    EXPECT_EQ(q, 3);
    ASSERT_EQ((int64_t)w.size(), 8 * pairs);
    EXPECT_EQ(std::memcmp(kr->w, w.data(), w.size()), 0);
    // The item holds the vectors end to end, m doubles each, while the record reaches each one
    // through its own pointer; vector i starts at byte 8 * m * i.
    for (int64_t i = 0; i < q; i++) EXPECT_EQ(std::memcmp(kr->firstDer[i], d1.data() + 8 * m * i, 8 * m), 0) << i;
    for (int64_t i = 0; i < pairs; i++) EXPECT_EQ(std::memcmp(kr->secondDer[i], d2.data() + 8 * m * i, 8 * m), 0) << i;
    // SecondDer holds one vector more than there are pairs: after the 6 second derivatives comes
    // the vector that the record keeps as krVector.
    EXPECT_EQ(std::memcmp(kr->krVector, d2.data() + 8 * m * pairs, 8 * m), 0);
  });
  // Sizes that do not fit their items: refused, no record left.
  const struct {
    // Each edit breaks one relation between Sizes and the data. Wij cut to 16 bytes holds 2
    // doubles where q = 3 needs 6; q = 2^40 makes q * (q + 1) / 2 too large for 64 bits, so a size
    // check that simply multiplies could be fooled; a negative m must not pass as a small length.
    const char* name;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"short Wij", [](ItemNode* r) { find(r, "KRSatInfo/Wij")->bytes.resize(16); }},
      {"huge q", [](ItemNode* r) { oskstore::put<int64_t>(&find(r, "KRSatInfo/Sizes")->bytes, 16, (int64_t)1 << 40); }},
      {"huge r", [](ItemNode* r) { oskstore::put<int64_t>(&find(r, "KRSatInfo/Sizes")->bytes, 0, (int64_t)1 << 19); }},
      {"negative m", [](ItemNode* r) { oskstore::put<int64_t>(&find(r, "KRSatInfo/Sizes")->bytes, 8, -5); }},
  };
  for (const auto& c : cases) {
    oskstore::Store bad = file();
    c.edit(bad.root.get());
    oskstore::writeBytes(*dir_ + "/badkr.qis", qor::host::encodeItemStore(*bad.root, bad.tag));
    // The log is emptied for each case, so the message found below belongs to this store and not
    // to the one before.
    qortest::clearLog();
    qortest::runInStep([&] {
      Reader r("FITS.BADKR");
      EXPECT_EQ(zoskisReadWriteKRSAT(&r.b, nullptr, 1), 2) << c.name;
      EXPECT_EQ(r.b.stores->krSatInfo, nullptr) << c.name;
    });
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << c.name;
  }
}

}  // namespace

namespace {

// The host's read takes a va_list, not plain arguments, so a variadic lambda builds one around the
// single output pointer. The entry buffer must hold QOR_ITEM_ENTRY_BYTES.
QorStatus readEntry(void* item, uint8_t* entry) {
  va_list none;
  auto call = [&](const char* format, ...) {
    va_start(none, format);
    const QorStatus s = qorh_xysread(item, format, none);
    va_end(none);
    return s;
  };
  return call("D", entry);
}

// The tree as "D" reads list it: one line per item, indented by depth.
void walk(void* item, int depth, std::vector<std::string>* lines) {
  uint8_t entry[QOR_ITEM_ENTRY_BYTES];
  // Any status other than 0 ends the loop, the end of the directory as well as a failed read. A
  // failure therefore shows up as a list that is too short, which the test's comparison catches.
  while (readEntry(item, entry) == 0) {
    // An entry starts with the item's kind and the length of its name, 16 bits each, and has its
    // index at byte 8. The name is taken by that length, so no terminating zero is needed.
    const uint16_t kind = at<uint16_t>(std::vector<uint8_t>(entry, entry + 4), 0);
    const uint16_t n = at<uint16_t>(std::vector<uint8_t>(entry, entry + 4), 2);
    const std::string name(reinterpret_cast<const char*>(entry + QOR_ITEM_ENTRY_NAME), n);
    lines->push_back(std::string((size_t)depth, ' ') + name + " " + std::to_string(kind));
    if (kind != 4) continue;
    void* child = nullptr;
    int32_t index = at<int32_t>(std::vector<uint8_t>(entry, entry + 12), 8);
    // A failed assertion returns from this level of the walk only; the levels above close their
    // own child and go on reading.
    ASSERT_EQ(qorh_xysopen(item, &child, name.data(), n, &index, 4, 1, nullptr), 0u) << name;
    // The child is read to its end and closed before the parent's next entry is read, so each
    // item's contents come directly below its own line.
    walk(child, depth + 1, lines);
    qorh_xysclos(child, 1);
  }
}

// Builds its lines exactly as walk does, one space per level and then name and kind, and in the
// same depth-first order; a change to the format of one must be made in the other.
void flatten(const ItemNode* n, int depth, std::vector<std::string>* lines) {
  for (const auto& c : n->children) {
    lines->push_back(std::string((size_t)depth, ' ') + c->name + " " + std::to_string(c->kind));
    flatten(c.get(), depth + 1, lines);
  }
}

TEST_F(StoreReader, DirectoryReadsListTheWholeTreeInOrder) {
  oskstore::Store s = file();
  std::vector<std::string> want, got;
  flatten(s.root.get(), 0, &want);
  qortest::runInStep([&] {
    void* store = nullptr;
    QorStoreAttributes attr{};
    ASSERT_EQ(qorh_xysopen(nullptr, &store, "FITS.OATSFIT", 12, nullptr, 1, 1, &attr), 0u);
    walk(store, 0, &got);
    qorh_xysclos(store, 1);
  });
  // This shows that the service and the codec agree on the file. It cannot notice a change in what
  // the fit writes, because both lists come from the same store; the fixed table below does that.
  EXPECT_EQ(got, want);
  // The whole tree of the oats fit, item by item in the order written: the
  // creation records and the environment; the fitted-model objects, the
  // effect means and the levelized model (each effect with its sizes,
  // variable lists, levels and parsed effect); the Kenward-Roger record; the
  // full model; the Dru information; the CLASS and dependent variables.
  std::vector<std::string> table = {
      "CreatedBy 16", "SourceLabel 16", "Program 16", "CreatedDS 16",
      "Environment 4", " Tolerances 16", " Global 16", " Flags 16", " VersionInfo 16",
      "Model 4", " FitInfo 4", "  XpX 16", "  SweepDf 16", "  Parameters 16", "  Covariance 16", "  YMean 16",
      "  DenDF 16", "  FitStats 16", "  SVYFitStats 16", " EffectMeans 16", " ZLEVMOD 16", " Names 16",
      " Effects 4", "  Intercept.0 4", "   Sizes 16", "   Levels 16"};
  // The number after the dot is the effect's position in the model, the intercept being 0. The
  // intercept has neither varLists nor KTLEF, which is why it is listed apart from this loop.
  for (const char* e : {"Variety.1", "nitro.2", "Variety*nitro.3"})
    for (const std::string& line : {std::string("  ") + e + " 4", std::string("   Sizes 16"), std::string("   varLists 16"),
                                    std::string("   Levels 16"), std::string("   KTLEF 16")})
      table.push_back(line);
  for (const char* line : {"KRSatInfo 4", " Sizes 16", " Wij 16", " FirstDer 16", " SecondDer 16", "DDFMethod 16",
                           "FullModel 4", " ZLEVMOD 16", " EftParseInfo 16", " EftVars 4", " Effects 4",
                           "  Intercept.0 4", "   Sizes 16"})
    table.push_back(line);
  // Effects of the full model carry no varLists or Levels, unlike those under Model.
  for (const char* e : {"Variety.1", "nitro.2", "Variety*nitro.3"})
    for (const std::string& line : {std::string("  ") + e + " 4", std::string("   Sizes 16"), std::string("   KTLEF 16")})
      table.push_back(line);
  table.push_back("DRUInfo 16");
  table.push_back("Classvars 4");
  // Class variables are numbered from 0 in the order of the CLASS statement. Block is among them
  // although it appears only in the RANDOM statement and so has no entry among the effects.
  for (const char* v : {"Block.0", "Variety.1", "nitro.2"})
    for (const std::string& line : {std::string(" ") + v + " 4", std::string("  VarInfo 16"), std::string("  Levels 16"),
                                    std::string("  True 16"), std::string("  Index 16")})
      table.push_back(line);
  for (const char* line : {"Depvars 4", " yield.0 4", "  VarInfo 16"}) table.push_back(line);
  EXPECT_EQ(got, table);
}

}  // namespace

namespace {

// The current model is built from the store itself, so the two match at first. Each case then
// changes one thing in memory, expects 0 and its own message, and undoes the change before the
// next.
TEST_F(StoreReader, AStoredModelFitsOnlyTheModelItWasStoredFrom) {
  qortest::runInStep([&] {
    Reader r("FITS.OATSFIT");
    LevelizeHandle descriptor{};
    r.b.stores->model = &descriptor;
    // The tasks run in this order and leave the restored model in the descriptor, where the
    // comparison looks for it.
    for (int32_t task : {5, 6, 8, 9}) ASSERT_EQ(zoskisTask(&r.b, task), 0) << task;
    LevelizeModel* m = descriptor.model;
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->effectCount, 4);
    EXPECT_EQ(m->columnCount, 20);
    EXPECT_EQ(m->classCount, 3);
    EXPECT_EQ(m->classVars[1].levelCount, 3);
    // Index 1 is the second level of nitro; only the first three characters are compared, so
    // whatever follows them in the text does not matter.
    EXPECT_EQ(std::string(m->classVars[2].levelTexts[1], 3), "0.2");
    EXPECT_EQ(zoskisModCompare(&descriptor, r.in), 1);
    // Two effects in the other order: the first of them is at another position.
    std::swap(m->effects[1].name, m->effects[2].name);
    qortest::clearLog();
    EXPECT_EQ(zoskisModCompare(&descriptor, r.in), 0);
    EXPECT_NE(qortest::findMessage(505, 19), nullptr);
    // The names go back before the next change; otherwise the next case would differ from the
    // store in two ways.
    std::swap(m->effects[1].name, m->effects[2].name);
    // No intercept in the current model.
    m->flags |= 0x40;
    qortest::clearLog();
    EXPECT_EQ(zoskisModCompare(&descriptor, r.in), 0);
    EXPECT_NE(qortest::findMessage(505, 24), nullptr);
    m->flags &= (uint8_t)~0x40;
    // One effect fewer: the stored one it lacks, and the counts without the intercept.
    m->effectCount = 3;
    qortest::clearLog();
    EXPECT_EQ(zoskisModCompare(&descriptor, r.in), 0);
    // The message leaves the intercept out of both counts: 4 stored effects read as 3, and the 3
    // now in the model as 2.
    const qor::host::LogEntry* counts = qortest::findMessage(505, 28);
    ASSERT_NE(counts, nullptr);
    EXPECT_NE(counts->text.find("3 effects"), std::string::npos) << counts->text;
    EXPECT_NE(counts->text.find(", 2 in"), std::string::npos) << counts->text;
    const qor::host::LogEntry* lacking = qortest::findMessage(505, 29);
    ASSERT_NE(lacking, nullptr);
    // Lowering the count to 3 hides the last effect, at index 3, which is the crossing.
    EXPECT_NE(lacking->text.find("Variety*nitro"), std::string::npos) << lacking->text;
    m->effectCount = 4;
    // A match once more proves that every change above was undone and that the failed comparisons
    // left the model as it was.
    EXPECT_EQ(zoskisModCompare(&descriptor, r.in), 1);
  });
}

}  // namespace

namespace {

TEST_F(StoreReader, ParameterNamesAreReadOrMade) {
  // A copy of the store with stored names for its 20 parameters.
  oskstore::Store s = file();
  auto names = std::make_unique<ItemNode>();
  names->kind = 16;
  names->name = "ParmNames";
  // Each name is a 32-bit length followed by its characters, with no terminator and no padding:
  // "b1" takes 6 bytes and "b10" takes 7. There must be one for each of the 20 parameters.
  for (int i = 1; i <= 20; i++) {
    const std::string n = "b" + std::to_string(i);
    const int32_t length = (int32_t)n.size();
    names->bytes.insert(names->bytes.end(), reinterpret_cast<const uint8_t*>(&length),
                        reinterpret_cast<const uint8_t*>(&length) + 4);
    names->bytes.insert(names->bytes.end(), n.begin(), n.end());
  }
  s.root->children.push_back(std::move(names));
  oskstore::writeBytes(*dir_ + "/named.qis", qor::host::encodeItemStore(*s.root, s.tag));
  // The first store has no ParmNames item, so the names are made up as Parm1 to Parm20 and
  // showNames stays 0. The second supplies its own and sets it to 1.
  const struct {
    const char* store;
    const char* first;
    const char* last;
    int16_t shown;
  } cases[] = {{"FITS.OATSFIT", "Parm1", "Parm20", 0}, {"FITS.NAMED", "b1", "b20", 1}};
  for (const auto& c : cases) {
    qortest::runInStep([&] {
      Reader r(c.store);
      LevelizeHandle descriptor{};
      r.b.stores->model = &descriptor;
      for (int32_t task : {5, 6, 8, 9}) ASSERT_EQ(zoskisTask(&r.b, task), 0) << task;
      // The setup works on the model the tasks have just restored, so it has to come after them.
      ASSERT_EQ(SetupDru(&r.b), 0) << c.store;
      const LevelizeModel* m = descriptor.model;
      ASSERT_NE(m->parmNames, nullptr) << c.store;
      EXPECT_STREQ(m->parmNames[0], c.first);
      EXPECT_STREQ(m->parmNames[19], c.last);
      const OskModelState* ms = static_cast<const OskModelState*>(r.b.modelState);
      EXPECT_EQ(ms->showNames, c.shown) << c.store;
      // The last name is among the longest in both cases, so its length is the expected width: 6
      // for "Parm20" and 3 for "b20".
      EXPECT_EQ(ms->widestOverrideName, (int32_t)std::strlen(c.last));
    });
  }
}

// Task 18 reads the full model into the record the service keeps: its counts,
// its effects by structure and each parsed effect by name. A store without
// one (written before full models were stored) restores all the same; one
// whose indexes cannot be so fails with a numbered message and leaves none.
TEST_F(StoreReader, TheFullModelReadsBackByStructureAndName) {
  qortest::runInStep([&] {
    Reader r("FITS.OATSFIT");
    // Task 5 comes before task 18 here and in the damaged cases below.
    ASSERT_EQ(zoskisTask(&r.b, 5), 0);
    ASSERT_EQ(zoskisTask(&r.b, 18), 0);
    const LevelizeModel* m = static_cast<const LevelizeModel*>(r.b.stores->fullModel);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->effectCount, 4);
    EXPECT_EQ(m->eftCount, 0);
    const struct {
      int32_t classes;
      const char* name;
    } effects[] = {{0, nullptr}, {1, "Variety"}, {1, "nitro"}, {2, "Variety*nitro"}};
    // The model hangs off the service's stores, but the parsed effects hang off the store handle,
    // in an array indexed by effect position.
    EffectSpec** specs = static_cast<EffectSpec**>(r.in->effectSpecs);
    ASSERT_NE(specs, nullptr);
    for (int32_t i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(m->effects[i].classCount, effects[i].classes);
      EXPECT_EQ(m->effects[i].contCount, 0);
      // Each effect points back to the model that holds it, so the pointer must name this record
      // and not the model of another task.
      EXPECT_EQ(m->effects[i].model, m);
      if (!effects[i].name) {
        // The intercept has no parsed effect, so its slot is null and there is no name to compare.
        EXPECT_EQ(specs[i], nullptr);
        continue;
      }
      ASSERT_NE(specs[i], nullptr);
      EXPECT_STREQ(specs[i]->name, effects[i].name);
      EXPECT_EQ(specs[i]->crossVars.count, effects[i].classes);
    }
  });
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
    int32_t rc;
  } cases[] = {
      {"no full model", [](ItemNode* r) {
         auto& c = r->children;
         c.erase(std::remove_if(c.begin(), c.end(), [](const auto& n) { return n->name == "FullModel"; }), c.end());
       }, 0},
      {"an effect index past the effects", [](ItemNode* r) {
         // With 4 effects the valid indexes are 0 to 3, so 4 is the first one out of range.
         oskstore::put<int32_t>(&find(r, "FullModel/Effects/nitro.2/Sizes")->bytes, 0, 4);
       }, 3},
      {"a parsed effect at another's index", [](ItemNode* r) {
         // Index 1 is that of Variety. The value is in range, so a range check alone would accept
         // it; the reader must also see that it disagrees with the effect the item lies under.
         oskstore::put<int32_t>(&find(r, "FullModel/Effects/nitro.2/KTLEF")->bytes, 0, 1);
       }, 3},
      {"a count past the item", [](ItemNode* r) {
         // Byte 13 is not aligned for a 32-bit number; the helper copies bytes, so this is
         // allowed.
         oskstore::put<int32_t>(&find(r, "FullModel/Effects/nitro.2/KTLEF")->bytes, 8 + 5, 1 << 30);
       }, 3},
      {"more effects than a model holds", [](ItemNode* r) {
         oskstore::put<int32_t>(&find(r, "FullModel/ZLEVMOD")->bytes, 0, 1 << 30);
       }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oskstore::Store bad = file();
    c.edit(bad.root.get());
    oskstore::writeBytes(*dir_ + "/badfull.qis", qor::host::encodeItemStore(*bad.root, bad.tag));
    qortest::clearLog();
    qortest::runInStep([&] {
      Reader r("FITS.BADFULL");
      // Task 5 succeeds even on the damaged stores, so a failure that follows comes from reading
      // the full model.
      ASSERT_EQ(zoskisTask(&r.b, 5), 0);
      EXPECT_EQ(zoskisTask(&r.b, 18), c.rc);
      // The record is null in every case, whether the model is absent, which is no error, or was
      // refused part way.
      EXPECT_EQ(r.b.stores->fullModel, nullptr);
    });
    // The message must appear exactly when the task fails: a store without a full model is read
    // without any complaint.
    EXPECT_EQ(qortest::findMessage(505, 1102) != nullptr, c.rc != 0);
  }
  // The Dru procedure restores a store without a full model.
  oskstore::Store old = file();
  auto& c = old.root->children;
  c.erase(std::remove_if(c.begin(), c.end(), [](const auto& n) { return n->name == "FullModel"; }), c.end());
  oskstore::writeBytes(*dir_ + "/older.qis", qor::host::encodeItemStore(*old.root, old.tag));
  // The same absence, now through a whole program: the procedure must end with 0 and not merely
  // the single task. The run assigns FITS to the directory, so fits.older is the file just
  // written.
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.older; show parms; run;"), 0);
}

}  // namespace
