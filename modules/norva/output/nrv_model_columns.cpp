// Columns that describe model parameters: the CLASS-variable columns and the
// leading Effect, CLASS, Subject and Group columns of tables whose rows are
// model columns.
#include <cstdio>
#include <cstring>

#include "tables/nrv_table_helpers.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/nrv_context.h"

namespace {

bool carriesFormat(const QorVarDesc* v) { return v->formatNameLength != 0 || v->formatLength2 != 0; }

// The Subject or Group columns of the entries whose effect has continuous
// variables: one column under the plain name when there is one such entry,
// else numbered columns. Each entry's cell is its 10-character slot.
void continuousEffectColumns(NrvTableRec* rec, NrvContext* ctx, const SubjectEffectList* list, char* slots,
                             int32_t width, int32_t singleLabel, const char* word, const char* shortName,
                             const char* templateColumn) {
  if (!list || list->count <= 0 || !list->continuous || !slots) return;
  int single = -1, n = 0;
  for (int32_t j = 0; j < list->count; j++)
    if (list->continuous[j]) {
      single = j;
      n++;
    }
  if (n == 0) return;
  if (n == 1) {
    nrvtas(rec, width, slots + 10 * single, singleLabel, word);
    return;
  }
  int counter = 0;
  for (int32_t j = 0; j < list->count; j++) {
    if (!list->continuous[j]) continue;
    // Both texts are at most 10 characters; the buffers hold at least that.
    char label[16], name[16];
    int labelLength = std::snprintf(label, sizeof label, "%s%d", word, counter + 1);
    std::snprintf(name, sizeof name, "%s%d", shortName, counter);
    std::memcpy(slots, label, (size_t)labelLength);
    std::memcpy(ctx->nameBuf, name, std::strlen(name) + 1);
    nrvtasg(rec, width, slots + 10 * j, slots, labelLength, ctx->nameBuf, templateColumn);
    counter++;
  }
}

}  // namespace

extern "C" {

void nrvtav(NrvTableRec* rec, void* cell, const QorVarDesc* var, int32_t width, const char* templateColumn) {
  VepText* label = veptxt(var->name, var->nameLength);
  // The column is named by the variable, so that its cells can be found by name.
  VepText* name = veptxt(var->name, var->nameLength);
  if (var->type != QOR_VAR_NUMERIC) {
    ObjectMethodArg a[] = {
        vepArgAddress(VEP_A_BOUND, cell),
        vepArgText(VEP_A_LABEL, label),
        vepArgText(VEP_A_NAME, name),
        vepArgVariable(VEP_A_VARIABLE, var),
        vepArgInt(VEP_A_CHAR_LENGTH, width),
        vepArgText(VEP_A_TEMPLATE, veptxt(templateColumn, -1)),
        vepArgText(VEP_A_DYN_NAME, veptxt("width", 5)),
        vepArgInt(VEP_A_VALUE, carriesFormat(var) ? var->formattedWidth : width),
    };
    nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 8, a);
  } else if (carriesFormat(var)) {
    ObjectMethodArg a[] = {
        vepArgAddress(VEP_A_BOUND, cell),
        vepArgText(VEP_A_LABEL, label),
        vepArgText(VEP_A_NAME, name),
        vepArgVariable(VEP_A_VARIABLE, var),
        vepArgText(VEP_A_TEMPLATE, veptxt(templateColumn, -1)),
    };
    nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 5, a);
  } else {
    ObjectMethodArg a[] = {
        vepArgAddress(VEP_A_BOUND, cell),
        vepArgText(VEP_A_LABEL, label),
        vepArgText(VEP_A_NAME, name),
        vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE),
        vepArgVariable(VEP_A_VARIABLE, var),
        vepArgInt(VEP_A_WIDTH, width),
        vepArgText(VEP_A_TEMPLATE, veptxt(templateColumn, -1)),
    };
    nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 7, a);
  }
}

void nrvtacl(NrvTableRec* rec, NrvContext* ctx, const int32_t* widths, char* text, double* numbers) {
  const LevelizeModel* model = ctx->levelizer.model;
  if (!model || !widths) return;
  for (int32_t i = 0; i < model->classCount; i++) {
    if (widths[i] == 0) continue;
    const QorVarDesc* var = model->classVars[i].hostVar;
    if (var->type == QOR_VAR_NUMERIC)
      nrvtav(rec, numbers + i, var, widths[i], "NumVar");
    else
      nrvtav(rec, text + (int64_t)i * ctx->classColWidth, var, widths[i], "Var");
  }
}

void nrvtaef(NrvTableRec* rec, NrvContext* ctx, int32_t effectWidth, const int32_t* classWidths) {
  nrvtas(rec, effectWidth, ctx->nameBuf, 246, "Effect");
  nrvtacl(rec, ctx, classWidths, ctx->classText, ctx->classNum);
  continuousEffectColumns(rec, ctx, ctx->randomSubjects, ctx->subjectNameBuf, ctx->maxSubjectLabelLen, 242,
                          "Subject", "Sub", "Subjectg");
  continuousEffectColumns(rec, ctx, ctx->randomGroups, ctx->groupNameBuf, ctx->maxGroupLabelLen, 243, "Group",
                          "Group", "Groupg");
}

}  // extern "C"
