// The table helpers every Ktl table and group goes through. A table writer
// calls, in this order: ktltsu; the column helpers in column order; ktltini;
// ktltout with the template path; for each row, store the values into the bound
// cells and ktltput; finally ktltcls. Bound cells are read at each ktltput, so
// they must live until ktltcls. Label ids are messages of catalog 172.
#pragma once
#include <cstdint>

struct KtlTableRec {
  void* rootObject;        // the procedure's output-object block
  void* manager;           // the output manager every table is created under
  void* currentTable;
  void* registration;
  void* hostBlock;         // 32 bytes owned by the host's output-object code
};

extern "C" {
// The step's output manager under the record's root object.
// Creates the output manager; the procedure's title (catalog entry titleId) heads the listing.
void ktltvep(KtlTableRec* rec, int32_t titleId);
// Creates a table and makes it current; its label is message labelId of
// catalog 172, or the text when one is given.
void ktltsu(KtlTableRec* rec, const char* tableName, int32_t labelId, const char* labelText = nullptr);
// The same with a label message that takes one text argument.
void ktltsus(KtlTableRec* rec, const char* tableName, int32_t labelId, const char* argument);
void ktltai(KtlTableRec* rec, int32_t* cell, const char* name, int32_t labelId = 0);
// A double column; width 0 and decimals -1 leave the template's format. A
// column's label is message labelId, or its name when labelId is 0.
void ktltad(KtlTableRec* rec, double* cell, const char* name, int32_t width = 0, int32_t decimals = -1,
            int32_t labelId = 0);
void ktltas(KtlTableRec* rec, int32_t width, char* buffer, const char* name, int32_t labelId = 0);
// A counted-text column bound to a 64-bit length followed by the text pointer.
void ktltac(KtlTableRec* rec, void* cell, int32_t width, const char* name, int32_t labelId = 0);
// A table dynamic: a text (or message id with labelText null) or a number.
void ktltdyn(KtlTableRec* rec, const char* name, const char* text);
void ktltdynm(KtlTableRec* rec, const char* name, int32_t messageId, const char* argument);
void ktltdynd(KtlTableRec* rec, const char* name, double value);
// The one-character columns "Line1" to "Line<count>" of a lines display, bound
// to cells[0..count), with the dynamics that span them.
void ktltlines(KtlTableRec* rec, char* cells, int32_t count);
void ktltini(KtlTableRec* rec);
void ktltout(KtlTableRec* rec, const char* templatePath);
void ktltput(KtlTableRec* rec);
void ktltcls(KtlTableRec* rec);
// Opens an output group (its label a message with an optional argument);
// returns the group; ktltgcls closes it.
void* ktltgrp(KtlTableRec* rec, const char* name, int32_t labelId, int32_t argument);
void ktltgcls(KtlTableRec* rec, void* group);
// A note line in the output (catalog 172).
void ktltnote(KtlTableRec* rec, int32_t messageId);
// Whether graphics output is on.
int32_t ktltgraphics(KtlTableRec* rec);
// Whether a destination of the run shows graphs: without one, graphics stay on
// (the same tables and notes) but the graphs' data need not be built.
int32_t ktltgraphshown(void);
// Releases the output manager at the end of the step.
void ktltclose(KtlTableRec* rec);
}
