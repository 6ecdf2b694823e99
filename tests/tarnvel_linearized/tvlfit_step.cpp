#include "tvlfit_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

const std::function<void(TvlProcState*)>* gAtFit = nullptr;
int gFits = 0;
int64_t gReturnCode = 0;

int32_t capture(TvlProcState* s) {
  gFits++;
  if (gAtFit && *gAtFit) (*gAtFit)(s);
  return 1;  // no fit follows
}

}  // namespace

int fitStep(const std::string& path, const std::string& rest, const std::function<void(TvlProcState*)>& atFit) {
  gAtFit = &atFit;
  gFits = 0;
  tvlStages = tvlDefaultStages();
  tvlStages.tarn = capture;
  qortest::clearLog();
  gReturnCode =
      qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "' " + rest, 1);
  tvlStages = tvlDefaultStages();
  gAtFit = nullptr;
  return gFits;
}

int64_t lastReturnCode() { return gReturnCode; }

std::string writeData(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/tvlfit_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << text;
  return path;
}

std::string logText() {
  std::string all;
  for (const auto& e : qortest::logEntries()) all += e.text + "\n";
  return all;
}

void OwnParmBlock::install(TvlProcState* s, int32_t n) {
  for (auto* v : {&point, &gradient, &prevGradient, &parms}) v->assign((size_t)n + 1, 0.0);
  lower.assign((size_t)n + 1, -HUGE_VAL);
  upper.assign((size_t)n + 1, HUGE_VAL);
  hessian.assign((size_t)n * (n + 1) / 2 + 1, 0.0);
  // The fixed effects over all design columns: a multinomial model has them
  // per threshold or category.
  int64_t order = s->xColumns;
  if (s->distCode == 14 && s->response && s->response->levelCount > 1) {
    const int64_t K = s->response->levelCount;
    order = s->cumulative ? s->xColumns + K - 2 : s->xColumns * (K - 1);
  }
  fixed.assign((size_t)order + 1, 0.0);
  mme.assign((size_t)(order * (order + 1) / 2 + 1), 0.0);
  std::memset(&pb, 0, sizeof pb);
  pb.parmCount = n;
  pb.point = point.data();
  pb.lower = lower.data();
  pb.upper = upper.data();
  pb.gradient = gradient.data();
  pb.hessian = hessian.data();
  pb.prevGradient = prevGradient.data();
  s->parmBlock = &pb;
  s->curParms = parms.data();
  s->fixedSolution = fixed.data();
  s->mme = mme.data();
  s->scaleUnit = 1;
}

void OwnParmBlock::remove(TvlProcState* s) {
  s->parmBlock = nullptr;
  s->curParms = s->fixedSolution = s->mme = s->covbPrint = nullptr;
}

// A copy of a shared CSV file whose column (a quoted text) is recoded by the
// table of texts and codes.
std::string recoded(const std::string& file, const std::string& column,
                    const std::vector<std::pair<std::string, std::string>>& codes) {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/" + file + ".csv")));
  std::string line, text;
  std::getline(in, line);
  text = line + "\n";
  size_t index = 0;
  for (size_t at = 0, k = 0;; k++) {
    const size_t comma = line.find(',', at);
    if (line.substr(at, comma - at) == "\"" + column + "\"") index = k;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    for (size_t at = 0;;) {
      const size_t comma = line.find(',', at);
      cells.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    for (const auto& [from, to] : codes)
      if (cells[index] == "\"" + from + "\"") cells[index] = to;
    for (size_t k = 0; k < cells.size(); k++) text += (k ? "," : "") + cells[k];
    text += "\n";
  }
  return writeData(file + "_" + column, text);
}

// The case's data file and the statements after DATA=. The data pass does
// not yet level a character response outside CLASS, so those responses are
// read as codes that order as the reference orders them (binary Y as 1;
// housing's Sat in data order Low 1, Medium 2, High 3): the same likelihood.
std::string programOf(const std::string& program, std::string* data) {
  std::string p = program;
  const size_t at = p.find("data=") + 5, end = p.find_first_of(" ;", at);
  const std::string file = p.substr(at, end - at);
  *data = qortest::sharedPath("data/" + file + ".csv");
  std::string rest = p.substr(end);
  if (file == "contraception") {
    *data = recoded(file, "use", {{"Y", "1"}, {"N", "0"}});
    rest.replace(rest.find("event='Y'"), 9, "event='1'");
  } else if (file == "housing") {
    *data = recoded(file, "Sat", {{"Low", "1"}, {"Medium", "2"}, {"High", "3"}});
  }
  return rest.substr(0, rest.rfind("run;"));
}
