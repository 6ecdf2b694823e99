// The Norva table helpers, read back from the output layer's document: the
// table protocol, the model columns, ConvergenceStatus, notes and factoids.
#include <cmath>
#include <cstring>
#include <string>

#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

using qor::host::OutputTable;
using qor::host::currentDocument;

// A step with the output manager made as the read-back makes it.
int64_t inStep(const std::function<void(NrvTableRec*)>& body) {
  // The log and the document are shared by all tests in the process, so both are emptied first.
  // Otherwise lastTable, findTable and findMessage could pick up the output of an earlier case.
  qortest::clearLog();
  currentDocument().clear();
  // The step's return code goes back to the caller, which compares it with 0, or with 4 where a
  // warning is expected. The record is local to the step, so a pointer to it must not be used
  // after inStep returns.
  return qortest::runInStep([&] {
    NrvTableRec rec;
    std::memset(&rec, 0, sizeof rec);
    // A failed ASSERT leaves only this lambda, so body is then not run, but the caller still gets
    // a return code.
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    ASSERT_NE(rec.manager, nullptr);
    body(&rec);
  });
}

// Needs at least one table in the document, since back() on an empty vector is undefined.
const OutputTable& lastTable() { return currentDocument().tables.back(); }

// Follows one table through the protocol: start, add columns, finish the layout, bind the
// template, put rows, close. The columns are given the addresses of the locals, and each put takes
// the values they hold at that moment, so the loop only has to change the variables.
TEST(TableHelpers, TableProtocolAndCells) {
  ASSERT_EQ(inStep([](NrvTableRec* rec) {
    int32_t levels = 0;
    int64_t big = 0;
    double value = 0;
    char text[8];
    // With a null label text the label comes from number 195, expected below as "Class Level
    // Information". The column calls pass their labels by number in the same way.
    nrvtsu(rec, nullptr, 195, "ClassLevels", 2);
    nrvtas(rec, 8, text, 196, "Class");
    nrvtai(rec, &levels, 197, "Levels");
    nrvtal(rec, &big, 197, "Big");
    nrvtad(rec, &value, 198, "Value");
    // This column has a name of its own, Col3, and a different template column, Col. The check on
    // columns[4] reads the latter.
    nrvtadg(rec, &value, nullptr, 197, 3, "Col3", "Col");
    nrvtini(rec);
    nrvtout(rec, "Anvo.Norva.ClassLevels");
    const char* names[] = {"Subject", "Sex"};
    for (int r = 0; r < 2; r++) {
      // Blanks first, because the cell has a fixed length of 8 and no terminator. Without them the
      // second row would hold "Sexject", left over from "Subject".
      std::memset(text, ' ', sizeof text);
      std::memcpy(text, names[r], std::strlen(names[r]));
      levels = 16 - 14 * r;
      // 2 to the power 40 does not fit in 32 bits, so a column that narrowed the value would fail
      // the check.
      big = (int64_t)1 << 40;
      value = 0.5 * r;
      nrvtput(rec);
    }
    nrvtcls(rec);
    // A second close, and a close with no table, end nothing.
    nrvtcls(rec);
    // A label given as text.
    nrvtsu(rec, "My label", 8, "Other", -1);
    nrvtini(rec);
    nrvtout(rec, "Anvo.Norva.Other");
    nrvtcls(rec);
  }), 0);
  const qor::host::Document& doc = currentDocument();
  const OutputTable* t = doc.findTable("ClassLevels");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, "Class Level Information");
  EXPECT_EQ(t->title(), "Class Level Information");
  EXPECT_EQ(t->templatePath, "Anvo.Norva.ClassLevels");
  EXPECT_TRUE(t->complete);
  ASSERT_EQ(t->columns.size(), 5u);
  EXPECT_EQ(t->columns[0].label, "Class");
  EXPECT_EQ(t->columns[0].charLength, 8);
  // The type differs with the call that added the column: 3 for the 32-bit integer, 4 for the
  // 64-bit one, 5 for the double.
  EXPECT_EQ(t->columns[1].type, 3);
  EXPECT_EQ(t->columns[1].format, "BEST");
  EXPECT_EQ(t->columns[1].width, 8);
  EXPECT_EQ(t->columns[2].type, 4);
  EXPECT_EQ(t->columns[3].type, 5);
  EXPECT_EQ(t->columns[4].templateColumn, "Col");
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][0].text, "Subject");
  EXPECT_EQ(t->rows[1][0].text, "Sex");
  EXPECT_EQ(t->rows[0][1].integer, 16);
  EXPECT_EQ(t->rows[1][1].integer, 2);
  EXPECT_EQ(t->rows[1][2].integer, (int64_t)1 << 40);
  EXPECT_EQ(t->rows[1][3].number, 0.5);
  const OutputTable* o = doc.findTable("Other");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->label, "My label");
  EXPECT_EQ(o->title(), "My label");
}

// A model with a numeric CLASS variable without a format and a character one
// with a format, and the subject lists of the cases.
struct ModelColumns {
  QorVarDesc vars[2];
  LevelizeClassVar classVars[2];
  LevelizeModel model;
  NrvContext ctx;
  SubjectEffectList subjects;
  int32_t continuous[3];
  // classText holds one slot of 12 characters per CLASS variable, matching classColWidth below, so
  // the text of Sex starts at offset 12.
  char nameBuf[300], subjectNames[300], classText[2 * 12];
  double classNum[2];
  ModelColumns() {
    // Clearing the whole object works because its members are plain data. It also leaves vars[0]
    // with a format name length of 0, which is what makes Age the variable without a format.
    std::memset(this, 0, sizeof *this);
    vars[0].type = QOR_VAR_NUMERIC;
    vars[0].name = "Age";
    vars[0].nameLength = 3;
    vars[1].type = QOR_VAR_CHARACTER;
    vars[1].length = 6;
    vars[1].name = "Sex";
    vars[1].nameLength = 3;
    vars[1].formatNameLength = 1;
    vars[1].formatWidth = 9;
    // Differs from the length of 6, so the test can tell the stored length from the formatted
    // width.
    vars[1].formattedWidth = 9;
    std::memcpy(vars[1].formatName, "$", 1);
    classVars[0].hostVar = &vars[0];
    classVars[1].hostVar = &vars[1];
    model.classCount = 2;
    model.classVars = classVars;
    // From here on the context points into this same object. A copy would still refer to the
    // members of the original, so use the object in place.
    ctx.levelizer.model = &model;
    ctx.nameBuf = nameBuf;
    ctx.nameWidth = sizeof nameBuf;
    ctx.subjectNameBuf = subjectNames;
    ctx.classText = classText;
    ctx.classNum = classNum;
    ctx.classColWidth = 12;
    ctx.maxSubjectLabelLen = 7;
    subjects.continuous = continuous;
    ctx.randomSubjects = &subjects;
  }
};

// Checks which subject columns follow Effect and the CLASS columns. Entries that are not
// continuous add none. A single continuous entry gives a plain "Subject", while several are
// numbered, from 0 in the names and from 1 in the labels, and share the template column Subjectg.
TEST(TableHelpers, LeadingModelColumns) {
  struct Case {
    int count;
    int32_t continuous[3];
    const char* columns;  // names after Effect, Age, Sex
    const char* labels;
    const char* templates;
  } const cases[] = {
      {0, {0, 0, 0}, "", "", ""},
      {2, {0, 0, 0}, "", "", ""},
      {3, {0, 1, 0}, "Subject", "Subject", ""},
      {3, {1, 0, 1}, "Sub0 Sub1", "Subject1 Subject2", "Subjectg Subjectg"},
  };
  for (const Case& c : cases) {
    // Declared outside the step, so the buffers the columns refer to outlive it.
    ModelColumns m;
    m.subjects.count = c.count;
    std::memcpy(m.continuous, c.continuous, sizeof m.continuous);
    const int32_t widths[2] = {5, 6};
    ASSERT_EQ(inStep([&](NrvTableRec* rec) {
      m.ctx.tableRec = rec;
      nrvtsu(rec, nullptr, 195, "Cols", 0);
      nrvtaef(rec, &m.ctx, 20, widths);
      nrvtini(rec);
      nrvtout(rec, "Anvo.Norva.Cols");
      // The rows' values: the subject slot of the single continuous entry is
      // slot 1, not slot 0.
      std::memset(m.nameBuf, ' ', sizeof m.nameBuf);
      std::memcpy(m.nameBuf, "age", 3);
      std::memset(m.subjectNames, ' ', sizeof m.subjectNames);
      // The subject names lie 10 characters apart, so slots 0, 1 and 2 start at 0, 10 and 20.
      std::memcpy(m.subjectNames, "first", 5);
      std::memcpy(m.subjectNames + 10, "second", 6);
      std::memcpy(m.subjectNames + 20, "third", 5);
      std::memset(m.classText, ' ', sizeof m.classText);
      std::memcpy(m.classText + 12, "F", 1);
      m.classNum[0] = 14;
      nrvtput(rec);
      nrvtcls(rec);
    }), 0);
    const OutputTable& t = lastTable();
    std::string names, labels, templates;
    // Starts at 3 to pass over Effect, Age and Sex, and joins the rest with blanks so that one
    // string comparison covers count, order and content.
    for (size_t i = 3; i < t.columns.size(); i++) {
      const char* sep = i > 3 ? " " : "";
      names += sep + t.columns[i].name;
      labels += sep + t.columns[i].label;
      templates += sep + t.columns[i].templateColumn;
    }
    EXPECT_EQ(names, c.columns) << c.count;
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(templates, c.templates);
    ASSERT_GE(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[0].name, "Effect");
    EXPECT_EQ(t.columns[0].label, "Effect");
    EXPECT_EQ(t.columns[1].label, "Age");
    EXPECT_EQ(t.columns[1].templateColumn, "NumVar");
    EXPECT_EQ(t.columns[1].decimals, 99);
    EXPECT_EQ(t.columns[1].width, 5);
    EXPECT_EQ(t.columns[2].templateColumn, "Var");
    EXPECT_EQ(t.columns[2].charLength, 6);
    // A character variable with a format reports its formatted width.
    const qor::host::DynamicVar* w = t.columns[2].dynamic("width");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->value.integer, 9);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0].text, "age");
    EXPECT_EQ(t.rows[0][1].number, 14);
    EXPECT_EQ(t.rows[0][2].text, "F");
    if (c.continuous[1] && !c.continuous[0]) { EXPECT_EQ(t.rows[0][3].text, "second"); }
    // Entries 0 and 2 are continuous, so Sub1 must show slot 2, "third". The column number counts
    // the continuous entries, while the value is taken by position in the list.
    if (c.continuous[0] && c.continuous[2]) {
      EXPECT_EQ(t.rows[0][3].text, "first");
      EXPECT_EQ(t.rows[0][4].text, "third");
    }
  }
}

// Each code selects message 65 + code as the reason, so -1 reads 64 and 6 reads 71. The scoring
// message depends on the limit and the iteration reached: with iteration 3, limits 0 and 3 give
// message 60, limit 5 gives 61, and -1 gives neither. The case with limit 3 pins the boundary
// where both are equal.
TEST(TableHelpers, ConvergenceStatusTableAndLog) {
  struct Case {
    int code;
    double scoring;
    int iteration;
    int status;
    int scoringMessage;  // 0 none
  } const cases[] = {
      {4, -1, 3, 0, 0}, {3, -1, 3, 1, 0}, {6, -1, 3, 2, 0}, {0, 0, 3, 0, 60}, {0, 5, 3, 0, 61}, {-1, 3, 3, 1, 60},
  };
  for (const Case& c : cases) {
    NrvContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.scoringMaxIter = c.scoring;
    ctx.iteration = c.iteration;
    // Expected as 1 in the third cell. The fourth cell is 0, in a context that is otherwise
    // cleared.
    ctx.gPosDef = 1;
    ASSERT_EQ(inStep([&](NrvTableRec* rec) {
      ctx.tableRec = rec;
      nrvtsta(&ctx, c.code);
      // nrvtsta opens and closes its table itself, so no table may be left current.
      EXPECT_EQ(rec->currentTable, nullptr);
    }), 0);
    const OutputTable& t = lastTable();
    EXPECT_EQ(t.name, "ConvergenceStatus");
    EXPECT_EQ(t.label, "Convergence Status");
    EXPECT_EQ(t.templatePath, "Anvo.Norva.ConvergenceStatus");
    ASSERT_EQ(t.rows.size(), 1u);
    ASSERT_EQ(t.columns.size(), 4u);
    std::string reason;
    const char* text = nullptr;
    int64_t length = 0;
    // The expected wording is read from the message store instead of being written here, so a
    // change of the text does not break the test. The string is built from the returned length and
    // does not rely on a terminator.
    ASSERT_EQ(wkread(337, 65 + c.code, &text, &length), 0);
    reason.assign(text, (size_t)length);
    EXPECT_EQ(t.rows[0][0].text, reason) << c.code;
    EXPECT_EQ(t.rows[0][1].integer, c.status) << c.code;
    EXPECT_EQ(t.rows[0][2].integer, 1);
    EXPECT_EQ(t.rows[0][3].integer, 0);
    // The reason goes to the log as a numbered note, whether the fit
    // converged or not (a fit that did not adds its own warning).
    const qor::host::LogEntry* logged = qortest::findMessage(337, 65 + c.code);
    ASSERT_NE(logged, nullptr) << c.code;
    EXPECT_EQ(logged->kind, qor::host::LogEntry::Note) << logged->text;
    EXPECT_NE(logged->text.find(reason), std::string::npos) << logged->text;
    if (c.scoringMessage) {
      const qor::host::LogEntry* e = qortest::findMessage(337, c.scoringMessage);
      ASSERT_NE(e, nullptr) << c.code;
      ASSERT_EQ(e->args.size(), 1u);
      // The message's single argument is the scoring limit, written as a whole number.
      EXPECT_EQ(e->args[0], std::to_string((int)c.scoring));
    } else {
      EXPECT_EQ(qortest::findMessage(337, 60), nullptr);
      EXPECT_EQ(qortest::findMessage(337, 61), nullptr);
    }
  }
}

// Covers the two sources of a note, given text and message number, and the last argument, which
// controls logging: -1 and 1 log the note here, 0 does not. All three notes must reach the
// document either way.
TEST(TableHelpers, NotesAndFactoids) {
  ASSERT_EQ(inStep([](NrvTableRec* rec) {
    const char text[] = "A note of the fit.";
    nrvPrintNote(rec, (int64_t)std::strlen(text), text, 'c', -1);
    nrvPrintNote(rec, 191, nullptr, 'l', 1);
    nrvPrintNote(rec, 40, nullptr, 'l', 0);
    // The numbers are the lengths of the strings before them: 4 for "Fact" and 10 for "value
    // text".
    nrvtfct(rec, "Fact", 4, "value text", 10);
    EXPECT_EQ(rec->currentTable, nullptr);
  }), 4);  // 191, logged as well, is a warning
  const qor::host::Document& doc = currentDocument();
  ASSERT_EQ(doc.notes.size(), 3u);
  EXPECT_EQ(doc.notes[0].text, "A note of the fit.");
  EXPECT_EQ(doc.notes[0].alignment, 'c');
  EXPECT_NE(doc.notes[1].text.find("No usable observation"), std::string::npos);
  // Stays false when no entry contains the text. If several do, the last one decides, and it must
  // be of kind Note.
  bool logged = false;
  for (const auto& e : qortest::logEntries())
    if (e.text.find("A note of the fit.") != std::string::npos) logged = e.kind == qor::host::LogEntry::Note;
  EXPECT_TRUE(logged);
  // The message note goes to the log as that message; a zero log mode logs nothing.
  EXPECT_NE(qortest::findMessage(337, 191), nullptr);
  EXPECT_EQ(qortest::findMessage(337, 40), nullptr);
  const OutputTable* f = doc.findTable("Fact");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, "factoid");
  EXPECT_EQ(f->templatePath, "Anvo.Norva.Factoid");
  // A factoid is stored as a table with a single row, whose first cell is the fixed word "Value"
  // and whose second is the text passed in.
  ASSERT_EQ(f->rows.size(), 1u);
  EXPECT_EQ(f->rows[0][0].text, "Value");
  EXPECT_EQ(f->rows[0][1].text, "value text");
}

}  // namespace
