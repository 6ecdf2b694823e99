// Small helpers of the post-fit service.
#include "qor/posterior/small_helpers.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"

namespace {

// Builds and recognises prefixed names, copies strided vectors, looks up formats and reads names
// from parsed options. A prefix code is an index into this table, so the order of entries matters:
// code 2 gives T_, and codes 0, 1 and 12 give empty text. zprefix gets its prefix through
// zprefixText and fills the caller's name and label fields within their capacity, while zprefno
// searches the same table for a prefix at the start of a text. The vector, format and option
// functions work independently of these.
const char* const kPrefixes[QOR_PREFIX_CODES] = {
    "",     "",     "T_",   "M_",   "IM_",  "S_",   "SP_",  "R_",    "E_",  "P_",
    "I_",   "F_",   "",     "RS_",  "RT_",  "RD_",  "RDS_", "RDT_",  "RP_", "RPS_",
    "RPT_", "RA_",  "RAS_", "RAT_", "A_",   "B_",   "C_",   "D_",    "U_",  "EL_",
    "BL_",  "CL_",  "EP_",  "BP_",  "CP_",  "IC_",  "ROI_", "PLC_",  "PUC_", "_WARN_",
    "V_",   "GRP_", "WOE_", "AOV16_", "G_", "GI_",  "Q_",   "BIN_",  "SCR_", "NUM_",
};

// Lengths here are 32-bit, so a larger capacity is cut to INT32_MAX and a negative one counts as
// 0.
int32_t fieldCapacity(const TextField* f) {
  if (f->capacity <= 0) return 0;
  return f->capacity > INT32_MAX ? INT32_MAX : (int32_t)f->capacity;
}

// The label out's text, blanked over its capacity before a message goes in.
int32_t blankLabel(TextField* labelOut) {
  const int32_t capacity = fieldCapacity(labelOut);
  if (capacity > 0) std::memset(labelOut->text, ' ', (size_t)capacity);
  labelOut->used = 0;
  return capacity;
}

}  // namespace

const char* zprefixText(int32_t code) {
  return code >= 0 && code < QOR_PREFIX_CODES ? kPrefixes[code] : nullptr;
}

// Name and label are independent: each is made only when its source and its target are both given.
// The two limit codes read one extra argument, which must be a double, and only when a label is
// made. Returns 1 for an unknown code, a warning code without both targets, or a level outside 0
// to 1.
int32_t zprefix(int32_t code, const TextField* sourceName, const TextField* sourceLabel,
                TextField* nameOut, TextField* labelOut, ...) {
  const char* prefix = zprefixText(code);
  if (!prefix) return 1;
  if (code == QOR_PREFIX_WARN) {
    if (!nameOut || !labelOut) return 1;
    const int32_t n = (int32_t)std::strlen(prefix);
    const int32_t capacity = fieldCapacity(nameOut);
    vzmp(prefix, n, nameOut->text, capacity);
    nameOut->used = n < capacity ? n : capacity;
    if (const int32_t c = blankLabel(labelOut))
      labelOut->used = xpmrstr(labelOut->text, c, QOR_PREFIX_LABEL_CATALOG,
                               QOR_PREFIX_LABEL_BASE + code);
    return 0;
  }
  if (sourceLabel && labelOut) {
    const int labelLength = (int)(sourceLabel->used > 0 ? sourceLabel->used : 0);
    if (code == QOR_PREFIX_LOWER_LIMIT || code == QOR_PREFIX_UPPER_LIMIT) {
      va_list ap;
      va_start(ap, labelOut);
      const double level = va_arg(ap, double);
      va_end(ap);
      // Written so that NaN fails too. The return comes before the name is touched, so nameOut
      // stays as it was. Level 0.95 passes and goes into the message as 95.
      if (!(level >= 0 && level <= 1)) {
        xebug("zprefix: confidence level < 0 or > 1");
        return 1;
      }
      if (const int32_t c = blankLabel(labelOut))
        labelOut->used = xpmrstr(labelOut->text, c, QOR_PREFIX_LABEL_CATALOG,
                                 QOR_PREFIX_LABEL_BASE + code, labelLength, sourceLabel->text,
                                 100 * level);
    } else if (const int32_t c = blankLabel(labelOut)) {
      labelOut->used = xpmrstr(labelOut->text, c, QOR_PREFIX_LABEL_CATALOG,
                               QOR_PREFIX_LABEL_BASE + code, labelLength, sourceLabel->text);
    }
  }
  if (sourceName && nameOut) {
    const int32_t capacity = fieldCapacity(nameOut);
    const int32_t sourceLength = (int32_t)(sourceName->used > 0 ? sourceName->used : 0);
    // The name goes in first and the prefix then overlays its leading characters; in the other
    // order the name would cover the prefix.
    vzmp(sourceName->text, sourceLength, nameOut->text, capacity);
    // Neither the used length nor the prefix may reach past the field.
    nameOut->used = sourceLength < capacity ? sourceLength : capacity;
    int32_t n = (int32_t)std::strlen(prefix);
    if (n > capacity) n = capacity;
    if (n > 0) std::memcpy(nameOut->text, prefix, (size_t)n);
  }
  return 0;
}

int32_t zprefno(const char* text, int32_t length) {
  if (!text || length < 0) length = 0;
  for (int32_t code = 0; code < QOR_PREFIX_CODES; ++code) {
    const char* prefix = kPrefixes[code];
    const int32_t n = (int32_t)std::strlen(prefix);
    // An empty prefix would match every text.
    if (n == 0) continue;
    if (wzstcmn(text, length < n ? length : n, prefix, n) == 0) return 1;
  }
  return 0;
}

void vzmp(const char* source, int32_t sourceLength, char* field, int32_t fieldLength) {
  if (!field || fieldLength <= 0) return;
  wzstmov(source, sourceLength, field, fieldLength);
}

// The replacement comes before the target in the argument list. A zero byte does not end the loop.
void wzstrnc(char* buffer, int32_t n, char replacement, char target) {
  if (!buffer) return;
  for (int32_t i = 0; i < n; ++i)
    if (buffer[i] == target) buffer[i] = replacement;
}

// The stride belongs to the destination: stride 3 and n 2 write elements 0 and 3. In zvmov1j it
// belongs to the source.
void zvmovj1(double* destination, int64_t stride, const double* source, int64_t n) {
  for (int64_t i = 0; i < n; ++i) destination[i * stride] = source[i];
}

void zvmov1j(double* destination, const double* source, int64_t stride, int64_t n) {
  for (int64_t i = 0; i < n; ++i) destination[i] = source[i * stride];
}

int32_t zldfmt(const char* format, int64_t* firstFigure, int16_t* width) {
  char name[33] = {0};
  int32_t nameLength = 0, parsedWidth = 0, parsedDecimals = 0;
  const int32_t length = format ? wzstlen(format) : 0;
  int32_t status = zspltfm(format, length, name, &nameLength, &parsedWidth, &parsedDecimals);
  if (parsedWidth < 0) parsedWidth = 0;
  if (parsedDecimals < 0) parsedDecimals = 0;
  if (status == 0) {
    if (nameLength > 32) nameLength = 32;
    while (nameLength > 0 && (name[nameLength - 1] == ' ' || name[nameLength - 1] == 0))
      --nameLength;
    Gcb* g = qorGcb();
    void* anchor = xalanch(g ? static_cast<void*>(g->task) : nullptr);
    int32_t minW = 0, maxW = 0, defW = 0, minD = 0, maxD = 0, defD = 0;
    int64_t figure = 0;
    status = xfrname(anchor, name, nameLength, 70, &minW, &maxW, &defW, &minD, &maxD, &defD,
                     &figure);
    if (status == 0) {
      // A width of 0 counts as not given and takes the default. Others are brought into range:
      // with limits 5 and 32, 3 becomes 5 and 40 becomes 32.
      const int32_t w = parsedWidth > 0 ? (parsedWidth < minW ? minW : parsedWidth > maxW ? maxW
                                                                                            : parsedWidth)
                                        : defW;
      const int32_t d = parsedDecimals > 0
                            ? (parsedDecimals < minD ? minD
                                                     : parsedDecimals > maxD ? maxD : parsedDecimals)
                            : defD;
      if (firstFigure) *firstFigure = figure + d;
      if (width) *width = (int16_t)w;
      return 0;
    }
  }
  // Reached when the split or the lookup fails: the figure is 0, the width is the parsed one and
  // the failing status is returned.
  if (firstFigure) *firstFigure = 0;
  if (width) *width = (int16_t)parsedWidth;
  return status;
}

// Returns a pointer held by the parsed option, not a copy, so it lives no longer than the option's
// data. What items points to depends on form, and a slot of another form yields null unless its
// kind is 2.
const char* zfname3(const OptionSlot* node) {
  if (!node || !node->present) return nullptr;
  if (node->form == QOR_SLOT_DATASET) {
    const ParsedDataSetRef* ref = static_cast<const ParsedDataSetRef*>(node->items);
    return ref ? ref->name : nullptr;
  }
  if (node->form == QOR_SLOT_NAME || node->form == QOR_SLOT_TEXT || node->kind == 2)
    return static_cast<const char*>(node->items);
  return nullptr;
}
