// The Coef table of the E options: the coefficient rows of a statement over
// the fixed-effect parameters, one table row per parameter, one column per
// coefficient row.
#include <cstdio>
#include <string>
#include <vector>

#include "names/tvl_names.h"
#include "output/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "output/tvl_table_builder.h"
#include "postfit/tvl_postfit.h"
#include "state/tvl_state.h"

void tvlCoefTable(TvlProcState* s, const std::string& title, const double* rows, int32_t k, int64_t p) {
  if (k <= 0 || p <= 0) return;
  std::vector<double> cells((size_t)k, 0.0);
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, title.c_str(), (int64_t)title.size(), "Coef", -1);
  tvlParmNameColumns(s, b);
  TvlParameterWalk names;
  names.define(s, b);
  char name[32];
  for (int32_t i = 0; i < k; i++) {
    std::snprintf(name, sizeof name, "Row%d", (int)i + 1);
    tvltadg(b, &cells[(size_t)i], name, (int64_t)std::char_traits<char>::length(name), 0, name, "Row");
  }
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Coef");
  for (int64_t j = 0; j < p; j++) {
    names.to(s, j);
    for (int32_t i = 0; i < k; i++) cells[(size_t)i] = rows[(int64_t)i * p + j];
    tvltput(b);
  }
  tvltcls(b);
  names.release();
}
