// The source tables of the procedure and the model tables of a fit.
#pragma once
#include <cstdint>

struct KtlContext;
struct KtlAnovaRow;

// Binds the Source, DF, (Other,) SS, MS, FValue and ProbF columns of the
// current table to the row and registers the table with its template.
void ktldaov(KtlContext* ctx, KtlAnovaRow* row, int32_t ssDecimals, const char* templatePath, int32_t other,
             int32_t sourceWidth);
// The effect-size columns, with EFFECTSIZE.
void ktladef(KtlContext* ctx, KtlAnovaRow* row);
// The effect-size inputs of a row and the table dynamics (dependent index
// negative: no total).
void ktlief(KtlContext* ctx, int32_t dependent, KtlAnovaRow* row, const KtlAnovaRow* error);
// MS, F and p of a row against the error row.
void ktlfaov(KtlContext* ctx, KtlAnovaRow* row, const KtlAnovaRow* error);
// The effect sizes of a completed row, with EFFECTSIZE.
void ktlfef(KtlContext* ctx, KtlAnovaRow* row, const KtlAnovaRow* error);
// The two OverallEffectSize tables from the model row's effect sizes.
void ktlOverallEffectSize(KtlContext* ctx, const KtlAnovaRow* model);
// The table dynamic "sstype" of a source kind.
void ktlsshd(KtlContext* ctx, int32_t kind);
// A cleared row (the effect-size fields missing), and its label.
void ktlRowClear(KtlAnovaRow* row);
void ktlRowLabel(KtlAnovaRow* row, const char* text);
// Decimals for a column whose largest value is given.
int32_t ktlpfmt(int32_t width, int32_t maxDecimals, double value);
// The model tables of every dependent of the pattern (request bits 0x40
// model tables, 0x20 CONTRAST, 0x10 ESTIMATE, 0x08 TEST).
void ktltabl(KtlContext* ctx, uint8_t bits);
