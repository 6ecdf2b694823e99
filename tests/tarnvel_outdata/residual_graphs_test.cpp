// The residual panels of a fit, end to end through ./qor: the hidden data
// object with the values of the OUTPUT pass, one graph per request in its
// Conditional or Marginal group, drawn as SVG in the HTML report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata_run.h"
#include "output/document.h"
#include "output/renderers.h"
#include "parse/tvl_requests.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_residual_graphs_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(TarnvelResidualGraphs, ConditionalAndMarginalPanelsOfTheLaplaceFit) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_graphs_" + std::to_string(getpid());
  const auto run = runProgram(
      "graphs",
      "proc tarnvel data=cbpp method=laplace plots=(residualpanel(conditional marginal)); class herd period; "
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / subject=herd; "
      "output out=lout pred resid pred(noblup) resid(noblup); run;",
      "", "--json " + base + ".json --html " + base + ".html");
  SKIP_WHILE_STAND_IN(run);
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  const qor::host::OutputTable* data = doc.findTable("Residuals");
  ASSERT_NE(data, nullptr) << run.log;
  // Mu1, Resid1, Mu0 and Resid0 are the data set's Pred, Resid, PredPA and ResidPA.
  const Csv out = readCsv(run.dir + "/lout.csv");
  const std::pair<const char*, const char*> columns[] = {
      {"Mu1", "Pred"}, {"Resid1", "Resid"}, {"Mu0", "PredPA"}, {"Resid0", "ResidPA"}};
  ASSERT_EQ(data->rows.size(), out.rows.size());
  for (const auto& c : columns) {
    const int k = data->columnIndex(c.first);
    ASSERT_GE(k, 0) << c.first;
    for (size_t r = 0; r < out.rows.size(); r++)
      EXPECT_NEAR(data->rows[r][(size_t)k].number, out.number(r, c.second), 1e-12) << c.first << " row " << r;
  }
  // One panel per request, each in its group, drawing its own columns.
  std::vector<std::string> where;
  for (const auto& g : doc.graphs) {
    if (g.templatePath.rfind("Anvo.Tarnvel.Graphics.", 0) != 0) continue;
    EXPECT_EQ(g.name, "ResidualPanel");
    const auto* res = g.dynamic("_RESIDUAL");
    const auto* pred = g.dynamic("_PREDICTED");
    ASSERT_TRUE(res && pred);
    where.push_back(g.groupPath.empty() ? "" : g.groupPath.back());
    where.back() += ":" + pred->value.text + "/" + res->value.text;
  }
  EXPECT_EQ(where, (std::vector<std::string>{"Conditional:Mu1/Resid1", "Marginal:Mu0/Resid0"}));
  // Both figures are SVG with points.
  const std::string html = qortest::readFile(base + ".html");
  EXPECT_GE(count(html, "<svg"), 2u);
  EXPECT_GT(count(html, "<circle"), 2 * out.rows.size());
}

// A frequency of 2.7 gives two rows of the data object, 1 one row.
TEST(TarnvelResidualGraphs, FrequencyRepeatsTheRows) {
  const std::string data = tvloutdata::fixtureDir("d", "x,y,f\n1,2.1,2.7\n2,3.9,1\n3,6.2,1\n4,7.8,2\n5,10.1,1\n");
  const std::string base = ::testing::TempDir() + "/tvloutdata_freq_" + std::to_string(getpid());
  const auto run = runProgram("freq", "proc tarnvel data=d plots=residualpanel; freq f; model y = x; run;", data,
                              "--json " + base + ".json");
  SKIP_WHILE_STAND_IN(run);
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  const qor::host::OutputTable* t = doc.findTable("Residuals");
  ASSERT_NE(t, nullptr) << run.log;
  std::vector<int64_t> obs;
  const int k = t->columnIndex("Obs");
  for (const auto& row : t->rows) obs.push_back(row[(size_t)k].integer);
  EXPECT_EQ(obs, (std::vector<int64_t>{1, 1, 2, 3, 4, 4, 5}));
}

// UNPACK: the panel's four plots, by predicted, histogram, quantile plot
// and box plot, in a group of the panel's name; each drawn as SVG.
TEST(TarnvelResidualGraphs, UnpackDrawsFourPlotsInTheFamilyGroup) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_unpack_" + std::to_string(getpid());
  const auto run = runProgram("unpack",
                              "proc tarnvel data=cbpp plots=pearsonpanel(unpack); class herd period; model "
                              "incidence/size = herd period / dist=binomial link=logit; run;",
                              "", "--json " + base + ".json --html " + base + ".html");
  SKIP_WHILE_STAND_IN(run);
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  std::vector<std::string> names;
  for (const auto& g : doc.graphs) {
    names.push_back(g.name + "@" + (g.groupPath.empty() ? "" : g.groupPath.back()));
    const auto* res = g.dynamic("_RESIDUAL");
    ASSERT_TRUE(res) << g.name;
    EXPECT_EQ(res->value.text, "Pearson0") << g.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PearsonByPredicted@PearsonPanel", "PearsonHistogram@PearsonPanel",
                                             "PearsonQQplot@PearsonPanel", "PearsonBoxplot@PearsonPanel"}))
      << run.log;
  EXPECT_GE(count(qortest::readFile(base + ".html"), "<svg"), 4u);
}

// Box plots of the conditional Pearson residuals by the fixed effect period
// and by the subject effect herd: one BoxPlotData per effect with every
// used observation, its level's rows together and the levels in order; a
// requested kind the model lacks (no CLASS effect among the random ones)
// gets the note and nothing else.
TEST(TarnvelResidualGraphs, BoxPlotsByFixedAndSubjectEffects) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_box_" + std::to_string(getpid());
  const auto run = runProgram(
      "box",
      "proc tarnvel data=cbpp method=laplace plots=(boxplot(fixed subject) boxplot(random)); class herd period; "
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / subject=herd; "
      "output out=lout pearson; run;",
      "", "--json " + base + ".json --html " + base + ".html");
  SKIP_WHILE_STAND_IN(run);
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  const Csv out = readCsv(run.dir + "/lout.csv");
  std::vector<std::string> labels;
  for (const auto& g : doc.graphs)
    if (g.templatePath == "Anvo.Tarnvel.Graphics.BoxPlot") labels.push_back(g.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Conditional Pearson Residual by period",
                                              "Conditional Pearson Residual by herd"}));
  const char* const effects[2] = {"period", "herd"};
  for (int n = 0; n < 2; n++) {
    const qor::host::OutputTable* t = doc.findTable("BoxPlotData", n);
    ASSERT_NE(t, nullptr) << run.log;
    ASSERT_EQ(t->rows.size(), out.rows.size());
    const int obs = t->columnIndex("OutLabel"), level = t->columnIndex("Level"), res = t->columnIndex("Residual");
    ASSERT_TRUE(obs >= 0 && level >= 0 && res >= 0);
    double previous = -1;
    for (const auto& row : t->rows) {
      const size_t r = (size_t)row[(size_t)obs].integer - 1;
      ASSERT_LT(r, out.rows.size());
      EXPECT_EQ(row[(size_t)res].number, out.number(r, "Pearson"));
      const double l = std::stod(row[(size_t)level].text);
      EXPECT_EQ(l, out.number(r, effects[n]));
      EXPECT_GE(l, previous);
      previous = l;
    }
  }
  EXPECT_NE(run.log.find("requested for the Random effects are not drawn"), std::string::npos) << run.log;
  EXPECT_GE(count(qortest::readFile(base + ".html"), "<svg"), 2u);
}

// Block mode: numbered levels in "SLevel", then per CLASS variable of the
// effect its level text and a shading index that alternates 6 and 2 with
// the parity of the variable's level index; the graph is paneled by the
// level column with the requested size. USEINDEX numbers the levels in an
// integer "Level" column.
TEST(TarnvelResidualGraphs, BlockAndNumberedBoxPlots) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_block_" + std::to_string(getpid());
  const auto run = runProgram("block",
                              "proc tarnvel data=warpbreaks plots=(boxplot(fixed block npanel=2) "
                              "boxplot(fixed useindex ilink)); class wool tension; model breaks = wool*tension / "
                              "dist=poisson; run;",
                              "", "--json " + base + ".json --html " + base + ".html");
  SKIP_WHILE_STAND_IN(run);
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  std::vector<const qor::host::OutputGraph*> graphs;
  for (const auto& g : doc.graphs)
    if (g.name == "BoxPlot") graphs.push_back(&g);
  ASSERT_EQ(graphs.size(), 2u) << run.log;
  EXPECT_EQ(graphs[0]->templatePath, "Anvo.Tarnvel.Graphics.BoxPlotBlock");
  EXPECT_TRUE(graphs[0]->paneled);
  EXPECT_EQ(graphs[0]->panelSize, 2);
  EXPECT_EQ(graphs[0]->panelVariable, "SLevel");
  const std::pair<const char*, const char*> dyn[] = {
      {"_Block1", "Clas1"}, {"_Blockindex1", "ClasIndex1"}, {"_Block2", "Clas2"}, {"_Blockindex2", "ClasIndex2"},
      {"_stats", "0"}};
  for (const auto& d : dyn) {
    const auto* v = graphs[0]->dynamic(d.first);
    ASSERT_TRUE(v) << d.first;
    EXPECT_EQ(v->value.text, d.second) << d.first;
  }
  EXPECT_EQ(graphs[1]->templatePath, "Anvo.Tarnvel.Graphics.BoxPlot");
  EXPECT_FALSE(graphs[1]->paneled);
  const Csv data = readCsv(qortest::sharedPath("data/warpbreaks.csv"));
  const std::vector<std::string> wools = {"A", "B"}, tensions = {"H", "L", "M"};
  auto indexOf = [](const std::vector<std::string>& v, const std::string& x) {
    return (int)(std::find(v.begin(), v.end(), x) - v.begin());
  };
  const qor::host::OutputTable* block = doc.findTable("BoxPlotData", 0);
  ASSERT_NE(block, nullptr);
  std::vector<std::string> names;
  for (const auto& c : block->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"OutLabel", "SLevel", "Residual", "Clas1", "ClasIndex1", "Clas2",
                                             "ClasIndex2"}));
  ASSERT_EQ(block->rows.size(), 54u);
  int previous = 0;
  for (const auto& row : block->rows) {
    const size_t r = (size_t)row[0].integer - 1;
    ASSERT_LT(r, data.rows.size());
    std::string wool = data.rows[r][1], tension = data.rows[r][2];
    for (std::string* s : {&wool, &tension}) s->erase(std::remove(s->begin(), s->end(), '"'), s->end());
    const int w = indexOf(wools, wool), t = indexOf(tensions, tension);
    const int level = std::stoi(row[1].text);
    EXPECT_EQ(level, 3 * w + t + 1) << wool << tension;
    EXPECT_GE(level, previous);
    previous = level;
    EXPECT_EQ(row[3].text.substr(0, 1), wool);
    EXPECT_EQ(row[4].integer, w % 2 ? 6 : 2);
    EXPECT_EQ(row[5].text.substr(0, 1), tension);
    EXPECT_EQ(row[6].integer, t % 2 ? 6 : 2);
  }
  const qor::host::OutputTable* numbered = doc.findTable("BoxPlotData", 1);
  ASSERT_NE(numbered, nullptr);
  const int level = numbered->columnIndex("Level");
  ASSERT_GE(level, 0);
  EXPECT_EQ(numbered->rows.front()[(size_t)level].integer, 1);
  EXPECT_EQ(numbered->rows.back()[(size_t)level].integer, 6);
  EXPECT_GE(count(qortest::readFile(base + ".html"), "<svg"), 2u);
}

// The data object's column names of every (kind, variant): a conditional
// mean-scale studentized panel draws Student3 by Mu3 in "Conditional"; a
// panel whose residuals are all missing (a saturated Poisson model, every
// leverage 1) is not drawn, with a note, and its data object stays; a model
// without G-side effects draws in "Marginal".
TEST(TarnvelResidualGraphs, StudentizedColumnNamesAndAnEmptyPanel) {
  struct Case {
    const char* program;
    const char* data;
    std::vector<std::string> columns;
    std::vector<std::string> graphs;
    bool noted;
  };
  const std::string saturated = tvloutdata::fixtureDir("sat", "g,y\n1,3\n2,5\n3,7\n4,2\n");
  const Case cases[] = {
      {"proc tarnvel data=sleepstudy plots=studentpanel(ilink); class Subject; model Reaction = Days; "
       "random intercept / subject=Subject; run;",
       "", {"Obs", "Mu3", "Student3"}, {"Conditional:Mu3/Student3"}, false},
      {"proc tarnvel data=sat plots=studentpanel; class g; model y = g / dist=poisson; run;", saturated.c_str(),
       {"Obs", "Mu0", "Student0"}, {}, true},
      // Without G-side effects a request's panel is the marginal one.
      {"proc tarnvel data=trees plots=residualpanel; model Volume = Girth; run;", "", {"Obs", "Mu0", "Resid0"},
       {"Marginal:Mu0/Resid0"}, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string base = ::testing::TempDir() + "/tvloutdata_names_" + std::to_string(getpid()) + "_" +
                             std::to_string(k);
    const auto run = runProgram("names" + std::to_string(k++), c.program, c.data, "--json " + base + ".json");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    qor::host::Document doc;
    std::string error;
    ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
    const qor::host::OutputTable* data = doc.findTable("Residuals");
    ASSERT_NE(data, nullptr) << run.log;
    std::vector<std::string> names;
    for (const auto& col : data->columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns) << c.program;
    std::vector<std::string> where;
    for (const auto& g : doc.graphs) {
      if (g.templatePath.rfind("Anvo.Tarnvel.Graphics.", 0) != 0) continue;
      const auto* res = g.dynamic("_RESIDUAL");
      const auto* pred = g.dynamic("_PREDICTED");
      ASSERT_TRUE(res && pred);
      where.push_back((g.groupPath.empty() ? "" : g.groupPath.back()) + ":" + pred->value.text + "/" + res->value.text);
    }
    EXPECT_EQ(where, c.graphs) << c.program;
    EXPECT_EQ(run.log.find("none of its residuals has a value") != std::string::npos, c.noted) << run.log;
  }
}

// A negative panel size (the statement takes none; the request is changed
// for the graphics stage) reaches the graph unchanged.
int32_t negativePanels(TvlProcState* s) {
  for (TvlGraphRequest* g = s->plotRequest ? s->plotRequest->head : nullptr; g; g = g->next)
    if (g->type == TVL_GR_BOX) g->npanel = -2;
  return tvlDefaultStages().grph(s);
}

TEST(TarnvelResidualGraphs, NegativePanelSizeReachesTheGraph) {
  tvlStages = tvlDefaultStages();
  tvlStages.grph = negativePanels;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + qortest::sharedPath("data/warpbreaks.csv") +
                                 "' plots=boxplot(fixed npanel=3); class wool tension; model breaks = wool*tension / "
                                 "dist=poisson; run;",
                             1);
  tvlStages = tvlDefaultStages();
  int boxes = 0;
  for (const auto& g : qor::host::currentDocument().graphs) {
    if (g.name != "BoxPlot") continue;
    boxes++;
    EXPECT_TRUE(g.paneled);
    EXPECT_EQ(g.panelSize, -2);
  }
  EXPECT_EQ(boxes, 1);
}

// Twenty-five numeric ID symbols and a character one: the Residuals rows
// carry the first twenty numeric ones, L1 to L20 labelled with their names,
// each with its value of the row; the character symbol takes no column.
TEST(TarnvelResidualGraphs, IdListLabelsTheRowsWithTwentySymbols) {
  const std::string data = tvloutdata::fixtureDir("d", "x,y\n1,2.1\n2,3.9\n3,6.2\n5,10.1\n");
  std::string program = "proc tarnvel data=d plots=residualpanel; tag = 'a'; ";
  std::string ids;
  for (int k = 1; k <= 25; k++) {
    program += "a" + std::to_string(k) + " = x + " + std::to_string(k) + "; ";
    ids += " a" + std::to_string(k);
  }
  program += "model y = x; id tag" + ids + "; run;";
  const std::string base = ::testing::TempDir() + "/tvloutdata_ids_" + std::to_string(getpid());
  const auto run = runProgram("ids", program, data, "--json " + base + ".json");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  const qor::host::OutputTable* t = doc.findTable("Residuals");
  ASSERT_NE(t, nullptr) << run.log;
  ASSERT_EQ(t->columns.size(), 3u + 20u);
  ASSERT_EQ(t->rows.size(), 4u);
  const double x[4] = {1, 2, 3, 5};
  for (int k = 1; k <= 20; k++) {
    const auto& c = t->columns[(size_t)(2 + k)];
    EXPECT_EQ(c.name, "L" + std::to_string(k));
    EXPECT_EQ(c.label, "a" + std::to_string(k));
    for (size_t r = 0; r < 4; r++) EXPECT_EQ(t->rows[r][(size_t)(2 + k)].number, x[r] + k) << k << " " << r;
  }
}

// Requests that alternate between the conditional and the marginal panels
// open a group at each change; an effect both fixed and random (period)
// gets one box plot, beside the subject's.
TEST(TarnvelResidualGraphs, AlternatingGroupsAndAnEffectBothFixedAndRandom) {
  struct Case {
    const char* plots;
    const char* random;
    std::vector<std::string> groups, graphs;
  };
  const Case cases[] = {
      {"residualpanel(conditional) residualpanel(marginal) studentpanel(conditional)", "intercept",
       {"ResidualPlots", "Conditional", "Marginal", "Conditional"},
       {"ResidualPanel", "ResidualPanel", "StudentPanel"}},
      {"boxplot(fixed random subject)", "period", {}, {"BoxPlot", "BoxPlot"}},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string base = ::testing::TempDir() + "/tvloutdata_alt_" + std::to_string(getpid()) + std::to_string(k);
    const auto run = runProgram("alt" + std::to_string(k++),
                                std::string("proc tarnvel data=cbpp plots=(") + c.plots +
                                    "); class herd period; model incidence/size = period / dist=binomial; random " +
                                    c.random + " / subject=herd; run;",
                                "", "--json " + base + ".json");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    qor::host::Document doc;
    std::string error;
    ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
    std::vector<std::string> groups, graphs, labels;
    for (const auto& g : doc.groups)
      if (g.name != "BoxPlots") groups.push_back(g.name);
    for (const auto& g : doc.graphs) {
      graphs.push_back(g.name);
      labels.push_back(g.label);
    }
    EXPECT_EQ(graphs, c.graphs) << c.plots;
    if (!c.groups.empty()) {
      EXPECT_EQ(groups, c.groups) << c.plots;
    } else {
      EXPECT_EQ(labels, (std::vector<std::string>{"Conditional Pearson Residual by period",
                                                  "Conditional Pearson Residual by herd"}));
    }
  }
}

// Unpacked, a residual column without a value suppresses only the box plot
// (with the note); the by-predicted, histogram and quantile plots are drawn.
TEST(TarnvelResidualGraphs, AnEmptyColumnUnpackedLosesOnlyItsBoxPlot) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_emptyunpack_" + std::to_string(getpid());
  const auto run = runProgram("emptyunpack",
                              "proc tarnvel data=sat plots=studentpanel(unpack); class g; model y = g / dist=poisson; "
                              "run;",
                              tvloutdata::fixtureDir("sat", "g,y\n1,3\n2,5\n3,7\n4,2\n"), "--json " + base + ".json");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  std::vector<std::string> names;
  for (const auto& g : doc.graphs) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"StudentByPredicted", "StudentHistogram", "StudentQQplot"}));
  EXPECT_EQ(count(run.log, "none of its residuals has a value"), 1u) << run.log;
}

// SUBJECT box plots of a model without SUBJECT= effects: the note, and the
// other kinds requested are drawn.
TEST(TarnvelResidualGraphs, SubjectBoxPlotsWithoutSubjects) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_nosubject_" + std::to_string(getpid());
  const auto run = runProgram("nosubject",
                              "proc tarnvel data=cbpp plots=boxplot(subject random); class herd period; "
                              "model incidence/size = period / dist=binomial; random herd; run;",
                              "", "--json " + base + ".json");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  std::vector<std::string> labels;
  for (const auto& g : doc.graphs) labels.push_back(g.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Conditional Pearson Residual by herd"}));
  EXPECT_EQ(count(run.log, "requested for the Subject effects are not drawn"), 1u) << run.log;
}

}  // namespace tarnvel_outdata_residual_graphs_test
