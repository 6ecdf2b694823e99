// t statistics of one comparison of a multiple-comparison request: of an
// estimate, of a difference of two estimates, or of an estimate against the
// weighted average of all; each fills the request's current comparison record
// (estimate, standard error, estimability) and returns t or the missing value.
#pragma once
#include <cstdint>

#include "qor/hypotheses/mc_request.h"

double zlsmt(McRequest* request, int32_t a);
double zlsmtd(McRequest* request, int32_t a, int32_t b);
double zlsmtda(McRequest* request, int32_t a);
