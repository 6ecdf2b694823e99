// The residual panels and box plots of the Laplace fit as a browser renders
// them: every figure, alone on a page, holds point or box pixels besides
// the background and the frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "outdata_run.h"
#include "png_pixels.h"
#include "qor_test.h"

namespace tarnvel_outdata_graph_render_test {

// The figures of the report drawn as SVG.
std::vector<std::string> tarnvelFigures(const std::string& html) {
  std::vector<std::string> out;
  for (size_t at = html.find("<figure"); at != std::string::npos; at = html.find("<figure", at + 1)) {
    const size_t end = html.find("</figure>", at);
    if (end == std::string::npos) break;
    const std::string f = html.substr(at, end + 9 - at);
    if (f.find("<svg") != std::string::npos) out.push_back(f);
  }
  return out;
}

// Counts the pixels near the colours the drawing gives points, box fills
// and box outlines.
const char* kMarkCount = R"(
marks = [(0x1f, 0x4e, 0x79), (0xa8, 0x32, 0x32), (0xc9, 0xdc, 0xf0)]
near = lambda p, m: all(abs(u - v) <= 16 for u, v in zip(p, m))
print(sum(n for p, n in pixels(sys.argv[1]).items() if any(near(p, m) for m in marks)))
)";

TEST(TarnvelGraphRendering, EveryFigureOfTheLaplaceReportDrawsMarks) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string base = ::testing::TempDir() + "/tvloutdata_render_" + std::to_string(getpid());
  const auto run = tvloutdata::runProgram(
      "render",
      "proc tarnvel data=cbpp method=laplace plots=(residualpanel(conditional marginal) boxplot(fixed subject)); "
      "class herd period; model incidence/size = period / dist=binomial link=logit ddfm=none; "
      "random intercept / subject=herd; run;",
      "", "--html " + base + ".html");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const std::vector<std::string> figures = tarnvelFigures(qortest::readFile(base + ".html"));
  ASSERT_EQ(figures.size(), 4u);
  std::ofstream(run.dir + "/count.py") << qortest::pngPixelsPython() << kMarkCount;
  for (size_t k = 0; k < figures.size(); k++) {
    const std::string page = run.dir + "/o" + std::to_string(k) + ".html";
    const std::string shot = run.dir + "/shot" + std::to_string(k) + ".png";
    std::ofstream(page) << "<html><body style=\"margin:0;background:#fff\">" + figures[k] + "</body></html>";
    const std::string cmd = "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,3000 "
                            "--screenshot=" + shot + " file://" + page + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string counted = run.dir + "/count" + std::to_string(k) + ".txt";
    ASSERT_EQ(std::system(("python3 " + run.dir + "/count.py " + shot + " > " + counted).c_str()), 0);
    long marks = 0;
    std::ifstream(counted) >> marks;
    EXPECT_GT(marks, 50) << "figure " << k << " draws no points or boxes";
  }
}

}  // namespace tarnvel_outdata_graph_render_test
