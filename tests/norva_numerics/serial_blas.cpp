// The dense references of these tests are small: one BLAS thread keeps them fast
// on a loaded machine.
#include <cblas.h>

namespace {
struct SerialBlas {
  SerialBlas() { openblas_set_num_threads(1); }
} serialBlas;
}  // namespace
