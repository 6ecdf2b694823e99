// QuadForm picks its build once, from the same processor test as the vector
// kernels of the linear algebra.
#include <atomic>

#include "qor/linalg/vector_kernels.h"
#include "residuals/nrv_residuals.h"

namespace nrvqf_generic {
double QuadForm(const double* x, const double* S, int32_t n, double factor);
}

const NrvQuadFormFn nrvQuadFormGeneric = nrvqf_generic::QuadForm;

namespace {
std::atomic<NrvQuadFormFn> gQuadForm{nullptr};
}

extern "C" double QuadForm(const double* x, const double* S, int32_t n, double factor) {
  NrvQuadFormFn f = gQuadForm.load(std::memory_order_acquire);
  if (!f) {
    f = (nrvQuadFormWide && zvWideInUse()) ? nrvQuadFormWide : nrvQuadFormGeneric;
    gQuadForm.store(f, std::memory_order_release);
  }
  return f(x, S, n, factor);
}
