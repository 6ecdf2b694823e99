// The box plots gather each level's rows in the host's level tree: without
// the tree service they draw nothing and say nothing, and the step and its
// other graphs go on.
#include <gtest/gtest.h>

#include <string>

#include "core/extensions.h"
#include "driver/tvl_driver.h"
#include "outdata_run.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_outdata_box_plot_tree_test {

void* noTree(HKHandle*, void*) { return nullptr; }

// The graphs of one step by name, in order, and the step's return code (the
// session's highest code holds every earlier test's steps as well).
std::string graphsOf(const std::string& path, int64_t* rc = nullptr) {
  qortest::session().setListingStream(nullptr);
  const size_t before = qor::host::currentDocument().graphs.size();
  qortest::clearLog();
  const int64_t code = qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + path + "' plots=(residualpanel boxplot(fixed)); class g; "
                             "model y = g x; run;",
                             1);
  if (rc) *rc = code;
  std::string names;
  const auto& graphs = qor::host::currentDocument().graphs;
  for (size_t k = before; k < graphs.size(); k++) names += graphs[k].name + " ";
  return names;
}

TEST(TarnvelBoxPlotTree, WithoutTheTreeServiceNoBoxPlotIsDrawn) {
  const std::string path =
      tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,6,12.2\n") + "/d.csv";
  EXPECT_EQ(graphsOf(path), "BoxPlot ResidualPanel ");
  const qor::host::ExtensionLoader tree = qor::host::findExtension("hkeavl");
  ASSERT_NE(tree, nullptr);
  qor::host::registerExtension("hkeavl", noTree);
  int64_t rc = -1;
  const std::string without = graphsOf(path, &rc);
  bool said = false;
  for (const auto& e : qortest::logEntries()) said = said || e.catalog == 839;
  qor::host::registerExtension("hkeavl", tree);
  EXPECT_EQ(without, "ResidualPanel ");
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(said);
}

}  // namespace tarnvel_outdata_box_plot_tree_test
