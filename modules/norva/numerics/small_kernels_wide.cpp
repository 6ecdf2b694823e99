// Wide build (AVX2 registers) of the routines that exist twice; the same
// bodies as the generic build, vectorised by the compiler.
#include <cmath>
#include <cstdint>

#include "qor/numerics/numeric_helpers.h"
#include "qor/numerics/small_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#define SMALL_KERNELS_NS nkwide
#include "small_kernels_body.h"
#pragma GCC pop_options

static const SmallKernels nkWideTable = {
    nkwide::zvxay1j,        nkwide::zvme111,           nkwide::zvz111,
    nkwide::directProduct, nkwide::getLogDeterminant, nkwide::scaledLuFactor,
};
const SmallKernels* const nkWideKernels = &nkWideTable;
#else
const SmallKernels* const nkWideKernels = nullptr;
#endif
