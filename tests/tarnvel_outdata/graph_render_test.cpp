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
const char* kPixelCount = R"(import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
pos, w, h, idat = 8, 0, 0, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
        bpp = {2: 3, 6: 4}[ctype]
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw, stride, prev = zlib.decompress(idat), w * bpp, bytearray(w * bpp)
marks = [(0x1f, 0x4e, 0x79), (0xa8, 0x32, 0x32), (0xc9, 0xdc, 0xf0)]
count = 0
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, bpp):
        px = line[x:x + 3]
        if any(all(abs(u - v) <= 16 for u, v in zip(px, m)) for m in marks): count += 1
    prev = line
print(count)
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
  std::ofstream(run.dir + "/count.py") << kPixelCount;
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
