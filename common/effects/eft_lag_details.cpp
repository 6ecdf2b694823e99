// Detail tables of lag effects: the lag parameters, and the design (subjects
// by periods) as level numbers or as level values.
#include <cstdio>
#include <cstring>

#include "eft_detail_output.h"
#include "eft_details_internal.h"
#include "qor/effects/lag_control.h"
#include "qor/runtime/level_tree.h"

namespace {

using eftout::Alloc;
using eftout::Free;


// The sets a design table shows: the scoring set, or the subjects followed
// by the role-zero subjects.
struct DesignSets {
  // The pointers refer to sets held by the lag control, so nothing here is freed and the control
  // must outlive this struct.
  const SubjectSet* sets[2];
  int32_t roles[2];
  int32_t count;
  bool scoring, roleColumns;
};
DesignSets SetsOf(const LagControl* L) {
  DesignSets d{};
  // A scoring set replaces the other sets entirely. Its role stays 0 from the initialization but
  // is not displayed, since roleColumns stays false.
  if (L->scoreSubjects) {
    d.sets[d.count++] = L->scoreSubjects;
    d.scoring = true;
    return d;
  }
  d.roles[d.count] = 1;
  d.sets[d.count++] = &L->subjects;
  if (L->roleZeroSubjects) {
    d.roles[d.count] = 0;
    d.sets[d.count++] = L->roleZeroSubjects;
    // The role columns appear just when there are two sets to tell apart; a design with subjects
    // of role 1 alone goes without them.
    d.roleColumns = true;
  }
  return d;
}

VepText* PeriodLabel(const LevelizeModel* m, const LagControl* L) {
  const QorVarDesc* d = m->classVars[L->periodVar].hostVar;
  // The variable's name stands in when it has no label or an empty one.
  if (d && d->label && d->labelLength > 0) return eftout::Counted(d->label, d->labelLength);
  return eftout::VariableName(d);
}

// The row of each subject of a set in index order: (subject number, the
// subject's within levels). Without a tree the subject is its level.
template <class Row>
void ForEachSubject(const SubjectSet* s, Row row) {
  TreNode* root = static_cast<TreNode*>(s->tree);
  if (!root) {
    // Null levels tell the row function to use the index itself as the level of the subject.
    for (int32_t i = 0; i < s->count; i++) row(i, nullptr);
    return;
  }
  // Each call takes the root alone and gives the next node until null, so the position of the walk
  // is not held here. The ztreofx call after the loop ends the walk.
  for (void* p = ztreord(root); p; p = ztreord(root)) {
    const SubjectNode* n = static_cast<const SubjectNode*>(p);
    // The index comes from the node and not from a counter, because the row functions use it to
    // find the subject's row in the design array.
    row(n->fields.index, n->levels);
  }
  ztreofx(root);
}

// The role of a subject's row; the first row of the role-zero set is marked.
struct LeadColumns {
  // Both members are bound to columns by address, so the object must stay where it is until the
  // table is closed. Next changes them in place before each row.
  char control = ' ';
  int32_t role = 1;
  void Next(int32_t r, bool firstOfLaterSet) {
    role = r;
    control = firstOfLaterSet ? '-' : ' ';
  }
};
// Takes lead by reference because the columns keep its address; a copy would leave them pointing
// at a dead object.
void AddLeadColumns(void* t, const LevelizeEft* eft, const DesignSets& sets, LeadColumns& lead) {
  eftout::Column c;
  if (sets.scoring) {
    c.type = VEP_COL_FIXED_CHARS;
    c.name = veptxt("ConstructedEffect", -1);
    c.charLength = eft->nameLength;
    // Bound to the effect's own name, which stays the same for all rows and needs no refresh.
    c.bound = eft->name;
    eftout::AddColumn(t, c);
  }
  if (sets.roleColumns) {
    eftout::AddTyped(t, VEP_COL_CHAR1, "Control", &lead.control);
    eftout::AddTyped(t, VEP_COL_INT32, "Role", &lead.role);
  }
}

// Width and justification dynamics of a numeric value column.
void NumericLook(const QorVarDesc* d, eftout::Column& c, const char* widthName, const char* justName) {
  const bool formatted = d && d->formatNameLength > 0;
  c.dynamicNames[0] = widthName;
  // A formatted variable uses its format width and is left justified, others use the storage
  // length and go right. Format width 10 gives 10 and "l"; an unformatted variable of length 8
  // gives 8 and "r". Without a descriptor the width is 8.
  c.dynamicInts[0] = formatted ? d->formatWidth : (int32_t)(d ? d->length : 8);
  c.dynamicNames[1] = justName;
  c.dynamicValues[1] = veptxt(formatted ? "l" : "r", 1);
}

// Names the first and last column under the spanning header: with 4 periods and the name of the
// first column that is Period1 to Period4. It takes both dynamic slots of the column.
void PeriodSpan(eftout::Column& c, VepText* name, int32_t periods) {
  c.dynamicNames[0] = "spans";
  c.dynamicValues[0] = name;
  c.dynamicNames[1] = "spane";
  c.dynamicValues[1] = veptxts("Period%d", -1, periods);
}

bool IsCharacter(const LevelizeClassVar& v) { return v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER; }
int32_t ValueLength(const LevelizeClassVar& v) {
  // Falls back to 8 when there is no descriptor or no positive length, so a buffer sized from this
  // has at least one byte per value.
  return v.hostVar && v.hostVar->length > 0 ? (int32_t)v.hostVar->length : 8;
}

void CopyLevelText(const LevelizeClassVar& v, int32_t level, char* out, int32_t length) {
  // Blanks come first, so a short text is padded and a level out of range shows as blank. "AB" in
  // a buffer of 5 becomes "AB" and three blanks; a longer text is cut at length. No terminating
  // zero is written.
  std::memset(out, ' ', (size_t)length);
  if (level < 0 || level >= v.levelCount || !v.levelValues) return;
  const LevelizeLevelValue& lv = v.levelValues[level];
  const int64_t n = lv.length < length ? lv.length : length;
  if (lv.text && n > 0) std::memcpy(out, lv.text, (size_t)n);
}

double LevelNumber(const LevelizeClassVar& v, int32_t level) {
  // The numeric counterpart of the blank text: a level of -1, which an empty design cell produces,
  // becomes a missing value.
  if (level < 0 || level >= v.levelCount || !v.levelValues) return qorMissing();
  return v.levelValues[level].number;
}

}  // namespace

extern "C" {

void zlevPrintLagInfo(void* root, LevelizeEft* eft, LevelizeModel* m) {
  const LagControl* L = eft->lag;
  void* f = eftout::CreateTable(root, "factoid", "LagInfo", vepmsg(848, 981),
                                vepmsgs(848, 980, eft->primaryNameLength, eft->primaryName), "Anvo.RIZEDAZUV.LagInfo");
  eftout::FactoidLine(f, vepmsg(848, 982), L->lag);
  eftout::FactoidLine(f, vepmsg(848, 983), eftout::VariableName(m->classVars[L->periodVar].hostVar));
  eftout::FactoidLine(f, vepmsg(848, 984), eftout::VariableName(m->classVars[L->laggedVar].hostVar));
  // A role variable of -1 means there is none. Its index points into contVars, unlike the period,
  // lagged and within variables, which are in classVars.
  if (L->roleVar != -1) eftout::FactoidLine(f, vepmsg(848, 985), eftout::VariableName(m->contVars[L->roleVar].hostVar));
  // One within variable gets a line with a plain label, several get numbered labels starting at 1,
  // and none gets no line.
  if (L->withinCount == 1)
    eftout::FactoidLine(f, vepmsg(848, 986), eftout::VariableName(m->classVars[L->withinVars[0]].hostVar));
  if (L->withinCount > 1)
    for (int32_t i = 0; i < L->withinCount; i++)
      eftout::FactoidLine(f, vepmsgs(848, 987, i + 1, L->withinVars[i]),
                          eftout::VariableName(m->classVars[L->withinVars[i]].hostVar));
  eftout::CloseObject(f);
}

void zlevPrintLagDesignLevels(void* root, LevelizeEft* eft, LevelizeModel* m) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.LagDesignLevels";
  const LagControl* L = eft->lag;
  const DesignSets sets = SetsOf(L);
  const LevelizeClassVar& lagged = m->classVars[L->laggedVar];
  VepText* header = vepmsgs(848, 970, lagged.hostVar ? lagged.hostVar->nameLength : 0,
                            lagged.hostVar ? lagged.hostVar->name : "");
  void* t = eftout::CreateTable(root, "data", "LagDesignLevels", vepmsg(848, 971), header, kTemplate);
  // Declared here so that the cells bound by AddLeadColumns live through the row loop and the
  // close.
  LeadColumns lead;
  AddLeadColumns(t, eft, sets, lead);
  const int32_t W = L->withinCount, P = L->periodCount;
  // One double per within variable and one per period, each bound to its column and overwritten
  // for every row.
  double* subject = static_cast<double*>(Alloc(8 * (int64_t)W));
  double* period = static_cast<double*>(Alloc(8 * (int64_t)P));
  for (int32_t i = 0; i < W; i++) {
    // All of these columns carry the name "Subject" and are told apart by the variable passed with
    // them.
    eftout::AddTyped(t, VEP_COL_DOUBLE, "Subject", &subject[i], m->classVars[L->withinVars[i]].hostVar);
  }
  for (int32_t i = 0; i < P; i++) {
    eftout::Column c;
    c.type = VEP_COL_DOUBLE;
    c.name = veptxts("Period%d", -1, i + 1);
    c.label = veptxts("%d", -1, i + 1);
    c.templateColumn = "Period";
    c.bound = &period[i];
    // The span dynamics go on the first period column alone, since that one carries the header
    // over the rest.
    if (i == 0) PeriodSpan(c, c.name, P);
    eftout::AddColumn(t, c);
  }
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, PeriodLabel(m, L), kTemplate);
  for (int32_t q = 0; q < sets.count; q++) {
    const SubjectSet* s = sets.sets[q];
    bool first = true;
    ForEachSubject(s, [&](int32_t index, const int32_t* levels) {
      // The mark goes on the first row of a later set, so a table with a single set has none.
      lead.Next(sets.roles[q], q > 0 && first);
      first = false;
      // Levels and indexes count from 0 inside and are shown from 1: level 2 prints as 3. Without
      // a tree each within column shows the subject's index plus 1.
      for (int32_t i = 0; i < W; i++) subject[i] = levels ? levels[i] + 1 : index + 1;
      for (int32_t p = 0; p < P; p++) {
        // The design is stored subject by subject with P cells each: index 2, period 1 and P = 4
        // give cell 9. The product is taken in 64 bits so that a large design does not overflow. A
        // set without a design reads as all zeros.
        const int32_t cell = s->design ? s->design[(int64_t)index * P + p] : 0;
        // Cells hold level numbers from 1, so 0 stands for no level and is shown as missing.
        period[p] = cell != 0 ? (double)cell : qorMissing();
      }
      eftout::EmitRow(t);
    });
  }
  eftout::CloseAndRelease(root, t, instance);
  Free(subject);
  Free(period);
}

void zlevPrintLagDesign(void* root, LevelizeEft* eft, LevelizeModel* m) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.LagDesign";
  const LagControl* L = eft->lag;
  const DesignSets sets = SetsOf(L);
  const LevelizeClassVar& lagged = m->classVars[L->laggedVar];
  const LevelizeClassVar& periodVar = m->classVars[L->periodVar];
  VepText* header = vepmsgs(848, 972, lagged.hostVar ? lagged.hostVar->nameLength : 0,
                            lagged.hostVar ? lagged.hostVar->name : "");
  // A scoring table is titled with the effect's name, the ordinary design with a fixed message.
  VepText* title = sets.scoring ? eftout::Counted(eft->primaryName, eft->primaryNameLength) : vepmsg(848, 971);
  void* t = eftout::CreateTable(root, "data", "LagDesign", title, header, kTemplate);
  LeadColumns lead;
  AddLeadColumns(t, eft, sets, lead);
  const int32_t W = L->withinCount, P = L->periodCount;
  const bool laggedText = IsCharacter(lagged);
  const int32_t laggedLength = ValueLength(lagged);
  // Per within variable a double or a text buffer; per period the same for the lagged variable.
  double* withinNumbers = static_cast<double*>(Alloc(8 * (int64_t)W));
  char** withinTexts = static_cast<char**>(Alloc(sizeof(char*) * (int64_t)W));
  double* periodNumbers = static_cast<double*>(Alloc(8 * (int64_t)P));
  // One block holds all periods, the text of period i starting at i * laggedLength. The column
  // bindings and the row loop must use the same offset.
  char* periodTexts = static_cast<char*>(Alloc((int64_t)P * laggedLength));
  for (int32_t i = 0; i < W; i++) {
    const LevelizeClassVar& v = m->classVars[L->withinVars[i]];
    eftout::Column c;
    c.name = eftout::VariableName(v.hostVar);
    c.variable = v.hostVar;
    // Null marks a numeric variable. The row loop and the cleanup both test this pointer, so it is
    // set before the type is looked at.
    withinTexts[i] = nullptr;
    if (IsCharacter(v)) {
      withinTexts[i] = static_cast<char*>(Alloc(ValueLength(v)));
      // The column length equals the allocation above, as both come from ValueLength;
      // CopyLevelText fills exactly that many bytes.
      c.type = VEP_COL_FIXED_CHARS;
      c.charLength = ValueLength(v);
      c.bound = withinTexts[i];
      c.templateColumn = "WithinCharVar";
      c.displayWidth = v.labelWidth;
    } else {
      c.type = VEP_COL_DOUBLE;
      c.bound = &withinNumbers[i];
      c.templateColumn = "WithinNumVar";
      NumericLook(v.hostVar, c, "withinWidth", "withinJust");
    }
    eftout::AddColumn(t, c);
  }
  for (int32_t i = 0; i < P; i++) {
    eftout::Column c;
    c.name = veptxts("Period%d", -1, i + 1);
    // Headers come from the formatted levels of the period variable. A period beyond its level
    // count gets length 0, which also keeps the trimming loop from reading levelTexts past the
    // end.
    const int32_t n = i < periodVar.levelCount ? periodVar.formatWidth : 0;
    int32_t trimmed = n;
    while (trimmed > 0 && periodVar.levelTexts[i][trimmed - 1] == ' ') trimmed--;
    // Trailing blanks are dropped from the fixed-width text: "Jan" stored in a width of 8 is
    // counted down to 3.
    c.label = eftout::Counted(trimmed > 0 ? periodVar.levelTexts[i] : "", trimmed);
    c.variable = lagged.hostVar;
    if (laggedText) {
      c.type = VEP_COL_FIXED_CHARS;
      c.charLength = laggedLength;
      c.bound = periodTexts + (int64_t)i * laggedLength;
      c.templateColumn = "PeriodCharVar";
      c.displayWidth = lagged.labelWidth;
    } else {
      c.type = VEP_COL_DOUBLE;
      c.bound = &periodNumbers[i];
      c.templateColumn = "PeriodNumVar";
      NumericLook(lagged.hostVar, c, "periodWidth", "periodJust");
    }
    // The first period column spans the period headers.
    if (i == 0) {
      // The span settings go into a copy made from the finished column, so type, binding and label
      // are the same as for the other periods.
      eftout::Column span = c;
      PeriodSpan(span, c.name, P);
      eftout::AddColumn(t, span);
    } else {
      eftout::AddColumn(t, c);
    }
  }
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, PeriodLabel(m, L), kTemplate);
  for (int32_t q = 0; q < sets.count; q++) {
    const SubjectSet* s = sets.sets[q];
    bool first = true;
    ForEachSubject(s, [&](int32_t index, const int32_t* levels) {
      lead.Next(sets.roles[q], q > 0 && first);
      first = false;
      for (int32_t i = 0; i < W; i++) {
        const LevelizeClassVar& v = m->classVars[L->withinVars[i]];
        // Levels stay counted from 0 here because they index levelValues, whereas the level number
        // table adds 1 for display.
        const int32_t level = levels ? levels[i] : index;
        if (withinTexts[i]) CopyLevelText(v, level, withinTexts[i], ValueLength(v));
        else withinNumbers[i] = LevelNumber(v, level);
      }
      for (int32_t p = 0; p < P; p++) {
        const int32_t cell = s->design ? s->design[(int64_t)index * P + p] : 0;
        // Subtracting 1 turns the stored number into an index, so cell 3 reads level 2. An empty
        // cell gives -1, which both helpers turn into a blank text or a missing value.
        if (laggedText) CopyLevelText(lagged, cell - 1, periodTexts + (int64_t)p * laggedLength, laggedLength);
        else periodNumbers[p] = LevelNumber(lagged, cell - 1);
      }
      eftout::EmitRow(t);
    });
  }
  eftout::CloseAndRelease(root, t, instance);
  // The texts are freed before the array that holds their pointers, and all of it after the table
  // is closed, since the columns are bound to these buffers.
  for (int32_t i = 0; i < W; i++)
    if (withinTexts[i]) Free(withinTexts[i]);
  Free(withinNumbers);
  Free(withinTexts);
  Free(periodNumbers);
  Free(periodTexts);
}

}  // extern "C"
