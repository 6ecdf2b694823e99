// The comparison engine on hand-filled contexts: preparation, the critical
// value of every single-step method against the references and the closed
// forms, the failures and what their reports name, display precision, the
// ordering of the means, the homogeneous ranges and the lines layout.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "means_support.h"
#include "qor/comparisons/means_compare.h"
#include "qor/distributions/f_quantile.h"
#include "qor/distributions/normal.h"
#include "qor/distributions/range_distributions.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

using meanstest::num;
using meanstest::reference;

// A context over caller-owned arrays.
struct Fixture {
  // These vectors own the memory that the context points into, so they must outlive every use of c
  // and must not be resized after construction. Moving a Fixture keeps the buffers and therefore
  // the pointers, but a copy would still point into the arrays of its source.
  std::vector<double> nobs, size, mean;
  std::vector<std::vector<char>> labels;
  std::vector<char*> labelPointers;
  std::vector<int32_t> lengths, lineEnd;
  MeansCompareContext c;

  // counts are the numbers of observations and sizes the weights of the levels. Without counts the
  // two are equal.
  Fixture(const std::vector<double>& sizes, const std::vector<double>& means, double mse, double df,
          std::vector<double> counts = {}) {
    // The engine reads more fields than are filled here. Zeroing makes the rest start from a known
    // state, which works only while the context is a plain structure.
    std::memset(&c, 0, sizeof c);
    size = sizes;
    nobs = counts.empty() ? sizes : counts;
    mean = means;
    const size_t k = sizes.size();
    lengths.assign(k, 8);
    lineEnd.assign(k, 0);
    for (size_t i = 0; i < k; i++) {
      // Labels are A, B, C and so on, padded with blanks to the length of 8 given in lengths, plus
      // a terminating zero.
      labels.emplace_back(9, ' ');
      labels.back()[0] = (char)('A' + i);
      labels.back()[8] = 0;
    }
    for (auto& l : labels) labelPointers.push_back(l.data());
    c.alpha = 0.05;
    c.level_nobs = nobs.data();
    c.level_size = size.data();
    c.level_mean = mean.data();
    c.level_count = (int32_t)k;
    c.level_label = labelPointers.data();
    c.level_label_len = lengths.data();
    c.line_end = lineEnd.data();
    c.mse = mse;
    c.error_df = df;
    c.kratio = 100;
    c.effect_name = "g";
    // The first level is the control unless a test sets another.
    c.control_two = c.control_upper = c.control_lower = 0;
  }
};

// Builds a context from the reference fit, so that the engine is tested without running a
// procedure. The error mean square and its degrees of freedom come from means_fit.csv, the sizes
// and means from means_levels.csv.
Fixture fromReference(const std::string& refCase) {
  const auto fit = reference("means_fit.csv", {{"case", refCase}});
  std::string effect = fit[0].at("effect");
  std::vector<double> sizes, means;
  int control = 0;
  // warpbreaks_e differs from warpbreaks only in its fit row, so it borrows the levels of that
  // case.
  for (const auto& r : reference("means_levels.csv", {{"case", refCase == "warpbreaks_e" ? "warpbreaks" : refCase},
                                                     {"effect", effect}})) {
    // Taken before the push, the current size is the index the level is about to get.
    if (r.at("level") == (refCase == "chickwts" ? "casein" : "L")) control = (int)sizes.size();
    sizes.push_back(num(r, "n"));
    means.push_back(num(r, "mean"));
  }
  Fixture f(sizes, means, num(fit[0], "mse"), num(fit[0], "error_df"));
  f.c.effect_f = num(fit[0], "effect_f");
  f.c.control_two = f.c.control_upper = f.c.control_lower = control;
  return f;
}

// Translates the method names of the reference files; an unknown name gives -1.
int32_t methodCode(const std::string& m) {
  const struct {
    const char* name;
    int32_t code;
  } codes[] = {{"t", MC_T},         {"tukey", MC_TUKEY},       {"gabriel", MC_GABRIEL},  {"smm", MC_SMM},
               {"sidak", MC_SIDAK}, {"bon", MC_BON},           {"scheffe", MC_SCHEFFE}, {"dunnett", MC_DUNNETT},
               {"dunnettu", MC_DUNNETTU}, {"dunnettl", MC_DUNNETTL}, {"waller", MC_WALLER}};
  for (const auto& c : codes)
    if (m == c.name) return c.code;
  return -1;
}

// Waller-Duncan's bracketing stops at 1e-5; every other quantile is exact to
// the references' 1e-9.
double tolerance(int32_t code) { return code == MC_WALLER ? 5e-5 : 1e-9; }

TEST(MeansEngine, PreparationCountsSizesAndDropsEmptyLevels) {
  qortest::runInStep([] {
    Fixture f({0, 5, 5}, {1, 2, 3}, 1, 10);
    zmceknt(&f.c);
    EXPECT_EQ(f.c.active_levels, 2);
    EXPECT_EQ(f.c.equal_sizes, 0);  // the first level's size is 0
    // The empty level is left out: 2 / (1/5 + 1/5) = 5.
    EXPECT_EQ(f.c.harmonic_size, 5);
    EXPECT_EQ(f.c.max_size, 5);
    // An empty level gets the lowest possible mean, so a descending sort puts it behind the real
    // ones.
    EXPECT_EQ(f.c.level_mean[0], -DBL_MAX);
    ASSERT_EQ(f.c.size_class_count, 1);
    EXPECT_EQ(f.c.size_class_freq[0], 2);
    EXPECT_EQ(f.c.weights_differ, 0);

    // The third level has 5 observations but a weight of 4, which is what sets weights_differ and
    // writes the message counted below.
    Fixture g({4, 2, 4, 1}, {1, 2, 3, 4}, 1, 10, {4, 2, 5, 1});
    // The log is emptied so that the count covers this call alone.
    qortest::clearLog();
    zmceknt(&g.c);
    EXPECT_EQ(g.c.equal_sizes, 0);
    EXPECT_DOUBLE_EQ(g.c.harmonic_size, 2.0);  // 4 / (1/4 + 1/2 + 1/4 + 1)
    ASSERT_EQ(g.c.size_class_count, 3);
    // Size 4 occurs twice among 4, 2, 4, 1, so there are three classes for four levels.
    const double classes[] = {4, 2, 1}, freq[] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(g.c.size_class[i], classes[i]);
      EXPECT_EQ(g.c.size_class_freq[i], freq[i]);
    }
    EXPECT_EQ(g.c.weights_differ, 1);
    EXPECT_EQ(meanstest::count(183, 115), 1);
    // The labels are 8 long, but their trailing blanks do not count towards the width.
    EXPECT_EQ(g.c.label_width, 1);

    Fixture e({3, 3, 3}, {1, 2, 3}, 1, 10);
    zmceknt(&e.c);
    EXPECT_EQ(e.c.equal_sizes, 1);
    EXPECT_EQ(e.c.harmonic_size, 3);
  });
}

TEST(MeansEngine, CriticalValuesEqualTheReferences) {
  qortest::runInStep([] {
    for (const char* refCase : {"chickwts", "warpbreaks", "warpbreaks_e"}) {
      Fixture f = fromReference(refCase);
      zmceknt(&f.c);
      for (const auto& r : reference("means_critical.csv", {{"case", refCase}})) {
        const int32_t code = methodCode(r.at("method"));
        const std::string& kind = r.at("kind");
        // A kind other than clm and cldiff is taken as lines.
        const int32_t k = kind == "clm" ? MC_KIND_MEANS : kind == "cldiff" ? MC_KIND_DIFFERENCES : MC_KIND_LINES;
        SCOPED_TRACE(std::string(refCase) + " " + r.at("method") + " " + kind);
        // A unit other than 1 separates the two results: msd has to come out as twice crit, which
        // a unit of 1 could not show.
        f.c.se_unit = 2;
        ASSERT_EQ(zmccrit(&f.c, k, code), 1);
        const double tol = tolerance(code);
        // The tolerance is relative, since it is multiplied by the reference value.
        EXPECT_NEAR(f.c.crit_raw, num(r, "crit_raw"), tol * num(r, "crit_raw"));
        EXPECT_NEAR(f.c.crit, num(r, "crit"), tol * num(r, "crit"));
        EXPECT_DOUBLE_EQ(f.c.msd, f.c.crit * 2);
      }
    }
  });
}

// The studentized range quantiles of the multistage methods' stages, at the
// stage levels of the references and the error df of each case.
TEST(MeansEngine, StageQuantilesEqualTheReferences) {
  for (const char* refCase : {"chickwts", "warpbreaks", "warpbreaks_e"}) {
    const double df = num(reference("means_fit.csv", {{"case", refCase}})[0], "error_df");
    for (const char* method : {"duncan", "snk", "regwq"})
      for (const auto& r : reference("means_stages.csv", {{"case", refCase}, {"method", method}})) {
        RangeDistRequest q;
        std::memset(&q, 0, sizeof q);
        q.mode = RANGE_MODE_QUANTILE;
        // The reference gives the upper tail level of the stage, while the request takes the
        // cumulative probability.
        q.probability = 1 - num(r, "alpha_p");
        // The number of means that the stage spans.
        q.count = (int32_t)num(r, "p");
        q.df = df;
        ASSERT_EQ(zprbmrg(&q), 0);
        EXPECT_NEAR(q.quantile, num(r, "quantile"), 1e-9 * num(r, "quantile"))
            << refCase << " " << method << " p " << r.at("p");
      }
  }
}

// The expected values follow from the number of comparisons. Four means give 4 intervals for means
// and 4 * 3 / 2 = 6 differences, hence a / 4 and a / 6. zqunf takes the upper tail probability,
// and the root of an F quantile with 1 numerator df is the two-sided t quantile. Scheffe uses 4
// numerator df for means and 3 for differences, and only its crit carries that factor under the
// root. The 14 error df are 3 + 4 + 5 + 6 observations less 4 means.
TEST(MeansEngine, TAndFBasedValuesAreTheClosedForms) {
  qortest::runInStep([] {
    Fixture f({3, 4, 5, 6}, {1, 2, 3, 4}, 2, 14);
    zmceknt(&f.c);
    const double a = 0.05;
    const struct {
      int32_t code, kind;
      double raw, crit;
    } cases[] = {
        {MC_T, MC_KIND_LINES, std::sqrt(zqunf(a, 1, 14)), std::sqrt(zqunf(a, 1, 14))},
        {MC_BON, MC_KIND_MEANS, std::sqrt(zqunf(a / 4, 1, 14)), std::sqrt(zqunf(a / 4, 1, 14))},
        {MC_BON, MC_KIND_DIFFERENCES, std::sqrt(zqunf(a / 6, 1, 14)), std::sqrt(zqunf(a / 6, 1, 14))},
        {MC_SIDAK, MC_KIND_DIFFERENCES, std::sqrt(zqunf(1 - std::pow(1 - a, 1.0 / 6), 1, 14)),
         std::sqrt(zqunf(1 - std::pow(1 - a, 1.0 / 6), 1, 14))},
        {MC_SCHEFFE, MC_KIND_MEANS, std::sqrt(zqunf(a, 4, 14)), std::sqrt(4 * zqunf(a, 4, 14))},
        {MC_SCHEFFE, MC_KIND_DIFFERENCES, std::sqrt(zqunf(a, 3, 14)), std::sqrt(3 * zqunf(a, 3, 14))},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      f.c.se_unit = 1;
      ASSERT_EQ(zmccrit(&f.c, c.kind, c.code), 1);
      EXPECT_NEAR(f.c.crit_raw, c.raw, 1e-12);
      EXPECT_NEAR(f.c.crit, c.crit, 1e-12);
    }
  });
}

// Two levels at the error df of a million observations: one difference, so
// the range, maximum-modulus and Dunnett quantiles are t quantiles (from the
// Cornish-Fisher series, exact to rounding at this df).
TEST(MeansEngine, TwoLevelsAtManyDfGiveTheTQuantiles) {
  qortest::runInStep([] {
    const double df = 999800;
    // The t quantile as the normal quantile plus correction terms in 1/df and 1/df squared. For p
    // = 0.975 the first correction is about 2.4e-6, far above the tolerance of 1e-12, so the
    // normal quantile alone would not do.
    auto t = [&](double p) {
      const double z = zprobit(p), z2 = z * z;
      return z + z * (z2 + 1) / (4 * df) + z * ((5 * z2 + 16) * z2 + 3) / (96 * df * df);
    };
    Fixture f({5000, 7000}, {1, 2}, 1, df);
    zmceknt(&f.c);
    // The 5 percent are split over both tails for the two-sided methods and lie in one tail for
    // dunnettu and dunnettl.
    const double two = t(0.975), one = t(0.95);
    // Only Tukey has two different values: the raw one is a studentized range quantile, sqrt(2)
    // times the t quantile, and crit is that value divided by sqrt(2).
    const struct {
      int32_t code;
      double raw, crit;
    } cases[] = {{MC_TUKEY, std::sqrt(2.0) * two, two}, {MC_SMM, two, two},         {MC_GABRIEL, two, two},
                 {MC_DUNNETT, two, two},                {MC_DUNNETTU, one, one},     {MC_DUNNETTL, one, one}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      f.c.se_unit = 1;
      ASSERT_EQ(zmccrit(&f.c, MC_KIND_DIFFERENCES, c.code), 1);
      EXPECT_NEAR(f.c.crit_raw, c.raw, 1e-12 * c.raw);
      EXPECT_NEAR(f.c.crit, c.crit, 1e-12 * c.crit);
    }
  });
}

TEST(MeansEngine, FailuresLeaveTheCriticalValueAndNameTheLevelTried) {
  qortest::runInStep([] {
    // letter, parameter and level are what zmcFailureTerms has to report. A letter of 0 means that
    // it has nothing to report and returns false.
    struct Case {
      std::vector<double> sizes;
      double alpha;
      int32_t code, kind;
      char letter;
      int32_t parameter;
      double level;
    };
    // The Sidak level of three differences at alpha 1, which works out to 1.
    const double sidak1 = 1 - std::pow(0.0, 1.0 / 3);
    // An alpha of 1 drives every method except Waller-Duncan to a level of 1, where no quantile is
    // found. The parameter depends on the method: with four levels Gabriel counts 4 * 3 / 2 = 6
    // pairs even for means, SMM counts the two means that are not empty, and Dunnett counts the
    // two comparisons with the control.
    const Case cases[] = {
        {{3, 3, 3}, 1, MC_T, MC_KIND_LINES, 'F', 1, 1},
        {{3, 3}, 1, MC_BON, MC_KIND_DIFFERENCES, 'F', 1, 1},  // a / c = 1
        {{3, 3, 3}, 1, MC_SIDAK, MC_KIND_DIFFERENCES, 'F', 1, sidak1},
        {{3, 3, 3}, 1, MC_SCHEFFE, MC_KIND_MEANS, 'F', 3, 1},
        {{3, 3, 3}, 1, MC_TUKEY, MC_KIND_LINES, 'Q', 3, 1},
        {{3, 0, 3}, 1, MC_SMM, MC_KIND_MEANS, 'M', 2, 1},  // the empty level does not count
        {{3, 3, 3, 3}, 1, MC_GABRIEL, MC_KIND_MEANS, 'M', 6, 1},
        {{3, 3, 3}, 1, MC_DUNNETT, MC_KIND_DIFFERENCES, 'D', 2, 1},
        {{3, 3}, 0.05, MC_WALLER, MC_KIND_LINES, 0, 0, 0},  // two levels: no Waller-Duncan value
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      Fixture f(c.sizes, std::vector<double>(c.sizes.size(), 1.0), 1, 10);
      f.c.alpha = c.alpha;
      f.c.effect_f = 3;
      zmceknt(&f.c);
      // Marker values, set after the preparation. A failed call has to leave both as they are and
      // only turn crit_raw into NaN.
      f.c.crit = 7;
      f.c.msd = 8;
      EXPECT_EQ(zmccrit(&f.c, c.kind, c.code), 0);
      EXPECT_TRUE(std::isnan(f.c.crit_raw));
      EXPECT_EQ(f.c.crit, 7);
      EXPECT_EQ(f.c.msd, 8);
      char letter = 0;
      int32_t parameter = 0;
      double level = 0;
      const bool named = zmcFailureTerms(&f.c, c.kind, c.code, &letter, &parameter, &level);
      EXPECT_EQ(named, c.letter != 0);
      if (!named) continue;
      EXPECT_EQ(letter, c.letter);
      EXPECT_EQ(parameter, c.parameter);
      EXPECT_DOUBLE_EQ(level, c.level);
    }
  });
}

// No reference value is used here. The test only requires that the value for equal sizes exceeds
// that of a single comparison and that unequal sizes give a different one.
TEST(MeansEngine, DunnettWithUnequalSizesCountsTheControlOnceLess) {
  qortest::runInStep([] {
    // Sizes 4, 4, 2: the control (size 4) leaves one comparison of its class.
    Fixture f({4, 4, 2}, {1, 2, 3}, 1, 20);
    zmceknt(&f.c);
    f.c.se_unit = 1;
    ASSERT_EQ(zmccrit(&f.c, MC_KIND_DIFFERENCES, MC_DUNNETT), 1);
    const double twoClasses = f.c.crit_raw;
    // Equal sizes give the usual equicorrelated (rho = 1/2) value, larger
    // than the value of one comparison alone (the t quantile).
    Fixture e({4, 4, 4}, {1, 2, 3}, 1, 20);
    zmceknt(&e.c);
    ASSERT_EQ(zmccrit(&e.c, MC_KIND_DIFFERENCES, MC_DUNNETT), 1);
    EXPECT_GT(e.c.crit_raw, std::sqrt(zqunf(0.05, 1, 20)));
    EXPECT_NE(twoClasses, e.c.crit_raw);
  });
}

// Four significant digits are asked for throughout. 9.9996 rounds up to 10.00 and so needs width 5
// with 2 decimals, and -1 needs 6 for -1.000. 1e11 has twelve digits and does not fit, so the
// width stays at the limit of 10. Zero and a missing value both give width 1 without decimals.
TEST(MeansPrecision, SignificantDigitsWidthsAndRounding) {
  const struct {
    double x;
    int32_t maxWidth, width, decimals;
  } one[] = {{-1, 10, 6, 3}, {0.05, 10, 6, 5}, {1e11, 10, 10, 99}, {9.9996, 10, 5, 2}, {0, 10, 1, 0},
             {std::nan(""), 10, 1, 0}};
  for (const auto& c : one) {
    // The starting values are impossible results, so an output that was never written shows up.
    int32_t w = -1, d = -1;
    zpsig(4, c.maxWidth, &w, &d, c.x);
    EXPECT_EQ(w, c.width) << c.x;
    EXPECT_EQ(d, c.decimals) << c.x;
  }
  // Two values share one format here. For 50 and 1.2 the three decimals are those that 1.200 needs
  // for four digits.
  const struct {
    double g, h;
    int32_t width, decimals;
    double unit;
  } two[] = {{50, 1.2, 7, 3, 1},       {0.5, 0.01, 7, 5, 0.01}, {99.99, 0.0499, 9, 5, 0.01}, {1000, 1, 9, 3, 1},
             {0, 0, 1, 0, 1000},       {123456789, 12.3, 10, 99, 0}, {12345.678, 0.001234, 10, 3, 1}};
  for (const auto& c : two) {
    int32_t w = -1, d = -1;
    double unit = -1;
    const double back = zpsig2(4, 10, &w, &d, &unit, c.g, c.h);
    EXPECT_EQ(w, c.width) << c.g << " " << c.h;
    EXPECT_EQ(d, c.decimals) << c.g << " " << c.h;
    EXPECT_NEAR(unit, c.unit, 1e-12 * c.unit) << c.g << " " << c.h;
    // The unit is handed back twice, as the return value and through the pointer.
    EXPECT_EQ(back, unit);
  }
  // The width grows at the powers of ten, and a minus sign takes a place of its own: -10 needs 3.
  const struct {
    double v;
    int32_t width;
  } vec[] = {{999999, 6}, {1000000, 7}, {0, 1}, {9, 1}, {10, 2}, {-10, 3}};
  for (const auto& c : vec) {
    int32_t w = 0, d = 0;
    zvbest(6, &c.v, 0, 0, 1, &w, &d, nullptr);
    EXPECT_EQ(w, c.width) << c.v;
  }
  // With only a missing value there is nothing to measure, and the caller's width and decimals
  // have to survive.
  int32_t w = 4, d = 2;
  const double missing = qorMissing();
  zvbest(6, &missing, 0, 0, 1, &w, &d, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(d, 2);
}

// The order of equal means depends on the exchanges made. Sorting 1, 1, 2 ends with B before A,
// while 3, 3, 1 is already in order and keeps A before B. Code that relies on the order of ties
// has to expect both.
TEST(MeansPrecision, SortingDescendingDoesNotKeepTiesInOrder) {
  Fixture f({1, 2, 3}, {1, 1, 2}, 1, 1, {10, 20, 30});
  zmcsort(&f.c);
  EXPECT_EQ(f.c.level_mean[0], 2);
  EXPECT_EQ(f.c.level_label[0][0], 'C');
  EXPECT_EQ(f.c.level_label[1][0], 'B');  // B before A
  EXPECT_EQ(f.c.level_label[2][0], 'A');
  // Counts and sizes have to travel with their means: B brings its 20 observations and A its size
  // of 1.
  EXPECT_EQ(f.c.level_nobs[1], 20);
  EXPECT_EQ(f.c.level_size[2], 1);
  Fixture s({1, 2, 3}, {3, 3, 1}, 1, 1);
  zmcsort(&s.c);
  EXPECT_EQ(s.c.level_label[0][0], 'A');
  EXPECT_EQ(s.c.level_label[1][0], 'B');
}

// The homogeneous ranges with a single critical difference.
std::vector<int32_t> lineEnds(const std::vector<double>& means, double msd) {
  // Expects the means in descending order, because nothing is sorted here. The preparation is
  // skipped too, which is why active_levels and msd are set by hand. Element i of the result is
  // the index of the last mean that is still homogeneous with mean i.
  Fixture f(std::vector<double>(means.size(), 2), means, 1, 10);
  f.c.active_levels = (int32_t)means.size();
  f.c.msd = msd;
  zmcLineEnds(&f.c, false);
  return f.lineEnd;
}

TEST(MeansLines, HomogeneousRanges) {
  EXPECT_EQ(lineEnds({5, 5, 5, 5}, 0.1), (std::vector<int32_t>{3, 3, 3, 3}));
  EXPECT_EQ(lineEnds({7}, 1), (std::vector<int32_t>{0}));
  EXPECT_EQ(lineEnds({3, 2, 1}, 1), (std::vector<int32_t>{1, 2, 2}));  // a difference equal to msd joins
  EXPECT_EQ(lineEnds({3, 2, 1}, 0.999), (std::vector<int32_t>{0, 1, 2}));
  // 10 - 8 = 2 equals msd, so the range of the first mean ends at index 2. 8 - 1 = 7 exceeds it,
  // so the last mean stands alone.
  EXPECT_EQ(lineEnds({10, 9, 8, 1}, 2), (std::vector<int32_t>{2, 2, 2, 3}));
  // A missing criterion is never homogeneous.
  EXPECT_EQ(lineEnds({1, 1}, qorMissing()), (std::vector<int32_t>{0, 1}));
}

// Lays out given line ends without computing them from means, so each test can state the ranges it
// needs. It owns the layout and frees it on destruction, so an object must not be copied.
struct Laid {
  Fixture f;
  MeansLineLayout layout;
  int32_t ok;
  explicit Laid(const std::vector<int32_t>& ends)
      : f(std::vector<double>(ends.size(), 1), std::vector<double>(ends.size(), 0), 1, 1) {
    f.c.active_levels = (int32_t)ends.size();
    for (size_t i = 0; i < ends.size(); i++) {
      f.lineEnd[i] = ends[i];
      // Falling means, so that the levels are in the order the layout expects.
      f.mean[i] = -(double)i;
    }
    ok = zmcLayout(&f.c, &layout);
  }
  ~Laid() {
    // A layout that failed is not freed.
    if (ok) zmcLayoutFree(&layout);
  }
  // Row 2i belongs to mean i, and the odd rows lie between two means. The string is exactly one
  // character per column wide.
  std::string row(int32_t r) const {
    std::string s((size_t)layout.columnCount, ' ');
    zmcLayoutRow(&layout, r, &s[0]);
    return s;
  }
};

TEST(MeansLines, LayoutOfTheLetters) {
  {
    // The third mean also ends at index 2, so its range lies within that of the second and gets no
    // line of its own.
    Laid three({1, 2, 2});  // A over means 0 and 1, B over 1 and 2
    ASSERT_EQ(three.ok, 1);
    ASSERT_EQ(three.layout.columnCount, 2);
    EXPECT_EQ(three.row(0), " A");
    EXPECT_EQ(three.row(2), "BA");
    EXPECT_EQ(three.row(4), "B ");
    ASSERT_EQ(three.layout.lineCount, 2);
    EXPECT_EQ(three.layout.lines[0].first, 1);  // B, first column
    EXPECT_EQ(three.layout.lines[0].column, 1);
    EXPECT_EQ(three.layout.lines[1].first, 0);  // A, second column
    EXPECT_EQ(three.layout.lines[1].column, 2);
  }
  {
    // Lines that do not overlap share a column. The blank row between them shows that A and B are
    // not joined.
    Laid separate({0, 1});
    EXPECT_EQ(separate.layout.columnCount, 1);
    EXPECT_EQ(separate.row(0), "A");
    EXPECT_EQ(separate.row(1), " ");
    EXPECT_EQ(separate.row(2), "B");
  }
  {
    Laid contained({2, 2, 2});
    EXPECT_EQ(contained.layout.lineCount, 1);
    // Row 3 lies between the second and third mean and still carries the letter, because the line
    // runs through it.
    EXPECT_EQ(contained.row(3), "A");
  }
  {
    std::vector<int32_t> ends(60);
    for (int i = 0; i < 60; i++) ends[(size_t)i] = i;
    Laid sixty(ends);
    ASSERT_EQ(sixty.ok, 1);
    EXPECT_EQ(sixty.layout.lineCount, 60);
    // Mean 59 is shown in row 2 * 59 = 118.
    EXPECT_EQ(sixty.row(118), "y");  // the 60th line's letter
    EXPECT_EQ(sixty.f.c.letter_index, 60);
    ends.push_back(60);
    Laid more(ends);
    EXPECT_EQ(more.ok, 0);  // a 61st line
  }
  // Letters count from 1. The digits begin at 26, after 25 capitals, and the small letters at 36,
  // so y, 24 places after a, is number 60 and the last one available.
  EXPECT_EQ(zmcLineLetter(1), 'A');
  EXPECT_EQ(zmcLineLetter(26), '0');
  EXPECT_EQ(zmcLineLetter(36), 'a');
}

}  // namespace
