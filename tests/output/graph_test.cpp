// Graphs: the data object kept at registration, the graph request with its
// template and dynamics, and the SVG drawn from the data.
#include <cmath>
#include <cstring>
#include <set>

#include "vep_fixture.h"
#include "output/dist_panel_drawing.h"
#include "output/graph_drawing.h"
#include "output/templates.h"

using namespace vept;
using namespace qor::host;

namespace {

class Graphs : public OutputTest {
 protected:
  // The 11.116 sequence: group, phantom data object, 2826 with the kept data, close the group.
  static void residualPlot(const char* templatePath, uint32_t method = VEP_M_GRAPH) {
    // Being static, this can be called from the captureless lambdas that the tests hand to
    // runInStep.
    Manager m(337);
    void* group = create(m.manager, VEP_M_OPEN_GROUP,
                         {vepArgObject(VEP_A_CREATED, nullptr), txt(VEP_A_NAME, "ResidualPlots"),
                          txt(VEP_A_LABEL, "Residual Plots")});
    // The columns are bound to the addresses of these cells, so each row is sent by first filling
    // the cells and then calling VEP_M_EMIT_ROW. They must outlive the table's use of them.
    static double pred, resid;
    static char level[4];
    void* d = m.table("Residuals", "");
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&pred), txt(VEP_A_NAME, "Pred")});
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&resid), txt(VEP_A_NAME, "Resid")});
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 6), vepArgInt(VEP_A_CHAR_LENGTH, 4), bound(level),
                               txt(VEP_A_NAME, "Level")});
    call(d, VEP_M_START_ROWS);
    for (int i = 0; i < 12; ++i) {
      // The residual is a sine scaled by 1, 2 or 3 in turn: for i = 4 the factor is 4 % 3 + 1 = 2,
      // giving about -1.51. Both signs occur, and the values are the same on every run.
      pred = i;
      resid = std::sin(i) * (i % 3 + 1);
      // The cell is exactly four bytes with no terminator, matching the length of 4 given for the
      // column, so "odd " carries a padding blank. Even i gives "even", which makes two levels of
      // six rows each.
      std::memcpy(level, i % 2 ? "odd " : "even", 4);
      call(d, VEP_M_EMIT_ROW);
    }
    call(d, VEP_M_CLOSE);
    void* kept = nullptr;
    // Registration returns an instance and also writes the kept handle through the last argument.
    // Releasing the instance leaves the kept handle for the graph request to name.
    void* inst = m.registerTable(d, "Anvo.Norva.Phantom.Residuals", true, &kept);
    m.release(inst);
    void* slot = &kept;  // the list names the slot that holds the kept handle
    // These two entries form one more name and value pair, reached through VEP_A_MORE_ENTRIES
    // instead of the main list. The array has to stay alive until the call returns.
    ObjectMethodArg more[2] = {txt(VEP_A_DYN_NAME, "_BOX"), vepArgInt(VEP_A_VALUE, 0)};
    // The graph is requested on the group, not on the manager, which is what puts "ResidualPlots"
    // in its group path. Each dynamic is a VEP_A_DYN_NAME followed directly by its VEP_A_VALUE, so
    // the order of the entries matters.
    call(group, method,
         {txt(VEP_A_NAME, "ResidualPanel"), txt(VEP_A_LABEL, "Residuals for y"), txt(VEP_A_CONTENTS_LABEL, "Panel"),
          txt(VEP_A_TEMPLATE, templatePath), vepArgList(VEP_A_DATA_OBJECTS, 1, &slot), txt(VEP_A_DYN_NAME, "_PREDICTED"),
          txt(VEP_A_VALUE, "pred"), txt(VEP_A_DYN_NAME, "_RESIDUAL"), txt(VEP_A_VALUE, "Resid"),
          txt(VEP_A_DYN_NAME, "_N"), vepArgDouble(VEP_A_VALUE, 12), vepArgEntries(VEP_A_MORE_ENTRIES, 2, more)});
    // Releasing the group closes it, so this has to come after the graph request.
    vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
  }
};

TEST_F(Graphs, GraphRequestIsInTheModelWithItsDataObject) {
  ASSERT_EQ(qortest::runInStep([] { residualPlot("Anvo.Norva.Graphics.ResidualPanel"); }), 0);
  const OutputGraph* g = doc().findGraph("ResidualPanel");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->templatePath, "Anvo.Norva.Graphics.ResidualPanel");
  EXPECT_EQ(g->contentsLabel, "Panel");
  EXPECT_EQ(g->groupPath, std::vector<std::string>({"ResidualPlots"}));
  ASSERT_EQ(g->dataTables.size(), 1u);
  // A graph refers to its data by index into the document's tables and holds no rows itself.
  const OutputTable& data = doc().tables[(size_t)g->dataTables[0]];
  EXPECT_EQ(data.name, "Residuals");
  EXPECT_EQ(data.rows.size(), 12u);
  // The dynamic was sent as "_PREDICTED", so this lookup also shows that case is ignored.
  ASSERT_NE(g->dynamic("_predicted"), nullptr);
  EXPECT_EQ(g->dynamic("_predicted")->value.text, "pred");
  // A dynamic's value sits in the field for the type it was sent as: _N went in as a double and is
  // read from number, while _BOX went in as an integer and is read from integer.
  EXPECT_DOUBLE_EQ(g->dynamic("_N")->value.number, 12);
  ASSERT_NE(g->dynamic("_BOX"), nullptr);  // from the further entry list (174)
  EXPECT_EQ(g->dynamic("_BOX")->value.integer, 0);
}

TEST_F(Graphs, EachFamilyDrawsAnSvgFromTheData) {
  struct Case {
    const char* templatePath;
    const char* family;
    const char* shape;
  } cases[] = {
      {"Anvo.Norva.Graphics.ResidualByPredicted", "scatter", "<circle"},
      {"Anvo.Graphics.MeanPlot", "series", "<polyline"},
      {"Anvo.Tarnvel.Graphics.BoxPlot", "box", "<rect"},
      {"Anvo.Norva.Graphics.ResidualHistogram", "histogram", "<rect"},
      {"Anvo.OSK.Graphics.SampleBarChart", "bar", "<rect"},
  };
  for (const Case& c : cases) {
    // Each case requests a graph of the same name, so without the reset findGraph could return the
    // one from an earlier template.
    qor::host::resetOutput();
    qortest::runInStep([&] { residualPlot(c.templatePath); });
    EXPECT_EQ(graphFamily(c.templatePath), c.family) << c.templatePath;
    const OutputGraph* g = doc().findGraph("ResidualPanel");
    ASSERT_NE(g, nullptr);
    std::string why;
    std::string svg = drawGraphSvg(*g, doc(), &why);
    ASSERT_FALSE(svg.empty()) << c.templatePath << ": " << why;
    // rfind with position 0 can match only at the start, so this demands that the text begins with
    // the tag.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find(c.shape), std::string::npos) << c.templatePath;
    EXPECT_NE(renderHtml(doc()).find("<svg"), std::string::npos);
  }
}

TEST_F(Graphs, BoxPlotDrawsQuartilesOfEachGroup) {
  // Values 1..5 in one group: quartiles 2, 3, 4; whiskers 1 and 5; 100 is an outlier.
  Document d;
  OutputTable t;
  t.name = "Box";
  OutputColumn g, v;
  g.name = "G";
  g.type = 6;
  v.name = "V";
  v.type = 5;
  t.columns = {g, v};
  // Sorted, these are 1, 2, 3, 3, 4, 5, 100. The quartiles lie near 2 and 5, so a fence of 1.5
  // interquartile ranges ends below 10: 5 stays inside and 100 falls out.
  for (double x : {1.0, 2.0, 3.0, 4.0, 5.0, 100.0, 3.0}) {
    OutputCell a, b;
    a.kind = OutputCell::Text;
    a.text = "grp";
    b.number = x;
    // The cells follow the order of t.columns, group first and value second.
    t.rows.push_back({a, b});
  }
  d.tables.push_back(t);
  OutputGraph gr;
  gr.name = "B";
  gr.templatePath = "Anvo.Ktl.Graphics.BoxPlot";
  gr.dataTables = {0};
  std::string why;
  std::string svg = drawGraphSvg(gr, d, &why);
  ASSERT_FALSE(svg.empty()) << why;
  // Exactly one outlier marker (the 100), drawn as a circle.
  size_t circles = 0;
  for (size_t p = svg.find("<circle"); p != std::string::npos; p = svg.find("<circle", p + 1)) ++circles;
  EXPECT_EQ(circles, 1u);
}

TEST_F(Graphs, PanelGraphDrawsOnePlotPerPanelValue) {
  qortest::runInStep([] { residualPlot("Anvo.Norva.Graphics.ResidualPanel", VEP_M_PANEL_GRAPH); });
  // This is a copy, so setting the panel variable leaves the document's own graph as it was
  // requested.
  OutputGraph g = *doc().findGraph("ResidualPanel");
  // The column is named "Level". The lower-case name must still find it, and the headings checked
  // below show the column's own spelling.
  g.panelVariable = "level";  // "even" and "odd"
  std::string why;
  std::string svg = drawGraphSvg(g, doc(), &why);
  ASSERT_FALSE(svg.empty()) << why;
  size_t frames = 0;
  for (size_t p = svg.find("<g transform"); p != std::string::npos; p = svg.find("<g transform", p + 1)) ++frames;
  EXPECT_EQ(frames, 2u);
  EXPECT_NE(svg.find("Level = even"), std::string::npos);
  EXPECT_NE(svg.find("Level = odd"), std::string::npos);
}

TEST_F(Graphs, DiffogramDrawsOneSegmentPerComparison) {
  // Two comparisons (two rows each), then two reference-line rows.
  Document d;
  OutputTable t;
  t.name = "DiffPlotData";
  for (const char* n : {"lsm", "lsm_", "xvl", "yvl"}) {
    OutputColumn c;
    c.name = n;
    c.type = 5;
    t.columns.push_back(c);
  }
  // Missing values mark which columns a row does not use: comparison rows fill lsm and lsm_,
  // reference rows fill xvl and yvl.
  const double M = qorMissing();
  // The first two rows are the end points (1, 3) and (2, 2) of one segment, the next two those of
  // the second. The last two give a vertical reference line at 3, running from 0 to 6.
  const double rows[][4] = {{1, 3, M, M}, {2, 2, M, M}, {4, 6, M, M}, {5, 5, M, M}, {M, M, 3, 0}, {M, M, 3, 6}};
  for (const auto& r : rows) {
    std::vector<OutputCell> row;
    for (double v : r) {
      OutputCell c;
      c.number = v;
      row.push_back(c);
    }
    t.rows.push_back(row);
  }
  d.tables.push_back(t);
  OutputGraph g;
  g.name = "DiffPlot";
  g.templatePath = "Anvo.Graphics.DiffPlot";
  g.dataTables = {0};
  std::string why;
  std::string svg = drawGraphSvg(g, d, &why);
  ASSERT_FALSE(svg.empty()) << why;
  // The marks of each kind are grouped by what they show.
  auto linesIn = [&](const std::string& cls) {
    // The outer loop visits each group of the class, and the inner one counts lines up to the next
    // closing tag. A class that does not occur gives 0.
    size_t n = 0;
    const std::string open = "<g class=\"" + cls + "\">";
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1))
      for (size_t p = svg.find("<line", at); p < svg.find("</g>", at); p = svg.find("<line", p + 1)) ++n;
    return n;
  };
  // The two classes are added up because the test fixes the number of segments, not which of them
  // count as significant.
  EXPECT_EQ(linesIn("pair-significant") + linesIn("pair-not-significant"), 2u);
  EXPECT_EQ(linesIn("ref"), 1u);
}

// A graph without a drawing is left out of the page (the log notes it, with
// no internal message in the page) and kept in the JSON.
TEST_F(Graphs, UnknownTemplateIsLeftOutOfThePageNotDropped) {
  qortest::runInStep([] { residualPlot("Anvo.Test.Graphics.Sunburst"); });
  const OutputGraph* g = doc().findGraph("ResidualPanel");
  ASSERT_NE(g, nullptr);
  std::string why;
  EXPECT_TRUE(drawGraphSvg(*g, doc(), &why).empty());
  EXPECT_NE(why.find("no drawing"), std::string::npos);
  std::string html = renderHtml(doc());
  // The template path must not show up anywhere in the page, not even as a message, while the JSON
  // below still carries it.
  EXPECT_EQ(html.find("Sunburst"), std::string::npos);
  EXPECT_EQ(html.find("<figure"), std::string::npos);
  EXPECT_NE(renderJson(doc()).find("\"template\":\"Anvo.Test.Graphics.Sunburst\""), std::string::npos);
}

TEST_F(Graphs, PanelGraphAndContainerOfDataObjects) {
  qortest::runInStep([] {
    Manager m;
    static double x;
    // One slot per table; registration fills kept[k], and the array then serves directly as the
    // container's list of two.
    void* kept[2] = {};
    for (int k = 0; k < 2; ++k) {
      void* d = m.table(k ? "PhantomFit2" : "PhantomObs2", "");
      call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&x), txt(VEP_A_NAME, "X")});
      call(d, VEP_M_START_ROWS);
      // The cell is set after the rows are started and before the emit, so the first table holds
      // one row with 0 and the second one row with 1.
      x = k;
      call(d, VEP_M_EMIT_ROW);
      call(d, VEP_M_CLOSE);
      m.release(m.registerTable(d, "Anvo.OSK.Phantom.Table", true, &kept[k]));
    }
    void* both = nullptr;
    // The container's handle is written to both. A failed ASSERT in here leaves just the lambda,
    // so the test body still runs on and has to check g for null itself.
    ASSERT_EQ(call(m.manager, VEP_M_CONTAINER, {txt(VEP_A_NAME, "Combined"), vepArgList(VEP_A_DATA_OBJECTS, 2, kept),
                                                vepArgHandleSlot(VEP_A_OUTPUT_PATH, &both)}),
              0);
    // The list names one object, the container, yet the graph is expected to end up with both
    // tables in the order they were put in.
    ASSERT_EQ(call(m.manager, VEP_M_PANEL_GRAPH, {txt(VEP_A_NAME, "FitPanel"), txt(VEP_A_TEMPLATE, "Anvo.OSK.Graphics.DistPanel"),
                                                  vepArgList(VEP_A_DATA_OBJECTS, 1, &both),
                                                  txt(VEP_A_PANEL_VARIABLE, "Level"), vepArgInt(VEP_A_PANEL_SIZE, 4)}),
              0);
  });
  const OutputGraph* g = doc().findGraph("FitPanel");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->paneled);
  EXPECT_EQ(g->panelVariable, "Level");
  EXPECT_EQ(g->panelSize, 4);
  ASSERT_EQ(g->dataTables.size(), 2u);
  EXPECT_EQ(doc().tables[(size_t)g->dataTables[1]].name, "PhantomFit2");
}

// Distribution panels draw in each cell the layers its dynamics name, on the
// grid they give: the three sampled columns of a panel as the posterior
// LS-means send them.
struct DistDyn {
  std::string name;
  const char* text;  // null: the integer
  int64_t integer;
};
// Draws one DistPanel graph over three columns of 200 values. With allMissing each cell holds the
// missing value instead. A caller that passes no why gets the reason dropped, since drawGraphSvg
// is still given a string to write to.
std::string drawDist(const std::vector<DistDyn>& dynamics, bool allMissing = false, std::string* why = nullptr) {
  Document d;
  OutputTable t;
  t.name = "EstPanelData";
  for (const char* n : {"Est1", "Est2", "Est3"}) {
    OutputColumn c;
    c.name = n;
    c.type = 5;
    t.columns.push_back(c);
  }
  for (int i = 0; i < 200; ++i) {
    std::vector<OutputCell> row(3);
    // Column k swings by at most 3 around 10 * k, so the samples centre on 0, 10 and 20 and
    // together stay within -3 to 23, the view range that the first panel case sets.
    for (int k = 0; k < 3; ++k) row[(size_t)k].number = allMissing ? qorMissing() : 10.0 * k + 3 * std::sin(0.37 * i * (k + 1));
    t.rows.push_back(row);
  }
  d.tables.push_back(t);
  OutputGraph g;
  g.name = "DistPanel";
  g.templatePath = "Anvo.DRU.Graphics.DistPanel";
  g.dataTables = {0};
  for (const DistDyn& x : dynamics) {
    DynamicVar v;
    v.name = x.name;
    // Setting text alone relies on the default kind of a dynamic value; the integer branch has to
    // set the kind as well.
    if (x.text) v.value.text = x.text;
    else v.value.kind = DynamicValue::Integer, v.value.integer = x.integer;
    g.dynamics.push_back(v);
  }
  std::string ignored;
  return drawGraphSvg(g, d, why ? why : &ignored);
}

size_t countOf(const std::string& svg, const std::string& what) {
  size_t n = 0;
  for (size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Graphs, DistributionPanelsDrawTheLayersTheDynamicsName) {
  const std::vector<DistDyn> three = {{"_BVAR1", "Est1", 0}, {"_BVAR2", "Est2", 0}, {"_BVAR3", "Est3", 0}};
  // Builds numbered dynamics for one layer: layer("_HVAR", 3) gives _HVAR1 = Est1, _HVAR2 = Est2
  // and _HVAR3 = Est3.
  auto layer = [](const char* stem, int cells) {
    std::vector<DistDyn> v;
    for (int p = 1; p <= cells; ++p) v.push_back({stem + std::to_string(p), p == 1 ? "Est1" : p == 2 ? "Est2" : "Est3", 0});
    return v;
  };
  // a is taken by value, so the shared list three stays unchanged from case to case.
  auto with = [](std::vector<DistDyn> a, const std::vector<std::vector<DistDyn>>& more) {
    for (const auto& m : more) a.insert(a.end(), m.begin(), m.end());
    return a;
  };
  const struct Case {
    const char* what;
    std::vector<DistDyn> dynamics;
    // Expected numbers of SVG groups over the whole panel: three cells with a histogram each give
    // bins = 3. A legend is expected only where _LEGEND is 1 and at least two curve or histogram
    // layers are drawn, so boxes alone have none.
    size_t cells, bins, kernels, normals, boxes, legends;
    // Places in use, not places offered: three cells on a 2 x 2 grid take 2 rows and 2 columns.
    size_t rows, columns;  // the rows and columns the cells take
    // This differs from columns when the grid is not filled: the single cell of the last panel
    // takes one column of a grid that stays two wide.
    size_t gridColumns;    // the columns the grid is wide
    size_t axes;           // distinct horizontal axes: 1 when the cells share the view range
  } cases[] = {
      {"default: histogram, kernel and box, 2 x 2",
       with(three, {layer("_HVAR", 3), layer("_KVAR", 3),
                    {{"_NROWS", nullptr, 2}, {"_NCOLS", nullptr, 2}, {"_BOX", nullptr, 1}, {"_LEGEND", nullptr, 1},
                     {"_ROWWEIGHTS", "0.7 0.3 ", 0}, {"_VIEWMIN", nullptr, -3}, {"_VIEWMAX", nullptr, 23}}}),
       3, 3, 3, 0, 3, 1, 2, 2, 2, 1},
      {"nohist nokernel: the boxes alone, no legend",
       with(three, {{{"_NROWS", nullptr, 2}, {"_NCOLS", nullptr, 2}, {"_BOX", nullptr, 1}, {"_LEGEND", nullptr, 1}}}),
       3, 0, 0, 0, 3, 0, 2, 2, 2, 3},
      {"nobox with hist and normal, one row of three",
       with(three, {layer("_HVAR", 3), layer("_NVAR", 3),
                    {{"_NROWS", nullptr, 1}, {"_NCOLS", nullptr, 3}, {"_BOX", nullptr, 0}, {"_LEGEND", nullptr, 1}}}),
       3, 3, 0, 3, 0, 1, 1, 3, 3, 3},
      {"nokernel: the histogram alone needs no legend",
       with(three, {layer("_HVAR", 3), {{"_NROWS", nullptr, 2}, {"_NCOLS", nullptr, 2}, {"_BOX", nullptr, 0},
                                        {"_LEGEND", nullptr, 0}}}),
       3, 3, 0, 0, 0, 0, 2, 2, 2, 3},
      {"the last panel's one distribution keeps the 1 x 2 grid",
       {{"_BVAR1", "Est3", 0}, {"_KVAR1", "Est3", 0}, {"_NROWS", nullptr, 1}, {"_NCOLS", nullptr, 2}, {"_BOX", nullptr, 1}},
       1, 0, 1, 0, 1, 0, 1, 1, 2, 1},
      {"unpacked: one distribution, its label on the axis",
       {{"_BVAR", "Est2", 0}, {"_HVAR", "Est2", 0}, {"_KVAR", "Est2", 0}, {"_XLABEL", "Level B", 0}, {"_BOX", nullptr, 1},
        {"_LEGEND", nullptr, 1}},
       1, 1, 1, 0, 1, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string svg = drawDist(c.dynamics, false, &why);
    ASSERT_FALSE(svg.empty()) << c.what << ": " << why;
    // The tag is matched without its closing bracket because a transform attribute follows the
    // class.
    EXPECT_EQ(countOf(svg, "<g class=\"cell\""), c.cells) << c.what;
    EXPECT_EQ(countOf(svg, "<g class=\"bin\">"), c.bins) << c.what;
    EXPECT_EQ(countOf(svg, "<g class=\"kernel\">"), c.kernels) << c.what;
    EXPECT_EQ(countOf(svg, "<g class=\"normal\">"), c.normals) << c.what;
    EXPECT_EQ(countOf(svg, "<g class=\"box\">"), c.boxes) << c.what;
    EXPECT_EQ(countOf(svg, "<g class=\"legend\">"), c.legends) << c.what;
    // The cells' places: distinct offsets across and down.
    std::set<std::string> across, down;
    for (size_t at = svg.find("class=\"cell\" transform=\"translate("); at != std::string::npos;
         at = svg.find("class=\"cell\" transform=\"translate(", at + 1)) {
      // Cuts the two numbers out of "translate(x,y)". They are compared as text, so cells in one
      // row must print the same y to count as one.
      const size_t open = svg.find('(', at) + 1, comma = svg.find(',', open), close = svg.find(')', comma);
      across.insert(svg.substr(open, comma - open));
      down.insert(svg.substr(comma + 1, close - comma - 1));
    }
    EXPECT_EQ(down.size(), c.rows) << c.what;
    EXPECT_EQ(across.size(), c.columns) << c.what;
    // The panel is as wide as its grid: the outer width over a cell's.
    auto widthAt = [&](size_t from) { return std::atof(svg.c_str() + svg.find("width=\"", from) + 7); };
    // Searching from position 1 passes over the outer svg element, which starts at 0, and finds
    // the first one nested in it.
    const double cellWidth = widthAt(svg.find("<svg", 1));
    EXPECT_DOUBLE_EQ(widthAt(0) / cellWidth, (double)c.gridColumns) << c.what;
    std::set<std::string> axes;
    for (size_t at = svg.find("<g class=\"tick-x\">"); at != std::string::npos; at = svg.find("<g class=\"tick-x\">", at + 1)) {
      // The whole tick group is the key, so cells with the same range and labels fall together in
      // the set. Groups without any text are not counted as axes.
      const std::string ticks = svg.substr(at, svg.find("</g>", at) - at);
      if (ticks.find("<text") != std::string::npos) axes.insert(ticks);
    }
    EXPECT_EQ(axes.size(), c.axes) << c.what;
    // The first letter picks out the "unpacked" case, the one that sends _XLABEL. A new case whose
    // description starts with u would be held to this check too.
    if (c.what[0] == 'u') {
      EXPECT_NE(svg.find(">Level B</text>"), std::string::npos);
    }
  }
  std::string why;
  // A name that matches no column counts as no distribution at all, which is told apart from
  // columns that exist but hold nothing usable.
  EXPECT_TRUE(drawDist({{"_BVAR1", "Nothing", 0}}, false, &why).empty());
  EXPECT_EQ(why, "no distribution is named");
  EXPECT_TRUE(drawDist(three, true, &why).empty());
  EXPECT_EQ(why, "every value is missing");
}

// The kernel density: the bandwidth by R's bw.nrd0 (with its fallbacks when
// the quartiles or all values agree) and the density as the mean of normal
// densities (R: mean(dnorm((10 - x) / h)) / h).
TEST(DistPanelKernel, BandwidthAndDensityAsR) {
  const std::vector<double> x = {1, 2, 4, 7, 11, 16, 22, 29};
  // The standard deviation is about 10.10 and the interquartile range 14 / 1.34 is about 10.45.
  // The smaller one is used: 0.9 * 10.10 * 8^-0.2 is about 5.997.
  EXPECT_NEAR(kernelBandwidth(x), 5.9968694974764025, 1e-13);
  // The quartiles are both 3, so their range is 0 and the standard deviation of about 0.894 takes
  // over: 0.9 * 0.894 * 5^-0.2 is about 0.583.
  EXPECT_NEAR(kernelBandwidth({3, 3, 3, 3, 5}), 0.58343637480939448, 1e-13);
  // With no spread at all the size of the first value stands in: 0.9 * 2 * 3^-0.2 is about 1.445.
  EXPECT_NEAR(kernelBandwidth({2, 2, 2}), 1.4449348111684153, 1e-13);
  // The bandwidth is passed as a constant, so an error in kernelBandwidth cannot shift this
  // result.
  EXPECT_NEAR(kernelDensity(x, 5.9968694974764025, 10), 0.032910526651969432, 1e-15);
}

}  // namespace
