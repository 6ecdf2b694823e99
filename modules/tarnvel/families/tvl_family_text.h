// The program text of the distribution and link families: the mean (_MU_
// from _LINP_, _ETA_ from _MEAN_), the variance function and the log
// likelihood, written as programming statements and compiled with the
// user's own.
#pragma once
#include <cstdint>

struct TvlProcState;

enum TvlFamilyPart : int32_t { TVL_FAMILY_LINK = 0, TVL_FAMILY_VARIANCE = 1, TVL_FAMILY_LOGL = 2 };

// Receives one line of text; non-zero stops the writing.
typedef int32_t (*TvlLineSink)(void* arg, const char* line, int32_t length);

// Writes the lines of one part for the state's distribution, link and
// settings; returns 0, or the sink's non-zero result.
int32_t tvlFamilyLines(const TvlProcState* s, int32_t part, TvlLineSink sink, void* arg);

// The generators: push their text into the host's token stream. -2 (link) or
// -1 (variance, likelihood) after pushing, 8 when nothing can be pushed.
extern "C" {
int32_t tvlcodm(TvlProcState* s);
int32_t tvlcodv(TvlProcState* s);
int32_t tvlcodl(TvlProcState* s);
int32_t tvlcodr(void);
}
