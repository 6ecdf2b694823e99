// Stored groups ("Group%d"): a group description read back into a new group
// record of the service, its variables at their stored positions; a
// description the store cannot mean leaves no group record behind.
#include <functional>

#include "input_store.h"
#include "store/osk_group_record.h"

namespace {

using oskstore::counted;
using oskstore::find;
using oskstore::node;
using qor::host::ItemNode;

// Checks how the service reads and writes a stored group. Small builders make the item tree of one
// group, which readGroup puts into a store made from the oats fit, reads through
// zoskisReadWriteGroup and hands to a check while the service is still up. Three tests feed in
// trees that are whole, nearly empty or spoiled. The last one lets the service write a group
// record, decodes the file and sends the decoded group through readGroup again. The tests share
// one directory, where the fit is run once at suite start.
std::vector<uint8_t> varInfo(int32_t position, uint8_t type, int32_t length) {
  OskVarInfo info;
  std::memset(&info, 0, sizeof info);
  info.position = position;
  info.type = type;
  info.length = length;
  info.displayLength = length;
  // A 4-byte count comes first and the raw struct after it, so a field at offset n of the struct
  // is at 4 + n in the item.
  std::vector<uint8_t> b(4 + sizeof info);
  oskstore::put<int32_t>(&b, 0, kOskVarInfoBytes);
  std::memcpy(b.data() + 4, &info, sizeof info);
  return b;
}
std::vector<uint8_t> number(double v) {
  // A numeric value is the bare 8 bytes with no count in front, unlike the texts.
  std::vector<uint8_t> b(8);
  oskstore::put<double>(&b, 0, v);
  return b;
}

// "Group1": title "Low dose", flags 1 and 0, and the variables Site (character,
// position 1, "North") and Dose (numeric, position 0, 3.5), Site listed first.
std::unique_ptr<ItemNode> variablesGroup() {
  // Items made with 4 hold children here, those with 16 hold bytes. Site is listed before Dose
  // against their positions 1 and 0, so a reader that filled the record in list order would fail.
  // Dose has no Label, which covers a variable without one.
  auto g = node(4, "Group1");
  g->children.push_back(node(16, "Flags", {1, 0}));
  g->children.push_back(node(16, "Title", counted("Low dose")));
  auto vars = node(4, "Variables");
  auto site = node(4, "Site");
  site->children.push_back(node(16, "VarInfo", varInfo(1, QOR_VAR_CHARACTER, 5)));
  site->children.push_back(node(16, "Label", counted("Site of the trial")));
  site->children.push_back(node(16, "True", counted("North")));
  auto dose = node(4, "Dose");
  dose->children.push_back(node(16, "VarInfo", varInfo(0, QOR_VAR_NUMERIC, 8)));
  dose->children.push_back(node(16, "True", number(3.5)));
  vars->children.push_back(std::move(site));
  vars->children.push_back(std::move(dose));
  g->children.push_back(std::move(vars));
  return g;
}

class StoredGroup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("group"));
    ASSERT_EQ(oskstore::runHere(*dir_, oskstore::oatsFitFrom("d.oats")), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Writes the oats store with group added as FITS.GRP and reads group 1 of it
  // with f looking at the service afterwards.
  static void readGroup(std::unique_ptr<ItemNode> group, const std::function<void(OskContext*, int32_t)>& f) {
    std::vector<std::unique_ptr<ItemNode>> added;
    added.push_back(std::move(group));
    oskstore::writeOatsWith(*dir_, "grp", std::move(added));
    // Cleared after the store is written, so a message found by a check comes from this read and
    // not from an earlier one.
    qortest::clearLog();
    qortest::runInStep([&] {
      OskContext b{};
      ASSERT_EQ(oskEntry(&b), 0);
      OskStoreHandle* in = oskstore::inputStore(&b, "FITS.GRP");
      char buffer[1024];
      // The handle points at this local array, which therefore has to live until oskTerminate has
      // run.
      in->textBuffer = buffer;
      in->textBufferSize = sizeof buffer;
      // Number 1 selects "Group1". The 1 in the call below asks for a read; the writing test
      // passes 8 there.
      in->groupNumber = 1;
      const int32_t rc = zoskisReadWriteGroup(&b, in, 1);
      // The check runs before oskTerminate and must not keep the record's pointers. An ASSERT that
      // fails inside f returns from f alone, so the service is still ended.
      f(&b, rc);
      oskTerminate(&b, 0);
    });
  }
  static std::string* dir_;
};
std::string* StoredGroup::dir_ = nullptr;

TEST_F(StoredGroup, VariablesComeBackAtTheirPositions) {
  readGroup(variablesGroup(), [](OskContext* b, int32_t rc) {
    ASSERT_EQ(rc, 0);
    const OskGroupRecord* g = static_cast<const OskGroupRecord*>(b->groupRecord);
    ASSERT_NE(g, nullptr);
    // Title, labels and text values are taken with their length fields; the variable names further
    // down are compared as C strings and so need a terminator.
    EXPECT_EQ(std::string(g->title, (size_t)g->titleLength), "Low dose");
    EXPECT_EQ(g->labelLength, 0);
    EXPECT_EQ(g->flag1, 1);
    EXPECT_EQ(g->flag2, 0);
    ASSERT_EQ(g->varCount, 2);
    ASSERT_NE(g->varDescs[0], nullptr);
    ASSERT_NE(g->varDescs[1], nullptr);
    EXPECT_EQ(std::string(g->varDescs[0]->name), "Dose");
    EXPECT_EQ(g->varDescs[0]->type, QOR_VAR_NUMERIC);
    EXPECT_EQ(g->varValues[0]->number, 3.5);
    EXPECT_EQ(std::string(g->varDescs[1]->name), "Site");
    EXPECT_EQ(std::string(g->varDescs[1]->label, (size_t)g->varDescs[1]->labelLength), "Site of the trial");
    EXPECT_EQ(std::string(g->varValues[1]->text, (size_t)g->varValues[1]->length), "North");
    // The marks are 27 characters '0', not zero bytes; a mark array of another size would fail
    // here as well.
    EXPECT_EQ(std::string(g->kindMarks, sizeof g->kindMarks), std::string(27, '0'));
  });
}

TEST_F(StoredGroup, AColumnEntryNamesTheGroupAndALongNameIsCut) {
  auto g = node(4, "Group1");
  // Of these 40 characters 31 come back, and the comparison as a C string needs a terminator after
  // them.
  g->children.push_back(node(16, "ColName", counted(std::string(40, 'C'))));
  g->children.push_back(node(16, "ColEntry", counted("North")));
  readGroup(std::move(g), [](OskContext* b, int32_t rc) {
    ASSERT_EQ(rc, 0);
    const OskGroupRecord* r = static_cast<const OskGroupRecord*>(b->groupRecord);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->colName), std::string(31, 'C'));
    EXPECT_EQ(std::string(r->colEntry, (size_t)r->colEntryLength), "North");
    EXPECT_EQ(r->varCount, 0);
  });
  // Without "Group1" the description is read from the group item itself: a
  // record with nothing in it.
  readGroup(nullptr, [](OskContext* b, int32_t rc) {
    ASSERT_EQ(rc, 0);
    const OskGroupRecord* r = static_cast<const OskGroupRecord*>(b->groupRecord);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->titleLength, 0);
    EXPECT_EQ(r->varCount, 0);
  });
}

TEST_F(StoredGroup, ADescriptionTheStoreCannotMeanLeavesNoGroup) {
  // Each edit spoils one item of an otherwise good group. With two variables the positions are 0
  // and 1, so 2 is the first one past the end, -1 lies before the start and 0 collides with Dose.
  // The count 6 on the five letters of "North" is one too many.
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"position past the count", [](ItemNode* g) { find(g, "Variables/Site/VarInfo")->bytes = varInfo(2, QOR_VAR_CHARACTER, 5); }},
      {"negative position", [](ItemNode* g) { find(g, "Variables/Site/VarInfo")->bytes = varInfo(-1, QOR_VAR_CHARACTER, 5); }},
      {"two at one position", [](ItemNode* g) { find(g, "Variables/Site/VarInfo")->bytes = varInfo(0, QOR_VAR_CHARACTER, 5); }},
      {"short VarInfo", [](ItemNode* g) {
         auto& b = find(g, "Variables/Dose/VarInfo")->bytes;
         b.pop_back();
         // The count is lowered along with the bytes, so the record is refused for its size and
         // not merely for a count left at its old value.
         oskstore::put<int32_t>(&b, 0, 111);
       }},
      {"unknown type", [](ItemNode* g) { find(g, "Variables/Dose/VarInfo")->bytes = varInfo(0, 7, 8); }},
      {"title past its record", [](ItemNode* g) { find(g, "Title")->bytes = counted("Low dose", 1 << 30); }},
      {"value past its record", [](ItemNode* g) { find(g, "Variables/Site/True")->bytes = counted("North", 6); }},
      {"short number", [](ItemNode* g) { find(g, "Variables/Dose/True")->bytes.resize(4); }},
      {"label past its record", [](ItemNode* g) { find(g, "Variables/Site/Label")->bytes = counted("Site", 100); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the edit changes the tree and readGroup takes ownership of
    // it.
    auto g = variablesGroup();
    c.edit(g.get());
    readGroup(std::move(g), [&](OskContext* b, int32_t rc) {
      EXPECT_EQ(rc, 2) << c.name;
      EXPECT_EQ(b->groupRecord, nullptr) << c.name;
      EXPECT_NE(qortest::findMessage(505, 1102), nullptr) << c.name;
    });
  }
}

// A group record written as the next group of a store reads back as it was:
// flags, title, label and the variables with their values at their positions.
TEST_F(StoredGroup, AWrittenGroupReadsBackAsItWas) {
  // No group is added, so the one written below becomes the first and gets the number 1.
  oskstore::writeOatsWith(*dir_, "gw", {});
  qortest::clearLog();
  qortest::runInStep([&] {
    OskContext b{};
    ASSERT_EQ(oskEntry(&b), 0);
    OskStoreHandle* out = oskstore::inputStore(&b, "FITS.GW");
    // The helper's handle is used for output here, so it is taken off the input side before it
    // becomes the output store.
    b.stores->inputStore = nullptr;
    b.stores->outputStore = out;
    ASSERT_EQ(zoskisOpen(out, 8), 0u);
    // The 2 is the number of variables; slots 0 and 1 of varDescs and varValues are filled below.
    ASSERT_EQ(NewGroup(&b, 2), 0);
    OskGroupRecord* g = static_cast<OskGroupRecord*>(b.groupRecord);
    g->flag1 = 1;
    g->flag2 = 1;
    g->title = "Low dose";
    g->titleLength = 8;
    g->label = "First arm";
    g->labelLength = 9;
    // The group record will hold plain pointers to these locals, so they have to stay alive
    // through the write.
    QorVarDesc dose{}, site{};
    dose.type = QOR_VAR_NUMERIC;
    dose.length = 8;
    dose.name = "Dose";
    dose.nameLength = 4;
    site.type = QOR_VAR_CHARACTER;
    site.length = site.displayLength = 5;
    site.name = "Site";
    site.nameLength = 4;
    site.label = "Site of the trial";
    site.labelLength = 17;
    OskGroupValue doseValue{}, siteValue{};
    doseValue.number = 3.5;
    siteValue.text = "North";
    siteValue.length = 5;
    g->varDescs[0] = &dose;
    g->varDescs[1] = &site;
    g->varValues[0] = &doseValue;
    g->varValues[1] = &siteValue;
    EXPECT_EQ(zoskisReadWriteGroup(&b, out, 8), 0);
    EXPECT_EQ(out->groupNumber, 1);
    EXPECT_EQ(zoskisClose(&b, out, 0), 0);
    // Detached before the service ends, since the record still points at descriptors and values
    // that belong to this block.
    b.groupRecord = nullptr;
    oskTerminate(&b, 0);
  });
  // The closed file is decoded without the group reader, so a mistake made alike in writing and
  // reading would still show in the checks on item names and bytes.
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/gw.qis"));
  ASSERT_EQ(s.status, 0u);
  ItemNode* group = find(s.root.get(), "Group1");
  ASSERT_NE(group, nullptr);
  std::vector<std::string> names;
  for (const auto& c : group->children) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Flags", "Title", "Label", "Variables"}));
  EXPECT_EQ(find(group, "Flags")->bytes, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(find(group, "Variables/Site/True")->bytes, counted("North"));
  EXPECT_EQ(oskstore::at<double>(find(group, "Variables/Dose/True")->bytes, 0), 3.5);
  // Offset 96 is the 4-byte count plus 92, the place of the position field in the record; Site was
  // written in slot 1.
  EXPECT_EQ(oskstore::at<int32_t>(find(group, "Variables/Site/VarInfo")->bytes, 4 + 92), 1);
  // And back, into a new group record.
  std::vector<std::unique_ptr<ItemNode>> added;
  // Moving the item out leaves an empty pointer in the root's list, so the tree is not searched
  // again afterwards. The earlier check on group makes sure there is an added[0].
  for (auto& c : s.root->children)
    if (c->name == "Group1") added.push_back(std::move(c));
  readGroup(std::move(added[0]), [](OskContext* b, int32_t rc) {
    ASSERT_EQ(rc, 0);
    const OskGroupRecord* r = static_cast<const OskGroupRecord*>(b->groupRecord);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->title, (size_t)r->titleLength), "Low dose");
    EXPECT_EQ(std::string(r->label, (size_t)r->labelLength), "First arm");
    EXPECT_EQ(r->flag1, 1);
    EXPECT_EQ(r->flag2, 1);
    ASSERT_EQ(r->varCount, 2);
    EXPECT_EQ(std::string(r->varDescs[0]->name), "Dose");
    EXPECT_EQ(r->varValues[0]->number, 3.5);
    EXPECT_EQ(std::string(r->varDescs[1]->name), "Site");
    EXPECT_EQ(std::string(r->varDescs[1]->label, (size_t)r->varDescs[1]->labelLength), "Site of the trial");
    EXPECT_EQ(std::string(r->varValues[1]->text, (size_t)r->varValues[1]->length), "North");
  });
}

}  // namespace
