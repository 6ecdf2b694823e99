// Columns of a table: typed columns bound to the caller's row variables, with
// labels from catalog 505 or from given texts, and columns typed by a
// data-set variable.
#include <algorithm>
#include <cstring>

#include "core/osk_model_state.h"
#include "qor/dataset.h"
#include "store/osk_group_record.h"
#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osktbl;

namespace {

// The column functions here end in this call, so a negative status from the output layer goes to
// zvepexit. The count has to be the number of entries filled, because some callers leave the tail
// of their array unset.
void addColumn(OskTable* t, ObjectMethodArg* a, int32_t count) { call(t->tableObject, VEP_M_ADD_COLUMN, a, count); }

// A column needs a current table object as well as a descriptor; the add functions test both
// before they build any text.
bool ready(const OskTable* t) { return t && t->tableObject; }

// The label of a grouped column: the given text, else message (number, argument).
VepText* groupLabel(const char* label, int32_t length, int32_t argument) {
  // The length has two meanings: with a label it counts the label's characters, without one it is
  // the catalog message number and argument is the value put into that message. A call with (null,
  // 120, 95) thus takes message 120 with 95.
  return label ? text(label, length) : vepmsgs(OSK_CATALOG, length, argument);
}

// The integer columns I and L differ only in type and default width.
void addIntegerColumn(OskTable* t, int32_t type, void* address, int32_t labelMessage, const char* name,
                      int32_t formatWidth, int32_t defaultWidth) {
  ObjectMethodArg a[6];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, type);
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  // A message number of zero or less leaves the label entry out altogether, so the list has five
  // entries instead of six.
  if (labelMessage > 0) a[n++] = txt(VEP_A_LABEL, msg(labelMessage));
  // A format width of zero or less selects the default, which is 4 for the 32-bit column and 8 for
  // the 64-bit one.
  a[n++] = vepArgInt(VEP_A_WIDTH, formatWidth > 0 ? formatWidth : defaultWidth);
  a[n++] = txt(VEP_A_FORMAT, text("BEST"));
  a[n++] = txt(VEP_A_NAME, text(name));
  addColumn(t, a, n);
}

// The entries of a DG column in front of the template (5 or 7 entries).
int32_t doubleGroupEntries(ObjectMethodArg* a, double* address, const char* label, int32_t labelLength,
                           int32_t argument, int32_t headerLength, const char* name) {
  // Returns the next free index, 4 without a label text and 6 with one, and the caller goes on
  // filling from there. A new entry here also has to fit the arrays of both callers, which hold 8
  // and 12.
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE);
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  a[n++] = txt(VEP_A_LABEL, groupLabel(label, labelLength, argument));
  a[n++] = txt(VEP_A_NAME, text(name));
  // Only a given text can supply the header dynamic; with a null label, labelLength is a message
  // number and there are no characters to cut from.
  if (label) {
    a[n++] = txt(VEP_A_DYN_NAME, text("HeaderText"));
    // The header is a leading part of the label, clamped to stay inside it: for a label of 12
    // characters, a header length of 5 gives 5, 20 gives 12 and -1 gives an empty text.
    a[n++] = txt(VEP_A_VALUE, text(label, std::max(0, std::min(headerLength, labelLength))));
  }
  return n;
}

}  // namespace

void zosktblAddColumnS(OskTable* t, int32_t width, char* address, int32_t labelMessage, const char* name) {
  if (!ready(t)) return;
  // The label message is looked up without a test for zero, unlike in the integer and double
  // columns, so the caller must pass a real message number.
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, width),
                         vepArgAddress(VEP_A_BOUND, address), txt(VEP_A_LABEL, msg(labelMessage)),
                         txt(VEP_A_NAME, text(name))};
  addColumn(t, a, 5);
}

void zosktblAddColumnSG(OskTable* t, int32_t width, char* address, const char* label, int32_t labelLength,
                        const char* name, const char* templateName) {
  if (!ready(t)) return;
  // There is no message fallback here: a null label becomes an empty text, whatever labelLength
  // holds.
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, width),
                         vepArgAddress(VEP_A_BOUND, address), txt(VEP_A_LABEL, text(label, labelLength)),
                         txt(VEP_A_NAME, text(name)), txt(VEP_A_TEMPLATE, text(templateName))};
  addColumn(t, a, 6);
}

void zosktblAddColumnI(OskTable* t, int32_t* address, int32_t labelMessage, const char* name, int32_t formatWidth) {
  if (ready(t)) addIntegerColumn(t, VEP_COL_INT32, address, labelMessage, name, formatWidth, 4);
}

void zosktblAddColumnL(OskTable* t, int64_t* address, int32_t labelMessage, const char* name, int32_t formatWidth) {
  if (ready(t)) addIntegerColumn(t, VEP_COL_INT64, address, labelMessage, name, formatWidth, 8);
}

void zosktblAddColumnIG(OskTable* t, int32_t* address, const char* label, int32_t labelLength, int32_t argument,
                        const char* name, const char* templateName) {
  if (!ready(t)) return;
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, address),
                         txt(VEP_A_LABEL, groupLabel(label, labelLength, argument)), txt(VEP_A_NAME, text(name)),
                         txt(VEP_A_TEMPLATE, text(templateName))};
  addColumn(t, a, 5);
}

void zosktblAddColumnD(OskTable* t, double* address, int32_t labelMessage, const char* name) {
  if (!ready(t)) return;
  ObjectMethodArg a[4];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE);
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  if (labelMessage > 0) a[n++] = txt(VEP_A_LABEL, msg(labelMessage));
  a[n++] = txt(VEP_A_NAME, text(name));
  addColumn(t, a, n);
}

void zosktblAddColumnDG(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                        int32_t headerLength, const char* name, const char* templateName) {
  if (!ready(t)) return;
  ObjectMethodArg a[8];
  // At most six entries come back, so with the template the list reaches seven of the eight
  // places.
  int32_t n = doubleGroupEntries(a, address, label, labelLength, argument, headerLength, name);
  a[n++] = txt(VEP_A_TEMPLATE, text(templateName));
  addColumn(t, a, n);
}

void zosktblAddColumnDGSpan(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                            int32_t headerLength, const char* name, const char* templateName,
                            const char* firstDynamic, VepText* firstValue, const char* secondDynamic) {
  if (!ready(t)) return;
  ObjectMethodArg a[12];
  int32_t n = doubleGroupEntries(a, address, label, labelLength, argument, headerLength, name);
  a[n++] = txt(VEP_A_TEMPLATE, text(templateName));
  // Dynamics are passed as a name entry directly followed by its value entry. The same two
  // attributes repeat for each dynamic, so the pairs must stay together and in this order.
  a[n++] = txt(VEP_A_DYN_NAME, text(firstDynamic));
  a[n++] = txt(VEP_A_VALUE, firstValue);
  a[n++] = txt(VEP_A_DYN_NAME, text(secondDynamic));
  // The second dynamic carries the column's own name. With a label text this is the eleventh and
  // last entry.
  a[n++] = txt(VEP_A_VALUE, text(name));
  addColumn(t, a, n);
}

void zosktblAddColumnDGDI(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                          const char* name, const char* templateName, const char* dynamicName, int32_t value) {
  if (!ready(t)) return;
  // This variant sets no header dynamic even when a label text is given; its single dynamic is the
  // caller's integer.
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE), vepArgAddress(VEP_A_BOUND, address),
                         txt(VEP_A_LABEL, groupLabel(label, labelLength, argument)), txt(VEP_A_NAME, text(name)),
                         txt(VEP_A_TEMPLATE, text(templateName)), txt(VEP_A_DYN_NAME, text(dynamicName)),
                         vepArgInt(VEP_A_VALUE, value)};
  addColumn(t, a, 7);
}

void zosktblAddColumnV(OskTable* t, void* address, const QorVarDesc* v, int32_t width, const char* templateName,
                       int32_t print) {
  if (!ready(t) || !v) return;
  // Either length being nonzero counts as a format of the variable's own, which then decides the
  // display in place of the width and decimals set below.
  const bool formatted = v->formatNameLength != 0 || v->formatLength2 != 0;
  const bool numeric = v->type == QOR_VAR_NUMERIC;
  // The array is exactly full for an unformatted variable: six common entries, the width, and
  // either the decimals (numeric) or the character length (character). One more entry needs a
  // larger array.
  ObjectMethodArg a[8];
  int32_t n = 0;
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  a[n++] = txt(VEP_A_LABEL, text(v->name, v->nameLength));
  if (numeric && !formatted) a[n++] = vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE);
  a[n++] = vepArgVariable(VEP_A_VARIABLE, v);
  if (!numeric) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
  if (!formatted) a[n++] = vepArgInt(VEP_A_WIDTH, width);
  a[n++] = txt(VEP_A_TEMPLATE, text(templateName));
  a[n++] = txt(VEP_A_DYN_NAME, text("prt"));
  // The template receives a plain 0 or 1, so negative print values count as 0.
  a[n++] = vepArgInt(VEP_A_VALUE, print > 0 ? 1 : 0);
  addColumn(t, a, n);
}

const QorVarDesc* zosktblLevelVariable(const OskModelState* s, const QorVarDesc* v, int32_t width, QorVarDesc* copy) {
  // Character variables, and a null one, come back unchanged and copy stays untouched.
  if (!s || !s->levelsAsText || !v || v->type != QOR_VAR_NUMERIC) return v;
  *copy = *v;
  // Name and number stay those of the original, so the column keeps its label. Since the type is
  // now character, callers must choose the slot from the returned descriptor and not from the
  // original. The result may point into copy, which has to live as long as the result is used.
  copy->type = QOR_VAR_CHARACTER;
  copy->length = width > 0 ? width : 1;
  // Clearing both lengths makes zosktblAddColumnV treat the copy as unformatted and pass the
  // width; the levels are already formatted text.
  copy->formatNameLength = 0;
  copy->formatLength2 = 0;
  return copy;
}

void zosktblAddGroup(OskTable* t, const OskGroupRecord* g) {
  if (!ready(t) || !g) return;
  // The title depends on flag1 alone and the columns on flag2, so a group can give either one
  // without the other.
  if (g->title && g->titleLength && g->flag1) {
    ObjectMethodArg a[] = {txt(VEP_A_DYN_NAME, text("Title2")),
                           txt(VEP_A_VALUE, veptxts("%*s", -1, g->titleLength, g->title))};
    call(t->tableObject, VEP_M_DYNAMIC, a, 2);
    zosktblAddScalarInt(t, "FirstSpace", 0);
  }
  if (!g->flag2) return;
  if (g->colEntry && g->colEntryLength) {
    // The name may fill its whole array without a terminator, hence the bounded length; an empty
    // one is replaced by a fixed name.
    const size_t n = strnlen(g->colName, sizeof g->colName);
    VepText* name = n ? text(g->colName, (int64_t)n) : text("_GROUP_");
    ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgAddress(VEP_A_BOUND, g->colEntry),
                           txt(VEP_A_NAME, name), txt(VEP_A_LABEL, name),
                           vepArgInt(VEP_A_CHAR_LENGTH, g->colEntryLength), txt(VEP_A_TEMPLATE, text("ByVar"))};
    addColumn(t, a, 6);
    // One combined column stands for the whole group, so the columns of the single variables are
    // not added as well.
    return;
  }
  for (int32_t i = 0; g->varDescs && g->varValues && i < g->varCount; i++) {
    const QorVarDesc* v = g->varDescs[i];
    OskGroupValue* value = g->varValues[i];
    // A variable without a positive number or without a stored value is skipped, and the rest
    // still get their columns.
    if (!v || v->number <= 0 || !value) continue;
    if (v->type == QOR_VAR_NUMERIC) {
      const bool formatted = v->formatNameLength != 0 || v->formatLength2 != 0;
      // The column is bound to the value inside the group record, so the record must stay in place
      // while rows are put out. An unformatted number gets a width of 12.
      zosktblAddColumnV(t, &value->number, v, formatted ? v->formatWidth : 12, "NumVar", 0);
    } else {
      zosktblAddColumnV(t, const_cast<char*>(value->text), v, (int32_t)v->length, "Var", 0);
    }
  }
}
