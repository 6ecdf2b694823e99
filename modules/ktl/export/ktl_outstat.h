// The OUTSTAT= data set: the error and every source the model output showed,
// per dependent, from the source records the output leaves.
#pragma once
#include <cstdint>

struct KtlContext;

// Whether the procedure statement names an OUTSTAT= data set.
bool ktlOutstatRequested(KtlContext* ctx);
// Forgets the source records of the previous call of the model output.
void ktlSourceRecordsClear(KtlContext* ctx);
// One source of dependent d (its index among the pattern's dependents) as the
// output showed it: the effect, ABSORB variable or contrast index, the kind
// (1 to 4 the types, 5 CONTRAST, 6 ANOVA, -k an ABSORB variable under kind k),
// its name (of nameLength characters, or NUL-terminated when that is -1),
// degrees of freedom, F and p, and its crossproduct matrix over the
// dependents (packed lower by rows); for an ABSORB variable only the
// diagonal of that matrix is known. The sources of every dependent come in
// the same order.
void ktlSourceRecord(KtlContext* ctx, int32_t d, int32_t index, int32_t kind, const char* name, int32_t nameLength,
                     double df, const double* sscp, double fValue, double probF);
// One further observation: the type (up to 8 characters), the source and the
// name, the crossproduct columns from values (count of them), DF, SS, F and
// PROB missing. Written only when the data set holds the crossproduct form
// with count columns; returns whether it was.
bool ktlOutstatRow(KtlContext* ctx, const char* type, const char* source, const char* name, const double* values,
                   int32_t count);
