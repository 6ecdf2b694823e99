// Wide build (AVX2 registers) of QuadForm: the same body, vectorised by the
// compiler where it keeps the order of the sums.
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#define QUADFORM_NS nrvqf_wide
#include "residuals/nrv_quadform_body.h"
#pragma GCC pop_options
#define QUADFORM_HAVE_WIDE 1
#endif

#include "residuals/nrv_residuals.h"

#ifdef QUADFORM_HAVE_WIDE
const NrvQuadFormFn nrvQuadFormWide = nrvqf_wide::QuadForm;
#else
const NrvQuadFormFn nrvQuadFormWide = nullptr;
#endif
