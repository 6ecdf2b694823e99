// Matrix tables of the multivariate tests (SSCP matrices, the transformation,
// the partial correlations with their p-values as a second layer).
#include <cstring>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Builds matrix tables, output groups and title lines by sending methods with tagged argument
// lists to output objects. Every request goes through this helper, which hands a negative status
// to zvepexit and returns the others. A table is made in a fixed order: the manager creates the
// matrix object, the object receives its data layers and dynamic values, and a finishing call
// supplies template, name and labels. Groups and titles go straight to the manager.
int32_t call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}
ObjectMethodArg literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}

// Text objects of names held in fixed-width blank-padded slots.
std::vector<uint64_t> labels(const char* names, int32_t width, int32_t count) {
  std::vector<uint64_t> out;
  for (int32_t i = 0; i < count; i++) {
    const char* s = names + (int64_t)i * width;
    // The slots need not end in a null, so the length is found from the right and passed on: "AGE"
    // in a slot of width 8 gives 3, and a blank slot gives 0.
    int32_t len = width;
    while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0')) len--;
    out.push_back((uint64_t)(uintptr_t)veptxt(s, len));
  }
  return out;
}

}  // namespace

void ktlMatrixTable(KtlContext* ctx, const char* name, int32_t labelId, const char* templatePath, int32_t rows,
                    int32_t cols, const char* rowNames, int32_t rowWidth, const char* colNames, int32_t colWidth,
                    const KtlMatrixLayer* layers, int32_t layerCount, const char* header, const char* cornerLabel,
                    const char* dynName, const char* dynValue, const char* labelText) {
  KtlTableRec* rec = ctx->tables;
  ObjectMethodArg create[] = {literal(VEP_A_CONTEXT, "vep"), literal(VEP_A_KIND, "matrix"),
                              vepArgObject(VEP_A_CREATED, nullptr)};
  call(rec->manager, VEP_M_CREATE, 3, create);
  // The third argument is an output slot; the new object can be read from it only after the call.
  void* mx = vepArgObjectOut(create[2]);
  // Named vectors, because the argument list below carries their raw data pointers, which have to
  // stay valid during the call.
  std::vector<uint64_t> rl = labels(rowNames, rowWidth, rows), cl = labels(colNames, colWidth, cols);
  // The first layer fixes the dimensions and the row and column labels, so at least one layer is
  // required; its columnPrefix is not used.
  ObjectMethodArg data[] = {vepArgAddress(VEP_A_MATRIX_DATA, layers[0].data), vepArgInt(VEP_A_MATRIX_ROWS, rows),
                            vepArgInt(VEP_A_MATRIX_COLUMNS, cols), literal(VEP_A_STORAGE, layers[0].storage),
                            vepArgList(VEP_A_ROW_LABELS, rows, rl.data()),
                            vepArgList(VEP_A_COLUMN_LABELS, cols, cl.data())};
  call(mx, VEP_M_MATRIX_DATA, 6, data);
  for (int32_t k = 1; k < layerCount; k++) {
    // Later layers send no dimensions and must match the first layer's shape. In place of a label
    // list they pass a column prefix, empty when null.
    ObjectMethodArg layer[] = {vepArgInt(VEP_A_SECOND_RESULT, 1), vepArgAddress(VEP_A_MATRIX_DATA, layers[k].data),
                               literal(VEP_A_STORAGE, layers[k].storage),
                               literal(VEP_A_COLUMN_LABELS, layers[k].columnPrefix ? layers[k].columnPrefix : "")};
    call(mx, VEP_M_MATRIX_DATA, 4, layer);
  }
  // dynValue is read only when dynName is given.
  if (dynName) {
    ObjectMethodArg d[] = {vepArgText(VEP_A_DYN_NAME, veptxt(dynName, -1)), vepArgText(VEP_A_VALUE, veptxt(dynValue, -1))};
    call(mx, VEP_M_DYNAMIC, 2, d);
  }
  if (header) {
    ObjectMethodArg d[] = {vepArgText(VEP_A_DYN_NAME, veptxt("Header", -1)), vepArgText(VEP_A_VALUE, veptxt(header, -1))};
    call(mx, VEP_M_DYNAMIC, 2, d);
  }
  // Room for exactly the four fixed arguments and the optional corner label; another argument
  // needs a larger array.
  ObjectMethodArg finish[5];
  int32_t nf = 0;
  finish[nf++] = vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1));
  finish[nf++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  // A given text takes precedence over labelId, which is then not looked up. The same text object
  // serves as label and title.
  VepText* label = labelText ? veptxt(labelText, -1) : vepmsg(172, labelId);
  finish[nf++] = vepArgText(VEP_A_LABEL, label);
  finish[nf++] = vepArgText(VEP_A_TITLE_TEXT, label);
  if (cornerLabel) finish[nf++] = vepArgText(VEP_A_CORNER_LABEL, veptxt(cornerLabel, -1));
  call(mx, VEP_M_FINISH_MATRIX, nf, finish);
}

void* ktlManGroup(KtlContext* ctx, const char* name, const char* label) {
  ObjectMethodArg a[] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, veptxt(name, -1)),
                         vepArgText(VEP_A_LABEL, veptxt(label, -1))};
  call(ctx->tables->manager, VEP_M_OPEN_GROUP, 3, a);
  // The group object comes back through the first argument, so that slot must stay at index 0.
  return vepArgObjectOut(a[0]);
}

void ktlManTitle(KtlContext* ctx, int32_t line, int32_t messageId) {
  // Zero and negative ids both take the clearing branch, which resets the titles from this line
  // on, not just the line itself.
  if (messageId > 0) {
    ObjectMethodArg a[] = {vepArgInt(VEP_A_LINE, line), vepArgText(VEP_A_TEXT, vepmsg(172, messageId))};
    call(ctx->tables->manager, VEP_M_HEADINGS, 2, a);
  } else {
    ObjectMethodArg a[] = {vepArgInt(VEP_A_RESET_FROM, line)};
    call(ctx->tables->manager, VEP_M_HEADINGS, 1, a);
  }
}

// Has no clearing branch; titles set here are removed through ktlManTitle with message 0.
void ktlManTitleText(KtlContext* ctx, int32_t line, const char* text) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_LINE, line), vepArgText(VEP_A_TEXT, veptxt(text, -1))};
  call(ctx->tables->manager, VEP_M_HEADINGS, 2, a);
}
