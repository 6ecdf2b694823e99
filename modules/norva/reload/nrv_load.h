// The subject loader's placement of an observation's random-effect values.
#pragma once
#include <cstdint>

struct NrvContext;

// The random-effect values of the UTDATA record at storage position pos
// (values: the record's random-effect section) into z (nColsZ doubles): each
// RANDOM structure of the observation's GROUP level at its columns for the
// observation's subject, zeros elsewhere.
void nrvPlaceRandomRow(const NrvContext* c, int64_t pos, const double* values, double* z);

// The current subject's crossproduct record (UTRAW) back into crossprod,
// bit for bit; the part the last passes cannot have changed is not read.
void nrvReloadCrossprod(NrvContext* c);

// Right after record 0 is written from crossprod: what the reload keeps of
// its leading rows, so that the first reload reads only the rest.
void nrvKeepRecordLead(NrvContext* c);

// The same for crossprod as record 0 before it is written: when what is
// kept holds the record whole, the record stays in memory (rawRecordHeld)
// and is not written; returns whether it does.
bool nrvHoldRecord(NrvContext* c);
// The pieces of the held record that are not zero, ascending: put(data,
// first double, values, count).
void nrvHeldRecordPieces(const NrvContext* c, void (*put)(void*, int64_t, const double*, int64_t), void* data);
// The same, and where the reload keeps no runs past the leading rows, the
// record's doubles from there up to end, read from its file.
void nrvRecordPiecesRead(NrvContext* c, int64_t end, void (*put)(void*, int64_t, const double*, int64_t), void* data);
// Whether the pieces nrvHeldRecordPieces visits are those of the current
// subject's record (the reload keeps them; the record is zero outside them).
bool nrvRecordPiecesKept(const NrvContext* c);
// Doubles [from, from + count) of the held record.
void nrvHeldRecordRead(const NrvContext* c, int64_t from, double* part, int64_t count);

// The final pass's copy of the crossproduct of one record of all data
// (xpxBuffer) is left unwritten when UTRAW record 0 holds it bit for bit
// (the compact record in its form, which the copy would be formed through):
// returns whether it is left so. C: the equations before elimination;
// reloaded: C is as the reload of the current record left it.
bool nrvKeepCrossproductAsRecord(NrvContext* c, const double* C, bool reloaded);
// The copy into xpxBuffer after all: before UTRAW record 0 is reset or
// rewritten, and when the degrees of freedom read it.
// Returns the leading random-effect rows it put back with zeros left of
// their diagonal over the random columns (0: none, or nothing was copied).
int64_t nrvKeptCrossproductMaterialize(NrvContext* c);

// Test hook: nonzero keeps nothing of the record, which every reload then
// reads whole (the form without the kept pieces).
extern int32_t nrvReloadTestWhole;
// Test hook: the random column (past X) at which the leading rows the reload
// last kept start; a test sets -1 before a fit.
extern int64_t nrvReloadTestLeadFirst;
