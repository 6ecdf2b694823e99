// The simulated chi-bar-square p-value of LSMESTIMATE's constrained joint
// tests (UPPER JOINT and JOINT(BOUNDS=)) and its seed: without SEED= the
// seed comes from the clock and a note gives it; SEED= with that value, or
// any value given twice, gives the same p-values to the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_chibar_seed_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;

// The bits of each constrained test's p-value, and the log.
struct Outcome {
  std::vector<uint64_t> bits;
  std::string log;
};

Outcome run(const std::string& name, const std::string& seed) {
  Outcome o;
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      name,
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial ddfm=none; random intercept / subject=herd;"
      "lsmestimate period 'p2 - p3' 0 1 -1 0, 'p3 - p4' 0 0 1 -1 / upper joint" + seed + ";"
      "lsmestimate period 'p2 - p3' 0 1 -1 0, 'p3 - p4' 0 0 1 -1 / joint(bounds=0.3 0.3)" + seed + "; run;",
      qortest::sharedPath("data"), &status, &o.log);
  EXPECT_EQ(status, 0) << name << o.log;
  for (int k = 0; k < 2; k++) {
    const OutputTable* t = d.findTable("LSMFTest", k);
    if (!t) {
      ADD_FAILURE() << name << " has no joint test " << k;
      continue;
    }
    const double p = cell(t, 0, "ProbChibarSq");
    EXPECT_GT(p, 0) << name << " test " << k;
    EXPECT_LT(p, 1) << name << " test " << k;
    uint64_t b = 0;
    std::memcpy(&b, &p, sizeof b);
    o.bits.push_back(b);
  }
  return o;
}

TEST(TarnvelChibarSeed, TheClockSeedIsNotedAndSeedReproducesEveryPValue) {
  const Outcome clock = run("chibar_clock", "");
  const std::string note = "The seed for constrained joint tests is taken from the clock: ";
  const size_t at = clock.log.find(note);
  ASSERT_NE(at, std::string::npos) << clock.log;
  const std::string seed = std::to_string(std::stoll(clock.log.substr(at + note.size())));
  const Outcome again = run("chibar_noted_seed", " seed=" + seed);
  EXPECT_EQ(again.bits, clock.bits) << "seed " << seed;
  EXPECT_EQ(again.log.find(note), std::string::npos);
  const Outcome a = run("chibar_seed_a", " seed=4711"), b = run("chibar_seed_b", " seed=4711");
  EXPECT_EQ(a.bits, b.bits);
}

}  // namespace

}  // namespace tarnvel_lsmeans_chibar_seed_test
