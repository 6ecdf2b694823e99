// The fit diagnostics, fit plots and one-way plots of the Ktl procedure, read
// from the JSON document of qor runs: the fit statistics the graphs carry and
// the observation rows against R's lm (fit_stats.csv, output_*.csv), the
// cutoffs through the labels they give, the plots each PLOTS request draws,
// MAXPOINTS=, frequencies and weights, and the level lines of the ANCOVA plot
// against ancova_lines.csv.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "qor/distributions/chisq_f_t.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

using qor::host::Document;
using qor::host::OutputGraph;
using qor::host::OutputTable;
using Rows = std::vector<std::vector<std::string>>;

// The header line stays in the result as row 0, so data rows start at index 1 in each table the
// tests read this way.
Rows reference(const std::string& file) { return ktltest::readCsv(qortest::sharedPath("reference/ktl-means/" + file)); }
int column(const Rows& rows, const std::string& name) { return ktltest::csvColumn(rows, name); }
double number(const std::string& s) { return ktltest::csvNumber(s); }
double cell(const Rows& rows, size_t row, const std::string& name) { return number(rows[row][(size_t)column(rows, name)]); }

// The value -12345.678 stands for "no graph or no such dynamic". It lets a comparison fail with a
// readable number instead of crashing, and because it is not NaN, an absent dynamic also fails the
// tests that expect a missing value.
double dyn(const OutputGraph* g, const std::string& name) {
  const auto* d = g ? g->dynamic(name) : nullptr;
  if (!d) return -12345.678;
  // A dynamic keeps integers and doubles in separate fields, so the kind has to be checked before
  // reading. Counts such as _NOBS may come as integers.
  return d->value.kind == qor::host::DynamicValue::Integer ? (double)d->value.integer : d->value.number;
}

// The graph drawn from a template, null if none.
const OutputGraph* graphOf(const Document& doc, const std::string& templatePath) {
  // The first match wins, and the pointer refers into doc, so it is good only while that document
  // is alive and unchanged.
  for (const auto& g : doc.graphs)
    if (g.templatePath == templatePath) return &g;
  return nullptr;
}

// Counts by graph name, which several templates can share: the fit box plot and the one-way box
// plot are both named BoxPlot. Use graphOf where the two have to be told apart.
int graphs(const Document& doc, const std::string& name) {
  int n = 0;
  for (const auto& g : doc.graphs) n += g.name == name;
  return n;
}

// The search resumes one character after each hit, so overlapping occurrences count too. The text
// must not be empty, as an empty string matches at every position of the log.
int logged(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// The text of message 172/n up to its first argument.
std::string messageStart(int n) {
  // In the log the placeholders that begin with % are already filled in, so only the text before
  // the first one can be searched for. Without a %, find returns npos and substr keeps the whole
  // text.
  const std::string t = ktltest::catalogText(172, n);
  return t.substr(0, t.find('%'));
}

// The trailing blank lets a test append its statements directly. The observation checks read
// _OutCooksDLabel, which is why the label option is requested along with unpack.
const char* const kProgram = "proc ktl data=toothgrowth plots(only)=diagnostics(unpack label); ";

// Each case checks the graph's statistics against its row in fit_stats.csv. Cases that also name
// an output file go on to compare every numbered observation row; a null reference ends the case
// after the statistics.
TEST(FitGraphics, FitStatisticsAndObservationRowsAgainstR) {
  const struct {
    const char *name, *statements, *reference;
  } cases[] = {{"toothgrowth", "class supp; model len = supp dose supp*dose;", "output_toothgrowth.csv"},
               {"toothgrowth_weighted", "class supp; weight dose; model len = supp;", "output_toothgrowth_weighted.csv"},
               {"toothgrowth_noint", "class supp; model len = supp / noint;", nullptr}};
  const Rows stats = reference("fit_stats.csv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = ktltest::runProgram(std::string("fg_") + c.name, std::string(kProgram) + c.statements + " run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    // Starts at 1 to step over the header. If the name is not found, row ends at stats.size(),
    // which the assertion after the loop catches before cell indexes past the end.
    size_t row = 1;
    while (row < stats.size() && stats[row][0] != c.name) row++;
    ASSERT_LT(row, stats.size());
    // The unpacked diagnostics: one graph per plot, each with the facts.
    ASSERT_FALSE(run.doc.graphs.empty());
    const OutputGraph* g = &run.doc.graphs[0];
    const struct {
      const char *fact, *column;
    } facts[] = {{"_NOBS", "nobs"}, {"_NPARM", "nparm"},     {"_EDF", "error_df"},
                 {"_MSE", "mse"},   {"_RSQUARE", "rsquare"}, {"_ADJRSQ", "adjrsq"}};
    for (const auto& f : facts) EXPECT_TRUE(ktltest::near(dyn(g, f.fact), cell(stats, row, f.column), 1e-9)) << f.fact;
    // Counts cannot be negative, so a sum of 0 proves that both kinds of plot are absent.
    EXPECT_EQ(graphs(run.doc, "BoxPlot") + graphs(run.doc, "ANCOVAPlot"), 0);  // ONLY without a fit-plot request
    const OutputTable* obs = run.doc.findTable("PhantomObs");
    ASSERT_NE(obs, nullptr);
    EXPECT_EQ(obs->templatePath, "Anvo.KTL.Phantom.Diagnostics");
    // The cutoffs come from the reference file, not from the procedure's output, so the label
    // checks below are independent of what the procedure reports.
    const double leverageCut = cell(stats, row, "leverage_cutoff"), cooksCut = cell(stats, row, "cooksd_cutoff"),
                 rstudentCut = cell(stats, row, "rstudent_cutoff");
    if (!c.reference) continue;
    const Rows want = reference(c.reference);
    size_t matched = 0;
    int outliers = 0, influential = 0;
    for (size_t r = 0; r < obs->rows.size(); r++) {
      // This local hides the number() function for the rest of the loop body. The call to cell
      // still works, because it uses the function from its own scope.
      const double number = ktltest::value(obs, r, "Observation");
      if (std::isnan(number)) continue;  // the placeholder rows
      // Observation numbers start at 1 and the header occupies row 0 of want, so observation i
      // sits at want[i] without any offset.
      const size_t i = (size_t)number;
      ASSERT_LT(i, want.size());
      const double h = cell(want, i, "h"), rstudent = cell(want, i, "rstudent"), cookd = cell(want, i, "cookd");
      EXPECT_TRUE(ktltest::near(ktltest::value(obs, r, "Leverage"), h, 1e-8)) << i;
      EXPECT_TRUE(ktltest::near(ktltest::value(obs, r, "RStudent"), rstudent, 1e-8)) << i;
      EXPECT_TRUE(ktltest::near(ktltest::value(obs, r, "CooksD"), cookd, 1e-8)) << i;
      EXPECT_TRUE(ktltest::near(ktltest::value(obs, r, "Predicted"), cell(want, i, "p"), 1e-10)) << i;
      // The cutoffs, through the labels they give.
      const double category = 1 + (std::fabs(rstudent) > rstudentCut ? 1 : 0) + (h > leverageCut ? 2 : 0);
      // The index codes two yes/no tests: 1 is neither, 2 only |RStudent| beyond its cutoff, 3
      // only leverage beyond, 4 both (1 + 1 + 2). The comparisons are strict, so a value equal to
      // its cutoff counts as inside.
      EXPECT_EQ(ktltest::value(obs, r, "_RsByLevIndex"), category) << i;
      const double label = ktltest::value(obs, r, "_OutCooksDLabel");
      // Checks both directions: an observation beyond the cutoff must have a label, and one inside
      // it must have none.
      EXPECT_EQ(cookd > cooksCut, !std::isnan(label)) << i;
      if (cookd > cooksCut) {
        // These programs have no ID statement, so the label is the observation number. With ID
        // values the label is text, as IdValuesLabelTheObservations checks.
        EXPECT_EQ(label, number);
      }
      outliers += category > 1;
      influential += cookd > cooksCut;
      matched++;
    }
    // The header is not an observation, hence the minus one. Together with the skipped placeholder
    // rows this shows that no reference observation went missing from the table.
    EXPECT_EQ(matched, want.size() - 1);
    // At least one observation must lie beyond some cutoff; otherwise the label checks would only
    // ever have seen the unlabelled side.
    EXPECT_GT(outliers + influential, 0);
  }
}

TEST(FitGraphics, WhatEachPlotsRequestDraws) {
  const std::string oneWay = "class supp; model len = supp; run; quit;";
  // No PLOTS option: the fit plot suited to the model only.
  auto run = ktltest::runProgram("fg_default", "proc ktl data=toothgrowth; " + oneWay);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_EQ(graphs(run.doc, "DiagnosticsPanel"), 0);
  EXPECT_EQ(graphs(run.doc, "ResidualPlots"), 0);
  // At least one, not exactly one, because the fit box plot and the one-way box plot share this
  // name.
  EXPECT_GE(graphs(run.doc, "BoxPlot"), 1);
  // ALL: the panel, the residual plots and the fit plot.
  run = ktltest::runProgram("fg_all", "proc ktl data=toothgrowth plots=all; class supp; model len = supp dose; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_EQ(graphs(run.doc, "DiagnosticsPanel"), 1);
  EXPECT_EQ(graphs(run.doc, "ResidualPlots"), 1);
  EXPECT_GE(graphs(run.doc, "ANCOVAPlot"), 1);
  // ONLY with DIAGNOSTICS on a one-way model: the panel alone.
  run = ktltest::runProgram("fg_only", "proc ktl data=toothgrowth plots(only)=diagnostics; " + oneWay);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // The total is checked, not only the panel's count, so that any extra graph fails, whatever its
  // name.
  ASSERT_EQ(run.doc.graphs.size(), 1u);
  EXPECT_EQ(run.doc.graphs[0].name, "DiagnosticsPanel");
  // GroupedData holds the data of the one-way plot, so its absence shows that the plot's data was
  // not produced either, beyond the graph being left out.
  EXPECT_EQ(run.doc.findTable("GroupedData"), nullptr);
  // NONE: nothing.
  run = ktltest::runProgram("fg_none", "proc ktl data=toothgrowth plots=none; " + oneWay);
  EXPECT_TRUE(run.doc.graphs.empty());
  // ABSORB: no graphs; a message only when a plot was asked for.
  run = ktltest::runProgram("fg_absorb", "proc ktl data=toothgrowth; absorb supp; model len = dose; run; quit;");
  EXPECT_TRUE(run.doc.graphs.empty());
  EXPECT_EQ(logged(run.log, ktltest::catalogText(172, 57)), 0) << run.log;
  run = ktltest::runProgram("fg_absorb2", "proc ktl data=toothgrowth plots=diagnostics; absorb supp; model len = dose; "
                                          "run; quit;");
  EXPECT_TRUE(run.doc.graphs.empty());
  EXPECT_EQ(logged(run.log, ktltest::catalogText(172, 57)), 1) << run.log;
}

TEST(FitGraphics, PointLimitFrequenciesAndWeights) {
  // Two BY groups over three observations each: MAXPOINTS=2 draws nothing
  // and says so once in the step.
  const std::string dir = ktltest::writeData("fg_points", "b,g,x,y,f\n1,u,1,2.0,1\n1,v,2,3.5,3\n1,u,3,3.9,0\n1,v,4,6.1,1\n"
                                                          "2,u,1,1.0,1\n2,v,2,2.5,1\n2,u,3,2.9,1\n2,v,4,5.0,1\n");
  // There is no FREQ statement here, so column f plays no part and each BY group brings four rows,
  // more than the limit of 2.
  auto run = ktltest::runProgram("fg_max2", "proc ktl data=fg_points plots(maxpoints=2)=all; by b; class g; "
                                            "model y = g x; run; quit;", dir);
  ASSERT_EQ(run.exitStatus, 1) << run.log;  // a warning
  EXPECT_TRUE(run.doc.graphs.empty());
  // The log must hold the message once although both BY groups exceed the limit. Only its start is
  // searched for, since the rest depends on the arguments.
  EXPECT_EQ(logged(run.log, messageStart(451)), 1) << run.log;
  run = ktltest::runProgram("fg_nomax", "proc ktl data=fg_points plots(maxpoints=none)=all; by b; class g; "
                                        "model y = g x; run; quit;", dir);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // One panel for each of the two BY groups is the least that lifting the limit must give.
  EXPECT_GE(graphs(run.doc, "DiagnosticsPanel"), 2);
  EXPECT_EQ(logged(run.log, messageStart(451)), 0);
  // A frequency of 3: three rows, the copies without an observation number;
  // a frequency of 0: none.
  const std::string one = ktltest::writeData("fg_freq", "g,x,y,f\nu,1,2.0,1\nv,2,3.5,3\nu,3,3.9,0\nv,4,6.1,1\n");
  run = ktltest::runProgram("fg_freq", "proc ktl data=fg_freq plots(only)=diagnostics; class g; freq f; "
                                       "model y = x; run; quit;", one);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* obs = run.doc.findTable("PhantomObs");
  ASSERT_NE(obs, nullptr);
  // Maps each observation number to how many rows carry it. NaN must never become a key, since it
  // has no place in the map's ordering, so rows without a number go to the other branch.
  std::map<double, int> rows;
  int copies = 0;
  for (size_t r = 0; r < obs->rows.size(); r++) {
    const double n = ktltest::value(obs, r, "Observation");
    // Copies and placeholder rows both lack an observation number. Only a copy has a predicted
    // value, so that decides whether the row is counted.
    if (std::isnan(n)) copies += !std::isnan(ktltest::value(obs, r, "Predicted"));
    else rows[n]++;
  }
  // Observations 1, 2 and 4 remain, as 3 has frequency 0.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.count(3), 0u);
  // Observation 2 has frequency 3: one row keeps the number 2 and the other two are the copies.
  EXPECT_EQ(copies, 2);
}

TEST(FitGraphics, SaturatedModelAndOpenLimits) {
  // As many parameters as observations: no error mean square, no adjusted R-square.
  const std::string dir = ktltest::writeData("fg_sat", "g,y\na,1\nb,2.5\nc,4\n");
  // Three levels for three observations leave 0 error degrees of freedom, so there is nothing to
  // divide the error sum of squares by.
  auto run = ktltest::runProgram("fg_sat", "proc ktl data=fg_sat plots(only)=diagnostics; class g; model y = g; run; quit;",
                                 dir);
  ASSERT_FALSE(run.doc.graphs.empty()) << run.log;
  // NaN means the dynamic exists and holds a missing value. An absent dynamic would give the
  // sentinel of dyn and fail here.
  EXPECT_TRUE(std::isnan(dyn(&run.doc.graphs[0], "_ADJRSQ")));
  EXPECT_TRUE(std::isnan(dyn(&run.doc.graphs[0], "_MSE")));
  EXPECT_EQ(dyn(&run.doc.graphs[0], "_RSQUARE"), 1);
  // ALPHA=0: the fit plot's limits are open, so none is drawn.
  run = ktltest::runProgram("fg_alpha0", "proc ktl data=mtcars plots(only)=fitplot; model mpg = wt / alpha=0; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* fit = run.doc.findTable("PhantomFit");
  ASSERT_NE(fit, nullptr);
  ASSERT_FALSE(fit->rows.empty());
  // Only the limits go missing; the fitted line must still have a value in each row. One bound of
  // the mean limits and one of the prediction limits are looked at.
  for (size_t r = 0; r < fit->rows.size(); r++) {
    EXPECT_FALSE(std::isnan(ktltest::value(fit, r, "_Predicted_FIT")));
    EXPECT_TRUE(std::isnan(ktltest::value(fit, r, "_LCLM_FIT")));
    EXPECT_TRUE(std::isnan(ktltest::value(fit, r, "_UCL_FIT")));
  }
}

TEST(FitGraphics, IdValuesLabelTheObservations) {
  const std::string dir = ktltest::writeData("fg_ids", "name,g,x,y\nann,u,1,2.0\nbob,v,2,3.5\ncid,u,3,3.9\n"
                                                       "dan,v,4,6.1\neve,u,5,2.2\nfay,v,6,9.4\n");
  const auto run = ktltest::runProgram("fg_ids", "proc ktl data=fg_ids plots(only)=diagnostics(label); class g; id name; "
                                                 "model y = g x; run; quit;", dir);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* obs = run.doc.findTable("PhantomObs");
  ASSERT_NE(obs, nullptr);
  const char* names[] = {"ann", "bob", "cid", "dan", "eve", "fay"};
  int labelled = 0;
  for (size_t r = 0; r < obs->rows.size(); r++) {
    const double n = ktltest::value(obs, r, "Observation");
    if (std::isnan(n)) continue;
    EXPECT_EQ(ktltest::text(obs, r, "_ID1"), names[(int)n - 1]);
    // Cook's D beyond 4/6 is labelled with the ID value.
    const bool beyond = ktltest::value(obs, r, "CooksD") > 4.0 / 6;
    // Observations within the cutoff must have an empty label, not their ID value. The cutoff is
    // written 4.0 / 6 because 4 / 6 in integers would be 0.
    EXPECT_EQ(ktltest::text(obs, r, "_OutCooksDLabel"), beyond ? names[(int)n - 1] : "");
    labelled += beyond;
  }
  // Two of six are beyond the cutoff, so both the labelled and the blank outcome are exercised.
  EXPECT_EQ(labelled, 2);
}

TEST(FitGraphics, WeightedOneWayModelRefusesTheBoxFitPlot) {
  const auto run = ktltest::runProgram("fg_weight", "proc ktl data=toothgrowth plots=(diagnostics boxplot); class supp; "
                                                    "weight dose; model len = supp; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // The refusal is only a message: the exit status stays 0 and the other requested plots are still
  // drawn.
  EXPECT_GE(logged(run.log, ktltest::catalogText(172, 408)), 1) << run.log;
  EXPECT_EQ(graphs(run.doc, "DiagnosticsPanel"), 1);
  // The one-way plot is still drawn.
  EXPECT_NE(graphOf(run.doc, "Anvo.KTL.Graphics.BoxPlot"), nullptr);
  EXPECT_EQ(graphOf(run.doc, "Anvo.KTL.Graphics.FitBoxPlot"), nullptr);
  const OutputTable* obs = run.doc.findTable("PhantomObs");
  ASSERT_NE(obs, nullptr);
  // A negative index means the column is absent. The weighted ANCOVA case further down does read
  // Weight from this table, so a WEIGHT statement alone does not bring the column in.
  EXPECT_LT(obs->columnIndex("Weight"), 0);
}

TEST(FitGraphics, LevelLinesOfTheAncovaPlotAgainstR) {
  const Rows want = reference("ancova_lines.csv");
  const struct {
    const char *name, *model;
  } cases[] = {{"toothgrowth", "len = supp dose supp*dose"}, {"toothgrowth_common_slope", "len = supp dose"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = ktltest::runProgram("fg_ancova", std::string("proc ktl data=toothgrowth plots(only)=boxplot; class supp; "
                                                                  "model ") + c.model + "; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const OutputTable* lines = run.doc.findTable("CovByClass");
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->rows.size(), 2u);
    // The reference file holds the lines of both models, so rows of the other case are skipped.
    // Lines are matched by level, not by position, which leaves the order of the rows in
    // CovByClass free.
    for (size_t r = 1; r < want.size(); r++) {
      if (want[r][0] != c.name) continue;
      size_t at = 0;
      while (at < lines->rows.size() && ktltest::text(lines, at, "_LFClass1").find(want[r][1]) == std::string::npos) at++;
      ASSERT_LT(at, lines->rows.size()) << want[r][1];
      // The level names have two characters, so "supp=" plus the level is 7 long. Cutting there
      // ignores whatever follows the level in the text.
      EXPECT_EQ(ktltest::text(lines, at, "_LClass1").substr(0, 7), "supp=" + want[r][1]);
      EXPECT_TRUE(ktltest::near(ktltest::value(lines, at, "Intercept"), cell(want, r, "intercept"), 1e-10));
      EXPECT_TRUE(ktltest::near(ktltest::value(lines, at, "_LCovar1"), cell(want, r, "slope"), 1e-10));
    }
    EXPECT_EQ(lines->columns[(size_t)lines->columnIndex("_LClass1")].label, "supp");
    EXPECT_EQ(lines->columns[(size_t)lines->columnIndex("_LCovar1")].label, "dose");
    const OutputTable* grouped = run.doc.findTable("GroupedData");
    ASSERT_NE(grouped, nullptr);
    ASSERT_EQ(grouped->rows.size(), 60u);
    EXPECT_EQ(grouped->columns[(size_t)grouped->columnIndex("_Depen")].label, "len");
    EXPECT_EQ(grouped->dynamic("_GROUPDFBY")->value.text, "_DFClass1");
    // Grouped by level, each level's observations in order.
    for (size_t r = 0; r < 60; r++) {
      // The rows follow level order, not data order. The first level's observations are 31 to 60
      // in the data, so row 0 is observation 31, row 29 is 60, row 30 is 1 and row 59 is 30.
      EXPECT_EQ(ktltest::value(grouped, r, "_DIClass1"), r < 30 ? 1 : 2);
      EXPECT_EQ(std::stoi(ktltest::text(grouped, r, "_DObs")), r < 30 ? (int)r + 31 : (int)r - 29);
    }
    const OutputGraph* g = run.doc.findGraph("ANCOVAPlot");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->templatePath, "Anvo.KTL.Graphics.ANCOVAPlot");
    EXPECT_EQ(g->dataTables.size(), 2u);
  }
}

TEST(FitGraphics, OneWayPlotKindsAndEdgeCases) {
  // No covariate: the box kind, the coefficients of the intercept only.
  auto run = ktltest::runProgram("fg_box", "proc ktl data=toothgrowth plots(only)=boxplot; class supp; model len = supp; "
                                           "run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // Both the fit plot of the graph object and the one-way plot.
  EXPECT_NE(graphOf(run.doc, "Anvo.KTL.Graphics.FitBoxPlot"), nullptr);
  // The pointer refers into run.doc, so it must not be used once run is assigned the next
  // program's result; later blocks look their tables and graphs up again.
  const OutputGraph* g = graphOf(run.doc, "Anvo.KTL.Graphics.BoxPlot");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, "BoxPlot");
  const OutputTable* lines = run.doc.findTable("CovByClass");
  ASSERT_NE(lines, nullptr);
  EXPECT_GE(lines->columnIndex("Intercept"), 0);
  // Without a covariate there is no slope, so the column is left out altogether instead of being
  // filled with missing values.
  EXPECT_LT(lines->columnIndex("_LCovar1"), 0);
  // Level means: OJ 20.66333, VC 16.96333 (the VC column is not retained).
  EXPECT_NEAR(ktltest::value(lines, 0, "Intercept"), 20.663333333333334, 1e-9);
  EXPECT_NEAR(ktltest::value(lines, 1, "Intercept"), 16.963333333333335, 1e-9);
  // NOINT with dose supp*dose: no empty continuous list, so no graph, but
  // both data objects.
  run = ktltest::runProgram("fg_noint", "proc ktl data=toothgrowth plots(only)=boxplot; class supp; "
                                        "model len = dose supp*dose / noint; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_NE(run.doc.findTable("CovByClass"), nullptr);
  EXPECT_NE(run.doc.findTable("GroupedData"), nullptr);
  EXPECT_EQ(run.doc.findGraph("ANCOVAPlot"), nullptr);
  EXPECT_EQ(run.doc.findGraph("BoxPlot"), nullptr);
  // Two effects of the same variables: a message, no data objects.
  run = ktltest::runProgram("fg_twice", "proc ktl data=toothgrowth plots(only)=boxplot; class supp; "
                                        "model len = supp dose*supp dose(supp); run; quit;");
  EXPECT_NE(run.log.find(ktltest::catalogText(172, 407)), std::string::npos) << run.log;
  EXPECT_EQ(run.doc.findTable("GroupedData"), nullptr);
  EXPECT_EQ(graphOf(run.doc, "Anvo.KTL.Graphics.ANCOVAPlot"), nullptr);
  // Observations with an invalid frequency or a missing model value are left out.
  const std::string dir = ktltest::writeData("fg_left", "g,x,y,f\nu,1,2.0,1\nv,2,3.5,2\nu,,3.9,1\nv,4,6.1,0\nu,5,2.2,1\n"
                                                        "v,6,4.4,1\n");
  run = ktltest::runProgram("fg_left", "proc ktl data=fg_left plots(only)=boxplot; class g; freq f; model y = g x; "
                                       "run; quit;", dir);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* grouped = run.doc.findTable("GroupedData");
  ASSERT_NE(grouped, nullptr);
  // Six rows are read; the third has no x and the fourth has frequency 0, which leaves
  // observations 1, 2, 5 and 6.
  ASSERT_EQ(grouped->rows.size(), 4u);
  // Grouping by level puts u (1, 5) before v (2, 6), so row 2 is observation 2 with f=2. The
  // frequency is carried in a column here, whereas PhantomObs repeats the row.
  EXPECT_EQ(ktltest::value(grouped, 2, "_FREQ"), 2);
  // ANOVA mode: the grouped data and the box plot, no coefficients.
  run = ktltest::runProgram("fg_anova", "proc anova data=toothgrowth; class supp; model len = supp; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_EQ(run.doc.findTable("CovByClass"), nullptr);
  EXPECT_NE(run.doc.findTable("GroupedData"), nullptr);
  EXPECT_NE(graphOf(run.doc, "Anvo.KTL.Graphics.BoxPlot"), nullptr);
  EXPECT_EQ(graphOf(run.doc, "Anvo.KTL.Graphics.FitBoxPlot"), nullptr);
}

// Runs one program per table entry and checks the template, the graph name and which limit columns
// the fit table has. Entries whose plot text contains certain names get further checks at the end
// of the loop.
TEST(FitGraphics, EveryFitPlotTypeWithItsOptions) {
  const struct {
    const char *data, *plots, *statements, *graph, *templatePath;
    size_t obsRows;  // rows of the observation table, 0 unchecked
    std::vector<std::string> fitColumns, noFitColumns;
  } cases[] = {
      {"mtcars", "fitplot(noclm)", "model mpg = wt;", "FitPlot", "Anvo.KTL.Graphics.Fit", 32, {"_LCL_FIT"}, {"_LCLM_FIT"}},
      {"mtcars", "fitplot(nolimits)", "model mpg = wt;", "FitPlot", "Anvo.KTL.Graphics.Fit", 32, {}, {"_LCL_FIT", "_LCLM_FIT"}},
      // Residuals on the observations' colour scale: one more row, mirrored.
      {"mtcars", "contourfit(obs=gradient obsvar=residuals)", "model mpg = wt hp;", "ContourFit",
       "Anvo.KTL.Graphics.ContourFit", 33, {"_Predicted_FIT"}, {}},
      {"warpbreaks", "intplot(clm)", "class wool tension; model breaks = wool tension wool*tension;", "IntPlot",
       "Anvo.KTL.Graphics.IntPlot", 0, {"_LCLM_FIT"}, {"_LCL_FIT"}},
      {"warpbreaks", "nestplot(boxwidth=0.5 clusterwidth=0.6 labeloutlier)", "class wool tension; model breaks = wool tension(wool);",
       "NestPlot", "Anvo.KTL.Graphics.NestPlot", 0, {}, {}},
      {"toothgrowth", "(ancovaplot(clm cli) diagnostics)", "class supp; weight dose; model len = supp dose;", "ANCOVAPlot",
       "Anvo.KTL.Graphics.ANCOVAPlot", 0, {"_LCL_FIT", "_LCLM_FIT"}, {}},
      {"toothgrowth", "boxplot(npanelpos=1)", "class supp; model len = supp;", "BoxPlot", "Anvo.KTL.Graphics.FitBoxPlot",
       60, {}, {}},
      {"mtcars", "residuals(smooth unpack)", "model mpg = wt hp;", "ResidualPlots", "Anvo.KTL.Graphics.Residual", 32, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plots);
    const auto run = ktltest::runProgram("fg_type", std::string("proc ktl data=") + c.data + " plots(only)=" + c.plots +
                                                        "; " + c.statements + " run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const OutputGraph* g = graphOf(run.doc, c.templatePath);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name, c.graph);
    const OutputTable* obs = run.doc.findTable("PhantomObs");
    ASSERT_NE(obs, nullptr);
    if (c.obsRows) {
      EXPECT_EQ(obs->rows.size(), c.obsRows);
    }
    // May be null, as not every plot has a fit table. Expected columns need the table, while
    // unwanted columns count as absent when there is none.
    const OutputTable* fit = run.doc.findTable("PhantomFit");
    for (const auto& k : c.fitColumns) {
      ASSERT_NE(fit, nullptr);
      EXPECT_GE(fit->columnIndex(k), 0) << k;
    }
    for (const auto& k : c.noFitColumns) EXPECT_TRUE(!fit || fit->columnIndex(k) < 0) << k;
    // The blocks below are chosen by searching the request text, so a new table entry containing
    // one of these names also runs that block, with its fixed counts and option values.
    const std::string p = c.plots;
    if (p.find("nestplot") != std::string::npos) {
      EXPECT_EQ(dyn(g, "_BOXWIDTH"), 0.5);
      EXPECT_EQ(dyn(g, "_CLUSTERWIDTH"), 0.6);
    }
    if (p.find("boxplot") != std::string::npos) {
      // One position per panel is fewer than the two supp levels, so the plot has to be split into
      // panels, and so does the one-way plot drawn beside it.
      EXPECT_TRUE(g->paneled);
      const OutputGraph* oneWay = graphOf(run.doc, "Anvo.KTL.Graphics.BoxPlot");
      ASSERT_NE(oneWay, nullptr);
      EXPECT_EQ(oneWay->panelVariable, "_DFClass1");
    }
    if (p.find("contourfit") != std::string::npos) {
      // The extra row: no observation, the residual mirrored about zero.
      double lo = 0, hi = 0;
      // Stops before the last row, because the extra row would otherwise enter the range it is
      // compared with.
      for (size_t r = 0; r + 1 < obs->rows.size(); r++) {
        lo = std::min(lo, ktltest::value(obs, r, "Residual"));
        hi = std::max(hi, ktltest::value(obs, r, "Residual"));
      }
      const size_t last = obs->rows.size() - 1;
      EXPECT_TRUE(std::isnan(ktltest::value(obs, last, "Observation")));
      // The end farther from zero is mirrored, which makes the colour scale symmetric: with
      // residuals from -4 to 6 the extra row is -6, and with -6 to 4 it is 6.
      EXPECT_EQ(ktltest::value(obs, last, "Residual"), hi > -lo ? -hi : -lo);
    }
    if (p.find("intplot") != std::string::npos) {
      // Cell means with limits t sqrt(MSE / 9) over the 6 cells of 9 observations.
      const Rows data = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
      // Keyed by wool followed by tension, each entry holds the sum of breaks and the count. A new
      // entry starts at 0 and 0.
      std::map<std::string, std::pair<double, int>> cells;
      for (size_t r = 1; r < data.size(); r++) {
        auto& m = cells[data[r][(size_t)column(data, "wool")] + data[r][(size_t)column(data, "tension")]];
        m.first += number(data[r][(size_t)column(data, "breaks")]);
        m.second++;
      }
      double sse = 0;
      // A second pass is needed because the cell means are known only after all rows have been
      // summed.
      for (size_t r = 1; r < data.size(); r++) {
        const auto& m = cells[data[r][(size_t)column(data, "wool")] + data[r][(size_t)column(data, "tension")]];
        const double e = number(data[r][(size_t)column(data, "breaks")]) - m.first / m.second;
        sse += e * e;
      }
      double t = 0;
      // 54 observations less 6 cell means leave 48 error degrees of freedom; 0.975 is the upper
      // point for two-sided 95% limits.
      ASSERT_EQ(zqt(&t, 0.975, 48), 0);
      const double half = t * std::sqrt(sse / 48 / 9);
      // fit cannot be null here, since this case lists an expected fit column and the loop above
      // asserts the table for it. Keep that entry non-empty.
      ASSERT_EQ(fit->rows.size(), 6u);
      for (size_t r = 0; r < fit->rows.size(); r++) {
        // Trailing blanks must go before the two texts are joined, or the key would not match the
        // one built from the CSV. An all-blank text becomes empty, as npos + 1 is 0.
        auto trim = [](std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
        const auto& m = cells[trim(ktltest::text(fit, r, "_XCLAS")) + trim(ktltest::text(fit, r, "_GROUP_FIT"))];
        // Looking up an unknown key would silently add an entry with count 0, so this check also
        // catches a wrong key before the mean is compared.
        ASSERT_EQ(m.second, 9);
        EXPECT_TRUE(ktltest::near(ktltest::value(fit, r, "_Predicted_FIT"), m.first / 9, 1e-10));
        EXPECT_TRUE(ktltest::near(ktltest::value(fit, r, "_UCLM_FIT") - ktltest::value(fit, r, "_LCLM_FIT"), 2 * half, 1e-9));
      }
    }
    if (p.find("ancovaplot") != std::string::npos) {
      // Weighted: every observation row has prediction limits of its own weight.
      double t = 0;
      // 60 observations less 3 parameters (intercept, supp and the dose slope) leave 57 error
      // degrees of freedom.
      ASSERT_EQ(zqt(&t, 0.975, 57), 0);
      const double mse = dyn(g, "_MSE");
      int rows = 0;
      for (size_t r = 0; r < obs->rows.size(); r++) {
        if (std::isnan(ktltest::value(obs, r, "Observation"))) continue;
        const double w = ktltest::value(obs, r, "Weight"), h = ktltest::value(obs, r, "Leverage");
        // With weight w the error variance of an observation is mse / w and that of its predicted
        // mean is mse * h / w, so their sum is mse * (1 + h) / w. The difference of the limits is
        // twice the half-width.
        EXPECT_TRUE(ktltest::near(ktltest::value(obs, r, "UCL") - ktltest::value(obs, r, "LCL"),
                                  2 * t * std::sqrt(mse * (1 + h) / w), 1e-9));
        rows++;
      }
      // Makes sure that the loop compared every observation and did not pass by skipping rows.
      EXPECT_EQ(rows, 60);
    }
  }
}

}  // namespace
