// Generic build of the routines that exist twice.
#include <cmath>
#include <cstdint>

#include "qor/numerics/numeric_helpers.h"
#include "qor/numerics/small_kernels.h"

#define SMALL_KERNELS_NS nkgeneric
#include "small_kernels_body.h"

const SmallKernels nkGenericKernels = {
    nkgeneric::zvxay1j,        nkgeneric::zvme111,           nkgeneric::zvz111,
    nkgeneric::directProduct, nkgeneric::getLogDeterminant, nkgeneric::scaledLuFactor,
};
