// The box plot of a MODEL dependent over the levels of a MEANS effect: a
// hidden table of the observations (number, level label, value) and the
// graph drawn from it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "means/means_output.h"
#include "means/means_pass.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_handle.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Takes exactly width characters, so the text needs no terminator. An all-blank text gives an
// empty string; blanks inside the text are kept.
std::string trimmed(const char* text, int32_t width) {
  std::string t(text, (size_t)width);
  const size_t a = t.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(' ') - a + 1);
}

std::string nameOf(const QorVarDesc* d) { return std::string(d->name, (size_t)d->nameLength); }
// A null label and one of length zero both give an empty string, which the caller reads as "no
// label".
std::string labelOf(const QorVarDesc* d) {
  return d->label && d->labelLength > 0 ? std::string(d->label, (size_t)d->labelLength) : std::string();
}

}  // namespace

// dependent counts within the current pattern; depIndex is its position in the pass, which the
// observation buffers use. The rows are collected first and written after sorting, and the table
// is closed before the graph is requested.
int32_t MakeBoxPlot(const MeansPassResult* r, int32_t effect, int32_t dependent, int32_t panelSize) {
  KtlContext* ctx = ktlContext();
  KtlTableRec* rec = ctx->tables;
  ZktPass* pass = &ctx->pass;
  const MeansLevelTable& t = r->tables[effect];
  const LevelizeModel* model = pass->model;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const int32_t depIndex = pattern.dependents[dependent];
  const QorVarDesc* depVar = pass->levelizer.responses[depIndex].hostVar;
  const std::string depName = nameOf(depVar), depLabel = labelOf(depVar);
  // The widest level label.
  int32_t width = 1;
  for (int32_t L = 0; L < t.levelCount; L++) {
    int32_t w = 0;
    for (int32_t i = 0; i < t.classCount; i++) {
      const LevelizeClassVar& v = model->classVars[t.classVars[i]];
      // Counts the trimmed texts plus one blank between them, so "a" and "bc" need 4. The rows
      // below build their labels the same way and must stay in step with this width.
      w += (i ? 1 : 0) + (int32_t)trimmed(v.levelTexts[t.levels[(int64_t)L * t.classCount + i]], v.formatWidth).size();
    }
    width = std::max(width, w);
  }
  std::vector<char> level((size_t)width + 1, ' ');
  int32_t obsNumber = 0;
  double y = 0;
  ktltsu(rec, "BoxPlotData", 0, "BoxPlotData");
  const LevelizeClassVar& first = model->classVars[t.classVars[0]];
  // An effect of one class variable takes that variable's name and label; a crossed effect uses
  // the effect name and has no label.
  const std::string xName = t.classCount == 1 ? nameOf(first.hostVar) : std::string(t.name);
  const std::string xLabel = t.classCount == 1 ? labelOf(first.hostVar) : std::string();
  // A variable without a label is shown by its name.
  ktltdyn(rec, "_SHORTYLABEL", (!depLabel.empty() && depLabel.size() < depName.size() ? depLabel : depName).c_str());
  // Picks the label only if it is strictly shorter than the name, as for the Y axis above; at
  // equal length the name wins.
  if (t.classCount == 1) ktltdyn(rec, "_SHORTXLABEL", (!xLabel.empty() && xLabel.size() < xName.size() ? xLabel : xName).c_str());
  else ktltdyn(rec, "_INTXLABEL", t.name);
  ktltai(rec, &obsNumber, "Obs");
  ktltas(rec, width, level.data(), "Level");
  ktltad(rec, &y, "Y");
  ktltini(rec);
  // Filled in when the table is registered and passed on to mnGraph at the end, which is how the
  // graph finds its data.
  void* kept = nullptr;
  mnRegisterGraphData(rec, "Anvo.KTL.Phantom.BoxPlotData", &kept);
  // One pass over the observations; the rows then go out level after level,
  // each level's in observation order (as one pass per level would give them).
  struct Point {
    int32_t level, obs;
    double y;
  };
  std::vector<Point> points;
  KtlObservation obs{};
  obs.y = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(pass->dependentCount + 1)));
  obs.usable = static_cast<uint8_t*>(ktlStepAlloc(pass->dependentCount + 1));
  int32_t number = 0;
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    // Counted before the filters, so Obs keeps the position among the observations read. If the
    // second one is unusable, the points carry numbers 1 and 3.
    number++;
    if (obs.status <= 0 || !obs.usable[depIndex]) continue;
    int64_t code = 0;
    bool valid = true;
    for (int32_t i = 0; i < t.classCount && valid; i++) {
      const int32_t v = t.classVars[i];
      const int32_t L = std::max(1, model->classVars[v].levelCount);
      const int32_t at = pass->levelizer.levels[v];
      // An observation with a level outside the variable's range is dropped, since its code could
      // point outside radixIndex.
      valid = at >= 0 && at < L;
      // Mixed-radix code with the last variable running fastest. For level counts 2 and 3 and
      // levels 1 and 2 it is 1 * 3 + 2 = 5; radixIndex then turns the code into a row of t.levels.
      code = code * L + at;
    }
    if (!valid) continue;
    points.push_back(Point{t.radixIndex[code], number, obs.y[depIndex]});
  }
  // The sort must be stable, as the comparison looks at the level alone and the observation order
  // within a level has to survive.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.level < b.level; });
  for (const Point& pt : points) {
    // The buffer is bound to the Level column, so it is blanked and refilled in place.
    std::fill(level.begin(), level.end(), ' ');
    size_t at = 0;
    for (int32_t i = 0; i < t.classCount; i++) {
      const LevelizeClassVar& v = model->classVars[t.classVars[i]];
      const std::string s = trimmed(v.levelTexts[t.levels[(int64_t)pt.level * t.classCount + i]], v.formatWidth);
      if (i && at < (size_t)width) level[at++] = ' ';
      for (char ch : s)
        if (at < (size_t)width) level[at++] = ch;
    }
    obsNumber = pt.obs;
    y = pt.y;
    ktltput(rec);
  }
  ktltcls(rec);
  const MnDynamic dyn[] = {{"_TITLE", 0, vepmsgs(172, 439, depName.c_str()), 0, 0}};
  // A positive panelSize splits the plot by the Level column; otherwise no panel variable is
  // passed.
  mnGraph("BoxPlot", vepmsgs(172, 436, depName.c_str()), "Anvo.KTL.Graphics.MeansBoxPlot", &kept, dyn, 1,
          panelSize, panelSize > 0 ? "Level" : nullptr);
  return 0;
}
