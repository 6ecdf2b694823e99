// Notes (with their log copy), factoids, output groups and the ordinal
// suffixes of percentile labels.
#include <cstring>

#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osktbl;

namespace {

// The label of every factoid row.
const int32_t kFactoidLabel = 209;

}  // namespace

void zosktblPrintNote(OskTable* t, int32_t widthOrMessage, const char* s, int32_t logMode) {
  if (!t || !t->outputObject) return;
  // With a text, widthOrMessage is the field width; with a null text it is the message number. A
  // width of 5 puts two blanks before "abc".
  VepText* note = s ? fmt(widthOrMessage, s) : msg(widthOrMessage);
  ObjectMethodArg a[] = {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, 'c'), txt(VEP_A_TEXT, note)};
  call(t->outputObject, VEP_M_NOTE, a, 3);
  // The log copy follows the same split. For a text the sign of logMode selects the format, for a
  // message any nonzero value logs it, and 0 writes no log line in either case.
  if (s) {
    if (logMode < 0) xpslog("%3z%*s", widthOrMessage, s);
    else if (logMode > 0) xpslog("%*s", widthOrMessage, s);
  } else if (logMode != 0) {
    xpmlog(OSK_CATALOG, widthOrMessage);
  }
}

void zosktblPrintFactoid(OskTable* t, const char* name, int32_t nameLength, const char* value, int32_t valueLength) {
  if (!t || !t->outputObject) return;
  ObjectMethodArg c[] = {lit(VEP_A_CONTEXT, "vep"),
                         lit(VEP_A_KIND, "factoid"),
                         vepArgObject(VEP_A_CREATED, nullptr),
                         txt(VEP_A_TEMPLATE, text("Anvo.Tarnvel.Factoid")),
                         vepArgInt(VEP_A_DEFAULT, -1),
                         txt(VEP_A_NAME, text(name, nameLength))};
  call(t->outputObject, VEP_M_CREATE, c, 6);
  void* factoid = vepArgObjectOut(c[2]);
  // Without an object there is nothing to add the row to or to close, so the factoid is dropped
  // silently.
  if (!factoid) return;
  ObjectMethodArg r[] = {txt(VEP_A_LABEL, msg(kFactoidLabel)), txt(VEP_A_VALUE, text(value, valueLength))};
  call(factoid, VEP_M_FACTOID_ROW, r, 2);
  call(factoid, VEP_M_CLOSE, nullptr, 0);
}

void zosktblMakeGroup(OskTable* t, void** group, const char* name, int32_t labelMessage) {
  // On this return *group is not written, so the caller should set it to null beforehand if it
  // will pass it to zosktblDeleteGroup.
  if (!t || !t->outputObject || !group) return;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_CREATED, nullptr), txt(VEP_A_NAME, text(name)),
                         txt(VEP_A_LABEL, msg(labelMessage)), vepArgFlag(VEP_A_GROUP_OPTION, 0)};
  call(t->outputObject, VEP_M_OPEN_GROUP, a, 4);
  *group = vepArgObjectOut(a[0]);
}

void zosktblDeleteGroup(OskTable* t, void* group) {
  // The handle is passed by value, so the caller's variable still holds it after the release and
  // must not be released again.
  if (t && group) classOp(group, VEP_OP_RELEASE, nullptr, 0);
}

double zosktblSetSuffix(char* suffix, double value) {
  char field[8];
  // Blanks make the tests below well defined for the places that the number does not fill.
  std::memset(field, ' ', sizeof field);
  xpfs(5, VEP_DECIMALS_FREE, field, value);
  const char* s = "th";
  // Values between 10 and 20 keep "th", as in 11th and 12th, and so does a value printed with a
  // decimal point, as in 2.5th.
  if (!(value > 10 && value < 20) && !std::memchr(field, '.', 5)) {
    // The last of the five columns holds the final digit: 1 gives "st", 22 gives "nd" and 95 stays
    // "th".
    switch (field[4]) {
      case '1': s = "st"; break;
      case '2': s = "nd"; break;
      case '3': s = "rd"; break;
      default: break;
    }
  }
  // Exactly two characters are written and no terminator, so the suffix can be placed inside a
  // longer label.
  suffix[0] = s[0];
  suffix[1] = s[1];
  return value;
}
