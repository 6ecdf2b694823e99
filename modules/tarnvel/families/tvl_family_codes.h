// Distribution and link codes of data values, default links and the
// data-scale ends of one-sided confidence limits.
#pragma once
#include <cstdint>

#include "qor/services/compiler_types.h"

struct TvlProcState;
struct TvlResponseDesc;
struct LevelizeModel;

// The default link of a distribution code (0 when it has none).
int32_t tvlDefaultLink(int32_t dist);

extern "C" {
// The code named by a symbol's current value: numbers truncated (1..14
// distributions, 1..15 links, else 17), words by their first characters
// (else 17 distributions, 99 links); buffer receives the upper-cased word.
int32_t tvldcd(const CmpSymbol* symbol, char* buffer, int32_t length);
int32_t tvldcl(const CmpSymbol* symbol, char* buffer, int32_t length);
// The distribution and link of one observation under DIST=BYOBS or
// LINK=BYOBS: 0 done, 1 a value too short (skip the observation), or the
// distribution code when its default link cannot be set.
int32_t tvldaml(TvlProcState* s, CmpSymbol* distSymbol, CmpSymbol* linkSymbol, int32_t* dist, int32_t* link);
// Expands the column layout of a model description for a multinomial
// response of k levels (cumulative: the intercept gets k - 1 columns;
// generalized logit: every effect k - 1 times its columns), and restores it.
void tvldmla(LevelizeModel* model, TvlResponseDesc* response);
void tvldmlr(LevelizeModel* model, TvlResponseDesc* response);
// The data-scale value of an open end of a one-sided confidence interval.
double tvldlim(int32_t link, int32_t side, int32_t lower, double x);
}

struct LevelizeHandle;
struct TvlDistSummary;

extern "C" {
// What is missing or out of range in the handle's current observation:
// 0x04 the CLASS response has no level, 0x0A another CLASS variable has
// none, 0x32 a continuous value is missing, 0x22 an effect level is beyond
// its effect's levels; 0 when the observation is complete.
int32_t tvldmsy(TvlProcState* s, LevelizeHandle* h);
// The data-pass summary of a distribution code (null when the code has none),
// with the packed (m(m+1)/2) and total (m + m(m+1)/2) lengths of m
// parameters and the scale: the current scale times parameter m when the
// summary carries a scale parameter, else 1.
TvlDistSummary* tvldsc(TvlProcState* s, int32_t dist, int32_t m, double* scale, int32_t* packed, int32_t* total);
}
