// Structure names for ModelInfo and the status of the convergence codes.
#include <string>

#include "model/nrv_typeload.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_cov_struct.h"
#include "tables/nrv_convergence.h"

namespace {

TEST(ModelTables, StructureNames) {
  struct NameCase {
    int code, order, dim;
    int message;
  };
  const NameCase cases[] = {
      {1, 1, 2, 117},  {2, 1, 3, 118},          {3, NRV_UNBANDED, 4, 673}, {3, 2, 4, 672},
      {3, 4, 4, 673},  {6, 1, 3, 690},          {6, NRV_UNBANDED, 3, 691}, {21, 2, 3, 624},
      {21, 3, 3, 625}, {7, NRV_SP_POW, 1, 676}, {7, NRV_SP_LEAR, 1, 699},  {7, NRV_SP_SPHGA, 1, 689},
      {4, 1, 3, 674},  {14, 2, 4, 696},         {24, 1, 6, 628},           {8, 0, 1, 692},
      {7, 16, 1, 0},   {25, 1, 1, 0},           {0, 1, 1, 0},
  };
  for (const NameCase& c : cases) {
    NrvCovStruct d{};
    d.code = c.code;
    d.order = c.order;
    d.dim = c.dim;
    EXPECT_EQ(nrvCovStructMessage(&d), c.message) << c.code << " " << c.order;
  }
  // The name as the table shows it: the catalog text, the rest of the buffer blank.
  std::string name;
  ASSERT_EQ(qortest::runInStep([&] {
    NrvCovStruct d{};
    d.code = NRV_COV_UN;
    d.order = 2;
    d.dim = 4;
    char buffer[64];
    int64_t n = TypeLoad(buffer, sizeof buffer, &d);
    name.assign(buffer, (size_t)n);
    EXPECT_EQ(buffer[63], ' ');
    d.code = 30;
    EXPECT_EQ(TypeLoad(buffer, sizeof buffer, &d), 0);
  }), 0);
  EXPECT_EQ(name, "Banded Unstructured");
}

TEST(ModelTables, ConvergenceStatusOfEachCode) {
  const int expected[] = {1, 0, 1, 1, 1, 0, 2, 2};  // codes -1 to 6
  for (int code = -1; code <= 6; code++) EXPECT_EQ(nrvConvergenceStatus(code), expected[code + 1]) << code;
  EXPECT_EQ(nrvConvergenceReason(4), 69);
}

// The reason text of each code the fit reports: the optimizer's results and
// the display codes of a fit stopped by its objective.
TEST(ModelTables, ConvergenceReasonTextOfEachCode) {
  const struct {
    int code;
    const char* words;
  } cases[] = {{0, "criteria met."},          {1, "iteration limit"},  {3, "ridge"},
               {4, "final Hessian is not"},   {5, "outside the parameter bounds"},
               {6, "could not be evaluated"}};
  EXPECT_EQ(qortest::runInStep([&] {
              for (const auto& k : cases) {
                char text[101] = {0};
                int64_t n = xpmstr(text, 100, 337, nrvConvergenceReason(k.code));
                ASSERT_GT(n, 0) << k.code;
                EXPECT_NE(std::string(text, (size_t)n).find(k.words), std::string::npos) << k.code << ": " << text;
              }
            }),
            0);
}

}  // namespace
