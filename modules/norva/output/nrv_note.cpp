// Notes of the fit: a note object under the output manager, optionally
// repeated in the log.
#include "tables/nrv_table_helpers.h"
#include "qor/runtime/object_methods.h"
#include "qor/services.h"
#include "qor/vep.h"

extern "C" void nrvPrintNote(NrvTableRec* rec, int64_t widthOrId, const char* text, char noteByte,
                             int32_t logMode) {
  VepText* note = text ? veptxts("%*s", 3, (int)widthOrId, text) : vepmsg(0, (int32_t)widthOrId);
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_NOTE_SETTING, 1),
      vepArgChar(VEP_A_ALIGN, noteByte),
      vepArgText(VEP_A_TEXT, note),
  };
  int32_t st = wobmth(rec->manager, nullptr, VEP_M_NOTE, 3, a);
  if (st < 0) xexit(st, 0);
  if (logMode == 0) return;
  if (!text) {
    // The note is a Norva message, so the log line is the same message.
    xpmlog(337, (int32_t)widthOrId);
  } else if (logMode < 0) {
    xpslog("%3z%*s", (int)widthOrId, text);
  } else {
    xpslog("%*s", (int)widthOrId, text);
  }
}
