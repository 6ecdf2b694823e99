// The displays of the MEANS comparisons: failure reports, confidence limits
// for means and for differences, and the lines display.
#pragma once
#include <cstdint>

#include "qor/comparisons/means_compare.h"

// The failure note and log message of a critical value that was not found.
void zmcrprt(MeansCompareContext* c, int32_t kind, int32_t method, void* group);
// The common failure note: letter F, M, Q, D or C; parameter, level and df.
void zmcfail(char letter, int32_t parameter, void* group, double level, double df);
void zmcmean(const MeansMethodFlags* flags, const MeansCompareContext* c);
void zmcpair(MeansMethodFlags* flags, const MeansCompareContext* c);
void zmcline(const MeansMethodFlags* flags, const MeansCompareContext* c, const char* dependentName,
             int32_t dependentNameLength, int32_t tableWanted, int32_t plotWanted, const double* plotScale);
// The trimmed length of a label buffer.
int32_t mnTrimmedLength(const char* text, int32_t length);
