// The dense references of these tests are small: one BLAS thread keeps them fast
// on a loaded machine.
#include <cblas.h>

namespace norva_numerics_serial_blas {

namespace {
struct SerialBlas {
  SerialBlas() { openblas_set_num_threads(1); }
} serialBlas;
}  // namespace

}  // namespace norva_numerics_serial_blas
