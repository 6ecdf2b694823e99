// The references of these tests (dpotrf, dpotri, dsyrk) run on one BLAS thread:
// the engine's own threads are what is under test, and BLAS's threads are not
// visible to the thread sanitizer.
#include <cblas.h>
#include <gtest/gtest.h>

namespace {
struct SerialBlas : ::testing::Environment {
  void SetUp() override { openblas_set_num_threads(1); }
};
const auto* const kSerialBlas = ::testing::AddGlobalTestEnvironment(new SerialBlas);
}  // namespace
