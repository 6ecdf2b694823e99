// EFFECTPLOT on stored models end to end: a Norva fit is stored, the Dru
// procedure restores it and draws the plots; the fit tables are read back
// from the document model and compared with the independent reference
// predictions and limits, the graphs' dynamics with what their templates
// read, and the HTML drawings by the elements they draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "effectplot_fixture.h"
#include "png_pixels.h"

namespace osk_effectplot_effectplot_stored_test {

namespace {

using namespace effectplot;

const char* kToothFit =
    "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n";

const PlotRun& toothRun() {
  static const PlotRun r = [] {
    const std::string dir = oskstore::freshDir("effectplot_tooth");
    return run(dir, std::string(kToothFit) +
                        "proc dru restore=work.tg; effectplot slicefit(x=dose sliceby=supp) / clm;\n"
                        "effectplot fit(x=dose) / noclm; effectplot fit(x=dose) / noclm extend=0.5;\n"
                        "effectplot fit(x=dose); run;");
  }();
  return r;
}

const PlotRun& otherRun() {
  static const PlotRun r = [] {
    const std::string dir = oskstore::freshDir("effectplot_other");
    return run(dir,
               "proc norva data=sleepstudy; class Subject; model Reaction = Days;\n"
               "  random intercept Days / subject=Subject type=un; store work.sl; run;\n"
               "proc dru restore=work.sl; effectplot fit(x=Days) / clm; effectplot fit(x=Days) / noclm; run;\n"
               "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;\n"
               "  store work.wb; run;\n"
               "proc dru restore=work.wb; effectplot interaction(x=tension sliceby=wool) / clm; run;\n"
               "proc norva data=trees; model Volume = Girth Height; store work.tr; run;\n"
               "proc dru restore=work.tr; effectplot contour(x=Girth y=Height); run;");
  }();
  return r;
}

TEST(EffectPlotStored, SliceFitOfToothgrowthEqualsTheReferenceLinesPerGroup) {
  const PlotRun& r = toothRun();
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 4u) << r.log;
  const Plot& p = ps[0];
  const std::string tmpl = p.graph["template"].get<std::string>();
  EXPECT_EQ(tmpl.substr(tmpl.size() - 12), "SLICEFITPlot");
  EXPECT_EQ(p.table["name"], "PhantomFit");
  const json ref = reference("slicefit_toothgrowth");
  const std::vector<std::string> group = texts(p.table, "_GROUP");
  const std::vector<double> x = numbers(p.table, "_XCONT1"), pred = numbers(p.table, "_PREDICTED"),
                            lclm = numbers(p.table, "_LCLM"), uclm = numbers(p.table, "_UCLM");
  ASSERT_EQ(group.size(), 400u);
  size_t row = 0;
  for (const auto& g : ref["groups"]) {
    const std::string name = g["group"].get<std::string>();
    for (size_t k = 0; k < 200; k++, row++) {
      ASSERT_EQ(group[row], name) << row;
      EXPECT_NEAR(x[row], g["x"][k].get<double>(), 1e-12) << name << k;
      EXPECT_TRUE(near(pred[row], g["predicted"][k].get<double>(), 1e-9)) << name << k;
      EXPECT_TRUE(near(lclm[row], g["lclm_z"][k].get<double>(), 1e-9)) << name << k;
      EXPECT_TRUE(near(uclm[row], g["uclm_z"][k].get<double>(), 1e-9)) << name << k;
    }
  }
  EXPECT_EQ(dynamic(p.graph, "_XVAR"), "_XCONT1");
  EXPECT_EQ(dynamic(p.graph, "_YVAR"), "_PREDICTED");
  EXPECT_EQ(dynamic(p.graph, "_GROUP"), "_GROUP");
  EXPECT_EQ(dynamic(p.graph, "_doGroup"), "1");
  EXPECT_EQ(dynamic(p.graph, "_LCLM"), "_LCLM");
  EXPECT_EQ(dynamic(p.graph, "_UCLM"), "_UCLM");
  EXPECT_EQ(dynamic(p.graph, "_CONFLABEL"), "95% Confidence Limits");
  EXPECT_EQ(dynamic(p.graph, "_YLABEL"), "len");
  // Two groups: transparency 1 - 0.9/2.
  EXPECT_EQ(dynamic(p.graph, "_TRANSPARENCY"), "0.55");
  EXPECT_EQ(p.graph["label"], "Sliced Fit Plot for len by dose and supp with 95% Confidence Limits");
}

// The grid runs over the model's range of X (midrange -/+ half-range), the
// range the axis is made for: dose 0.5 to 2, not mean -/+ standard deviation.
TEST(EffectPlotStored, FitGridSpansTheDataRangeAndTheExtensionOfTheHalfRange) {
  const PlotRun& r = toothRun();
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 4u);
  // A straight line without limits: two points.
  EXPECT_EQ(numbers(ps[1].table, "_XCONT1"), (std::vector<double>{0.5, 2.0}));
  const std::vector<double> wide = numbers(ps[2].table, "_XCONT1");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_NEAR(wide[0], 0.125, 1e-12);
  EXPECT_NEAR(wide[1], 2.375, 1e-12);
  // A FIT shows the limits of the mean unless they are switched off, and then
  // draws every grid point.
  const std::vector<double> full = numbers(ps[3].table, "_XCONT1");
  ASSERT_EQ(full.size(), 200u);
  EXPECT_NEAR(full.front(), 0.5, 1e-12);
  EXPECT_NEAR(full.back(), 2.0, 1e-12);
  EXPECT_GE(column(ps[3].table, "_LCLM"), 0);
  EXPECT_LT(column(ps[1].table, "_LCLM"), 0);
}

// EXTEND=-1 asks for each cell's data range, which a stored model does not
// have: a note, and the default range. Another negative value is refused.
TEST(EffectPlotStored, DataRangeExtensionOfAStoredModel) {
  const std::string dir = oskstore::freshDir("effectplot_extend");
  const PlotRun r = run(dir, std::string(kToothFit) +
                                 "proc dru restore=work.tg; effectplot fit(x=dose) / noclm extend=-1; run;\n"
                                 "proc dru restore=work.tg; effectplot fit(x=dose) / extend=-0.5; run;");
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 1u) << r.log;
  EXPECT_EQ(numbers(ps[0].table, "_XCONT1"), (std::vector<double>{0.5, 2.0}));
  EXPECT_NE(r.log.find("NOTE: The data range per cell needs the observations"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("ERROR: EXTEND= takes a fraction of 0 or more, or -1 for the X range of the data of each cell; "
                       "-0.5 is not valid."),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("return code 3000"), std::string::npos);
}

// A multinomial response's categories are the groups of the plot: a FIT of a
// stored generalized-logit fit draws one curve per category on the mean
// scale, the probabilities SCORE gives and summing to 1 at every point; on
// the link scale the reference category has no curve. A cumulative fit draws
// the cumulative probabilities, and INDIVIDUAL the category probabilities.
TEST(EffectPlotStored, MultinomialCategoriesAreTheGroups) {
  const std::string dir = oskstore::freshDir("effectplot_multinomial");
  std::ofstream(dir + "/d.csv") << "x,r\n1,a\n2,b\n3,a\n4,c\n5,b\n6,c\n7,b\n8,c\n9,a\n10,c\n1.5,b\n2.5,a\n";
  const PlotRun r = run(
      dir, "libname dd '" + dir + "';\n"
           "proc tarnvel data=dd.d; class r; model r = x / dist=multinomial link=glogit; store work.g; run;\n"
           "proc tarnvel data=dd.d; class r; model r = x / dist=multinomial; store work.c; run;\n"
           "proc dru restore=work.g; effectplot fit(x=x) / ilink; effectplot fit(x=x);\n"
           "  score data=dd.d out=sg predicted ilink; run;\n"
           "proc dru restore=work.c; effectplot fit(x=x) / ilink; effectplot fit(x=x) / ilink individual; run;");
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 4u) << r.log;
  // The titles say which probabilities are drawn.
  const char* titles[] = {"Predicted Probabilities for r", "Fit for r", "Cumulative Probabilities for r",
                          "Predicted Probabilities for r"};
  for (size_t i = 0; i < ps.size(); i++) {
    const Plot& p = ps[i];
    const std::string tmpl = p.graph["template"].get<std::string>();
    EXPECT_EQ(tmpl.substr(tmpl.size() - 12), "SLICEFITPlot");
    EXPECT_EQ(dynamic(p.graph, "_GROUP"), "_GROUP");
    EXPECT_EQ(dynamic(p.graph, "_TITLE"), titles[i]) << i;
    EXPECT_EQ(dynamic(p.graph, "_YLABEL"), i == 1 ? "Linear Predictor" : "Probability") << i;
  }
  // Three curves of 200 points on the mean scale.
  const std::vector<std::string> levels = {"a", "b", "c"};
  auto curves = [&](const Plot& p) {
    const std::vector<std::string> group = texts(p.table, "_GROUP");
    const std::vector<double> x = numbers(p.table, "_XCONT1"), y = numbers(p.table, "_PREDICTED");
    std::vector<std::vector<double>> by(3);
    for (size_t i = 0; i < group.size(); i++)
      for (size_t c = 0; c < 3; c++)
        if (group[i] == levels[c]) by[c].push_back(y[i]);
    EXPECT_NEAR(x.front(), 1.0, 1e-12);
    EXPECT_NEAR(x.back(), 10.0, 1e-9);
    return by;
  };
  const std::vector<std::vector<double>> glogit = curves(ps[0]), cumulative = curves(ps[2]), single = curves(ps[3]);
  const std::vector<std::vector<double>>* all[] = {&glogit, &cumulative, &single};
  for (const auto* c : all)
    for (size_t k = 0; k < 3; k++) ASSERT_EQ((*c)[k].size(), 200u) << k;
  const std::vector<std::vector<std::string>> scored = qortest::readCsvRows(dir + "/sg.csv");
  ASSERT_EQ(scored.size(), 37u);
  for (size_t k = 0; k < 200; k++) {
    EXPECT_NEAR(glogit[0][k] + glogit[1][k] + glogit[2][k], 1.0, 1e-12) << k;
    EXPECT_NEAR(single[0][k] + single[1][k] + single[2][k], 1.0, 1e-12) << k;
    EXPECT_NEAR(cumulative[2][k], 1.0, 1e-12) << k;
    EXPECT_NEAR(cumulative[1][k], single[0][k] + single[1][k], 1e-12) << k;
    EXPECT_NEAR(cumulative[0][k], single[0][k], 1e-12) << k;
  }
  // x = 1 and x = 10 are the first and tenth observations.
  for (size_t c = 0; c < 3; c++) {
    EXPECT_NEAR(glogit[c].front(), std::stod(scored[1 + c][3]), 1e-12) << levels[c];
    EXPECT_NEAR(glogit[c].back(), std::stod(scored[1 + 27 + c][3]), 1e-9) << levels[c];
  }
  // The link scale: the category logits against the reference 'c', a straight line each.
  const std::vector<std::string> linkGroups = texts(ps[1].table, "_GROUP");
  EXPECT_EQ(linkGroups, (std::vector<std::string>{"a", "a", "b", "b"}));
}

// A stored binary fit of a CLASS response stays one curve: the probability
// of the modelled level, as SCORE gives it.
TEST(EffectPlotStored, BinaryClassResponseIsOneCurve) {
  const std::string dir = oskstore::freshDir("effectplot_binary");
  std::ofstream(dir + "/b.csv") << "x,c\n1,no\n2,no\n3,yes\n4,no\n5,yes\n6,yes\n7,no\n8,yes\n";
  const PlotRun r = run(dir, "libname dd '" + dir + "';\n"
                             "proc tarnvel data=dd.b; class c; model c = x / dist=binary; store work.b; run;\n"
                             "proc dru restore=work.b; effectplot fit(x=x) / ilink; score data=dd.b out=sb predicted ilink;\n"
                             "run;");
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 1u) << r.log;
  const std::string tmpl = ps[0].graph["template"].get<std::string>();
  EXPECT_EQ(tmpl.substr(tmpl.size() - 7), "FitPlot");
  EXPECT_EQ(dynamic(ps[0].graph, "_TITLE"), "Predicted Probabilities for c = no");
  EXPECT_EQ(dynamic(ps[0].graph, "_YLABEL"), "Probability");
  const std::vector<double> y = numbers(ps[0].table, "_PREDICTED");
  ASSERT_EQ(y.size(), 200u);
  const std::vector<std::vector<std::string>> scored = qortest::readCsvRows(dir + "/sb.csv");
  ASSERT_EQ(scored.size(), 9u);
  EXPECT_NEAR(y.front(), std::stod(scored[1][2]), 1e-12);
  EXPECT_NEAR(y.back(), std::stod(scored[8][2]), 1e-9);
}

const PlotRun& classRun() {
  static const PlotRun r = [] {
    const std::string dir = oskstore::freshDir("effectplot_class");
    return run(dir,
               "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;\n"
               "  store work.wb; run;\n"
               "proc dru restore=work.wb; effectplot mosaic(x=wool tension);\n"
               "  effectplot interaction(x=tension sliceby=wool) / connect noclm; effectplot;\n"
               "  effectplot box(x=tension); run;");
  }();
  return r;
}

// Columns, kinds and dynamics of the kinds of CLASS plots, and what a stored
// model cannot show.
TEST(EffectPlotStored, MosaicInteractionAndBoxOfAStoredModel) {
  const PlotRun& r = classRun();
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 3u) << r.log;
  auto columns = [](const json& t) {
    std::vector<std::string> v;
    for (const auto& c : t["columns"]) v.push_back(c["name"]);
    return v;
  };
  const Plot& mosaic = ps[0];
  EXPECT_EQ(mosaic.graph["template"], "Anvo.DRU.Graphics.MosaicFitPlot");
  EXPECT_EQ(columns(mosaic.table),
            (std::vector<std::string>{"_XCLAS", "_YCLAS", "_PREDICTED", "_RESPONSE_NUM", "_WEIGHT", "_ONE"}));
  EXPECT_EQ(texts(mosaic.table, "_XCLAS"), (std::vector<std::string>{"A", "A", "A", "B", "B", "B"}));
  EXPECT_EQ(texts(mosaic.table, "_YCLAS"), (std::vector<std::string>{"H", "L", "M", "H", "L", "M"}));
  // Without observations every tile counts one.
  EXPECT_EQ(dynamic(mosaic.graph, "_COUNT"), "_ONE");
  EXPECT_EQ(dynamic(mosaic.graph, "_ZVAR"), "_PREDICTED");
  EXPECT_EQ(dynamic(mosaic.graph, "_COLOR"), "ThreeColorRamp");
  // A named INTERACTION joined by CONNECT; the chosen one clusters its groups.
  const Plot& joined = ps[1];
  EXPECT_EQ(columns(joined.table),
            (std::vector<std::string>{"_XCLAS", "_GROUP", "_INDEX", "_PREDICTED", "_RESPONSE_NUM"}));
  EXPECT_EQ(dynamic(joined.graph, "_CONNECT"), "1");
  EXPECT_EQ(dynamic(joined.graph, "_CLUSTERWIDTH"), "0.15");
  EXPECT_EQ(texts(ps[2].table, "_XCLAS"), (std::vector<std::string>{"A", "B", "A", "B", "A", "B"}));
  EXPECT_EQ(texts(ps[2].table, "_GROUP"), (std::vector<std::string>{"H", "H", "L", "L", "M", "M"}));
  EXPECT_EQ(dynamic(ps[2].graph, "_CONNECT"), "0");
  // The box plot needs the observations a stored model does not keep.
  EXPECT_NE(r.log.find("A box plot needs the observations"), std::string::npos);
  const auto figures = figureElements(r.html);
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_EQ(figures[0].at("rect"), 6 + 1 + 10);
  EXPECT_EQ(figures[1].at("polyline"), 2);
  EXPECT_EQ(figures[1].at("circle"), 6);
}

// Contour panels share one colour range: a panel's table ends with rows whose
// only value is the smallest or largest prediction of the whole plot.
TEST(EffectPlotStored, ContourPanelsCarryTheColourRangeOfThePlot) {
  const std::string dir = oskstore::freshDir("effectplot_contour_panels");
  const PlotRun r = run(dir,
                        "proc norva data=mtcars; class am; model mpg = am wt hp; store work.mt; run;\n"
                        "proc dru restore=work.mt; effectplot contour(x=wt y=hp plotby=am) / gridpoints=11; run;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].graph["template"], "Anvo.DRU.Graphics.ContourFitPanel");
  const auto& tables = ps[0].graph["dataTables"];
  ASSERT_EQ(tables.size(), 2u);
  std::vector<std::vector<double>> z;
  for (const auto& k : tables) z.push_back(numbers(r.doc["tables"][k.get<int>()], "_PREDICTED"));
  double lo = 1e300, hi = -1e300;
  for (const auto& panel : z)
    for (size_t i = 0; i < 121 && i < panel.size(); i++) lo = std::min(lo, panel[i]), hi = std::max(hi, panel[i]);
  size_t extra = 0;
  for (const auto& panel : z) {
    ASSERT_GE(panel.size(), 121u);
    for (size_t i = 121; i < panel.size(); i++, extra++) EXPECT_TRUE(panel[i] == lo || panel[i] == hi) << panel[i];
  }
  // The am panels are a shift of one surface: each lacks one end of the range.
  EXPECT_EQ(extra, 2u);
}

TEST(EffectPlotStored, FitInteractionAndContourEqualTheReferences) {
  const PlotRun& r = otherRun();
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 4u) << r.log;
  // The sleepstudy line with normal-quantile limits.
  const json fit = reference("fit_sleepstudy");
  const std::vector<double> x = numbers(ps[0].table, "_XCONT1"), pred = numbers(ps[0].table, "_PREDICTED"),
                            lclm = numbers(ps[0].table, "_LCLM"), uclm = numbers(ps[0].table, "_UCLM");
  ASSERT_EQ(x.size(), 200u);
  for (size_t k = 0; k < 200; k++) {
    EXPECT_NEAR(x[k], fit["x"][k].get<double>(), 1e-12) << k;
    EXPECT_TRUE(near(pred[k], fit["predicted"][k].get<double>(), 1e-6)) << k;
    EXPECT_TRUE(near(lclm[k], fit["lclm_z"][k].get<double>(), 1e-5)) << k;
    EXPECT_TRUE(near(uclm[k], fit["uclm_z"][k].get<double>(), 1e-5)) << k;
  }
  EXPECT_EQ(numbers(ps[1].table, "_PREDICTED").size(), 2u);
  // The six warpbreaks cells.
  const json cells = reference("interaction_warpbreaks")["cells"];
  const Plot& ip = ps[2];
  EXPECT_EQ(ip.graph["template"], "Anvo.DRU.Graphics.IntPlot");
  const std::vector<std::string> xc = texts(ip.table, "_XCLAS"), gc = texts(ip.table, "_GROUP");
  const std::vector<double> ipred = numbers(ip.table, "_PREDICTED"), il = numbers(ip.table, "_LCLM"),
                            iu = numbers(ip.table, "_UCLM");
  ASSERT_EQ(xc.size(), 6u);
  for (const auto& c : cells) {
    size_t k = 0;
    while (k < 6 && !(xc[k] == c["tension"].get<std::string>() && gc[k] == c["wool"].get<std::string>())) k++;
    ASSERT_LT(k, 6u) << c;
    EXPECT_TRUE(near(ipred[k], c["predicted"].get<double>(), 1e-9)) << c;
    EXPECT_TRUE(near(il[k], c["lclm_z"].get<double>(), 1e-8)) << c;
    EXPECT_TRUE(near(iu[k], c["uclm_z"].get<double>(), 1e-8)) << c;
  }
  // Clustered groups are not joined.
  EXPECT_EQ(dynamic(ip.graph, "_CONNECT"), "0");
  EXPECT_EQ(dynamic(ip.graph, "_CLUSTER"), "CLUSTER");
  // The trees surface: 50 x 50 points, Height fastest, on the fitted plane.
  const json ct = reference("contour_trees");
  const Plot& cp = ps[3];
  EXPECT_EQ(cp.graph["template"], "Anvo.DRU.Graphics.ContourFit");
  const std::vector<double> gx = numbers(cp.table, "_XCONT1"), hy = numbers(cp.table, "_XCONT2"),
                            z = numbers(cp.table, "_PREDICTED");
  ASSERT_EQ(z.size(), 2500u);
  const double b0 = ct["coef"][0], b1 = ct["coef"][1], b2 = ct["coef"][2];
  for (size_t i = 0; i < 50; i++)
    for (size_t j = 0; j < 50; j++) {
      const size_t k = i * 50 + j;
      EXPECT_NEAR(gx[k], ct["girth"][i].get<double>(), 1e-9);
      EXPECT_NEAR(hy[k], ct["height"][j].get<double>(), 1e-9);
      EXPECT_TRUE(near(z[k], b0 + b1 * gx[k] + b2 * hy[k], 1e-9, 1e-9)) << k;
    }
  for (const auto& corner : ct["corners"]) {
    const bool first = corner[0].get<double>() < 10;
    const size_t k = first ? 0 : 2499;
    EXPECT_TRUE(near(z[k], corner[2].get<double>(), 1e-9)) << corner;
  }
  EXPECT_EQ(dynamic(cp.graph, "_ZVAR"), "_PREDICTED");
  EXPECT_EQ(dynamic(cp.graph, "_XVAR1"), "_XCONT1");
  EXPECT_EQ(dynamic(cp.graph, "_XVAR2"), "_XCONT2");
}

// Each graph is a figure whose SVG draws what its kind shows.
TEST(EffectPlotStored, HtmlFiguresDrawCurvesBandsPointsAndCells) {
  const PlotRun& a = toothRun();
  const PlotRun& b = otherRun();
  ASSERT_EQ(a.exitCode, 0);
  ASSERT_EQ(b.exitCode, 0);
  const auto tooth = figureElements(a.html), other = figureElements(b.html);
  ASSERT_EQ(tooth.size(), 4u);
  ASSERT_EQ(other.size(), 4u);
  for (const auto& f : tooth) EXPECT_EQ(f.at("svg"), 1);
  // SLICEFIT: a curve and a band per group, a legend swatch per group.
  EXPECT_EQ(tooth[0].at("polyline"), 2);
  EXPECT_EQ(tooth[0].at("polygon"), 2);
  EXPECT_EQ(tooth[0].at("rect"), 1 + 2);
  // FIT without limits: the line alone; FIT with them: line and band.
  EXPECT_EQ(tooth[1].at("polyline"), 1);
  EXPECT_EQ(tooth[1].at("polygon"), 0);
  EXPECT_EQ(tooth[3].at("polygon"), 1);
  // INTERACTION: a point and a limit bar per cell, beside the frame's ticks.
  EXPECT_EQ(other[2].at("circle"), 6);
  {
    size_t figure = 0;
    for (int k = 0; k < 3; ++k) figure = b.html.find("<figure", figure + 1);
    const size_t ticks = b.html.find("<g class=\"tick-y\">", figure);
    int tickLines = 0;
    for (size_t p = b.html.find("<line", ticks); p < b.html.find("</g>", ticks); p = b.html.find("<line", p + 1)) ++tickLines;
    EXPECT_GE(tickLines, 3);
    EXPECT_EQ(other[2].at("line"), tickLines + 6);
  }
  // CONTOUR: one cell per grid point, the frame and a 10-step colour legend.
  EXPECT_EQ(other[3].at("rect"), 2500 + 1 + 10);
}

// The item 1 page as a browser renders it: inside the figure there are
// pixels of two curve colours and of the band fill.
TEST(EffectPlotStored, SliceFitRendersCurvesAndBandsInABrowser) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  const PlotRun& r = toothRun();
  ASSERT_EQ(r.exitCode, 0);
  const std::string dir = oskstore::freshDir("effectplot_shot");
  // The first figure alone on a page.
  const size_t from = r.html.find("<figure"), to = r.html.find("</figure>");
  ASSERT_NE(from, std::string::npos);
  std::ofstream(dir + "/o.html") << "<html><body style=\"margin:0;background:#fff\">" +
                                        r.html.substr(from, to + 9 - from) + "</body></html>";
  const std::string shot = "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=900,700 "
                           "--screenshot=" + dir + "/shot.png file://" + dir + "/o.html >/dev/null 2>&1";
  ASSERT_EQ(std::system(shot.c_str()), 0);
  std::ofstream(dir + "/colors.py") << qortest::pngPixelsPython() << R"(
out = pixels(sys.argv[1])
curves = [(0x1f, 0x4e, 0x79), (0xc0, 0x39, 0x2b)]
near = lambda p, q, d: all(abs(u - v) <= d for u, v in zip(p, q))
seen = [any(near(p, c, 10) for p in out) for c in curves]
# The band: the curve colour at a quarter strength over white.
band = any(near(p, tuple(int(255 - 0.25 * (255 - v)) for v in curves[0]), 12) for p in out)
print(int(all(seen)), int(band), len(out))
)";
  const std::string check = "python3 " + dir + "/colors.py " + dir + "/shot.png > " + dir + "/colors.txt";
  ASSERT_EQ(std::system(check.c_str()), 0);
  int curves = 0, band = 0, distinct = 0;
  std::ifstream(dir + "/colors.txt") >> curves >> band >> distinct;
  EXPECT_EQ(curves, 1) << "two curve colours";
  EXPECT_EQ(band, 1) << "the band fill";
  EXPECT_GT(distinct, 3);
}

// ESTIMABLE on a rank-deficient fit (z = 2x, so z is aliased): of the
// 50 x 50 contour grid over x and z only the points with z = 2x are
// estimable; they are drawn at the least-squares line of y on x, the others
// are left out with 505/608.
TEST(EffectPlotStored, EstimableDrawsOnlyTheEstimablePointsOfARankDeficientFit) {
  const std::string dir = oskstore::freshDir("effectplot_estimable");
  const std::vector<double> y = {3.1, 4.6, 4.0, 5.2, 5.9, 5.1, 7.3, 6.8, 8.4, 7.7, 9.2, 9.0};
  std::ofstream csv(dir + "/col.csv");
  csv << "y,x,z\n";
  for (size_t i = 0; i < y.size(); i++) csv << y[i] << "," << i + 1 << "," << 2 * (i + 1) << "\n";
  csv.close();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = (double)y.size();
  for (size_t i = 0; i < y.size(); i++) {
    const double x = (double)(i + 1);
    sx += x, sy += y[i], sxx += x * x, sxy += x * y[i];
  }
  const double slope = (sxy - sx * sy / n) / (sxx - sx * sx / n), intercept = (sy - slope * sx) / n;
  const PlotRun r = run(dir, "libname dd '" + dir + "';\n"
                             "proc norva data=dd.col; model y = x z; store work.cl; run;\n"
                             "proc dru restore=work.cl; effectplot contour(x=x y=z) / estimable; run;");
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 1u) << r.log;
  const std::vector<double> x = numbers(ps[0].table, "_XCONT1"), z = numbers(ps[0].table, "_XCONT2"),
                            pred = numbers(ps[0].table, "_PREDICTED");
  ASSERT_EQ(x.size(), 50u);
  for (size_t k = 0; k < x.size(); k++) {
    EXPECT_NEAR(z[k], 2 * x[k], 1e-12) << k;
    EXPECT_TRUE(near(pred[k], intercept + slope * x[k], 1e-10)) << k;
  }
  EXPECT_NE(r.log.find("Some plot points are not estimable"), std::string::npos) << r.log;
}

// The categories of a multinomial response as the panels (SLICEBY= names the
// groups): a cumulative fit leaves out its top category, whose cumulative
// probability is 1, and a generalized logit on the link scale its reference
// category, which has no linear predictor; INDIVIDUAL and the mean scale
// draw every category.
TEST(EffectPlotStored, MultinomialCategoriesAsPanelsLeaveOutTheConstantOne) {
  const std::string dir = oskstore::freshDir("effectplot_category_panels");
  std::ofstream(dir + "/d.csv") << "x,r,g\n1,a,A\n2,b,B\n3,a,A\n4,c,B\n5,b,A\n6,c,B\n7,b,A\n8,c,B\n9,a,A\n10,c,B\n"
                                   "1.5,b,A\n2.5,a,B\n3,c,A\n6,a,B\n8,b,B\n2,c,A\n5,a,B\n9,b,A\n";
  const PlotRun r = run(
      dir, "libname dd '" + dir + "';\n"
           "proc tarnvel data=dd.d; class r g; model r = x g / dist=multinomial; store work.c; run;\n"
           "proc tarnvel data=dd.d; class r g; model r = x g / dist=multinomial link=glogit; store work.g; run;\n"
           "proc dru restore=work.c; effectplot slicefit(x=x sliceby=g) / ilink;\n"
           "  effectplot slicefit(x=x sliceby=g) / ilink individual; run;\n"
           "proc dru restore=work.g; effectplot slicefit(x=x sliceby=g);\n"
           "  effectplot slicefit(x=x sliceby=g) / ilink; run;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 4u) << r.log;
  const size_t panels[] = {2, 3, 2, 3};
  for (size_t i = 0; i < ps.size(); i++) {
    EXPECT_EQ(ps[i].graph["template"], "Anvo.DRU.Graphics.SLICEFITPanel") << i;
    EXPECT_EQ(ps[i].graph["dataTables"].size(), panels[i]) << i;
  }
  // The cumulative panels are P(r <= a) and P(r <= b): below 1, the second above the first.
  const auto& tables = ps[0].graph["dataTables"];
  const std::vector<double> a = numbers(r.doc["tables"][tables[0].get<int>()], "_PREDICTED"),
                            b = numbers(r.doc["tables"][tables[1].get<int>()], "_PREDICTED");
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); k++) {
    EXPECT_LT(a[k], b[k]) << k;
    EXPECT_LT(b[k], 1.0) << k;
  }
}

// Each kind appends its own dynamic variables in its own order after the
// texts and the scale: the kind's list is the graph's list with the other
// names taken out (SLICEFIT and FIT with limits of the mean, INTERACTION
// clustered with limits, CONTOUR without observations).
TEST(EffectPlotStored, EachKindAppendsItsDynamicVariablesInOrder) {
  const std::vector<std::string> fitVars = {
      "_XLABEL", "_SHORTXLABEL", "_doGroup", "_doLegend", "_XVAR_OBS", "_XVAR_OBS_DISPLAY", "_XVAR", "_YVAR",
      "_YVAR_OBS", "_YVAR_OBS_DISPLAY", "_YVAR_OBS_VALUE", "_PREDICTED", "_OBSNUM", "_UCLM", "_LCLM",
      "_CONFLABEL", "_TITLE2", "_doTitle2", "_TRANSPARENCY"};
  const std::vector<std::string> sliceVars = {
      "_XLABEL", "_SHORTXLABEL", "_XVAR_OBS", "_XVAR_OBS_DISPLAY", "_XVAR", "_LEGENDTITLE", "_LEGENDTITLELABEL",
      "_doGroup", "_INDEX", "_GROUP", "_TIP_Y", "_YVAR", "_YVAR_OBS", "_YVAR_OBS_DISPLAY", "_YVAR_OBS_VALUE",
      "_PREDICTED", "_OBSNUM", "_UCLM", "_LCLM", "_CONFLABEL", "_TITLE2", "_doTitle2", "_TRANSPARENCY"};
  const std::vector<std::string> interactionVars = {
      "_XVAR_OBS", "_XVAR", "_XLABEL", "_SHORTXLABEL", "_LONGXLABEL", "_doGroup", "_LEGENDTITLE",
      "_LEGENDTITLELABEL", "_INDEX", "_GROUP", "_CLUSTER", "_CLUSTERWIDTH", "_CONNECT", "_YOFFMIN", "_YVAR",
      "_TIP_Y", "_YVAR_OBS_DISPLAY", "_YVAR_OBS", "_YVAR_OBS_VALUE", "_OBSNUM", "_TRANSPARENCY", "_UCLM", "_LCLM",
      "_CONFLABEL", "_TITLE2", "_doTitle2"};
  const std::vector<std::string> contourVars = {
      "_XVAR_OBS1_DISPLAY", "_XVAR_OBS1", "_XVAR1", "_XLABEL1", "_SHORTXLABEL1", "_XVAR_OBS2_DISPLAY",
      "_XVAR_OBS2", "_XVAR2", "_XLABEL2", "_SHORTXLABEL2", "_SHOWRESID", "_OUTLINEMARKER", "_GRADIENTMARKER",
      "_ZVAR", "_ZVAR_OBS", "_OBSNUM"};
  auto kept = [](const json& g, const std::vector<std::string>& wanted) {
    std::vector<std::string> v;
    for (const std::string& n : dynamicNames(g))
      if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) v.push_back(n);
    return v;
  };
  const std::vector<Plot> tooth = plots(toothRun().doc), other = plots(otherRun().doc);
  ASSERT_EQ(tooth.size(), 4u);
  ASSERT_EQ(other.size(), 4u);
  EXPECT_EQ(kept(tooth[0].graph, sliceVars), sliceVars);
  EXPECT_EQ(kept(other[0].graph, fitVars), fitVars);
  EXPECT_EQ(kept(other[2].graph, interactionVars), interactionVars);
  EXPECT_EQ(kept(other[3].graph, contourVars), contourVars);
}

}  // namespace

}  // namespace osk_effectplot_effectplot_stored_test
