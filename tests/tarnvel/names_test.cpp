// Labels of smoother effects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names/tvl_smoother_name.h"
#include "qor/effects/levelize_effect.h"
#include "random/tvl_random.h"

namespace {

struct Smoother {
  std::vector<std::string> names;
  std::vector<LevelizeEffect> effects;
  std::vector<TvlRandomEffect> blocks;
  Smoother(int32_t structure, std::vector<std::string> variables) : names(std::move(variables)) {
    effects.resize(names.size());
    blocks.resize(names.size());
    for (size_t k = 0; k < names.size(); k++) {
      effects[k] = LevelizeEffect{};
      effects[k].name = names[k].data();
      blocks[k] = TvlRandomEffect{};
      blocks[k].effect = &effects[k];
      blocks[k].structure = structure;
      blocks[k].effectCount = (int32_t)names.size();
    }
  }
};

TEST(TarnvelNames, SmootherLabels) {
  struct Case {
    int32_t structure;
    std::vector<std::string> variables;
    int32_t size;
    const char* text;
  } cases[] = {
      {TVL_COV_RSMOOTH, {"x", "y", "z"}, 40, "RSmooth(x, y, z)"},
      {TVL_COV_PSPLINE, {"time"}, 40, "P-Spline(time)"},
      // The room runs out: the list ends with ",..." and the parenthesis.
      {TVL_COV_RSMOOTH, {"x", "y", "z"}, 16, "RSmooth(x,...)"},
      {TVL_COV_RSMOOTH, {"alpha", "beta", "gamma"}, 24, "RSmooth(alpha, beta,...)"},
  };
  for (const Case& c : cases) {
    Smoother s(c.structure, c.variables);
    std::string buffer((size_t)c.size, '#');
    const int32_t n = tvlsnam(&buffer[0], c.size, s.blocks.data());
    const std::string want = c.text;
    EXPECT_EQ(n, (int32_t)want.size() + 1) << want;
    EXPECT_EQ(buffer.substr(0, want.size()), want);
    EXPECT_EQ(buffer.find_first_not_of(' ', want.size()), std::string::npos) << "not blank-padded: " << buffer;
  }
}

}  // namespace
