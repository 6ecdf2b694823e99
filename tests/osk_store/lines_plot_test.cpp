// The LS-means graphs on a restored model: the mean plot and the diffogram
// read the LS-means and the limits of their differences; and the lines
// display as a graph: the data object holds the
// LS-means sorted from the largest, the lines row by row, and the graph's
// size from its lines, levels and WSCALE=/HSCALE=; the HTML output draws a
// point per LS-mean and a bar per line.
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store_fixture.h"

namespace {

using nlohmann::json;

std::map<std::string, json> dynamicsOf(const json& t) {
  std::map<std::string, json> d;
  for (const auto& v : t["dynamics"])
    d[v["name"]] = v.contains("text") ? v["text"] : v.contains("integer") ? v["integer"] : v["number"];
  return d;
}
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(LinesPlot, TheDataObjectTheSizeAndTheDrawing) {
  const std::string dir = oskstore::freshDir("lines");
  ASSERT_EQ(oskstore::run(dir, "proc norva data=oats; class Variety nitro; model yield = Variety nitro "
                               "Variety*nitro; store fits.i; run;")
                .exitCode,
            0);
  std::ofstream(dir + "/l.qor") << "libname fits '" << dir << "';\n"
                                << "proc dru restore=fits.i noinfo;\n"
                                << "lsmeans Variety*nitro / lines plots=linesplot(wscale=1.5);\n"
                                << "lsmeans nitro / lines adjust=bon plots=linesplot(wscale=1.5 hscale=2);\n"
                                << "lsmeans nitro / lines plots=linesplot(wscale=0 hscale=0); run;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/l.qor --out " + dir + " --json " + dir +
                          "/l.json --html " + dir + "/l.html >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const json doc = json::parse(qortest::readFile(dir + "/l.json"));
  std::vector<json> graphs, data;
  for (const auto& g : doc["graphs"])
    if (g["name"] == "LinesPlot") {
      graphs.push_back(g);
      data.push_back(doc["tables"][(size_t)g["dataTables"][0].get<int>()]);
    }
  ASSERT_EQ(graphs.size(), 3u);
  // Width 25 (levels + lines) + 325, height 12 n + 280, each scaled.
  struct Want {
    size_t rows;
    int lines, width, height;
  } want[] = {{12, 4, (int)(475 * 1.5), 424}, {4, 2, (int)(400 * 1.5), 328 * 2}, {4, 0, -1, 328}};
  const std::string page = qortest::readFile(dir + "/l.html");
  size_t from = 0;
  for (size_t k = 0; k < 3; k++) {
    const json& t = data[k];
    EXPECT_EQ(graphs[k]["template"], "Anvo.KTL.Graphics.LSMLinesPlot");
    EXPECT_EQ(t["name"], "LSMLinePhantom");
    EXPECT_TRUE(t["hidden"].get<bool>());
    std::vector<std::string> columns;
    for (const auto& c : t["columns"]) columns.push_back(c["name"]);
    std::vector<std::string> tail(columns.end() - 7, columns.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"_LSMeanNumber", "_Row", "_LSMean", "_Line", "_LineStart",
                                              "_LineStop", "_LineColumn"}));
    ASSERT_EQ(t["rows"].size(), want[k].rows);
    auto d = dynamicsOf(t);
    EXPECT_EQ(d["npair1"], 0);
    EXPECT_EQ(d["npair2"], 0);
    EXPECT_EQ(d["_ClassName1"], k == 0 ? "Variety" : "nitro");
    // The sorted means and the lines row by row: rows past the lines are missing.
    const size_t at = columns.size() - 7;
    double last = HUGE_VAL, columnsUsed = 0;
    size_t lines = 0;
    for (size_t r = 0; r < t["rows"].size(); r++) {
      const json& row = t["rows"][r];
      EXPECT_EQ(row[at + 1].get<double>(), (double)r);
      const double mean = row[at + 2].get<double>();
      EXPECT_LE(mean, last);
      last = mean;
      if (row[at + 3].is_number()) {
        EXPECT_EQ(row[at + 3].get<double>(), (double)r + 1);
        EXPECT_EQ(r, lines++);
        columnsUsed = std::max(columnsUsed, row[at + 6].get<double>());
      } else {
        EXPECT_FALSE(row[at + 4].is_number());
      }
    }
    if (want[k].width > 0) {
      EXPECT_EQ(columnsUsed, want[k].lines) << k;
      EXPECT_EQ(d["_Width"], want[k].width) << k;
    } else {
      // WSCALE=0 leaves the width as computed.
      EXPECT_EQ(d["_Width"].get<int>(), 25 * (1 + (int)columnsUsed) + 325);
    }
    EXPECT_EQ(d["_Height"], want[k].height) << k;
    EXPECT_DOUBLE_EQ(d["_offsetmin"].get<double>(), 0.5 / std::max(1.0, columnsUsed));
    // The drawing: a point per LS-mean, a bar per line.
    const size_t a = page.find("<figure data-name=\"LinesPlot\"", from);
    ASSERT_NE(a, std::string::npos);
    const size_t e = page.find("</figure>", a);
    const std::string figure = page.substr(a, e - a);
    from = e;
    EXPECT_EQ(count(figure, "<circle"), want[k].rows) << k;
    EXPECT_EQ(count(figure, "fill=\"#2e7d32\""), lines) << k;
  }
}

// Five means a step apart, with a least significant difference of about
// 2.5 steps: the lines join levels 1-3, 2-4 and 3-5, which overlap two by
// two and so take three columns; the width is 25 (1 + 3) + 325 = 425 and
// WSCALE=1.5 makes it 637 (truncated).
TEST(LinesPlot, ThreeOverlappingLinesGiveWidth425ScaledTo637) {
  const std::string dir = oskstore::freshDir("lines425");
  {
    std::ofstream csv(dir + "/steps.csv");
    csv << "g,y\n";
    const char* levels[] = {"a", "b", "c", "d", "e"};
    const double spread[] = {-2.4, -1.2, 0, 1.2, 2.4};
    for (int k = 0; k < 5; k++)
      for (double e : spread) csv << levels[k] << "," << k + e << "\n";
  }
  std::ofstream(dir + "/w.qor") << "libname fits '" << dir << "';\n"
                                << "proc norva data=fits.steps; class g; model y = g; store fits.w; run;\n"
                                << "proc dru restore=fits.w noinfo; lsmeans g / lines plots=linesplot(wscale=1.5); "
                                   "run;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/w.qor --out " + dir + " --json " + dir +
                          "/w.json >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const json doc = json::parse(qortest::readFile(dir + "/w.json"));
  const json* data = nullptr;
  for (const auto& g : doc["graphs"])
    if (g["name"] == "LinesPlot") data = &doc["tables"][(size_t)g["dataTables"][0].get<int>()];
  ASSERT_NE(data, nullptr);
  std::vector<std::string> columns;
  for (const auto& c : (*data)["columns"]) columns.push_back(c["name"]);
  const size_t at = columns.size() - 7;
  double columnsUsed = 0;
  for (const auto& row : (*data)["rows"])
    if (row[at + 6].is_number()) columnsUsed = std::max(columnsUsed, row[at + 6].get<double>());
  EXPECT_EQ(columnsUsed, 3);
  auto d = dynamicsOf(*data);
  EXPECT_EQ(d["npair1"], 0);
  EXPECT_EQ(d["npair2"], 0);
  EXPECT_EQ(d["_Width"], 637);
}

TEST(LsmeansPlots, TheMeanPlotAndTheDiffogramReadTheLsmeansAndTheirDifferences) {
  const std::string dir = oskstore::freshDir("meanplot");
  ASSERT_EQ(oskstore::run(dir, "proc norva data=oats; class Variety nitro; model yield = Variety nitro; "
                               "store fits.m; run;")
                .exitCode,
            0);
  std::ofstream(dir + "/m.qor") << "libname fits '" << dir << "';\nproc dru restore=fits.m noinfo; lsmeans nitro / "
                                << "diff cl plots=(meanplot(cl connect) diffplot); run;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/m.qor --out " + dir + " --json " + dir +
                          "/m.json --html " + dir + "/m.html >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const json doc = json::parse(qortest::readFile(dir + "/m.json"));
  const json* lsmeans = nullptr;
  for (const auto& t : doc["tables"])
    if (t["name"] == "LSMeans") lsmeans = &t;
  ASSERT_NE(lsmeans, nullptr);
  std::map<std::string, json> graphs;
  for (const auto& g : doc["graphs"]) graphs[g["name"]] = g;
  ASSERT_EQ(graphs.count("MeanPlot"), 1u);
  ASSERT_EQ(graphs.count("DiffPlot"), 1u);
  EXPECT_EQ(graphs["MeanPlot"]["template"], "Anvo.DRU.Graphics.MeanPlot");
  EXPECT_EQ(graphs["DiffPlot"]["template"], "Anvo.DRU.Graphics.DiffPlot");
  // The mean plot's points and limits are the LS-means table's.
  const json& data = doc["tables"][(size_t)graphs["MeanPlot"]["dataTables"][0].get<int>()];
  auto col = [](const json& t, const std::string& name) {
    for (size_t i = 0; i < t["columns"].size(); i++)
      if (t["columns"][i]["name"] == name) return i;
    return (size_t)-1;
  };
  ASSERT_EQ(data["rows"].size(), 4u);
  for (size_t r = 0; r < 4; r++) {
    EXPECT_DOUBLE_EQ(data["rows"][r][col(data, "mean")].get<double>(),
                     (*lsmeans)["rows"][r][col(*lsmeans, "Estimate")].get<double>());
    EXPECT_DOUBLE_EQ(data["rows"][r][col(data, "lcl")].get<double>(),
                     (*lsmeans)["rows"][r][col(*lsmeans, "Lower")].get<double>());
    EXPECT_DOUBLE_EQ(data["rows"][r][col(data, "ucl")].get<double>(),
                     (*lsmeans)["rows"][r][col(*lsmeans, "Upper")].get<double>());
  }
  // The drawings: four means joined by one line; six difference segments.
  const std::string page = qortest::readFile(dir + "/m.html");
  auto figure = [&](const std::string& name) {
    const size_t a = page.find("<figure data-name=\"" + name + "\"");
    return a == std::string::npos ? std::string() : page.substr(a, page.find("</figure>", a) - a);
  };
  const std::string meanPlot = figure("MeanPlot"), diffPlot = figure("DiffPlot");
  EXPECT_EQ(count(meanPlot, "<circle"), 4u);
  EXPECT_EQ(count(meanPlot, "<polyline"), 1u);
  // One segment per pair, in the group of its significance.
  EXPECT_EQ(count(diffPlot, "<g class=\"pair-significant\">") + count(diffPlot, "<g class=\"pair-not-significant\">"), 6u);
}

}  // namespace
