// A Norva fit stored by one run and restored by the Dru procedure in another:
// the store's file and its item tree, the records the fit leaves in it against
// independent reference values, and the listing of the restored store.
#include <cmath>

#include "core/host_services.h"
#include "store_fixture.h"

namespace {

using oskstore::at;
using oskstore::find;
using qor::host::ItemNode;

// Takes one model's entry from the shared JSON of reference fits. A file that is missing or not
// JSON makes the parse throw. An unknown model name does not: it yields a null entry, which shows
// up later as a size of 0 or as a type error when a number is read from it.
nlohmann::json reference(const std::string& model) {
  std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
  nlohmann::json j;
  in >> j;
  return j["models"][model];
}

// The text of a record that holds one counted byte string.
std::string countedText(const ItemNode* n) {
  // A missing node or a record too short for its 4-byte count reads as empty text, so the
  // comparison at the call site fails instead of the test crashing.
  if (!n || n->bytes.size() < 4) return "";
  const int32_t length = at<int32_t>(n->bytes, 0);
  // The sign is tested before the cast, as a negative count would turn into a huge size. "PROC
  // NORVA" has count 10 and needs at least 14 bytes; bytes after the text are tolerated.
  if (length < 0 || (size_t)length + 4 > n->bytes.size()) return "";
  return std::string(reinterpret_cast<const char*>(n->bytes.data() + 4), (size_t)length);
}

// The doubles of an object item: its width and count, then the payload.
std::vector<double> objectValues(const ItemNode* n, int64_t* width = nullptr) {
  // An empty result stands for a missing node, a header below 16 bytes or a payload of the wrong
  // size, so callers compare the size before they index. The width is handed out before the
  // payload is checked, so it can be set even when no values come back.
  std::vector<double> v;
  if (!n || n->bytes.size() < 16) return v;
  const int64_t w = at<int64_t>(n->bytes, 0), count = at<int64_t>(n->bytes, 8);
  if (width) *width = w;
  // The size must match exactly: three doubles take 16 + 24 = 40 bytes, and one byte more or less
  // gives no values.
  if (w != 8 || n->bytes.size() != 16 + 8 * (size_t)count) return v;
  for (int64_t i = 0; i < count; i++) v.push_back(at<double>(n->bytes, 16 + 8 * (size_t)i));
  return v;
}

// Keeps the stored order of the children, so comparing the result also checks the order in which
// they were written. A null node gives an empty list.
std::vector<std::string> childNames(const ItemNode* n) {
  std::vector<std::string> names;
  if (n)
    for (const auto& c : n->children) names.push_back(c->name);
  return names;
}

// The two runs share just the directory, so what the second one lists has to come from the store
// file. Expected values that depend on the data are taken from the reference fit, the others are
// spelled out.
TEST(StoreRoundTrip, OatsFitIsStoredByOneRunAndListedByTheNext) {
  const std::string dir = oskstore::freshDir("oats");
  const oskstore::Run fit = oskstore::run(dir, oskstore::kOatsFit);
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  EXPECT_TRUE(oskstore::logHas(fit.log, "wrote the complete item store FITS.OATSFIT")) << fit.log;
  EXPECT_FALSE(oskstore::readBytes(dir + "/oatsfit.qis").empty());
  // The list is exact, so a leftover temporary file in the directory fails the test too.
  EXPECT_EQ(oskstore::filesIn(dir), (std::vector<std::string>{"oatsfit.qis", "p.log", "p.qor"}));

  const oskstore::Run restore = oskstore::run(dir, oskstore::kRestore);
  ASSERT_EQ(restore.exitCode, 0) << restore.log;
  const nlohmann::json ref = reference("oats_splitplot");
  EXPECT_EQ(oskstore::listed(restore.doc, "Item Store"), "FITS.OATSFIT");
  EXPECT_EQ(oskstore::listed(restore.doc, "Created By"), "PROC NORVA");
  EXPECT_EQ(oskstore::listed(restore.doc, "Label"), "oats split plot");
  EXPECT_EQ(oskstore::listed(restore.doc, "Data Set Created From"), "WORK.OATS");
  EXPECT_EQ(oskstore::listed(restore.doc, "Class Variable Block"), "6 Levels");
  EXPECT_EQ(oskstore::listed(restore.doc, "Class Variable Variety"), "3 Levels");
  EXPECT_EQ(oskstore::listed(restore.doc, "Class Variable nitro"), "4 Levels");
  // The level lines follow their variables: Block, Variety, nitro.
  std::vector<std::string> levels;
  // The "Class Variable" rows carry the word Levels in their value, not in their label. Testing
  // the label for "Levels" and against "Class" leaves the rows whose value is the list of level
  // texts.
  for (const auto& r : oskstore::rowsOf(restore.doc, "InStoreInfo"))
    if (r[0].find("Levels") != std::string::npos && r[0].find("Class") == std::string::npos) levels.push_back(r[1]);
  // Stops here on any other count, as the three entries are indexed below.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], "I II III IV V VI");
  // The level texts of the reference's columns, in its order.
  std::string variety, nitro;
  // Rebuilds the level lists from the design column names. A column "Variety A B" adds "A B": two
  // blanks are allowed so that a level may have two words. Names with '*' or "nitro" belong to the
  // interaction and are passed over, as is a level text already in the list.
  for (const auto& c : ref["columns"]) {
    const std::string name = c.get<std::string>();
    if (name.rfind("Variety ", 0) == 0 && name.find('*') == std::string::npos && std::count(name.begin(), name.end(), ' ') <= 2 &&
        variety.find(name.substr(8)) == std::string::npos && name.find("nitro") == std::string::npos)
      variety += (variety.empty() ? "" : " ") + name.substr(8);
    // Six characters, "nitro ", are cut off, so a column "nitro 0.2" adds "0.2". Interaction
    // columns start with the other variable and do not match.
    if (name.rfind("nitro ", 0) == 0) nitro += (nitro.empty() ? "" : " ") + name.substr(6);
  }
  EXPECT_EQ(levels[1], variety);
  EXPECT_EQ(levels[2], nitro);
  EXPECT_EQ(oskstore::listed(restore.doc, "Model Effects"), "Variety nitro Variety*nitro");
  const int p = ref["p"].get<int>();
  EXPECT_EQ(oskstore::listed(restore.doc, "Number of Design Columns"), std::to_string(p));
  EXPECT_EQ(oskstore::listed(restore.doc, "Number of Parameters"), std::to_string(p));
  // The covariance is counted as a packed triangle with its diagonal: p of 20 would give 20 * 21 /
  // 2 = 210.
  EXPECT_EQ(oskstore::listed(restore.doc, "Covariance Elements"), std::to_string(p * (p + 1) / 2));
}

TEST(StoreRoundTrip, StoreNamesTheLastCompleteStore) {
  const std::string dir = oskstore::freshDir("last");
  ASSERT_EQ(oskstore::runHere(dir, oskstore::oatsFitFrom("d.oats")), 0);
  std::string value;
  qortest::runInStep([&] {
    char* text = nullptr;
    int64_t length = 0;
    // 13 is the length of the name and must change with it. If the call fails or gives no text,
    // value stays empty and the comparison below reports it.
    if (qorh_xjsymgc(nullptr, "OSKISTORELAST", 13, &text, &length, 0, nullptr) == 0 && text) {
      // The text is copied by its returned length, then released here, as the caller owns the
      // buffer.
      value.assign(text, (size_t)length);
      std::free(text);
    }
  });
  EXPECT_EQ(value, "FITS.OATSFIT");
}

// The records of the fit, read from the file with the host's codec: the item
// tree, the 112-byte variable records, the type tag and the sizes.
TEST(StoreLayout, OatsStoreHoldsItsRecordsWhereTheyBelong) {
  const std::string dir = oskstore::freshDir("layout");
  ASSERT_EQ(oskstore::run(dir, oskstore::kOatsFit).exitCode, 0);
  const std::vector<uint8_t> image = oskstore::readBytes(dir + "/oatsfit.qis");
  // Guards the read of the tag, which covers bytes 16 to 21 of the image.
  ASSERT_GE(image.size(), 40u);
  const uint8_t tag[6] = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C};
  EXPECT_EQ(std::memcmp(image.data() + 16, tag, 6), 0);
  oskstore::Store s = oskstore::decode(image);
  ASSERT_EQ(s.status, 0u);
  // The pointer is borrowed: s owns the tree and has to outlive each node found in it.
  ItemNode* root = s.root.get();
  // Top level: the creation records first, in the order written.
  const std::vector<std::string> top = childNames(root);
  const std::vector<std::string> first = {"CreatedBy", "SourceLabel", "Program", "CreatedDS", "Environment"};
  // Must come before the next comparison, which would otherwise step past the end of a shorter
  // list. Further items may follow the first five.
  ASSERT_GE(top.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 5), first);
  EXPECT_EQ(countedText(find(root, "CreatedBy")), "PROC NORVA");
  EXPECT_EQ(countedText(find(root, "SourceLabel")), "oats split plot");
  EXPECT_EQ(childNames(find(root, "Environment")),
            (std::vector<std::string>{"Tolerances", "Global", "Flags", "VersionInfo"}));
  // In this table kind 4 marks the nodes that hold children and kind 16 those that hold bytes. The
  // number after the dot in a class variable's name is its position in the CLASS statement, from
  // 0.
  const struct {
    const char* path;
    int kind;
  } items[] = {{"Model", 4},          {"Model/ZLEVMOD", 16},   {"Model/Names", 16},
               {"Model/Effects", 4},  {"Model/FitInfo", 4},     {"Model/FitInfo/Parameters", 16},
               {"Model/FitInfo/Covariance", 16}, {"Model/FitInfo/FitStats", 16}, {"Model/FitInfo/SVYFitStats", 16},
               {"KRSatInfo", 4},      {"KRSatInfo/Sizes", 16}, {"KRSatInfo/Wij", 16}, {"KRSatInfo/FirstDer", 16},
               {"KRSatInfo/SecondDer", 16}, {"DDFMethod", 16},  {"Classvars", 4},
               {"Classvars/Block.0/VarInfo", 16}, {"Classvars/Variety.1/Levels", 16},
               {"Classvars/nitro.2/VarInfo", 16}, {"DRUInfo", 16}};
  for (const auto& it : items) {
    const ItemNode* n = find(root, it.path);
    // Ends the test at the first missing item. Later lines read several of these nodes without
    // checking them again.
    ASSERT_NE(n, nullptr) << it.path;
    EXPECT_EQ(n->kind, it.kind) << it.path;
  }
  // The tolerances as the service keeps them.
  const ItemNode* tol = find(root, "Environment/Tolerances");
  // 88 bytes are 11 doubles, so offsets 0 and 80 are the first and the last. They are compared
  // exactly, since storing a double must not change its bits.
  ASSERT_EQ(tol->bytes.size(), 88u);
  EXPECT_EQ(at<double>(tol->bytes, 0), 1e-13);
  EXPECT_EQ(at<double>(tol->bytes, 80), 1e-4);
  // Each CLASS variable: a 112-byte record ("*b": count, bytes) with its levels and position.
  const struct {
    const char* path;
    int levels, position;
  } vars[] = {{"Classvars/Block.0/VarInfo", 6, 0}, {"Classvars/Variety.1/VarInfo", 3, 1},
              {"Classvars/nitro.2/VarInfo", 4, 2}};
  for (const auto& v : vars) {
    const ItemNode* n = find(root, v.path);
    // 4 bytes of count plus the 112-byte record. The offsets below are written as 4 + n, where n
    // is the offset inside the record, so the level count at 64 sits at byte 68 of the item.
    ASSERT_EQ(n->bytes.size(), 116u) << v.path;
    EXPECT_EQ(at<int32_t>(n->bytes, 0), 112);
    EXPECT_EQ(at<int32_t>(n->bytes, 4 + 64), v.levels) << v.path;
    EXPECT_EQ(at<int32_t>(n->bytes, 4 + 92), v.position) << v.path;
    EXPECT_EQ(at<uint8_t>(n->bytes, 4 + 13), 0);
  }
  // Object items: sizes "ll" (width 8, count), then width x count bytes.
  const nlohmann::json ref = reference("oats_splitplot");
  const int64_t p = ref["p"].get<int64_t>();
  int64_t width = 0;
  EXPECT_EQ((int64_t)objectValues(find(root, "Model/FitInfo/Parameters"), &width).size(), p);
  EXPECT_EQ(width, 8);
  EXPECT_EQ((int64_t)objectValues(find(root, "Model/FitInfo/Covariance")).size(), p * (p + 1) / 2);
  // X'V^-1X of the mixed model, packed by rows, as R forms it; Norva keeps it
  // in the profiled scale (V divided by the residual variance).
  const std::vector<double> xpx = objectValues(find(root, "Model/FitInfo/XpX"));
  ASSERT_EQ(xpx.size(), ref["xtvinvx_packed"].size());
  const double sigma2 = ref["residual_variance"].get<double>();
  for (size_t i = 0; i < xpx.size(); i++) {
    // Dividing V by the residual variance multiplies its inverse by that variance, so the
    // reference is scaled up to match. With a variance of 4, an entry of 0.5 is expected as 2.
    const double r = ref["xtvinvx_packed"][i].get<double>() * sigma2;
    // The tolerance is relative above 1 and absolute below: 2e-4 for an entry of 200, 1e-6 for one
    // near zero, where a relative bound would be too tight.
    EXPECT_NEAR(xpx[i], r, 1e-6 * std::max(1.0, std::fabs(r))) << i;
  }
  // The effects: the design columns of the "Sizes" records add up to p.
  int64_t columns = 0;
  for (const auto& e : find(root, "Model/Effects")->children) {
    const ItemNode* sizes = find(e.get(), "Sizes");
    ASSERT_NE(sizes, nullptr);
    ASSERT_EQ(sizes->bytes.size(), 4u + 40u + 2u);
    // An effect that is left out or has a wrong column count breaks the sum checked after the
    // loop.
    columns += at<int32_t>(sizes->bytes, 8);
  }
  EXPECT_EQ(columns, p);
  // The KR record: method 5 with its flag, the sizes of W and of the derivatives.
  const ItemNode* ddfm = find(root, "DDFMethod");
  ASSERT_EQ(ddfm->bytes.size(), 5u);
  EXPECT_EQ(at<int32_t>(ddfm->bytes, 0), 5);
  const ItemNode* krSizes = find(root, "KRSatInfo/Sizes");
  ASSERT_EQ(krSizes->bytes.size(), 25u);
  // m and q are the dimensions that the three sizes below are built from; q is the number of
  // covariance parameters.
  const int64_t m = at<int64_t>(krSizes->bytes, 8), q = at<int64_t>(krSizes->bytes, 16);
  EXPECT_EQ(q, (int64_t)ref["covparms"].size());
  // One double for each pair of covariance parameters, packed as a triangle: q of 3 gives 6
  // doubles, 48 bytes.
  EXPECT_EQ(find(root, "KRSatInfo/Wij")->bytes.size(), (size_t)(8 * q * (q + 1) / 2));
  EXPECT_EQ(find(root, "KRSatInfo/FirstDer")->bytes.size(), (size_t)(8 * q * m));
  // One block of m doubles for each pair and one block more. With q of 3 that is 7 blocks, against
  // 3 in FirstDer.
  EXPECT_EQ(find(root, "KRSatInfo/SecondDer")->bytes.size(), (size_t)(8 * (q * (q + 1) / 2 + 1) * m));
}

// A full-rank model: the stored estimates and their covariance against R.
TEST(StoreRoundTrip, SleepstudyEstimatesAndCovarianceAreStoredAsFitted) {
  // The model has no CLASS effect among its fixed effects, just an intercept and the numeric Days.
  // Its solution is therefore unique and can be compared with the reference entry by entry.
  const std::string dir = oskstore::freshDir("sleep");
  const oskstore::Run fit = oskstore::run(
      dir, "proc norva data=sleepstudy; class Subject; model Reaction = Days; "
           "random intercept Days / subject=Subject type=un; store fits.sleep; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/sleep.qis"));
  ASSERT_EQ(s.status, 0u);
  const nlohmann::json ref = reference("sleepstudy_un");
  const std::vector<double> est = objectValues(find(s.root.get(), "Model/FitInfo/Parameters"));
  const std::vector<double> cov = objectValues(find(s.root.get(), "Model/FitInfo/Covariance"));
  ASSERT_EQ(est.size(), ref["estimates"].size());
  ASSERT_EQ(cov.size(), ref["cov_packed"].size());
  // The bound is purely relative, so a reference value of 0 would demand an exact match. The
  // covariance below gets ten times the room.
  for (size_t i = 0; i < est.size(); i++)
    EXPECT_NEAR(est[i], ref["estimates"][i].get<double>(), 1e-6 * std::fabs(ref["estimates"][i].get<double>()));
  for (size_t i = 0; i < cov.size(); i++)
    EXPECT_NEAR(cov[i], ref["cov_packed"][i].get<double>(), 1e-5 * std::fabs(ref["cov_packed"][i].get<double>()));
  const oskstore::Run restore = oskstore::run(dir, "proc dru restore=fits.sleep; run;");
  ASSERT_EQ(restore.exitCode, 0) << restore.log;
  EXPECT_EQ(oskstore::listed(restore.doc, "Class Variable Subject"), "18 Levels");
  EXPECT_EQ(oskstore::listed(restore.doc, "Number of Parameters"), "2");
}

// A numeric BY variable: its raw value is the number's 8 bytes.
TEST(StoreRoundTrip, NumericByValuesAreStoredAsTheirBytes) {
  const std::string dir = oskstore::freshDir("bynum");
  ASSERT_EQ(oskstore::runHere(dir, "proc norva data=d.bodyweight_tc; by Diet; class Rat; model weight = Time; "
                                   "random intercept / subject=Rat; store fits.bynum; run;"),
            0);
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/bynum.qis"));
  ASSERT_EQ(s.status, 0u);
  const double levels[] = {1, 2, 3};
  const char* texts[] = {"1", "2", "3"};
  // Together with the loop this fixes the number of groups at three; the nodes are numbered from
  // 1.
  EXPECT_EQ(find(s.root.get(), "By.4"), nullptr);
  for (int g = 0; g < 3; g++) {
    SCOPED_TRACE(g);
    const ItemNode* values = find(s.root.get(), "By." + std::to_string(g + 1) + "/ByValues/Diet/Values");
    ASSERT_NE(values, nullptr);
    // Layout: count 8, the double at byte 4, the count of the formatted text at byte 12, the text
    // at byte 16. The later offsets hold only if the first count is 8, so the test stops
    // otherwise. The text "1" makes 17 bytes in total.
    ASSERT_EQ(at<int32_t>(values->bytes, 0), 8);
    EXPECT_EQ(at<double>(values->bytes, 4), levels[g]);
    const int32_t n = at<int32_t>(values->bytes, 12);
    ASSERT_EQ(values->bytes.size(), 16u + (size_t)n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(values->bytes.data() + 16), (size_t)n), texts[g]);
  }
  EXPECT_EQ(oskstore::runHere(dir, "proc dru restore=fits.bynum noinfo; run;"), 0);
}

}  // namespace

namespace {

TEST(StoreRoundTrip, ByGroupsAreStoredAndRestoredInOrder) {
  const std::string dir = oskstore::freshDir("by");
  // NOTSORTED keeps the groups in data order, so Male comes before Female although it sorts after
  // it.
  ASSERT_EQ(oskstore::runHere(dir, "proc norva data=d.orthodont; by notsorted Sex; class Subject; "
                                   "model distance = age; random intercept / subject=Subject; store fits.orth; run;"),
            0);
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/orth.qis"));
  ASSERT_EQ(s.status, 0u);
  ASSERT_NE(find(s.root.get(), "ByVars/Sex/VarInfo"), nullptr);
  EXPECT_EQ(find(s.root.get(), "By.3"), nullptr);
  // Each group has its own model; the first Subject levels are the boys', the second the girls'.
  const struct {
    const char* group;
    const char* line;
    int32_t subjects;
  } groups[] = {{"By.1", "Sex=Male", 16}, {"By.2", "Sex=Female", 11}};
  for (const auto& g : groups) {
    const ItemNode* by = find(s.root.get(), g.group);
    ASSERT_NE(by, nullptr) << g.group;
    EXPECT_EQ(countedText(find(const_cast<ItemNode*>(by), "Byline")), g.line);
    const ItemNode* info = find(const_cast<ItemNode*>(by), "Classvars/Subject.0/VarInfo");
    ASSERT_NE(info, nullptr) << g.group;
    // The levels are counted within the group, 16 and 11, not over the 27 subjects of both.
    EXPECT_EQ(at<int32_t>(info->bytes, 4 + 64), g.subjects) << g.group;
    EXPECT_EQ(objectValues(find(const_cast<ItemNode*>(by), "Model/FitInfo/Parameters")).size(), 2u) << g.group;
    // The group's BY values: the raw text, then the formatted one, each counted.
    const ItemNode* values = find(const_cast<ItemNode*>(by), "ByValues/Sex/Values");
    ASSERT_NE(values, nullptr) << g.group;
    // Drops the four characters "Sex=", leaving "Male" or "Female".
    const std::string value = std::string(g.line).substr(4);
    // For a character variable the raw and the formatted text agree, so the same counted string is
    // expected twice. A value stored with trailing blanks would fail.
    std::vector<uint8_t> expected = oskstore::counted(value), formatted = oskstore::counted(value);
    expected.insert(expected.end(), formatted.begin(), formatted.end());
    EXPECT_EQ(values->bytes, expected) << g.group;
  }
  // One full model for the store, at its top level, whatever the groups.
  int fullModels = 0;
  // Counts the children by name because a lookup by path returns a single node and would not
  // reveal a duplicate.
  for (const auto& c : s.root->children) fullModels += c->name == "FullModel";
  EXPECT_EQ(fullModels, 1);
  EXPECT_EQ(find(s.root.get(), "By.1/FullModel"), nullptr);
  ASSERT_EQ(oskstore::runHere(dir, "proc dru restore=fits.orth; run;"), 0);
  std::vector<std::string> restored;
  // The restore logs this message once for each group, so the order of the entries shows the order
  // in which the groups came back.
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 505 && e.number == 1105) restored.push_back(e.text);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_NE(restored[0].find("group 1 (Sex=Male)"), std::string::npos) << restored[0];
  EXPECT_NE(restored[1].find("group 2 (Sex=Female)"), std::string::npos) << restored[1];
}

}  // namespace

namespace {

TEST(StoreRoundTrip, KtlStoresRestoreTheSameWay) {
  const std::string dir = oskstore::freshDir("ktl");
  const oskstore::Run fit = oskstore::run(
      dir, "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension; "
           "store fits.warp; run; quit;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const oskstore::Run restore = oskstore::run(dir, "proc dru restore=fits.warp noinfo; run;");
  ASSERT_EQ(restore.exitCode, 0) << restore.log;
  EXPECT_TRUE(oskstore::rowsOf(restore.doc, "InStoreInfo").empty());  // NOINFO
  // The same store is restored a second time, now with the listing, which also shows that the
  // first restore left it readable.
  const oskstore::Run listed = oskstore::run(dir, "proc dru restore=fits.warp; run;");
  ASSERT_EQ(listed.exitCode, 0) << listed.log;
  EXPECT_EQ(oskstore::listed(listed.doc, "Created By"), "PROC KTL");
  EXPECT_EQ(oskstore::listed(listed.doc, "Model Effects"), "wool tension wool*tension");
  // 12 = 1 + 2 + 3 + 6: the intercept, two wools, three tensions and their combinations. Each
  // level has its own column; none is dropped as a baseline.
  EXPECT_EQ(oskstore::listed(listed.doc, "Number of Design Columns"), "12");
  EXPECT_EQ(oskstore::listed(listed.doc, "Class Variable tension"), "3 Levels");
  // A store written without LABEL= lists no label.
  for (const auto& r : oskstore::rowsOf(listed.doc, "InStoreInfo")) EXPECT_NE(r[0], "Label");
}

}  // namespace
