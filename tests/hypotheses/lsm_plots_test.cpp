// The LS-means plots, read back from the document: the hidden data objects of
// the diffogram, the control and ANOM plots and the mean plot (on a levelized
// warpbreaks model), the graphs made on them, the statuses of bad requests,
// and one SVG per graph in the HTML page.
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../output/vep_fixture.h"
#include "hyp_fixture.h"
#include "output/graph_drawing.h"
#include "qor/hypotheses/lsm_graph_request.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/utility_file.h"

namespace {

using qor::host::OutputGraph;
using qor::host::OutputTable;

// The tests rely on the missing value being a NaN. It never compares equal to anything, so a
// missing result is checked with std::isnan and not with EXPECT_EQ.
const double M = qorMissing();

// Only blanks are cut, trailing ones first. A string of blanks is therefore already empty when the
// leading ones are looked for, and find_first_not_of then gives npos.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t p = s.find_first_not_of(' ');
  return p == std::string::npos ? std::string() : s.substr(p);
}

// The helper returns a value, so it cannot use an ASSERT macro. An absent column is recorded as a
// failure and gives NAN, which keeps the row from being indexed with -1. Integer cells are widened
// so that callers can compare any numeric column as a double.
double Num(const OutputTable& t, size_t r, const char* col) {
  const int j = t.columnIndex(col);
  EXPECT_GE(j, 0) << col;
  if (j < 0) return NAN;
  const auto& c = t.rows[r][(size_t)j];
  return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
}
// Cell texts are trimmed, so expected values are written without padding. An absent column gives
// "?" after the failure is recorded, which keeps it apart from a blank cell.
std::string Str(const OutputTable& t, size_t r, const char* col) {
  const int j = t.columnIndex(col);
  EXPECT_GE(j, 0) << col;
  return j < 0 ? "?" : Trim(t.rows[r][(size_t)j].text);
}
std::vector<std::string> Names(const OutputTable& t) {
  std::vector<std::string> v;
  for (const auto& c : t.columns) v.push_back(c.name);
  return v;
}
std::string DynText(const OutputGraph& g, const char* n) {
  const auto* d = g.dynamic(n);
  return d ? d->value.display() : "<none>";
}
// The value -12345 stands for an absent dynamic and lies outside everything the tests expect, so a
// dynamic that was not set fails the comparison.
double DynNum(const OutputGraph& g, const char* n) {
  const auto* d = g.dynamic(n);
  if (!d) return -12345;
  return d->value.kind == qor::host::DynamicValue::Integer ? (double)d->value.integer : d->value.number;
}

// Level labels that live as long as the request.
struct Labels {
  // The records hold bare pointers into these strings. They are made only after the last text is
  // in place, and texts must not change afterwards. A copied Labels would still point into the
  // strings of the first one.
  std::deque<std::string> texts;
  std::vector<LsmLevelLabel> records;
  explicit Labels(std::vector<std::string> v) {
    for (auto& s : v) texts.push_back(s);
    for (auto& s : texts) records.push_back(LsmLevelLabel{0, (int64_t)s.size(), s.data()});
  }
};

// A request over estimates and limits in memory; texts are made in the step.
struct Plot {
  // The limits are lower and upper values in turn. A diffogram takes one pair per comparison in
  // the order (0,1), (0,2), (1,2); control and ANOM plots take one pair per level, with missing
  // values where a level has none.
  std::vector<double> est, lim;
  std::vector<std::string> levels;
  // Family -1 asks for the diffogram, -2 and -3 for control plots and -5 for the ANOM plot. The
  // control level counts from 0.
  int32_t family = -1, method = -6, control = 0;
  double alpha = 0.05;
  int16_t dataOnly = 0, orient = 0, centers = 1, noLines = 0;
  double* anomCenter = nullptr;
  // Each of these switches makes Draw pass a null pointer for one input while the rest of the
  // request stays valid.
  bool noParent = false, noLabels = false, noEstimates = false, noLimits = false;
  void* file = nullptr;
};

// The request copied to out still points to the labels, estimates and limits of this call, which
// are gone on return. A caller may look at a field such as anomCenter but must not follow those
// pointers.
int32_t Draw(const Plot& p, vept::Manager& m, LsmGraphRequest* out = nullptr) {
  Labels labels(p.levels);
  LsmGraphRequest r;
  // Fields that are not set below, such as mc and meanPlot, must be zero, because mc and the mean
  // plot's model are read from the request as pointers.
  std::memset(&r, 0, sizeof r);
  std::vector<double> est = p.est, lim = p.lim;
  // The count comes from the vector even when its pointer is withheld, so a request that reads
  // from the file still has to fill est with one value per level.
  r.levelCount = (int32_t)p.est.size();
  r.family = p.family;
  r.method = p.method;
  r.controlLevel = p.control;
  r.alpha = p.alpha;
  r.dataOnly = p.dataOnly;
  r.orientByMean = p.orient;
  r.centerPoints = p.centers;
  r.noLines = p.noLines;
  r.anomCenter = p.anomCenter;
  r.estimates = p.noEstimates ? nullptr : est.data();
  r.limits = p.noLimits ? nullptr : lim.data();
  r.effectLabel = veptxt("tension", -1);
  r.responseName = veptxt("breaks", -1);
  r.levelLabels = p.noLabels ? nullptr : labels.records.data();
  r.outputParent = p.noParent ? nullptr : m.manager;
  r.utilityFile = p.file;
  const int32_t st = zlsmgr(&r);
  if (out) *out = r;
  return st;
}

// A utility file holding the doubles.
void* FileOf(const std::vector<double>& v) {
  UtilityOpenRequest q;
  std::memset(&q, 0, sizeof q);
  // The name fields are eight characters wide, padded with blanks and without a terminating null.
  // That is why exactly eight bytes are copied here, and why member is blanked before its six
  // letters go in.
  std::memcpy(q.library, "WORK    ", 8);
  std::memset(q.member, ' ', 8);
  std::memcpy(q.member, "LSMPLT", 6);
  q.nameLength = 7;
  std::memcpy(q.kind, "UTILITY ", 8);
  void* f = nullptr;
  xcopen(&f, &q);
  // The doubles go out as raw bytes in the order given. An empty vector writes nothing, and if the
  // open left no handle the caller gets null.
  if (f && !v.empty()) xcwrite(f, v.data(), (int64_t)(v.size() * sizeof(double)));
  return f;
}

class LsmPlots : public vept::OutputTest {
 protected:
  // The objects are looked up by name in the finished document. Where several share a name, as
  // with one per panel, nth picks among them, counting from 0; the tests check the result for null
  // before using it.
  const OutputTable* Data(const char* name, int nth = 0) { return doc().findTable(name, nth); }
  size_t Graphs(const char* name) {
    size_t k = 0;
    for (const auto& g : doc().graphs) k += g.name == name;
    return k;
  }
};

// Rows of the diffogram whose "lsm" is present come in segment pairs.
struct Segment {
  // The x values come from the column "lsm" and the y values from "lsm_". The group is the row's
  // Index: 1 for significant and 2 for not significant.
  double x1, y1, x2, y2;
  int group;
};
// Two neighbouring rows with a present "lsm" form one segment; rows of other kinds leave that
// column missing and are passed over. The bound is written r + 1 < size because size - 1 would
// wrap around on an empty table.
std::vector<Segment> Segments(const OutputTable& t) {
  std::vector<Segment> v;
  for (size_t r = 0; r + 1 < t.rows.size(); r++)
    if (!std::isnan(Num(t, r, "lsm")) && !std::isnan(Num(t, r + 1, "lsm"))) {
      v.push_back({Num(t, r, "lsm"), Num(t, r, "lsm_"), Num(t, r + 1, "lsm"), Num(t, r + 1, "lsm_"),
                   (int)Num(t, r, "Index")});
      // The second end point is skipped as well. Otherwise the end of one segment and the start of
      // the next would be read as a further segment.
      r++;
    }
  return v;
}

TEST_F(LsmPlots, DiffogramOfTwoLevels) {
  // Means 10 and 14, the difference 10 - 14 in (-6, -2): significant.
  Plot p;
  p.est = {10, 14};
  p.lim = {-6, -2};
  p.levels = {"H", "L"};
  p.method = -1;
  // The plot is drawn inside a step, and the output is read from the document after the step has
  // ended. The step's own code is checked apart from the status that the drawing returns.
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputTable* t = Data("DiffPlotData");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->hidden);
  EXPECT_EQ(t->templatePath, "Anvo.Graphics.Phantom.DiffPlotData");
  EXPECT_EQ(Names(*t), (std::vector<std::string>{"Index", "Group", "Level", "lsm", "lsm_", "yvl", "xvl", "yhl", "xhl",
                                                 "lsm1", "lsm2", "min", "max", "id_comp", "id_ref", "lsm_x", "lsm_y",
                                                 "id_mx", "id_my", "id_cb"}));
  // The empty "not significant" group's one row, two segment rows, one centre
  // row, then four reference rows per level.
  ASSERT_EQ(t->rows.size(), 1u + 2 + 1 + 8);
  EXPECT_EQ(Num(*t, 0, "Index"), 2);
  EXPECT_TRUE(std::isnan(Num(*t, 0, "lsm")));
  auto seg = Segments(*t);
  ASSERT_EQ(seg.size(), 1u);
  // Slope -1, centred at the means, projection half the interval width (2),
  // and it does not cross the diagonal.
  EXPECT_DOUBLE_EQ(seg[0].x2 - seg[0].x1, 2.0);
  // The interval (-6, -2) is 4 wide, so the segment covers 2 on each axis: it runs from (9, 15) to
  // (11, 13) around the centre (10, 14).
  EXPECT_DOUBLE_EQ(seg[0].y2 - seg[0].y1, -2.0);
  EXPECT_DOUBLE_EQ((seg[0].x1 + seg[0].x2) / 2, 10.0);
  EXPECT_DOUBLE_EQ((seg[0].y1 + seg[0].y2) / 2, 14.0);
  // Along the segment y - x falls from 6 to 2, which are the negated limits. Staying above 0
  // therefore means the same as an interval that does not hold 0.
  EXPECT_GT(std::min(seg[0].y1 - seg[0].x1, seg[0].y2 - seg[0].x2), 0.0);
  EXPECT_EQ(seg[0].group, 1);
  EXPECT_EQ(Str(*t, 1, "Group"), "Significant");
  EXPECT_EQ(Str(*t, 1, "id_comp"), "L - H");
  // Row 3 is the centre row. Its point is the pair of means, with the first level's mean on the
  // horizontal axis.
  EXPECT_EQ(Num(*t, 3, "lsm_x"), 10);
  EXPECT_EQ(Num(*t, 3, "lsm_y"), 14);
  EXPECT_EQ(Str(*t, 3, "id_cb"), "Difference -4 (-6, -2)");
  EXPECT_EQ(Str(*t, 3, "id_mx"), "H: 10");
  // Reference rows of level H: a vertical and a horizontal line through 10
  // spanning the plotted range [9, 15], a break, then the diagonal point.
  const size_t r0 = 4;
  EXPECT_EQ(Num(*t, r0, "xvl"), 10);
  EXPECT_EQ(Num(*t, r0, "yhl"), 10);
  EXPECT_EQ(Num(*t, r0, "yvl"), 9);
  EXPECT_EQ(Num(*t, r0 + 1, "yvl"), 15);
  EXPECT_EQ(Num(*t, r0 + 1, "xhl"), 15);
  EXPECT_EQ(Num(*t, r0, "min"), 9);
  EXPECT_EQ(Num(*t, r0, "max"), 15);
  EXPECT_TRUE(std::isnan(Num(*t, 1, "min")));  // pair rows hold no range
  EXPECT_EQ(Str(*t, r0, "id_ref"), "H: 10");
  EXPECT_TRUE(std::isnan(Num(*t, r0 + 2, "xvl")));
  EXPECT_EQ(Num(*t, r0 + 3, "lsm1"), 10);
  EXPECT_EQ(Str(*t, r0 + 3, "Level"), "H");
  // The four rows of level L follow those of H, so its diagonal point is in row r0 + 4 + 3.
  EXPECT_EQ(Num(*t, r0 + 7, "lsm2"), 14);

  const OutputGraph* g = doc().findGraph("DiffPlot");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->templatePath, "Anvo.Graphics.DiffPlot");
  EXPECT_EQ(g->dataTables.size(), 1u);
  // The title is put together from the response and effect texts that Draw passes in, here
  // "breaks" and "tension".
  EXPECT_EQ(DynText(*g, "_Title"), "breaks Comparisons for tension");
  EXPECT_EQ(DynText(*g, "_LegTitle"), "Differences for alpha=0.05 (Bonferroni Adjustment)");
  EXPECT_EQ(DynNum(*g, "_cpoint"), 1);
  // The request states this the other way round: noLines is 0, so the graph's _lines is 1.
  EXPECT_EQ(DynNum(*g, "_lines"), 1);
  EXPECT_EQ(g->label, "Diffogram at alpha=0.05 of breaks LS-means of tension, Bonferroni adjustment");
  EXPECT_EQ(g->contentsLabel, "Diffogram of tension");
}

TEST_F(LsmPlots, DiffogramPairsOrientationAndMissing) {
  // Three levels; pair (0, 2) has a missing limit and is in neither group.
  Plot p;
  p.est = {14, 10, 12};
  // These limits are not centred on the differences: 10 - 12 = -2 lies outside (-1, 3). What
  // decides the group is whether the limits hold 0.
  p.lim = {2, 6, M, 4, -1, 3};  // (0,1) significant, (0,2) missing, (1,2) contains 0
  p.levels = {"A", "B", "C"};
  // Pair (0,1) has the means 14 and 10, so it is turned to put 10 on the horizontal axis. Pair
  // (1,2) with 10 and 12 already has that order and stays as it is.
  p.orient = 1;
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputTable* t = Data("DiffPlotData");
  ASSERT_NE(t, nullptr);
  auto seg = Segments(*t);
  ASSERT_EQ(seg.size(), 2u);
  // Segments come out by group, the not significant ones first, and not in pair order. So (1,2)
  // precedes (0,1) here, and the pair with the missing limit gives no segment.
  EXPECT_EQ(seg[0].group, 2);  // (1,2): its interval holds 0
  EXPECT_EQ(seg[1].group, 1);
  for (const Segment& s : seg) {
    // Oriented by mean: the smaller mean on the horizontal axis, so every
    // centre lies above the diagonal.
    EXPECT_GT((s.y1 + s.y2) / 2, (s.x1 + s.x2) / 2);
  }
  // The turned pair (0,1) shows the negated, swapped limits of 14 - 10.
  bool found = false;
  // All rows are searched because the place of a centre row depends on how many pairs each group
  // holds.
  for (size_t r = 0; r < t->rows.size(); r++) found = found || Str(*t, r, "id_cb") == "Difference -4 (-6, -2)";
  EXPECT_TRUE(found);
  EXPECT_EQ(Graphs("DiffPlot"), 1u);
}

TEST_F(LsmPlots, DiffogramWithoutAnyMeanKeepsTheDataButDrawsNothing) {
  Plot p;
  // Missing means are not a bad request. The status stays 0 and the data object is still written,
  // although the limits have no point to be drawn around.
  p.est = {M, M};
  p.lim = {-1, 1};
  p.levels = {"A", "B"};
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  EXPECT_NE(Data("DiffPlotData"), nullptr);
  EXPECT_EQ(doc().graphs.size(), 0u);
}

TEST_F(LsmPlots, DataOnlyBuildsTheDataObjectWithoutAGraph) {
  struct Case {
    int32_t family;
    const char* data;
  } cases[] = {{-1, "DiffPlotData"}, {-2, "ControlPlotData"}, {-5, "AnomPlotData"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The document keeps what earlier cases wrote. Without the reset, the lookups and the graph
    // count below would also see their output.
    qor::host::resetOutput();
    Plot p;
    p.family = c.family;
    p.est = {10, 14, 11};
    // Six numbers fit every family here because three levels also make three pairs: they are read
    // as pairs for the diffogram and as levels for the other two plots.
    p.lim = {-6, -2, -3, 1, 1, 5};
    p.levels = {"A", "B", "C"};
    p.dataOnly = 1;
    ASSERT_EQ(qortest::runInStep([&] {
                vept::Manager m(183);
                EXPECT_EQ(Draw(p, m), 0);
              }),
              0);
    const OutputTable* t = Data(c.data);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->rows.empty());
    EXPECT_EQ(doc().graphs.size(), 0u);
  }
}

TEST_F(LsmPlots, ControlPlotWithOneComparison) {
  // Control 5; the other level 8 with the interval (1, 5) of 8 - 5: decision
  // limits 5 -/+ 2 around the control, on two rows so the band has width.
  Plot p;
  p.family = -2;
  p.est = {5, 8};
  // The control is not compared with itself, so its own pair of limits is missing.
  p.lim = {M, M, 1, 5};
  p.levels = {"ctl", "trt"};
  // Method 0 goes with the family's own adjustment: the title names Dunnett for this plot and
  // Nelson for the ANOM plot.
  p.method = 0;
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputTable* t = Data("ControlPlotData");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Names(*t), (std::vector<std::string>{"Position", "Level", "Mean", "LDL", "UDL"}));
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(Num(*t, 0, "Position"), 0);
  EXPECT_EQ(Num(*t, 1, "Position"), 1.5);
  // The extra row only widens the band. Its label is blank, so "trt" is named once.
  EXPECT_EQ(Str(*t, 0, "Level"), "");
  EXPECT_EQ(Str(*t, 1, "Level"), "trt");
  for (size_t r = 0; r < 2; r++) {
    // Each decision limit is the mean less the opposite limit of its difference: LDL = 8 - 5 = 3
    // and UDL = 8 - 1 = 7. The mean 8 lies above 7 just as the interval (1, 5) lies above 0.
    EXPECT_EQ(Num(*t, r, "Mean"), 8);
    EXPECT_EQ(Num(*t, r, "LDL"), 3);
    EXPECT_EQ(Num(*t, r, "UDL"), 7);
  }
  const OutputGraph* g = doc().findGraph("ControlPlot");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->templatePath, "Anvo.Graphics.ControlPlot");
  EXPECT_EQ(DynNum(*g, "_reference"), 5);
  EXPECT_EQ(DynText(*g, "_Title"), "LS-Means Control Plot with Dunnett Adjustment");
  EXPECT_EQ(DynText(*g, "_refstr"), "Control LS-Mean = 5 (ctl)");
  EXPECT_EQ(DynText(*g, "_clstr"), "95% Decision Limits");
  // The text of this label includes its own single quotes; they are part of the value compared.
  EXPECT_EQ(DynText(*g, "_LDLlabel"), "'LDL'");
  EXPECT_EQ(DynText(*g, "_UDLlabel"), "'UDL'");
}

TEST_F(LsmPlots, OneSidedControlPlotAndSkippedLevels) {
  // Only upper limits: LDL from the data, UDL the center; a level without an
  // estimate does not advance the position.
  Plot p;
  p.family = -3;
  // The control is the second level here, which shows that positions count the compared levels and
  // not the level indexes: "a" is at 1 and "c" at 2.
  p.control = 1;
  p.est = {7, 5, M, 9};
  // Level b has an upper limit but no estimate, so its limit alone must not produce a row.
  p.lim = {M, 3, M, M, M, 1, M, 6};
  p.levels = {"a", "ctl", "b", "c"};
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputTable* t = Data("ControlPlotData");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(Str(*t, 0, "Level"), "a");
  EXPECT_EQ(Num(*t, 0, "Position"), 1);
  // The lower decision limit is the mean less the upper limit of its difference: 7 - 3 = 4 here,
  // and 9 - 6 = 3 for level c.
  EXPECT_EQ(Num(*t, 0, "LDL"), 4);
  // No lower limit was given, so the upper side of the band stays at the control mean of 5.
  EXPECT_EQ(Num(*t, 0, "UDL"), 5);
  EXPECT_EQ(Str(*t, 1, "Level"), "c");
  EXPECT_EQ(Num(*t, 1, "Position"), 2);
  EXPECT_EQ(Num(*t, 1, "LDL"), 3);
  const OutputGraph* g = doc().findGraph("ControlPlot");
  ASSERT_NE(g, nullptr);
  // The label is set but empty, since there is no upper decision limit to name. The text below
  // speaks of one limit for the same reason.
  EXPECT_EQ(DynText(*g, "_UDLlabel"), "");
  EXPECT_EQ(DynText(*g, "_clstr"), "95% Decision Limit");
  // The default method -6 adds no adjustment name to the title.
  EXPECT_EQ(DynText(*g, "_Title"), "LS-Means Control Plot");
}

TEST_F(LsmPlots, AnomPlot) {
  // The center from the first level with both limits: 6 - (-2 + 2)/2 = 6 ... and
  // the decision limits are that center -/+ the half width.
  Plot p;
  p.family = -5;
  p.method = 0;
  p.est = {6, 9, 3};
  // All three levels agree on the center, since 9 - (1 + 5)/2 and 3 - (-5 - 1)/2 are also 6. The
  // decision limits agree too: 9 - 5 = 4 and 9 - 1 = 8 for level y.
  p.lim = {-2, 2, 1, 5, -5, -1};
  p.levels = {"x", "y", "z"};
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputTable* t = Data("AnomPlotData");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  for (size_t r = 0; r < 3; r++) {
    EXPECT_EQ(Num(*t, r, "LDL"), 4);
    EXPECT_EQ(Num(*t, r, "UDL"), 8);
  }
  const OutputGraph* g = doc().findGraph("AnomPlot");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->templatePath, "Anvo.Graphics.AnomPlot");
  // The request gave no center, so this 6 was worked out from the estimates and limits.
  EXPECT_EQ(DynNum(*g, "_reference"), 6);
  EXPECT_EQ(DynText(*g, "_Title"), "LS-Means Analysis of Means with Nelson Adjustment");
}

TEST_F(LsmPlots, AnomPlotWithOneUsableLevelDrawsNothing) {
  double center = 4;
  Plot p;
  p.family = -5;
  p.est = {M, 6, M};
  p.lim = {M, M, -1, 1, M, M};
  p.levels = {"x", "y", "z"};
  // The center is supplied, so the request does not fail for want of one. What stops the drawing
  // is that only level y has an estimate and limits.
  p.anomCenter = &center;
  LsmGraphRequest r;
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m, &r), 0);
            }),
            4);  // the warning that the plot is not drawn
  // The caller's pointer is cleared in the request itself, and that is why Draw hands the request
  // back after the call.
  EXPECT_EQ(r.anomCenter, nullptr);
  EXPECT_EQ(doc().graphs.size(), 0u);
  ASSERT_NE(Data("AnomPlotData"), nullptr);
  // The data object is kept with the row of the one usable level.
  EXPECT_EQ(Data("AnomPlotData")->rows.size(), 1u);
  const auto* msg = qortest::findMessage(183, 240);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->args, std::vector<std::string>{"tension"});
}

TEST_F(LsmPlots, StatusesOfBadRequests) {
  // The base request is a valid diffogram of two levels. Each case starts from a new copy of it,
  // so changes made for one case do not reach the next.
  auto base = [] {
    Plot p;
    p.est = {10, 14};
    p.lim = {-6, -2};
    p.levels = {"A", "B"};
    return p;
  };
  struct Case {
    const char* what;
    Plot p;
    int32_t status;
  };
  std::vector<Case> cases;
  {
    Plot p = base();
    p.family = -2;
    p.est = {10};
    p.lim = {M, M};
    p.levels = {"A"};
    cases.push_back({"control plot of one level", p, 1});
  }
  {
    Plot p = base();
    p.noParent = true;
    cases.push_back({"no output parent", p, 4});
  }
  {
    Plot p = base();
    p.noLabels = true;
    cases.push_back({"no level labels", p, 4});
  }
  {
    Plot p = base();
    p.noLimits = true;
    // With the limits withheld the values would have to come from the utility file, and p.file is
    // null.
    cases.push_back({"limits from a file that is not there", p, 4});
  }
  {
    Plot p = base();
    p.family = -2;
    // Levels count from 0, so with two levels only 0 and 1 are valid.
    p.control = 2;
    cases.push_back({"control level outside the levels", p, 4});
  }
  {
    Plot p = base();
    p.family = -5;
    // Neither level has both of its limits and no center is passed in, so there is nothing to work
    // the center out from.
    p.lim = {M, 1, -1, M};
    cases.push_back({"ANOM plot without a center", p, 6});
  }
  {
    Plot p = base();
    p.family = -2;
    p.est = {M, 3};
    cases.push_back({"control plot with a missing control mean", p, 6});
  }
  // A NaN is neither below 0 nor above 1, so a check made only of those two comparisons would let
  // it pass. The cast gives the list a single type, because NAN is a float.
  for (double a : {-0.01, 1.5, (double)NAN}) {
    Plot p = base();
    p.alpha = a;
    cases.push_back({"alpha outside [0, 1]", p, 7});
  }
  // Both ends of the range are valid values of alpha.
  for (double a : {0.0, 1.0}) {
    Plot p = base();
    p.alpha = a;
    cases.push_back({"alpha at an end", p, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qor::host::resetOutput();
    // The step must end with 0 even when the request is refused: these failures are told by the
    // status alone, without a logged warning or error that would raise the step's code.
    ASSERT_EQ(qortest::runInStep([&] {
                vept::Manager m(183);
                EXPECT_EQ(Draw(c.p, m), c.status);
              }),
              0);
    if (c.status != 0) {
      EXPECT_EQ(doc().graphs.size(), 0u);
    }
  }
}

TEST_F(LsmPlots, EstimatesAndLimitsFromTheUtilityFile) {
  // Only the estimates are in memory: both come from the file (status 5 when
  // it is short).
  Plot p;
  // The zeros only set the level count. Had they been used as means, the segment below would be
  // centred at 0 and not at 10.
  p.est = {0, 0};
  p.lim = {0, 0};
  p.noLimits = true;
  p.levels = {"A", "B"};
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              // The file holds the estimates of all levels first and then the limits: 10 and 14,
              // then -6 and -2.
              p.file = FileOf({10, 14, -6, -2});
              EXPECT_EQ(Draw(p, m), 0);
              // Two levels need two estimates and two limits. The fourth double is absent, so the
              // read of the limits comes up short.
              p.file = FileOf({10, 14, -6});
              EXPECT_EQ(Draw(p, m), 5);
            }),
            0);
  // The lookup takes the first object of that name, the one from the complete file.
  const OutputTable* t = Data("DiffPlotData");
  ASSERT_NE(t, nullptr);
  auto seg = Segments(*t);
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_DOUBLE_EQ((seg[0].x1 + seg[0].x2) / 2, 10.0);
  EXPECT_DOUBLE_EQ(seg[0].x2 - seg[0].x1, 2.0);
}

TEST_F(LsmPlots, ComparisonRequestFieldsComeFirst) {
  // The comparison request names a control plot; the plot request said diffogram.
  McRequest mc;
  std::memset(&mc, 0, sizeof mc);
  // The count, alpha and output object are set only here and stay zero in the plot request. The
  // drawing can succeed only if it takes them from this one.
  mc.estimateCount = 2;
  mc.family = -2;
  mc.method = -2;
  mc.alpha = 0.1;
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              // The manager exists only inside the step, so this field cannot be filled in with
              // the others above.
              mc.outputObject = m.manager;
              Labels labels({"ctl", "trt"});
              double est[2] = {5, 8}, lim[4] = {M, M, 1, 5};
              LsmGraphRequest r;
              std::memset(&r, 0, sizeof r);
              r.family = -1;
              r.method = -6;
              r.estimates = est;
              r.limits = lim;
              r.levelLabels = labels.records.data();
              r.effectLabel = veptxt("tension", -1);
              r.responseName = veptxt("breaks", -1);
              r.mc = &mc;
              EXPECT_EQ(zlsmgr(&r), 0);
            }),
            0);
  const OutputGraph* g = doc().findGraph("ControlPlot");
  ASSERT_NE(g, nullptr);
  // Method -2 of the comparison request gives Sidak; the plot request's -6 would have left the
  // title without an adjustment. The 90% below is likewise 1 - 0.1 from this request's alpha.
  EXPECT_EQ(DynText(*g, "_Title"), "LS-Means Control Plot with Sidak Adjustment");
  EXPECT_EQ(DynText(*g, "_clstr"), "90% Decision Limits");
}

// ---- The mean plot on a levelized model ----

struct MeanCase {
  // The effect, sliceBy and plotBy must each name one of these terms, because RunMean looks them
  // up in the model that is fitted from them.
  std::vector<std::vector<std::string>> terms;
  const char* effect;
  const char* sliceBy = nullptr;
  const char* plotBy = nullptr;
  // 0 keeps the order of the levels, 1 sorts the estimates upwards and -1 downwards.
  int32_t sort = 0;
  int16_t drop = 0, limits = 0;
  std::vector<double> est;  // per column; empty: 10 * (i + 1)
  const char* missingPrefix = nullptr;  // levels whose label starts so get no estimate
  const char* file = "warpbreaks.csv";
  std::vector<std::string> character = {"wool", "tension"}, classes = {"wool", "tension"};
  const char* response = "breaks";
};

class MeanPlots : public LsmPlots {
 protected:
  // The estimate of each level keyed by its label; statuses in st.
  // stepRc: the code the step ends with (1012 once an ERROR is logged, 4
  // after a WARNING, though the drawing returns its status).
  int32_t RunMean(const MeanCase& c, std::map<std::string, double>* byLabel = nullptr, int64_t stepRc = 0) {
    // The value -1 remains if the lambda returns early, because a failed ASSERT leaves only the
    // lambda and not RunMean.
    int32_t st = -1;
    EXPECT_EQ(qortest::runInStep([&] {
                vept::Manager m(183);
                // The fit is local to the lambda because its destructor releases the
                // levelization's pool, which has to happen while the step is still running.
                hyptest::Fit f;
                f.table = hyptest::LoadTable(c.file, c.character);
                f.Run(c.classes, {}, c.response, c.terms);
                const int32_t e = f.Effect(c.effect);
                ASSERT_GE(e, 0);
                LevelizeEffect* ef = &f.L.model.effects[e];
                std::vector<double> est = c.est, lim;
                // The default estimates 10, 20, 30 and so on differ from level to level, so a mean
                // shown under the wrong label is noticed. An est given by the case needs a value
                // for every column of the effect.
                if (est.empty())
                  for (int32_t i = 0; i < ef->columnCount; i++) est.push_back(10.0 * (i + 1));
                // Our own label of each level: the CLASS variables' texts.
                for (int32_t i = 0; i < ef->columnCount; i++) {
                  // The table holds classCount level indexes per level, so level i starts at i *
                  // classCount. For wool*tension this gives keys such as "A L", trimmed in the
                  // same way as the texts that Str reads back.
                  std::string label;
                  for (int32_t k = 0; k < ef->classCount; k++) {
                    if (k) label += " ";
                    label += Trim(f.L.Level(ef->classVars[k], ef->levelTable[i * ef->classCount + k]));
                  }
                  if (c.missingPrefix && label.rfind(c.missingPrefix, 0) == 0) est[(size_t)i] = M;
                  if (byLabel) (*byLabel)[label] = est[(size_t)i];
                }
                // This runs after the missing levels have been marked, so a missing estimate also
                // gets missing limits. The others get the estimate -/+ 1, for example 9 and 11
                // around 10.
                for (double v : est) lim.push_back(v - 1), lim.push_back(v + 1);
                LsmGraphRequest r;
                std::memset(&r, 0, sizeof r);
                r.family = 0;
                r.alpha = 0.05;
                r.estimates = est.data();
                r.limits = lim.data();
                r.effectLabel = veptxt(c.effect, -1);
                r.responseName = veptxt("breaks", -1);
                r.outputParent = m.manager;
                r.meanPlot.model = &f.L.model;
                r.meanPlot.effect = ef;
                r.meanPlot.sortOrder = c.sort;
                r.meanPlot.dropWhenTooSmall = c.drop;
                r.meanPlot.limits = c.limits;
                r.meanPlot.join = 1;
                // Effect gives -1 for an unknown name, which would index before the array, so the
                // name has to be in the model.
                if (c.sliceBy) r.meanPlot.sliceBy = &f.L.model.effects[f.Effect(c.sliceBy)];
                if (c.plotBy) r.meanPlot.plotBy = &f.L.model.effects[f.Effect(c.plotBy)];
                st = zlsmgr(&r);
                EXPECT_EQ(r.outputGroup, nullptr);  // the group it opened is closed
              }),
              stepRc);
    return st;
  }
  const std::vector<std::vector<std::string>> full_ = {{"wool"}, {"tension"}, {"wool", "tension"}};
};

TEST_F(MeanPlots, PlainSorted) {
  struct Case {
    int32_t sort;
    std::vector<double> expected;
  } cases[] = {{0, {30, M, 10}}, {1, {M, 10, 30}}, {-1, {30, 10, M}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sort);
    qor::host::resetOutput();
    MeanCase c;
    c.terms = full_;
    c.effect = "tension";
    c.sort = k.sort;
    c.est = {30, M, 10};  // a missing estimate sorts before every number
    std::map<std::string, double> byLabel;
    ASSERT_EQ(RunMean(c, &byLabel), 0);
    const OutputTable* t = Data("MeanPlotData");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"Group", "Index", "Position", "Level", "mean"}));
    ASSERT_EQ(t->rows.size(), 3u);
    for (size_t r = 0; r < 3; r++) {
      EXPECT_EQ(Num(*t, r, "Position"), (double)r + 1);
      EXPECT_EQ(Str(*t, r, "Group"), "1");
      const double want = k.expected[r], got = Num(*t, r, "mean");
      // A NaN equals nothing, itself included, so a missing mean needs its own branch.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, want);
      }
      // The label names the level whose estimate the row shows.
      const double byLevel = byLabel.at(Str(*t, r, "Level"));
      EXPECT_TRUE(std::isnan(want) ? std::isnan(byLevel) : byLevel == want);
    }
    const OutputGraph* g = doc().findGraph("MeanPlot");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->templatePath, "Anvo.Graphics.MeanPlot");
    EXPECT_EQ(g->groupPath, std::vector<std::string>{"LSMeanPlots"});
    EXPECT_EQ(DynText(*g, "_Title"), "LS-Means for tension");
    EXPECT_EQ(DynNum(*g, "_Legend"), 0);
    // Without slices the value is a plain 0.5; the plot with two slices expects 1 - 0.9 / 2 =
    // 0.55.
    EXPECT_EQ(DynNum(*g, "_trans"), 0.5);
    // The common vertical range is set only for paneled plots. A single plot has no such dynamic
    // at all.
    EXPECT_EQ(g->dynamic("_VIEWMIN"), nullptr);
  }
}

TEST_F(MeanPlots, SlicedByWool) {
  MeanCase c;
  c.terms = full_;
  c.effect = "wool*tension";
  c.sliceBy = "wool";
  c.limits = 1;
  std::map<std::string, double> byLabel;
  ASSERT_EQ(RunMean(c, &byLabel), 0);
  const OutputTable* t = Data("MeanPlotData");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Names(*t), (std::vector<std::string>{"Group", "Index", "Position", "Level", "mean", "lcl", "ucl"}));
  EXPECT_EQ(t->columns[0].label, "wool");
  EXPECT_EQ(t->columns[3].label, "tension");
  ASSERT_EQ(t->rows.size(), 6u);  // two slices of three tensions
  for (size_t r = 0; r < t->rows.size(); r++) {
    // Slicing splits a level's label in two: wool goes to Group and tension to Level. Joined with
    // a blank in the effect's order they give RunMean's key again.
    const std::string key = Str(*t, r, "Group") + " " + Str(*t, r, "Level");
    // The key is checked first because the map's operator[] would add an unknown one with the
    // value 0.
    ASSERT_TRUE(byLabel.count(key)) << key;
    EXPECT_EQ(Num(*t, r, "mean"), byLabel[key]);
    EXPECT_EQ(Num(*t, r, "lcl"), byLabel[key] - 1);
    EXPECT_EQ(Num(*t, r, "ucl"), byLabel[key] + 1);
    EXPECT_EQ(Num(*t, r, "Index"), r < 3 ? 1 : 2);
  }
  const OutputGraph* g = doc().findGraph("MeanPlot");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(DynText(*g, "_LegTitle"), "wool");
  EXPECT_EQ(DynNum(*g, "_Legend"), 1);
  EXPECT_EQ(DynNum(*g, "_climits"), 1);
  EXPECT_EQ(DynNum(*g, "_Lines"), 1);
  EXPECT_NEAR(DynNum(*g, "_trans"), 1 - 0.9 / 2, 1e-15);
  EXPECT_EQ(DynText(*g, "_clstr"), "95% Confidence Limits");
  EXPECT_EQ(g->label, "Plot of breaks LS-means of wool*tension by wool With 95% confidence limits.");
}

TEST_F(MeanPlots, ASliceWithoutAnyMeanKeepsOneMissingRow) {
  MeanCase c;
  c.terms = full_;
  c.effect = "wool*tension";
  c.sliceBy = "wool";
  c.limits = 1;
  // The blank after the A is part of the prefix. It takes the three cells of wool A and leaves
  // wool B with all its means.
  c.missingPrefix = "A ";
  ASSERT_EQ(RunMean(c), 0);
  const OutputTable* t = Data("MeanPlotData");
  ASSERT_NE(t, nullptr);
  // The slice without means shrinks from three rows to one, which keeps its group in the data; the
  // other slice has its three tensions.
  ASSERT_EQ(t->rows.size(), 1u + 3);
  EXPECT_EQ(Str(*t, 0, "Group"), "A");
  for (const char* col : {"mean", "lcl", "ucl"}) EXPECT_TRUE(std::isnan(Num(*t, 0, col))) << col;
  for (size_t r = 1; r < 4; r++) {
    EXPECT_EQ(Str(*t, r, "Group"), "B");
    EXPECT_FALSE(std::isnan(Num(*t, r, "mean")));
  }
}

TEST_F(MeanPlots, PaneledPlotsShareOneVerticalRange) {
  MeanCase c;
  c.terms = full_;
  c.effect = "wool*tension";
  c.plotBy = "wool";
  c.limits = 1;
  std::map<std::string, double> byLabel;
  ASSERT_EQ(RunMean(c, &byLabel), 0);
  double lo = 1e300, hi = -1e300;
  // The range covers the limits of both panels, not just the means: six cells with estimates 10 to
  // 60 give 9 to 61.
  for (auto& kv : byLabel) lo = std::min(lo, kv.second - 1), hi = std::max(hi, kv.second + 1);
  ASSERT_EQ(Graphs("MeanPlot"), 2u);
  ASSERT_EQ(doc().graphs[0].dataTables.size(), 1u);
  ASSERT_EQ(doc().graphs[1].dataTables.size(), 1u);
  EXPECT_NE(doc().graphs[0].dataTables[0], doc().graphs[1].dataTables[0]);  // each panel its own data
  for (const auto& g : doc().graphs) {
    EXPECT_EQ(DynNum(g, "_VIEWMIN"), lo);
    EXPECT_EQ(DynNum(g, "_VIEWMAX"), hi);
  }
  // One data object per panel, each with the three tensions of its wool.
  for (int k = 0; k < 2; k++) {
    const OutputTable* t = Data("MeanPlotData", k);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    const std::string wool = k == 0 ? "A" : "B";
    for (size_t r = 0; r < 3; r++) EXPECT_EQ(Num(*t, r, "mean"), byLabel.at(wool + " " + Str(*t, r, "Level")));
  }
  EXPECT_NE(doc().graphs[0].dynamic("_Title")->value.display().find("wool = A"), std::string::npos);
}

TEST_F(MeanPlots, SlicedAndPaneledThreeWayEffect) {
  // oats Block*Variety*nitro: one graph per Block, one curve per Variety over
  // the four nitro levels.
  MeanCase c;
  c.file = "oats.csv";
  c.character = {"Block", "Variety"};
  c.classes = {"Block", "Variety", "nitro"};
  c.response = "yield";
  c.terms = {{"Block"}, {"Variety"}, {"nitro"}, {"Block", "Variety", "nitro"}};
  c.effect = "Block*Variety*nitro";
  c.sliceBy = "Variety";
  c.plotBy = "Block";
  std::map<std::string, double> byLabel;
  ASSERT_EQ(RunMean(c, &byLabel), 0);
  // Six blocks, three varieties and four nitro levels make 72 distinct labels.
  ASSERT_EQ(byLabel.size(), 72u);
  ASSERT_EQ(Graphs("MeanPlot"), 6u);
  std::set<std::string> seen;
  for (int k = 0; k < 6; k++) {
    const OutputTable* t = Data("MeanPlotData", k);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 12u);
    const OutputGraph& g = doc().graphs[(size_t)k];
    const std::string title = DynText(g, "_Title");
    // The block appears in neither Group nor Level, so it is taken from the title, as the text
    // behind the last "= ".
    const std::string block = title.substr(title.rfind("= ") + 2);
    for (size_t r = 0; r < 12; r++) {
      const std::string key = block + " " + Str(*t, r, "Group") + " " + Str(*t, r, "Level");
      ASSERT_TRUE(byLabel.count(key)) << key;
      EXPECT_EQ(Num(*t, r, "mean"), byLabel[key]) << key;
      // The positions start again at 1 for each variety, whose four nitro levels stand in
      // consecutive rows.
      EXPECT_EQ(Num(*t, r, "Position"), (double)(r % 4) + 1);
      seen.insert(key);
    }
    // Every graph gets the range of all 72 estimates, 10 to 720, and not that of its own twelve.
    // No limits were asked for, so nothing widens it.
    EXPECT_EQ(DynNum(g, "_VIEWMIN"), 10);
    EXPECT_EQ(DynNum(g, "_VIEWMAX"), 720);
  }
  EXPECT_EQ(seen.size(), 72u);  // every level shown once
}

TEST_F(MeanPlots, EffectChecks) {
  struct Case {
    const char* what;
    MeanCase c;
    int32_t status;
    int32_t message;  // 0: none expected
    const char* data;  // the data object expected, or NULL
    std::vector<std::string> args;
  };
  MeanCase one;
  one.terms = full_;
  one.effect = "wool";
  one.sliceBy = "wool";
  MeanCase oneDrop = one;
  // The slicing that is an error in the case before is dropped here, and the plot is made without
  // it.
  oneDrop.drop = 1;
  MeanCase notContained;
  notContained.terms = full_;
  notContained.effect = "wool";
  notContained.sliceBy = "tension";
  MeanCase noAxis;
  noAxis.terms = full_;
  noAxis.effect = "wool*tension";
  noAxis.sliceBy = "wool";
  // Slicing takes wool and the panels take tension, so the effect has no variable left for the
  // axis. That is only a warning: the status is 0, but no data object is written.
  noAxis.plotBy = "tension";
  const Case cases[] = {
      {"one variable sliced by itself", one, 4, 268, nullptr, {"wool", "wool"}},
      {"the same, dropped when too small", oneDrop, 0, 0, "MeanPlotData", {}},
      {"slice-by not contained", notContained, 4, 247, nullptr, {"tension", "wool", "sliced"}},
      {"nothing left for the level axis", noAxis, 0, 293, nullptr, {"wool*tension"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qor::host::resetOutput();
    // Messages of the case before would otherwise still be found, and the check that 268 is absent
    // would fail.
    qortest::clearLog();
    const bool error = k.message == 268 || k.message == 247;  // 293 is a warning
    // The step's code follows the message and not the status: 1012 after an error, 4 after the
    // warning and 0 with no message.
    EXPECT_EQ(RunMean(k.c, nullptr, error ? 1012 : k.message ? 4 : 0), k.status);
    if (k.message) {
      const auto* msg = qortest::findMessage(183, k.message);
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->args, k.args);
    } else {
      EXPECT_EQ(qortest::findMessage(183, 268), nullptr);
    }
    EXPECT_EQ(Data("MeanPlotData") != nullptr, k.data != nullptr);
  }
}

TEST_F(LsmPlots, HtmlHoldsOneSvgPerGraph) {
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              Plot d;
              d.est = {10, 14, 11};
              d.lim = {-6, -2, -3, 1, 1, 5};
              d.levels = {"A", "B", "C"};
              EXPECT_EQ(Draw(d, m), 0);
              Plot c = d;
              c.family = -2;
              EXPECT_EQ(Draw(c, m), 0);
              Plot a = d;
              a.family = -5;
              EXPECT_EQ(Draw(a, m), 0);
              // The fourth request asks for data only, so it must add neither a graph nor an SVG.
              Plot none = d;
              none.dataOnly = 1;
              EXPECT_EQ(Draw(none, m), 0);
            }),
            0);
  ASSERT_EQ(doc().graphs.size(), 3u);
  const std::string html = qor::host::renderHtml(doc());
  size_t svgs = 0;
  for (size_t p = html.find("<svg"); p != std::string::npos; p = html.find("<svg", p + 1)) ++svgs;
  EXPECT_EQ(svgs, doc().graphs.size());
}

size_t Count(const std::string& svg, const char* what) {
  size_t k = 0;
  for (size_t p = svg.find(what); p != std::string::npos; p = svg.find(what, p + 1)) ++k;
  return k;
}

TEST_F(MeanPlots, DrawingFollowsTheDynamics) {
  // Two slices joined by lines: one polyline each, one marker per mean, and
  // the limits as bars (three strokes per mean) or as one band per slice.
  for (int band = 0; band < 2; band++) {
    SCOPED_TRACE(band);
    qor::host::resetOutput();
    MeanCase c;
    c.terms = full_;
    c.effect = "wool*tension";
    c.sliceBy = "wool";
    c.limits = 1;
    ASSERT_EQ(RunMean(c), 0);
    ASSERT_EQ(doc().graphs.size(), 1u);
    // The dynamics are changed on a copy, so the same data is drawn in the other style while the
    // graph in the document stays as it was made.
    OutputGraph g = doc().graphs[0];
    if (band) {
      for (auto& d : g.dynamics) {
        // The bars are switched off as the band is switched on, so that the shapes counted below
        // belong to one style only.
        if (d.name == "_climits") d.value.integer = 0;
        if (d.name == "_cband") d.value.integer = 1;
      }
    }
    std::string why;
    const std::string svg = qor::host::drawGraphSvg(g, doc(), &why);
    ASSERT_FALSE(svg.empty()) << why;
    // The number of polylines is the same in both rounds, because neither bars nor bands are drawn
    // with that element.
    EXPECT_EQ(Count(svg, "<polyline"), 2u);
    EXPECT_EQ(Count(svg, "<circle"), 6u + 2);  // the means and the two legend marks
    EXPECT_EQ(Count(svg, "<polygon"), band ? 2u : 0u);
    EXPECT_NE(svg.find("tension"), std::string::npos);  // the level axis
  }
}

TEST_F(LsmPlots, ControlDrawingHasItsCenterAndDecisionSteps) {
  Plot p;
  p.family = -2;
  p.est = {5, 8, 4.5};
  // The decision limits are 5 -/+ 2 for t1 and 5 -/+ 1.5 for t2. The mean 4.5 lies between 3.5 and
  // 6.5, so only t1 is marked as outside.
  p.lim = {M, M, 1, 5, -2, 1};
  p.levels = {"ctl", "t1", "t2"};
  ASSERT_EQ(qortest::runInStep([&] {
              vept::Manager m(183);
              EXPECT_EQ(Draw(p, m), 0);
            }),
            0);
  const OutputGraph* g = doc().findGraph("ControlPlot");
  ASSERT_NE(g, nullptr);
  std::string why;
  const std::string svg = qor::host::drawGraphSvg(*g, doc(), &why);
  ASSERT_FALSE(svg.empty()) << why;
  EXPECT_EQ(Count(svg, "<polyline"), 2u);  // LDL and UDL steps
  EXPECT_EQ(Count(svg, "<circle"), 2u);    // the two non-control means
  EXPECT_EQ(Count(svg, "fill=\"#a83232\""), 1u);  // t1 (8) lies above its UDL (7)
  EXPECT_NE(svg.find(">t2<"), std::string::npos);
}

}  // namespace
