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
