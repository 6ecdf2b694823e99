// The output calls the constructed-effect detail tables make: groups, data
// tables and factoids through the host's method protocol. A negative status
// of any call ends the step through zvepexit.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace eftout {

void* OpenGroup(void* root, VepText* name, int32_t flag, VepText* label);
void CloseObject(void* object);

// Kind "data" or "factoid"; a factoid carries its template path itself.
void* CreateTable(void* root, const char* kind, const char* name, VepText* title, VepText* header,
                  const char* templatePath);

struct Column {
  int32_t type = 0;                  // VEP_COL_*; 0 leaves it to the descriptor
  VepText* name = nullptr;
  const void* bound = nullptr;
  int32_t charLength = 0;            // 289, fixed-width characters
  VepText* label = nullptr;          // 296
  const char* templateColumn = nullptr;
  const QorVarDesc* variable = nullptr;
  int32_t displayWidth = 0;          // 272
  const char* dynamicNames[2] = {nullptr, nullptr};
  VepText* dynamicValues[2] = {nullptr, nullptr};
  int32_t dynamicInts[2] = {0, 0};   // used when the value text is null
};
void AddColumn(void* table, const Column& c);
// Columns of one type by name, bound to a cell.
void AddTyped(void* table, int32_t type, const char* name, const void* bound, const QorVarDesc* variable = nullptr);
void SetDynamic(void* table, const char* name, int32_t value);
void EndColumns(void* table);
// Hands the table to the output manager with its "Header" dynamic (and the
// period variable's label for lag designs); the output instance.
void* Register(void* root, void* table, VepText* header, VepText* periodLabel, const char* templatePath);
void EmitRow(void* table);
void CloseAndRelease(void* root, void* table, void* instance);
void FactoidLine(void* factoid, VepText* label, int32_t value);
void FactoidLine(void* factoid, VepText* label, VepText* value);

// Work buffers of the tables, from the session pool.
void* Alloc(int64_t size);
void Free(void* p);

// A text of a counted byte string ("%*s") and of a variable name ("%*v").
VepText* Counted(const char* text, int32_t length);
VepText* VariableName(const QorVarDesc* d);

}  // namespace eftout
