// The labels, titles and contents labels of the residual plots through
// ./qor: the label form of a normal linear model, the link-scale and the
// mean-scale forms of a binomial model, and the conditional plots of a
// mixed model, for raw, studentized and Pearson residuals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "outdata_run.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvel_outdata_residual_plot_texts_test {

// One graph's texts, used both for what a case expects and for what is read back from the JSON
// document, so the two lists can be compared field by field. The label and the title are separate
// strings and can differ: the histogram of the first case is labelled "Marginal Residuals for y
// Histogram" but titled "Distribution of Marginal Residuals for y".
struct Graph {
  std::string name, label, title, contents;
};

// One program run with the texts it must produce. For a case with its own data, dataName has to
// equal the name after data= in the program, as with "d" and "m" below.
struct Case {
  const char* what;
  const char* program;
  const char* dataName;  // "" for the shared data
  const char* data;
  const char* obsLabel;  // of the data object's "Obs": 1002 under OBSNO, else 1058
  // In document order, since the comparison goes by position: an unpacked panel takes four
  // entries, a packed one a single entry.
  std::vector<Graph> graphs;
};

// Six rows close to y = 2x, so the fit leaves small nonzero residuals to plot.
const char* const kLine = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n6,11.7\n";
// Three levels of g with three rows each; g is the subject of the random intercept, which gives
// the model its conditional residuals.
const char* const kGroups = "g,x,y\n1,1,2.3\n1,2,4.4\n1,3,6.1\n2,1,1.2\n2,2,3.5\n2,3,4.9\n3,1,3.0\n3,2,5.1\n3,3,7.2\n";

TEST(TarnvelResidualPlotTexts, LabelsTitlesAndContentsByCase) {
  const Case cases[] = {
      // Label form: labels b+3+1 with the response, titles 1267.. and 1270..
      {"label form",
       "proc tarnvel data=d plots(obsno)=(residualpanel(unpack) studentpanel); model y = x; run;",
       "d",
       kLine,
       "Observation Number",
       {{"ResidualByPredicted", "Marginal Residuals by Predicted for y", "Marginal Residuals by Predicted for y",
         "Residuals by Predicted"},
        {"ResidualHistogram", "Marginal Residuals for y Histogram", "Distribution of Marginal Residuals for y",
         "Residual Histogram"},
        {"ResidualQQplot", "Q-Q Plot of Marginal Residuals for y", "Q-Q Plot of Marginal Residuals for y",
         "Residual Q-Q Plot"},
        {"ResidualBoxplot", "Box Plot of Marginal Residuals for y", "Marginal Residuals for y", "Residual Box Plot"},
        {"StudentPanel", "Marginal Studentized Residuals for y Panel", "Marginal Studentized Residuals for y",
         "Studentized Residual Panel"}}},
      // Mean scale: b+3+2, 1257.. as contents; link scale: b+3 joined with 1085, plain titles 1006..
      // (the panels in kind order, whatever the option's order).
      {"link and mean scale",
       "proc tarnvel data=cbpp plots=(pearsonpanel residualpanel(ilink)); class herd period; "
       "model incidence/size = herd period / dist=binomial link=logit; run;",
       "",
       "",
       "Observation",
       {{"ResidualPanel", "Marginal Residuals on the Data Scale for incidence/size Panel",
         "Marginal Residuals for incidence/size", "Residual Panel on the Data Scale"},
        {"PearsonPanel", "Marginal Pearson Residuals on the Link Scale for incidence/size Panel", "Pearson Residual",
         "Pearson Residual Panel"}}},
      // Conditional: b+0 joined with 1085, titles 1093.. and 1096..
      {"conditional",
       "proc tarnvel data=m plots=studentpanel(conditional unpack); class g; model y = x; "
       "random intercept / subject=g; run;",
       "m",
       kGroups,
       "Observation",
       {{"StudentByPredicted", "Conditional Studentized Residuals by Predicted on the Link Scale for y",
         "Conditional Studentized Residual by Predicted", "Residuals by Predicted"},
        {"StudentHistogram", "Conditional Studentized Residuals on the Link Scale for y Histogram",
         "Distribution of Conditional Studentized Residual", "Residual Histogram"},
        {"StudentQQplot", "Q-Q Plot of Conditional Studentized Residuals on the Link Scale for y",
         "Q-Q Plot of Conditional Studentized Residual", "Residual Q-Q Plot"},
        {"StudentBoxplot", "Box Plot of Conditional Studentized Residuals on the Link Scale for y",
         "Conditional Studentized Residual", "Residual Box Plot"}}},
  };
  // Numbers the JSON files, so that a case can't read the document an earlier one left; the
  // process id keeps parallel test processes apart.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty dataName writes no fixture and passes an empty directory, as the cbpp case does.
    const std::string data = c.dataName[0] ? tvloutdata::fixtureDir(c.dataName, c.data) : "";
    const std::string json = ::testing::TempDir() + "/tvlplottexts_" + std::to_string(getpid()) + "_" +
                             std::to_string(k++) + ".json";
    const auto run = tvloutdata::runProgram("texts", c.program, data, "--json " + json);
    SKIP_WHILE_STAND_IN(run);
    qor::host::Document doc;
    std::string error;
    ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(json), &doc, &error)) << error << run.log;
    const qor::host::OutputTable* residuals = doc.findTable("Residuals");
    ASSERT_NE(residuals, nullptr) << run.log;
    const int obs = residuals->columnIndex("Obs");
    // Must stop the test here: a negative index cast to size_t below would subscript far outside
    // the columns.
    ASSERT_GE(obs, 0);
    EXPECT_EQ(residuals->columns[(size_t)obs].label, c.obsLabel);
    std::vector<Graph> got;
    for (const auto& g : doc.graphs) {
      // The prefix is that of the template path, not of the graph's name, so StudentPanel and
      // PearsonPanel pass it too, while templates such as Anvo.Tarnvel.Graphics.BoxPlot are left
      // out.
      if (g.templatePath.rfind("Anvo.Tarnvel.Graphics.Residual", 0) != 0) continue;
      const auto* title = g.dynamic("_TITLE");
      // A graph without a _TITLE gets an empty title, which then fails the comparison with the
      // expected text instead of dereferencing null.
      got.push_back({g.name, g.label, title ? title->value.text : "", g.contentsLabel});
    }
    // Ends the test on a missing or extra graph, because the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(got.size(), c.graphs.size()) << run.log;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.graphs[i].name);
      // The name is printed with each mismatch, as the index alone would not tell which plot of
      // the panel differs.
      EXPECT_EQ(got[i].label, c.graphs[i].label) << got[i].name;
      EXPECT_EQ(got[i].title, c.graphs[i].title) << got[i].name;
      EXPECT_EQ(got[i].contents, c.graphs[i].contents) << got[i].name;
    }
  }
}

}  // namespace tarnvel_outdata_residual_plot_texts_test
