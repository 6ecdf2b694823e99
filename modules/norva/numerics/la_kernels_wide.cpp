// The wide-register build of the twice-built kernels (AVX2, no fused multiply-add,
// so it rounds as the generic build does).
#include <cmath>

#include "la_kernels_internal.h"
#include "qor/numerics/la_status.h"

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace la_wide {
#include "la_kernels_body.h"
}  // namespace la_wide
#pragma GCC pop_options

static const LaKernels kWide = {la_wide::FactorL,        la_wide::FactorSingle, la_wide::InverseTriang,
                                la_wide::SubtractMatrix, la_wide::DsyrDscal,    la_wide::OuterProd,
                                la_wide::Dgemdmv};
const LaKernels* const laWideKernels = &kWide;
#else
const LaKernels* const laWideKernels = nullptr;
#endif
