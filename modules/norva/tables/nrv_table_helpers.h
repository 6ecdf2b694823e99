// The table helpers every Norva table, note and factoid goes through. A table
// writer calls, in this order: nrvtsu; the column helpers in column order;
// nrvtini; nrvtout with "Anvo.Norva." plus the table name; for each row, store
// the values into the bound cells and nrvtput; finally nrvtcls. Bound cells
// are read at each nrvtput, so they must live until nrvtcls. Label ids are
// messages of the Norva catalog (337), which the output manager registers.
#pragma once
#include <cstdint>

#include "tables/nrv_table_rec.h"

struct NrvContext;
struct ObjectMethodArg;
struct QorVarDesc;

extern "C" {
// The step's output manager, under the record's root object.
void nrvtvep(NrvTableRec* rec);
// A MAKE request: the table of that name also goes to the data set.
void nrvtdat(NrvTableRec* rec, const char* tableName, int64_t nameLength, void* dataSet);
// Creates a table and makes it current. The label is the text when one is
// given (labelLengthOrId its length), else message labelLengthOrId. rowCount:
// 0 not said, -1 not known, n > 0 exactly n rows.
void nrvtsu(NrvTableRec* rec, const char* labelText, int64_t labelLengthOrId, const char* tableName,
            int64_t rowCount);
// Columns. Names and template column names are NUL-terminated.
void nrvtai(NrvTableRec* rec, int32_t* cell, int32_t labelId, const char* name);
void nrvtal(NrvTableRec* rec, int64_t* cell, int32_t labelId, const char* name);
void nrvtad(NrvTableRec* rec, double* cell, int32_t labelId, const char* name);
// A double column of a generated group: label text, or message labelLengthOrId
// with the index as its argument.
void nrvtadg(NrvTableRec* rec, double* cell, const char* labelText, int64_t labelLengthOrId, int32_t index,
             const char* name, const char* templateColumn);
void nrvtas(NrvTableRec* rec, int32_t width, char* buffer, int32_t labelId, const char* name);
void nrvtasg(NrvTableRec* rec, int32_t width, char* buffer, const char* labelText, int64_t labelLength,
             const char* name, const char* templateColumn);
// The column of one CLASS variable, labelled with the variable's name.
void nrvtav(NrvTableRec* rec, void* cell, const QorVarDesc* var, int32_t width, const char* templateColumn);
// One column per CLASS variable of the fixed-effects model with a nonzero width.
void nrvtacl(NrvTableRec* rec, NrvContext* ctx, const int32_t* widths, char* text, double* numbers);
// The leading columns of tables whose rows are model columns: Effect, the
// CLASS columns, and the Subject and Group columns of continuous effects.
void nrvtaef(NrvTableRec* rec, NrvContext* ctx, int32_t effectWidth, const int32_t* classWidths);
void nrvtini(NrvTableRec* rec);
void nrvtout(NrvTableRec* rec, const char* templatePath);
void nrvtput(NrvTableRec* rec);
// Closes the current table and releases its registration; nothing when no
// table is open.
void nrvtcls(NrvTableRec* rec);

// The ConvergenceStatus table of the fit, with its log line.
void nrvtsta(NrvContext* ctx, int32_t code);
// A note: with a text, widthOrId is its length; without one, a message id.
// logMode: 0 not logged, negative logged as a note, positive logged plainly.
void nrvPrintNote(NrvTableRec* rec, int64_t widthOrId, const char* text, char noteByte, int32_t logMode);
// One labelled value outside the tables.
void nrvtfct(NrvTableRec* rec, const char* name, int64_t nameLength, const char* value, int64_t valueLength);
}

// A negative status of an output method ends the step (a user stop goes on).
int32_t nrvTableCall(void* object, uint32_t method, int32_t count, ObjectMethodArg* args);
