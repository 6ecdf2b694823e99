// Tables driven through the method protocol of the table helpers: create,
// columns in display order, start rows, bind the template, fill and emit, close.
#include <cmath>
#include <cstring>

#include "vep_fixture.h"

using namespace vept;
using qor::host::OutputCell;
using qor::host::OutputTable;

namespace {

class TableProtocol : public OutputTest {};

// Builds a CovParms-like table with every column type; cells are changed
// between emits so the rows show that cells are read at each emit.
void writeMixedTable(Manager& m) {
  // One cell for each column type, all bound by address and therefore static. The name buffer has
  // 12 bytes, but its column declares 10, so the last two are never part of a value.
  static int32_t n32;
  static int64_t n64;
  static double est;
  static char name[12];
  static VepText* reason;
  static VepCountedText counted;
  void* t = m.table("CovParms", "Covariance Parameters");
  call(t, VEP_M_DYNAMIC, {txt(VEP_A_DYN_NAME, "Title"), txt(VEP_A_VALUE, "Covariance Parameter Estimates")});
  // The number of rows is announced through the class operation instead of a method call, before
  // the first column is added.
  ObjectMethodArg rows[2] = {vepArgInt(VEP_A_ROWS_GIVEN, 1), vepArgInt(VEP_A_ROW_COUNT, 2)};
  ASSERT_EQ(vepClassOp(t, VEP_OP_SET, 2, rows), 0);
  ASSERT_EQ(call(t, VEP_M_ADD_COLUMN,
                 {vepArgInt(VEP_A_COLUMN_TYPE, 6), vepArgInt(VEP_A_CHAR_LENGTH, 10), bound(name),
                  txt(VEP_A_LABEL, "Cov Parm"), txt(VEP_A_NAME, "CovParm")}),
            0);
  call(t, VEP_M_ADD_COLUMN,
       {vepArgInt(VEP_A_COLUMN_TYPE, 3), bound(&n32), txt(VEP_A_LABEL, "Level"), vepArgInt(VEP_A_WIDTH, 8),
        txt(VEP_A_FORMAT, "BEST"), txt(VEP_A_NAME, "Level")});
  call(t, VEP_M_ADD_COLUMN,
       {vepArgInt(VEP_A_COLUMN_TYPE, 4), bound(&n64), txt(VEP_A_LABEL, "Obs"), vepArgInt(VEP_A_WIDTH, 8),
        txt(VEP_A_FORMAT, "BEST"), txt(VEP_A_NAME, "Obs")});
  call(t, VEP_M_ADD_COLUMN,
       {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&est), txt(VEP_A_LABEL, "Estimate"), txt(VEP_A_NAME, "Estimate")});
  // What is bound is the address of the pointer, so each row can point to a different text object.
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 66), txt(VEP_A_NAME, "Reason"), bound(&reason)});
  // The column is called Group in the table but takes its look from the template column Var; the
  // two names are kept separately.
  call(t, VEP_M_ADD_COLUMN,
       {vepArgInt(VEP_A_COLUMN_TYPE, 20), bound(&counted), txt(VEP_A_NAME, "Group"), txt(VEP_A_TEMPLATE, "Var")});
  ASSERT_EQ(call(t, VEP_M_START_ROWS), 0);
  // The template is bound after the rows are started and before the first emit.
  void* inst = m.registerTable(t, "Anvo.Norva.CovParms");
  ASSERT_NE(inst, nullptr);
  const char* names[] = {"Intercept ", "Residual  "};
  const char* groups[] = {"a", "bb"};
  double values[] = {0.25, qorMissingOf('A')};
  for (int r = 0; r < 2; ++r) {
    std::memcpy(name, names[r], 10);
    n32 = 10 + r;
    // The value does not fit in 32 bits, so a column of type 4 read as a 32-bit integer would show
    // a wrong number.
    n64 = 5000000000ll + r;
    est = values[r];
    reason = veptxt(r ? "second" : "first", -1);
    counted = {(int64_t)std::strlen(groups[r]), groups[r]};
    // A failed ASSERT returns from this helper only; the step that called it continues.
    ASSERT_EQ(call(t, VEP_M_EMIT_ROW), 0);
  }
  ASSERT_EQ(call(t, VEP_M_CLOSE), 0);
  m.release(inst);
}

TEST_F(TableProtocol, RowsAreReadFromBoundCellsAtEachEmit) {
  // The capture has to exist before the step runs, since the listing is written during it.
  ListingCapture capture;
  ASSERT_EQ(qortest::runInStep([] {
              Manager m(337);
              writeMixedTable(m);
            }, "NORVA"),
            0);
  // The lookup ignores case: the table was created as CovParms.
  const OutputTable* t = doc().findTable("covparms");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, "Covariance Parameters");
  EXPECT_EQ(t->templatePath, "Anvo.Norva.CovParms");
  // The title comes from the Title dynamic, while the label given at creation stays as it was.
  EXPECT_EQ(t->title(), "Covariance Parameter Estimates");
  EXPECT_EQ(t->procedure, "NORVA");
  EXPECT_TRUE(t->complete);
  ASSERT_EQ(t->columns.size(), 6u);
  const int types[] = {6, 3, 4, 5, 66, 20};
  // The columns keep the order in which they were added, which is the display order.
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(t->columns[j].type, types[j]) << j;
  EXPECT_EQ(t->columns[0].label, "Cov Parm");
  EXPECT_EQ(t->columns[0].charLength, 10);
  EXPECT_EQ(t->columns[1].format, "BEST");
  EXPECT_EQ(t->columns[1].width, 8);
  EXPECT_EQ(t->columns[5].templateColumn, "Var");
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][0].text, "Intercept");  // trailing blanks trimmed
  EXPECT_EQ(t->rows[1][0].text, "Residual");
  EXPECT_EQ(t->rows[0][1].integer, 10);
  EXPECT_EQ(t->rows[1][1].integer, 11);
  EXPECT_EQ(t->rows[1][2].integer, 5000000001ll);
  EXPECT_DOUBLE_EQ(t->rows[0][3].number, 0.25);
  EXPECT_TRUE(t->rows[1][3].missing());
  EXPECT_EQ(qorMissingLetter(t->rows[1][3].number), 'A');  // the special missing kind survives
  EXPECT_EQ(t->rows[0][4].text, "first");
  EXPECT_EQ(t->rows[1][4].text, "second");
  EXPECT_EQ(t->rows[1][5].text, "bb");
  // The release sent it to the listing.
  EXPECT_NE(capture.text().find("Covariance Parameter Estimates"), std::string::npos);
}

TEST_F(TableProtocol, ColumnTakesTypeLabelAndFormatFromVariableDescriptor) {
  qortest::runInStep([] {
    Manager m;
    static double cell = 3.5;
    QorVarDesc d;
    // Clearing the descriptor first leaves the fields not set below at zero instead of stack
    // contents.
    std::memset(&d, 0, sizeof d);
    d.type = QOR_VAR_NUMERIC;
    d.length = 8;
    d.label = "Dose in mg";
    // Lengths are given beside the texts, so they must match them: the label has 10 characters,
    // and the format name is a single byte without a terminator.
    d.labelLength = 10;
    std::memcpy(d.formatName, "F", 1);
    d.formatNameLength = 1;
    d.formatWidth = 6;
    d.formatDecimals = 2;
    void* t = m.table("Doses", "Doses");
    // No type, label or format is passed. All of them have to come from the descriptor, where a
    // numeric variable gives type 5, the double column.
    call(t, VEP_M_ADD_COLUMN, {bound(&cell), vepArgVariable(VEP_A_VARIABLE, &d), txt(VEP_A_TEMPLATE, "NumVar"),
                               txt(VEP_A_DYN_NAME, "prt"), vepArgInt(VEP_A_VALUE, 1)});
    call(t, VEP_M_START_ROWS);
    void* inst = m.registerTable(t, "Anvo.Test.Doses");
    call(t, VEP_M_EMIT_ROW);
    call(t, VEP_M_CLOSE);
    m.release(inst);
  });
  const OutputTable* t = doc().findTable("Doses");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columns.size(), 1u);
  const auto& c = t->columns[0];
  EXPECT_EQ(c.type, 5);
  EXPECT_EQ(c.label, "Dose in mg");
  EXPECT_EQ(c.format, "F");
  EXPECT_EQ(c.width, 6);
  EXPECT_EQ(c.decimals, 2);
  ASSERT_NE(c.dynamic("PRT"), nullptr);  // dynamics match without case
  EXPECT_EQ(c.dynamic("PRT")->value.integer, 1);
  EXPECT_DOUBLE_EQ(t->rows.at(0).at(0).number, 3.5);
}

TEST_F(TableProtocol, FactoidGroupsNotesAndHiddenDataObjects) {
  qortest::runInStep([] {
    Manager m(839);
    void* group = create(m.manager, VEP_M_OPEN_GROUP,
                         {vepArgObject(VEP_A_CREATED, nullptr), txt(VEP_A_NAME, "ResidualPlots"),
                          txt(VEP_A_LABEL, "Residual Plots"), vepArgFlag(VEP_A_GROUP_OPTION, 0)});
    ASSERT_NE(group, nullptr);
    // The inner group is created on the outer group and not on the manager, which is what nests
    // it.
    void* inner = create(group, VEP_M_OPEN_GROUP, {vepArgObject(VEP_A_CREATED, nullptr), txt(VEP_A_NAME, "Inner")});
    // A factoid: 147, 164 rows with their formats, 299; never registered.
    void* f = create(m.manager, VEP_M_CREATE,
                     {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "factoid"), vepArgObject(VEP_A_CREATED, nullptr),
                      txt(VEP_A_TEMPLATE, "Anvo.Tarnvel.Factoid"), vepArgInt(VEP_A_DEFAULT, -1),
                      txt(VEP_A_NAME, "ModelFacts")});
    // Width 6 and 4 decimals round 0.123456 to 0.1235, which fills the width exactly. The next two
    // rows show a named format, which turns 0.5 into 50%, and a text value that needs none.
    call(f, VEP_M_FACTOID_ROW, {txt(VEP_A_LABEL, "Epsilon"), vepArgDouble(VEP_A_VALUE, 0.123456),
                                vepArgInt(VEP_A_WIDTH, 6), vepArgInt(VEP_A_DECIMALS, 4)});
    call(f, VEP_M_FACTOID_ROW, {txt(VEP_A_LABEL, "Share"), vepArgDouble(VEP_A_VALUE, 0.5), txt(VEP_A_FORMAT, "percent6.")});
    call(f, VEP_M_FACTOID_ROW, {txt(VEP_A_LABEL, "Method"), txt(VEP_A_VALUE, "REML")});
    call(f, VEP_M_CLOSE);
    call(m.manager, VEP_M_NOTE, {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, 'c'),
                                 txt(VEP_A_TEXT, "Convergence criterion met.")});
    // A phantom data object: registered hidden after close, with its kept-data slot.
    static double x;
    void* d = m.table("Residuals", "");
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&x), txt(VEP_A_NAME, "Resid")});
    call(d, VEP_M_START_ROWS);
    x = 1;
    call(d, VEP_M_EMIT_ROW);
    call(d, VEP_M_CLOSE);
    void* kept = nullptr;
    void* inst = m.registerTable(d, "Anvo.Norva.Phantom.Residuals", true, &kept);
    // The slot is filled at registration, although the table was closed before it.
    EXPECT_NE(kept, nullptr);
    m.release(inst);
    // The inner group ends by being released and the outer one by a method call below; both ways
    // have to restore the group that was open before.
    ASSERT_EQ(vepClassOp(inner, VEP_OP_RELEASE, 0, nullptr), 0);
    // After the inner group, new objects fall into the outer one.
    void* after = m.table("After", "After");
    call(after, VEP_M_CLOSE);
    ASSERT_EQ(call(group, VEP_M_CLOSE_GROUP), 0);
    void* outside = m.table("Outside", "Outside");
    call(outside, VEP_M_CLOSE);
  });
  ASSERT_EQ(doc().groups.size(), 2u);
  // The parent path lists only the groups outside this one and not the group itself.
  EXPECT_EQ(doc().groups[1].parentPath, std::vector<std::string>({"ResidualPlots"}));
  const OutputTable* f = doc().findTable("ModelFacts");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, "factoid");
  EXPECT_EQ(f->groupPath, std::vector<std::string>({"ResidualPlots", "Inner"}));
  ASSERT_EQ(f->rows.size(), 3u);
  // Column 0 of a factoid row is its label and column 1 its value, already formatted as text.
  EXPECT_EQ(f->rows[0][1].text, "0.1235");
  EXPECT_EQ(f->rows[1][1].text, "50%");
  EXPECT_EQ(f->rows[2][1].text, "REML");
  ASSERT_EQ(doc().notes.size(), 1u);
  EXPECT_EQ(doc().notes[0].alignment, 'c');
  const OutputTable* r = doc().findTable("Residuals");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->hidden);
  EXPECT_EQ(doc().findTable("After")->groupPath, std::vector<std::string>({"ResidualPlots"}));
  EXPECT_TRUE(doc().findTable("Outside")->groupPath.empty());
}

TEST_F(TableProtocol, GraphicsQueryAndHeadingLines) {
  // The start value is neither 0 nor 1, so a query that leaves the answer unwritten cannot pass.
  uint32_t answer = 99;
  qortest::runInStep([&] {
    Manager m(337);
    // The entry serves for both directions: it names the question, and the answer is written into
    // the same block.
    ObjectMethodArg q = vepArg(VEP_A_GRAPHICS, VEP_T_FLAG);
    // Asked through the root block as 7.104 does, the answer is at byte 16.
    ASSERT_EQ(vepClassOp(m.root, VEP_OP_GET, 1, &q), 0);
    std::memcpy(&answer, reinterpret_cast<char*>(&q) + 16, sizeof answer);
    // The first entry of 439 carries nothing.
    ObjectMethodArg h[6] = {vepArg(0, 0), vepArgInt(VEP_A_LINE, 1), vepArgFlag(VEP_A_MANAGER_FLAG, 1),
                            vepArgInt(VEP_A_DEFAULT, -1), vepArgInt(VEP_A_MANAGER_SETTING, 1),
                            txt(VEP_A_TEXT, "The Norva Procedure")};
    ASSERT_EQ(wobmth(m.manager, nullptr, VEP_M_HEADINGS, 6, h), 0);
    void* t = m.table("Dimensions", "Dimensions");
    call(t, VEP_M_CLOSE);
    // Lines 3 and 2 are set independently; 442 clears from line 2 on.
    call(m.manager, VEP_M_HEADINGS, {vepArgInt(VEP_A_LINE, 3), txt(VEP_A_TEXT, "Third")});
    call(m.manager, VEP_M_HEADINGS, {vepArgInt(VEP_A_LINE, 2), txt(VEP_A_TEXT, "Second")});
    void* t2 = m.table("Two", "Two");
    call(t2, VEP_M_CLOSE);
    call(m.manager, VEP_M_HEADINGS, {vepArg(0, 0), vepArgInt(VEP_A_RESET_FROM, 2)});
    void* t3 = m.table("Three", "Three");
    call(t3, VEP_M_CLOSE);
  });
  EXPECT_EQ(answer, 1u);
  // A table keeps the headings in force when it was made; the later calls do not reach back to it.
  EXPECT_EQ(doc().findTable("Dimensions")->titles, std::vector<std::string>({"The Norva Procedure"}));
  EXPECT_EQ(doc().findTable("Two")->titles, std::vector<std::string>({"The Norva Procedure", "Second", "Third"}));
  EXPECT_EQ(doc().findTable("Three")->titles, std::vector<std::string>({"The Norva Procedure"}));
}

TEST_F(TableProtocol, MatrixObjectBecomesATable) {
  qortest::runInStep([] {
    Manager m(172);
    void* mx = create(m.manager, VEP_M_CREATE,
                      {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "matrix"), vepArgObject(VEP_A_CREATED, nullptr)});
    // Element (i,j) with j not above i is at i(i+1)/2 + j. So (2,1) is at 3 + 1 = 4, which holds
    // 3.
    static const double packed[] = {4, 2, 5, 1, 3, 6};  // lower triangle by rows
    ASSERT_EQ(call(mx, VEP_M_MATRIX_DATA, {vepArgAddress(VEP_A_MATRIX_DATA, packed), vepArgInt(VEP_A_MATRIX_ROWS, 3),
                                           vepArgInt(VEP_A_MATRIX_COLUMNS, 3), lit(VEP_A_STORAGE, "sp"),
                                           txt(VEP_A_COLUMN_LABELS, "P_")}),
              0);
    ASSERT_EQ(call(mx, VEP_M_FINISH_MATRIX, {txt(VEP_A_TEMPLATE, "Anvo.Ktl.XPX"), txt(VEP_A_NAME, "XPX"),
                                             txt(VEP_A_CORNER_LABEL, "Parm")}),
              0);
  });
  const OutputTable* t = doc().findTable("XPX");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  // Column 0 holds the row labels, so matrix column j is table column j + 1. The names are the
  // prefix and a number counted from 1.
  EXPECT_EQ(t->columns[1].name, "P_1");
  // Symmetric: element (0,2) is the packed (2,0).
  EXPECT_DOUBLE_EQ(t->rows[0][3].number, 1);
  EXPECT_DOUBLE_EQ(t->rows[2][1].number, 1);
  EXPECT_DOUBLE_EQ(t->rows[2][3].number, 6);
}

// A further layer (entry 384) adds its columns after the first layer's,
// named by its prefix, and takes its own storage; a layer without the first
// is refused.
TEST_F(TableProtocol, MatrixLayersFollowTheFirst) {
  int32_t orphan = 0;
  qortest::runInStep([&] {
    Manager m(172);
    void* mx = create(m.manager, VEP_M_CREATE,
                      {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "matrix"), vepArgObject(VEP_A_CREATED, nullptr)});
    // Both matrices are 2 by 2, but the full one stores four values and the packed one three, so
    // each layer has to be read by its own storage code.
    static const double full[] = {1, 0.5, 0.5, 1};  // by rows
    static const double packed[] = {9, 0.25, 9};     // lower triangle by rows
    ASSERT_EQ(call(mx, VEP_M_MATRIX_DATA, {vepArgAddress(VEP_A_MATRIX_DATA, full), vepArgInt(VEP_A_MATRIX_ROWS, 2),
                                           vepArgInt(VEP_A_MATRIX_COLUMNS, 2), lit(VEP_A_STORAGE, "sf"),
                                           txt(VEP_A_COLUMN_LABELS, "V")}),
              0);
    // No dimensions are given for the further layer; it takes the two rows and two columns of the
    // first.
    ASSERT_EQ(call(mx, VEP_M_MATRIX_DATA, {vepArgInt(VEP_A_SECOND_RESULT, 1), vepArgAddress(VEP_A_MATRIX_DATA, packed),
                                           lit(VEP_A_STORAGE, "sp"), lit(VEP_A_COLUMN_LABELS, "P_")}),
              0);
    ASSERT_EQ(call(mx, VEP_M_FINISH_MATRIX, {txt(VEP_A_NAME, "Layers")}), 0);
    void* other = create(m.manager, VEP_M_CREATE,
                         {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "matrix"), vepArgObject(VEP_A_CREATED, nullptr)});
    // This matrix has no first layer to take dimensions from. The status is kept and checked after
    // the step.
    orphan = call(other, VEP_M_MATRIX_DATA, {vepArgInt(VEP_A_SECOND_RESULT, 1), vepArgAddress(VEP_A_MATRIX_DATA, packed)});
  });
  const OutputTable* t = doc().findTable("Layers");
  ASSERT_NE(t, nullptr);
  // One label column and two for each layer. The names of the further layer put its prefix before
  // the first layer's name, P_ and V1 giving P_V1.
  ASSERT_EQ(t->columns.size(), 5u);
  EXPECT_EQ(t->columns[3].name, "P_V1");
  EXPECT_EQ(t->columns[4].name, "P_V2");
  EXPECT_DOUBLE_EQ(t->rows[0][2].number, 0.5);
  // Row 0 of the second layer's last column is element (0,1), mirrored from the packed (1,0).
  EXPECT_DOUBLE_EQ(t->rows[0][4].number, 0.25);
  EXPECT_DOUBLE_EQ(t->rows[1][4].number, 9);
  EXPECT_LT(orphan, 0);
}

TEST_F(TableProtocol, FormatStreamFindsNoUserFormats) {
  uint32_t find = 0;
  // This variable hides the fixture's doc() for the rest of the test. It starts at -1, so the 0
  // checked below must have been written by the create call.
  int32_t doc = -1;
  qortest::runInStep([&] {
    Manager m;
    void* fs = create(m.manager, VEP_M_CREATE,
                      {lit(VEP_A_CONTEXT, "Format"), lit(VEP_A_KIND, "Stream"), vepArgObject(VEP_A_CREATED, nullptr)});
    ASSERT_NE(fs, nullptr);
    // The status is turned into an unsigned value so that the mask works on plain bits.
    find = (uint32_t)call(fs, VEP_M_FIND_FORMAT, {txt(VEP_A_NAME, "MYFMT")});
    EXPECT_EQ(call(fs, VEP_M_RESTORE_FORMATS), 0);
    create(m.manager, VEP_M_CREATE,
           {lit(VEP_A_CONTEXT, "VEP"), lit(VEP_A_KIND, "DOCUMENT"), vepArgObject(VEP_A_CREATED, nullptr)}, &doc);
  });
  // Not a failure, and the store writer stops on it (mask 0x803FFFFF).
  EXPECT_EQ(find & QOR_STATUS_COMPARE_MASK, 0x1222B5u);
  EXPECT_EQ(doc, 0);
  EXPECT_TRUE(internalErrors().empty());
}

TEST_F(TableProtocol, BlockFilledByXobinitWorksAsTheRootToo) {
  // Callers may hand the block itself or the root object it holds.
  qortest::runInStep([] {
    // The block starts zeroed, and xobinit puts the root object in its first slot, which the loop
    // reads as the second way in.
    void* block[4] = {};
    ASSERT_EQ(xobinit(block, 0), 0);
    for (void* object : {(void*)block, block[0]}) {
      void* mgr = create(object, VEP_M_CREATE, {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "manager"),
                                                vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_CATALOG, 839)});
      ASSERT_NE(mgr, nullptr);
      ObjectMethodArg q = vepArg(VEP_A_GRAPHICS, VEP_T_FLAG);
      EXPECT_EQ(vepClassOp(object, VEP_OP_GET, 1, &q), 0);
      // The query is built anew in each pass, so this answer cannot be left over from the first
      // one.
      EXPECT_EQ(q.word2, 1u);
      void* t = create(mgr, VEP_M_CREATE, {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "data"),
                                           vepArgObject(VEP_A_CREATED, nullptr), txt(VEP_A_NAME, "T")});
      // A table closed without columns or rows still counts.
      EXPECT_EQ(call(t, VEP_M_CLOSE), 0);
    }
  });
  // One table from each pass. They share the name T, so the count shows that the second did not
  // replace the first.
  EXPECT_EQ(doc().tables.size(), 2u);
  EXPECT_TRUE(internalErrors().empty());
}

}  // namespace
