// The dispatcher and the descriptive tables on state fixtures: which codes
// print, the dimension rows, the k-d tree and knots of a smoother, the
// convergence status and the optimization information.
#include <gtest/gtest.h>

#include <limits>

#include "state/tvl_cov_codes.h"
#include "state/tvl_data_records.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/kd_tree.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_fit_statistics.h"
#include "tables_fixture.h"

using namespace tvlout;

namespace {
// The largest finite double stands for an absent bound: in BoundCounts a parameter with -kBig
// below and kBig above is unbounded.
const double kBig = 1.7976931348623157e+308;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(TvlDispatcher, CodesOfOtherRoutinesAndUnknownCodesPrintNothing) {
  StateFixture f;
  // A state from which ConvergenceStatus and the optimization table could be built.
  TvlOptInfo o{};
  f.s->optInfo = &o;
  char reason[] = "converged";
  f.s->convergenceReason = reason;
  f.s->convergenceReasonLength = 9;
  EXPECT_EQ(runCodes(f.s, {11, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 35, 39, 49, 50, 1000, -1}), 0);
  EXPECT_TRUE(qor::host::currentDocument().tables.empty());
  // The same state now yields both tables. This shows that the empty document above came from the
  // codes requested and not from a state with nothing to print.
  runCodes(f.s, {36, 16});
  EXPECT_EQ(qor::host::currentDocument().tables.size(), 2u);
}

TEST(TvlDispatcher, DimensionsRowsFollowTheMethodAndTheScale) {
  // Each case sets the method, the scale and the parameter counts, then lists the leading rows as
  // pairs of catalog text number and value. Text 222 counts the scales without a random-effects
  // method: 1, or 2 with the second scale. Under TVL_METHOD_PL, text 230 shows the G-side count.
  // Text 231 adds up the rest: a scale alone gives 1, and two R-side parameters with one extra
  // give 2 + 1 = 3. A count of zero has no row.
  struct Case {
    int32_t method;
    int32_t scale;
    int16_t secondScale;
    int64_t gSide, rSide;
    int16_t extra;
    std::vector<std::pair<int32_t, int64_t>> head;  // rows before "Columns in X"
  } cases[] = {
      {TVL_METHOD_NONE, 0, 0, 0, 0, 0, {}},
      {TVL_METHOD_NONE, 1, 0, 0, 0, 0, {{222, 1}}},
      {TVL_METHOD_NONE, 1, 1, 0, 0, 0, {{222, 2}}},
      {TVL_METHOD_PL, 1, 0, 3, 0, 0, {{230, 3}, {231, 1}}},
      {TVL_METHOD_PL, 0, 0, 2, 0, 0, {{230, 2}}},
      {TVL_METHOD_PL, 0, 0, 0, 2, 1, {{231, 3}}},
  };
  for (const Case& c : cases) {
    StateFixture f;
    f.s->method = c.method;
    f.s->scaleParameter = c.scale;
    f.s->secondScale = c.secondScale;
    f.s->gSideParmCount = c.gSide;
    f.s->rSideParms = c.rSide;
    f.s->extraRSide[1] = c.extra;
    f.s->xColumns = 7;
    f.s->q = 2;
    f.s->subjectCount = 15;
    f.s->maxSubjectSize = 4;
    runCodes(f.s, {4});
    const auto* t = table("Dimensions");
    ASSERT_NE(t, nullptr);
    // Four rows follow the leading ones whatever the case, so a case with an empty head still has
    // four rows.
    ASSERT_EQ(t->rows.size(), c.head.size() + 4) << c.method << " " << c.scale;
    for (size_t r = 0; r < c.head.size(); r++) {
      EXPECT_EQ(text(*t, r, "Descr"), catalogText(c.head[r].first));
      EXPECT_EQ(number(*t, r, "Value"), (double)c.head[r].second);
    }
    const size_t x = c.head.size();
    EXPECT_EQ(text(*t, x, "Descr"), catalogText(223));
    EXPECT_EQ(number(*t, x, "Value"), 7);
    EXPECT_EQ(text(*t, x + 1, "Descr"), catalogText(224));
    // The last of the four rows is the largest subject size, set to 4 above.
    EXPECT_EQ(number(*t, x + 3, "Value"), 4);
  }
  // Processed as one subject without per-subject counts: the observations used.
  StateFixture f;
  f.s->oneSubject = 1;
  f.s->nObsUsed = 56;
  // The size of 3 differs from the 56 observations on purpose: the last row must show 56, which
  // proves that the subject size was passed over.
  f.s->maxSubjectSize = 3;
  runCodes(f.s, {4});
  ASSERT_NE(table("Dimensions"), nullptr);
  EXPECT_EQ(number(*table("Dimensions"), 3, "Value"), 56);
}

namespace {

// A radial smoother of two variables over a k-d tree of the given nodes.
struct SmootherFixture {
  // The state, the blocks and the tree point into the members below, so the fixture has to outlive
  // each run and must not be copied or moved.
  StateFixture f;
  char nameX[2] = "x", nameY[2] = "y";
  LevelizeEffect effects[2]{};
  TvlRandomEffect blocks[2]{};
  TvlRSmooth radial{};
  KdTree tree{};
  TvlKdKnots kd{};
  TvlSmoothInfo info{};
  int32_t effectIndex[2] = {0, 1};
  // One factor per variable, in the order of effectIndex: 2 for x and 10 for y. Split values are
  // stored in scaled units and multiplied by the factor of their variable for display.
  double scale[2] = {2, 10};
  std::vector<double> split;
  std::vector<int64_t> low, high;
  std::vector<int32_t> dims;
  std::vector<double> knots;
  SmootherFixture(std::vector<int32_t> splitDims, std::vector<double> splits, std::vector<int64_t> lows,
                  std::vector<int64_t> highs)
      : split(splits), low(lows), high(highs), dims(splitDims) {
    effects[0].name = nameX;
    effects[1].name = nameY;
    for (int k = 0; k < 2; k++) {
      blocks[k].effect = &effects[k];
      blocks[k].structure = TVL_COV_RSMOOTH;
      // The count falls from 2 on the first block to 1 on the second, while both blocks share the
      // one radial record set below.
      blocks[k].effectCount = 2 - k;
      blocks[k].effectIndex = k;
      blocks[k].knots = &radial;
    }
    // The tree reads the member vectors and not the constructor's arguments, which are gone once
    // construction ends. All four vectors need one entry per node, because the node count comes
    // from the split dimensions alone.
    tree.nodes = (int64_t)dims.size();
    tree.splitDim = dims.data();
    tree.split = split.data();
    tree.low = low.data();
    tree.high = high.data();
    kd.tree = &tree;
    info.effectCount = 2;
    info.effectIndex = effectIndex;
    info.scale = scale;
    f.s->currentSmoother = blocks;
    f.s->kdKnots = &kd;
    f.s->smoothers = &info;
  }
};

}  // namespace

TEST(TvlDispatcher, KdTreeRows) {
  {
    // A split dimension of -1 marks a terminal node. Left and Right are then shown as -1 and the
    // split value as missing, although the stored children and split are 0.
    SmootherFixture one({-1}, {0}, {0}, {0});
    runCodes(one.f.s, {33});
    const auto* t = table("kdTree");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(text(*t, 0, "Effect"), "RSmooth(x, y)");
    EXPECT_EQ(number(*t, 0, "Node"), 0);
    EXPECT_EQ(number(*t, 0, "Left"), -1);
    EXPECT_EQ(number(*t, 0, "Right"), -1);
    EXPECT_EQ(text(*t, 0, "Split"), "TERMINAL");
    EXPECT_TRUE(at(*t, 0, "SplitValue").missing());
    EXPECT_NE(t->title().find("RSmooth(x, y)"), std::string::npos) << t->title();
  }
  // A split on the second variable is shown on its own scale.
  SmootherFixture three({1, -1, -1}, {0.25, 0, 0}, {1, 0, 0}, {2, 0, 0});
  runCodes(three.f.s, {33});
  const auto* t = table("kdTree");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  // Node 0 splits on dimension 1, counted from 0, which is the second variable, y.
  EXPECT_EQ(text(*t, 0, "Split"), "y");
  // The stored split 0.25 times the factor 10 of y gives 2.5; with the factor of x it would be
  // 0.5, so a mixed-up scale would show here.
  EXPECT_EQ(number(*t, 0, "SplitValue"), 2.5);
  EXPECT_EQ(number(*t, 0, "Left"), 1);
  EXPECT_EQ(number(*t, 0, "Right"), 2);
  // Nodes are numbered from 0 in storage order, so the third row is node 2, the upper child of the
  // root.
  EXPECT_EQ(number(*t, 2, "Node"), 2);
}

TEST(TvlDispatcher, KnotInfoListsTheKnotCoordinates) {
  SmootherFixture s({-1}, {0}, {0}, {0});
  // The coordinates lie knot after knot: (1, 2), (3, 4), (5, 6). The third knot must therefore
  // show x = 5 and y = 6; reading the array variable by variable would give x = 3 there.
  s.knots = {1, 2, 3, 4, 5, 6};
  s.radial.knots = s.knots.data();
  s.radial.knotCount = 3;
  s.radial.dim = 2;
  runCodes(s.f.s, {34});
  const auto* t = table("KnotInfo");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  // One column numbers the knots and one more follows for each variable of the smoother, named
  // after it.
  ASSERT_EQ(t->columns.size(), 3u);
  EXPECT_EQ(t->columns[1].name, "x");
  EXPECT_EQ(t->columns[2].templateColumn, "NumVar");
  EXPECT_EQ(number(*t, 2, "Knot"), 3);
  EXPECT_EQ(number(*t, 2, "x"), 5);
  EXPECT_EQ(number(*t, 2, "y"), 6);
}

TEST(TvlDispatcher, ConvergenceStatusHasPdGOnlyWithGBlocks) {
  StateFixture f;
  char reason[] = "Convergence criterion (GCONV=1E-8) satisfied.";
  f.s->convergenceReason = reason;
  // The text's length is handed over separately, so it has to be set again whenever the reason
  // changes.
  f.s->convergenceReasonLength = (int32_t)std::strlen(reason);
  f.s->convergenceStatus = 0;
  runCodes(f.s, {36});
  const auto* t = table("ConvergenceStatus");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columnIndex("pdG"), -1);
  EXPECT_EQ(text(*t, 0, "Reason"), reason);
  EXPECT_EQ(number(*t, 0, "Status"), 0);
  TvlMatrixCache cache{};
  // A single G block is enough for the pdG column to appear; the run before this one had no matrix
  // cache set here and lacked the column.
  cache.gBlockCount = 1;
  for (int16_t positive : {0, 1}) {
    cache.gPositive = positive;
    f.s->matrixCache = &cache;
    // The status differs from the 0 of the first run, so a value left over from the earlier table
    // would be noticed.
    f.s->convergenceStatus = 3;
    runCodes(f.s, {36});
    // The table is looked up anew after each run, because the old pointer belongs to the output of
    // the run before.
    t = table("ConvergenceStatus");
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->columnIndex("pdG"), 0);
    EXPECT_EQ(number(*t, 0, "pdG"), positive);
    EXPECT_EQ(number(*t, 0, "Status"), 3);
  }
}

TEST(TvlOptInfo, BoundCounts) {
  // Parameters: 0 fixed (bounds equal within 1e-16), 1 user lower bound,
  // 2 a lower bound of its own, 3 unbounded, 4 bounds 1e-15 apart.
  const double lower[] = {1, 0, 0, -kBig, 2};
  // In double precision 1 + 1e-17 rounds to exactly 1, so parameter 0 has identical bounds. 2 +
  // 1e-15 stays about 8.9e-16 above 2, which is wide enough for parameter 4 not to count as fixed.
  const double upper[] = {1 + 1e-17, kBig, kBig, kBig, 2 + 1e-15};
  // A missing value means that the user gave no bound for that parameter. The array covers the
  // first two parameters only, as userLowerCount says, so it must not be read for the other three.
  const double userLower[] = {kNaN, 0};
  TvlOptInfo o{};
  o.technique = 3;
  o.parmCount = 5;
  o.lower = lower;
  o.upper = upper;
  o.userLower = userLower;
  o.userLowerCount = 2;
  StateFixture f;
  f.s->optInfo = &o;
  f.s->xColumns = 3;
  runCodes(f.s, {16});
  const auto* t = table("OptInfo");
  ASSERT_NE(t, nullptr);
  // Each pair is the catalog number of a row's label and the text of its value, in table order.
  // Values are compared as text since the column also holds words, such as the name of the
  // technique.
  std::vector<std::pair<int32_t, std::string>> want = {
      {379, catalogText(154)}, {381, "5"}, {385, "1"}, {386, "1"}, {388, "3"}, {389, "2"}, {382, catalogText(384)}};
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t r = 0; r < want.size(); r++) {
    EXPECT_EQ(text(*t, r, "Descr"), catalogText(want[r].first)) << r;
    EXPECT_EQ(text(*t, r, "Value"), want[r].second) << r;
  }
  // Method 6 adds the starting values and the quadrature points; a profiled
  // scale its row.
  f.s->method = TVL_METHOD_QUAD;
  o.profileMode = 2;
  o.quadPoints = 7;
  // The user bound count goes to 0 as the bound arrays are dropped, so no count is left that
  // refers to the earlier bounds.
  o.userLowerCount = 0;
  o.lower = o.upper = nullptr;
  runCodes(f.s, {16});
  t = table("OptInfo");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> d = descriptions(*t);
  // The rows of interest are addressed from the end, which keeps the checks independent of how
  // many rows come before them. This guard keeps d.size() - 4 from wrapping around.
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d[d.size() - 4], catalogText(382));
  EXPECT_EQ(text(*t, d.size() - 4, "Value"), catalogText(383));
  EXPECT_EQ(d[d.size() - 3], catalogText(393));
  EXPECT_EQ(d[d.size() - 2], catalogText(390));
  EXPECT_EQ(text(*t, d.size() - 2, "Value"), catalogText(392));
  EXPECT_EQ(d.back(), catalogText(430));
  EXPECT_EQ(text(*t, d.size() - 1, "Value"), "7");
  // The value column is at least four wide for the quadrature method.
  EXPECT_GE(t->columns[1].charLength, 4);
}

namespace {

// CLASS variables with the given level counts, each level text w wide.
struct ClassFixture {
  // The class variables point into the descriptor, name and text vectors of this object, and the
  // state points at its model, so the fixture must stay in place during a run.
  StateFixture f;
  LevelizeModel model{};
  std::vector<LevelizeClassVar> vars;
  std::vector<QorVarDesc> descs;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<char*>> pointers;
  ClassFixture(std::vector<int32_t> levels, int32_t width) {
    const size_t n = levels.size();
    // The outer vectors get their full size before the loop. No later growth can then move the
    // descriptors and strings whose addresses the loop stores.
    vars.resize(n);
    descs.resize(n);
    names.resize(n);
    texts.resize(n);
    pointers.resize(n);
    for (size_t k = 0; k < n; k++) {
      names[k] = "v" + std::to_string(k + 1);
      descs[k] = QorVarDesc{};
      descs[k].name = names[k].c_str();
      descs[k].nameLength = (int32_t)names[k].size();
      for (int32_t l = 0; l < levels[k]; l++) {
        // Texts that fill their width: "L00001" ...
        std::string t = "L" + std::to_string(100000 + l).substr(1);
        // A shorter width cuts the text and a longer one pads it with blanks. At width 4,
        // \"L00000\" to \"L00002\" all become \"L000\", which does no harm where the values are
        // hidden anyway.
        t.resize((size_t)width, ' ');
        texts[k].push_back(t);
      }
      // Pointers are taken only after all texts of the variable are in place. Adding a text can
      // reallocate the vector, and short strings keep their characters inside the string object,
      // so earlier pointers would dangle.
      for (auto& t : texts[k]) pointers[k].push_back(&t[0]);
      vars[k] = LevelizeClassVar{};
      vars[k].hostVar = &descs[k];
      vars[k].levelCount = levels[k];
      vars[k].levelTexts = pointers[k].data();
      vars[k].formatWidth = width;
    }
    model.classCount = (int32_t)n;
    model.classVars = vars.data();
    f.s->levelizer.model = &model;
    f.s->namesMeasured = 1;
    // The default limit is high enough not to hide small variables; tests that depend on the limit
    // set their own.
    f.s->noclprintValue = 1000;
  }
};

}  // namespace

TEST(TvlDispatcher, ClassLevelsPrintLimitAndTextLength) {
  {
    // A limit of 1 hides every variable with a level; one without levels is
    // listed.
    ClassFixture c({3, 0}, 4);
    c.f.s->noclprintValue = 1;
    runCodes(c.f.s, {1});
    const auto* t = table("ClassLevels");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_EQ(text(*t, 0, "Values"), "not printed");
    EXPECT_EQ(text(*t, 1, "Values"), "");
    EXPECT_EQ(number(*t, 1, "Levels"), 0);
    // Hiding the values must also leave a message in the log, looked up by its set and number.
    EXPECT_NE(qortest::findMessage(839, 174), nullptr);
  }
  // Levels of 6 characters and a separator: 4681 make 32767 characters and
  // print, 4682 do not.
  for (const auto& [levels, hidden] : std::vector<std::pair<int32_t, bool>>{{4681, false}, {4682, true}}) {
    ClassFixture c({levels}, 6);
    // The limit lies above both level counts, so only the length of the joined text can hide the
    // values. With 7 characters per level, 4681 levels give exactly 32767 and 4682 give 32774.
    c.f.s->noclprintValue = 10000;
    runCodes(c.f.s, {1});
    const auto* t = table("ClassLevels");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(text(*t, 0, "Values") == "not printed", hidden) << levels;
    const auto* w = t->dynamic("wdth");
    ASSERT_NE(w, nullptr);
    // The width of 11 is the length of \"not printed\".
    EXPECT_EQ(w->value.integer, hidden ? 11 : 45);  // never above 45, though the column is wider
  }
}

TEST(TvlModelInfo, PowerThenVarianceFunctionRows) {
  StateFixture f;
  f.s->distCode = 5;
  f.s->linkCode = 9;
  f.s->linkPower = 0.5;
  f.s->varianceFunction = 1;
  f.s->method = TVL_METHOD_NONE;
  runCodes(f.s, {0});
  const auto* t = table("ModelInfo");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> d = descriptions(*t);
  const auto power = std::find(d.begin(), d.end(), catalogText(196));
  const auto variance = std::find(d.begin(), d.end(), catalogText(198));
  // Both searches must succeed before the iterators are subtracted or used as row indexes, since
  // the end iterator refers to no row.
  ASSERT_NE(power, d.end());
  ASSERT_NE(variance, d.end());
  // A distance of 1 means that the variance function row comes directly after the power row.
  EXPECT_EQ(variance - power, 1);
  EXPECT_EQ(text(*t, (size_t)(power - d.begin()), "Value"), "0.5");
  EXPECT_EQ(text(*t, (size_t)(variance - d.begin()), "Value"), catalogText(199));
}

TEST(TvlModelInfo, NObsRows) {
  StateFixture f;
  TvlExclusionCounts counts{};
  // Only reasons 0 and 19 get a count. The other reasons expected further down are therefore
  // listed because of the model's settings, with nothing excluded under them.
  counts.count[0] = 3;
  counts.count[19] = 2;
  f.s->exclusionCounts = &counts;
  f.s->nObsRead = 60;
  f.s->nObsUsed = 56;
  // The frequency and the events/trials settings each bring two of the six rows: 70 and 66 for the
  // frequency sums, 99 and 842 for the events and trials.
  f.s->haveFreq = 1;
  f.s->freqSumRead = 70;
  f.s->usedFreqSum = 66;
  f.s->eventsTrials = 1;
  f.s->eventsTotal = 99;
  f.s->trialsTotal = 842;
  f.s->distCode = 3;
  runCodes(f.s, {2});
  const auto* t = table("NObs");
  ASSERT_NE(t, nullptr);
  // Without the excluded counts: the six rows, the same totals on each.
  const int32_t labels[] = {203, 204, 205, 206, 207, 208};
  const double values[] = {60, 56, 70, 66, 99, 842};
  ASSERT_EQ(t->rows.size(), 6u);
  for (size_t r = 0; r < 6; r++) {
    EXPECT_EQ(text(*t, r, "Label"), catalogText(labels[r]));
    EXPECT_EQ(number(*t, r, "N"), values[r]);
    // The totals are repeated in columns of every row, so they can be read from whichever row is
    // at hand.
    EXPECT_EQ(number(*t, r, "NobsUsed"), 56);
    EXPECT_EQ(number(*t, r, "SumFreqsRead"), 70);
  }
  EXPECT_EQ(t->label, catalogText(200));
  // With them: reasons 0 and 1 always, 7 and 8 with the frequency variable,
  // 9, 10 and 13 with events/trials, 16 for a binomial events/trials
  // response, 19 as it is nonzero.
  f.s->nobsDetail = 1;
  runCodes(f.s, {2});
  t = table("NObs");
  ASSERT_NE(t, nullptr);
  const std::vector<int32_t> reasons = {0, 1, 7, 8, 9, 10, 13, 16, 19};
  // The reason rows are appended after the six basic ones, so reason k of the list is at row 6 +
  // k.
  ASSERT_EQ(t->rows.size(), 6u + reasons.size());
  for (size_t k = 0; k < reasons.size(); k++)
    EXPECT_EQ(text(*t, 6 + k, "Label"), catalogText(940 + reasons[k])) << reasons[k];
  EXPECT_EQ(number(*t, 6, "N"), 3);
  // Row 14 is 6 + 8, the ninth reason in the list, which is number 19 with its count of 2. Row 6
  // above is reason 0 with its count of 3.
  EXPECT_EQ(number(*t, 14, "N"), 2);
}
