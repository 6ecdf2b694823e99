// Sorting through the host's sort service, a short bubble sort of record
// pointers, and the missing-aware comparison of doubles.
#pragma once
#include <cstdint>
#include "qor/sort_control.h"

extern "C" {
// Registers the gates, runs the host sort, clears the gates; the host's result.
int32_t zsort(SortControl* control);
// The set-up gate the host calls: runs the caller's set-up routine and
// registers the optional routines.
int32_t init_wrapper(SortRequest* request, void* argument);
// Sorts n record pointers by one field (length code as in wzbcoff).
void zbubles(void** records, int32_t n, int32_t lengthCode, int32_t offset);
// -1 when a sorts strictly before b (missing values before numbers), else 0, 1 or 2.
int32_t zmiscom(double a, double b);
}
