// The generic build of the twice-built kernels.
#include <cmath>

#include "la_kernels_internal.h"
#include "qor/numerics/la_status.h"

namespace la_generic {
#include "la_kernels_body.h"
}  // namespace la_generic

const LaKernels laGenericKernels = {la_generic::FactorL,       la_generic::FactorSingle, la_generic::InverseTriang,
                                    la_generic::SubtractMatrix, la_generic::DsyrDscal,   la_generic::OuterProd,
                                    la_generic::Dgemdmv};
