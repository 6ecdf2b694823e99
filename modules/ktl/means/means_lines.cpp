// The lines display: for each selected method its constants, the critical
// ranges of a multistage method, the lines table and the mean-lines plot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "means/means_displays.h"
#include "means/means_output.h"
#include "qor/distributions/f_quantile.h"
#include "qor/distributions/range_distributions.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Either flag selects a method, and a flag2 of -1 means there is no second one. The fields from
// label on are message numbers. critRow and msdRow are read only for methods that are not
// multistage, so the multistage rows hold 0 there.
struct LineMethod {
  int32_t flag, flag2;
  int32_t code;
  const char* name;
  bool multistage;
  int32_t label, heading, heading2, comp, critRow, msdRow;
};

// Table order is print order, since zmcline walks it from top to bottom. The SMM row answers to
// either of its two flags and is printed once when both are set.
const LineMethod kMethods[] = {
    {MMF_WALLER, -1, MC_WALLER, "Waller", false, 125, 33, 34, 68, 11, 17},
    {MMF_T, -1, MC_T, "T", false, 126, 35, 36, 69, 11, 16},
    {MMF_DUNCAN, -1, MC_DUNCAN, "Duncan", true, 119, 22, 23, 70, 0, 0},
    {MMF_SNK, -1, MC_SNK, "SNK", true, 124, 31, 32, 71, 0, 0},
    {MMF_REGWF, -1, MC_REGWF, "REGWF", true, 122, 28, 27, 72, 0, 0},
    {MMF_REGWQ, -1, MC_REGWQ, "REGWQ", true, 121, 26, 27, 73, 0, 0},
    {MMF_TUKEY, -1, MC_TUKEY, "Tukey", false, 120, 24, 25, 74, 14, 17},
    {MMF_GT2, MMF_GABRIEL, MC_SMM, "SMM", false, 127, 37, 25, 75, 15, 17},
    {MMF_SIDAK, -1, MC_SIDAK, "Sidak", false, 129, 39, 25, 76, 11, 17},
    {MMF_BON, -1, MC_BON, "Bon", false, 128, 38, 25, 169, 11, 17},
    {MMF_SCHEFFE, -1, MC_SCHEFFE, "Scheffe", false, 123, 29, 27, 78, 13, 17},
};

const double kRoot2 = 1.4142135623730951;

// The studentized range quantile at probability for p means, missing when
// it cannot be computed.
double rangeQuantile(double probability, int32_t p, double df) {
  RangeDistRequest r;
  std::memset(&r, 0, sizeof r);
  r.mode = RANGE_MODE_QUANTILE;
  r.probability = probability;
  r.count = p;
  r.df = df;
  return zprbmrg(&r) == 0 ? r.quantile : qorMissing();
}

// The stage criteria of a multistage method; false when the method fails.
bool stageCriteria(const LineMethod& m, MeansCompareContext* c, void* group) {
  const int32_t k = c->active_levels;
  const double a = c->alpha, df = c->error_df;
  // Slot p - 2 holds the criterion for p means, so k levels fill k - 1 slots and fewer than two
  // levels need none. The slots are reset first because all multistage methods of one zmcline call
  // share this array.
  double* s = c->stage_crit;
  if (k < 2) return true;
  // A stage that is given no criterion stays missing: never homogeneous.
  for (int32_t p = 2; p <= k; p++) s[p - 2] = qorMissing();
  // The two largest stages are tested at the full alpha, smaller ones at a reduced level. With
  // alpha 0.05 and k = 5, p = 2 gives 1 - 0.95^0.4, about 0.0203, p = 3 gives about 0.0303, and p
  // = 4 and 5 give 0.05.
  auto stageLevel = [&](int32_t p) { return p >= k - 1 ? a : 1 - std::pow(1 - a, (double)p / k); };
  switch (m.code) {
    case MC_DUNCAN:
    case MC_SNK:
      for (int32_t p = 2; p <= k; p++) {
        // Duncan's probability falls as p grows: with alpha 0.05 it is 0.95 for p = 2 and 0.9025
        // for p = 3. SNK keeps 0.95 at each stage.
        const double prob = m.code == MC_DUNCAN ? std::pow(1 - a, p - 1) : 1 - a;
        const double q = rangeQuantile(prob, p, df);
        if (q != q) {
          zmcfail(m.code == MC_DUNCAN ? 'C' : 'Q', p, group, a, df);
          return false;
        }
        // se_unit already has the factor 2 under its root, so dividing by root 2 leaves q *
        // sqrt(mse / harmonic_size). With mse 8, harmonic_size 4 and q 3.5, se_unit is 2 and the
        // range is about 4.95.
        s[p - 2] = q / kRoot2 * c->se_unit;
      }
      return true;
    case MC_REGWQ: {
      bool failed = false, carried = false;
      // The stages run downward so that the criterion for p + 1 means exists when stage p fails
      // and has to borrow it. The largest stage has nothing to borrow, so its failure fails the
      // method.
      for (int32_t p = k; p >= 2; p--) {
        const double ap = stageLevel(p);
        const double q = rangeQuantile(1 - ap, p, df);
        if (q == q) {
          s[p - 2] = q / kRoot2 * c->se_unit;
          continue;
        }
        zmcfail('Q', p, group, ap, df);
        if (p == k) return false;
        // Only the first failing stage borrows; stages that fail after it keep the missing value
        // set at the start.
        if (!failed && !carried) {
          s[p - 2] = s[p - 1];
          carried = true;
        }
        failed = true;
      }
      if (!failed) {
        // A running maximum keeps the criteria from falling as p grows: 3.1, 3.0, 3.4 become 3.1,
        // 3.1, 3.4. It runs only when no stage failed, so missing values do not enter the
        // comparisons.
        for (int32_t p = 3; p <= k; p++) s[p - 2] = std::max(s[p - 2], s[p - 3]);
      } else {
        mnNote(mnText(8), 'c');
      }
      return true;
    }
    case MC_REGWF:
      for (int32_t p = 2; p <= k; p++) {
        // These are F quantiles with p - 1 numerator degrees of freedom, not ranges in units of
        // the mean. LinePrint therefore passes zmcLineEnds a flag for this method and picks
        // another row label. A negative quantile signals failure.
        const double f = zqunf(stageLevel(p), p - 1, df);
        if (f < 0) {
          zmcfail('F', p, group, a, df);
          return false;
        }
        s[p - 2] = f;
      }
      return true;
    default:
      return false;
  }
}

struct LabelCell {
  int64_t length;
  const char* text;
};

void linesTable(const LineMethod& m, MeansCompareContext* c, const MeansLineLayout& L) {
  KtlTableRec* rec = ktlContext()->tables;
  const int32_t k = c->active_levels;
  const int32_t ncols = L.columnCount;
  // Table columns are bound to these variables by address, and each ktltput writes their present
  // values, so they must stay in place until ktltcls. The buffer keeps one character even when
  // there are no line columns.
  std::vector<char> chars((size_t)(ncols > 0 ? ncols : 1), ' ');
  std::vector<int32_t> eq((size_t)k, 0);
  double mean = 0, n = 0;
  LabelCell level{0, ""};
  ktltsu(rec, "MCLines", 0, mnString(134));
  ktltdyn(rec, "comp", mnString(m.comp));
  ktltdyn(rec, "hlevel", c->effect_name);
  ktltlines(rec, chars.data(), ncols);
  ktltad(rec, &mean, "Mean", 10, c->value_decimals);
  ktltad(rec, &n, "N", 6, 99);
  ktltac(rec, &level, c->label_width, "Level");
  for (int32_t j = 0; j < k; j++) {
    const int32_t len = mnTrimmedLength(c->level_label[j], c->level_label_len[j]);
    std::string eqName = "Eq" + std::string(c->level_label[j], (size_t)len);
    ktltai(rec, &eq[(size_t)j], eqName.c_str());
  }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.MCLines");
  auto eqFlags = [&](int32_t i) {
    for (int32_t j = 0; j < k; j++) {
      const int32_t a = std::min(i, j), b = std::max(i, j);
      // Two levels are joined when the later one lies within the line that starts at the earlier
      // one. With line_end {1, 2, 2}, level 1 is joined to 0 and to 2, but 0 and 2 are not joined.
      eq[(size_t)j] = j == i || b <= c->line_end[a] ? 1 : 0;
    }
  };
  for (int32_t i = 0; i < k; i++) {
    if (i > 0) {
      // Means take the even layout rows and the gaps between them the odd ones, so k = 3 gives
      // rows 0 to 4. A gap row has a missing mean and N and an empty label, and repeats the flags
      // of the mean above it.
      if (ncols > 0) zmcLayoutRow(&L, 2 * i - 1, chars.data());
      mean = n = qorMissing();
      level.length = 0;
      level.text = "";
      eqFlags(i - 1);
      ktltput(rec);
    }
    if (ncols > 0) zmcLayoutRow(&L, 2 * i, chars.data());
    mean = c->level_mean[i];
    n = c->level_nobs[i];
    level.text = c->level_label[i];
    level.length = mnTrimmedLength(c->level_label[i], c->level_label_len[i]);
    eqFlags(i);
    ktltput(rec);
  }
  ktltcls(rec);
}

void linesPlot(const LineMethod& m, MeansCompareContext* c, const MeansLineLayout& L, const char* dependentName,
               int32_t dependentNameLength, const double* scale) {
  KtlTableRec* rec = ktlContext()->tables;
  const int32_t k = c->active_levels;
  const int32_t ncols = L.columnCount;
  LabelCell level{0, ""};
  double number = 0, rowIndex = 0, lsmean = 0, line = 0, start = 0, stop = 0, column = 0;
  ktltsu(rec, "LSMLinePhantom", 0, mnString(134));
  ktltdyn(rec, "comp", mnString(m.comp));
  ktltdyn(rec, "effect", c->effect_name);
  ktltdyn(rec, "yname", std::string(dependentName, (size_t)dependentNameLength).c_str());
  ktltdyn(rec, "_ClassName1", c->effect_name);
  ktltac(rec, &level, c->label_width, "_Class1");
  ktltad(rec, &number, "_LSMeanNumber");
  ktltad(rec, &rowIndex, "_Row");
  ktltad(rec, &lsmean, "_LSMean", 10, c->value_decimals);
  ktltad(rec, &line, "_Line");
  ktltad(rec, &start, "_LineStart");
  ktltad(rec, &stop, "_LineStop");
  ktltad(rec, &column, "_LineColumn");
  ktltini(rec);
  void* kept = nullptr;
  // The registration comes after ktltini and before the first row. kept must live until mnGraph,
  // which receives its address.
  mnRegisterGraphData(rec, "anvo.KTL.LSMLinePhantom", &kept);
  for (int32_t i = 0; i < k; i++) {
    rowIndex = i;
    number = L.rank[i] + 1;
    level.text = c->level_label[i];
    level.length = mnTrimmedLength(c->level_label[i], c->level_label_len[i]);
    lsmean = c->level_mean[i];
    // One data row carries both the mean at position i and line number i, which need not belong
    // together. Rows past the last line get missing line values.
    if (i < L.lineCount) {
      line = i + 1;
      // Widening by 0.4 at both ends gives a line over a single mean some length: rows 2 to 2
      // become 1.6 to 2.4, and rows 1 to 3 become 0.6 to 3.4.
      start = L.lines[i].first - 0.4;
      stop = L.lines[i].last + 0.4;
      column = L.lines[i].column;
    } else {
      line = start = stop = column = qorMissing();
    }
    ktltput(rec);
  }
  ktltcls(rec);
  // The size grows with the content: 3 line columns and 5 levels give 425 by 340. A null scale, or
  // a factor that is not positive, leaves that dimension as computed.
  int32_t width = 25 * ncols + 350, height = 12 * k + 280;
  if (scale && scale[0] > 0) width = (int32_t)(width * scale[0]);
  if (scale && scale[1] > 0) height = (int32_t)(height * scale[1]);
  const double offset = 0.25 / (ncols + 1);
  const MnDynamic dyn[] = {{"_Width", 1, nullptr, width, 0},    {"_Height", 1, nullptr, height, 0},
                           {"_offsetmin", 2, nullptr, 0, offset}, {"_offsetmax", 2, nullptr, 0, offset},
                           {"_alpha", 2, nullptr, 0, c->alpha}};
  mnGraph("LinesPlot", mnText(134), "Anvo.KTL.Graphics.MeanLinesPlot", &kept, dyn, 5, 0, nullptr);
}

// Returns 1 when the method was displayed and 0 when its criteria or layout failed; each path
// releases the group opened here.
int32_t LinePrint(const LineMethod& m, MeansCompareContext* c, const char* dependentName, int32_t dependentNameLength,
                  int32_t tableWanted, int32_t plotWanted, const double* scale) {
  c->stepwise = m.multistage ? 1 : 0;
  void* group = mnOpenGroup(m.name, mnText(m.label));
  mnHeading(vepmsgs(183, m.heading, c->dependent_name));
  mnNote(mnText(m.heading2), 'c');
  if (!m.multistage) {
    if (!zmccrit(c, MC_KIND_LINES, m.code)) {
      zmcrprt(c, MC_KIND_LINES, m.code, group);
      mnReleaseGroup(group);
      return 0;
    }
  } else if (!stageCriteria(m, c, group)) {
    mnReleaseGroup(group);
    return 0;
  }
  // This needs the criteria just computed, and linesTable later reads line_end for its Eq flags,
  // so the call stays between the two.
  zmcLineEnds(c, m.code == MC_REGWF);
  // The constants of the method.
  void* f = mnFactoidOpen("MCLinesInfo", mnText(130));
  if (m.code == MC_WALLER) mnFactoidEntry(f, mnText(116), c->kratio, 8, 99);
  else mnFactoidEntry(f, mnText(12), c->alpha, 8, 99);
  mnFactoidEntry(f, mnText(117), c->error_df, 8, 99);
  mnFactoidEntry(f, mnText(9), c->mse, 8, 99);
  if (m.code == MC_WALLER) mnFactoidEntry(f, mnText(10), c->effect_f, 7, 2);
  if (!m.multistage) {
    // Scheffe's value is printed squared: a crit_raw of 2.5 shows as 6.25.
    mnFactoidEntry(f, mnText(m.critRow), m.code == MC_SCHEFFE ? c->crit_raw * c->crit_raw : c->crit_raw, 8, 5);
    mnFactoidEntry(f, mnText(m.msdRow), c->msd, 6, 99);
  }
  if (!c->equal_sizes) mnFactoidEntry(f, mnText(c->weights_differ ? 114 : 19), c->harmonic_size, 8, 99);
  mnFactoidClose(f);
  if (!c->equal_sizes) mnNote(mnText(c->weights_differ ? 113 : 18), 'c');
  // The critical ranges by number of means.
  const int32_t k = c->active_levels;
  if (m.multistage) {
    KtlTableRec* rec = ktlContext()->tables;
    int32_t width = 9, decimals = 99;
    if (m.code == MC_DUNCAN && k >= 2) {
      zpsig(4, 20, &width, &decimals, c->stage_crit[k - 2]);
      // Column headings are the numbers of means, so with ten or more levels a width of 1 could
      // not hold the heading 10.
      if (width == 1 && k > 9) width = 2;
    }
    std::vector<double> values((size_t)(k > 1 ? k - 1 : 1), 0);
    for (int32_t p = 2; p <= k; p++) values[(size_t)(p - 2)] = c->stage_crit[p - 2];
    char rowLabel[128];
    std::snprintf(rowLabel, sizeof rowLabel, "%s", mnString(m.code == MC_REGWF ? 42 : 43));
    ktltsu(rec, "MCLinesRange", 0, mnString(133));
    ktltdyn(rec, "rowlabel", mnString(41));
    ktltas(rec, (int32_t)std::strlen(rowLabel), rowLabel, "RowLabel");
    char name[16];
    for (int32_t p = 2; p <= k; p++) {
      std::snprintf(name, sizeof name, "%d", p);
      ktltad(rec, &values[(size_t)(p - 2)], name, width, decimals);
    }
    ktltini(rec);
    ktltout(rec, "anvo.KTL.Range");
    ktltput(rec);
    ktltcls(rec);
  }
  MeansLineLayout layout;
  if (!zmcLayout(c, &layout)) {
    mnNote(mnText(21), 'l');
    xpmlog(183, 21);
    mnReleaseGroup(group);
    return 0;
  }
  if (tableWanted) linesTable(m, c, layout);
  if (plotWanted) linesPlot(m, c, layout, dependentName, dependentNameLength, scale);
  zmcLayoutFree(&layout);
  mnReleaseGroup(group);
  return 1;
}

}  // namespace

void zmcline(const MeansMethodFlags* flags, const MeansCompareContext* context, const char* dependentName,
             int32_t dependentNameLength, int32_t tableWanted, int32_t plotWanted, const double* plotScale) {
  MeansCompareContext c = *context;
  void* group = mnOpenGroup("MCLines", mnText(118));
  const int32_t k = c.active_levels;
  std::vector<double> stages;
  const bool multistage = mmfTest(flags, MMF_DUNCAN) || mmfTest(flags, MMF_SNK) || mmfTest(flags, MMF_REGWF) ||
                          mmfTest(flags, MMF_REGWQ);
  if (multistage) {
    stages.assign((size_t)(k > 1 ? k - 1 : 1), qorMissing());
    c.stage_crit = stages.data();
  } else {
    c.stage_crit = nullptr;
  }
  c.se_unit = std::sqrt(2 * c.mse / c.harmonic_size);
  zmcsort(&c);
  double unit = 0;
  int32_t width = 0;
  // After the sort the extreme means stand at the two ends, so the larger of their absolute values
  // is the largest in size. Means from 3 to -12 give 12, which sets the decimals together with
  // se_unit.
  zpsig2(4, 10, &width, &c.value_decimals, &unit, std::max(std::fabs(c.level_mean[0]), std::fabs(c.level_mean[k - 1])),
         c.se_unit);
  bool any = false;
  for (const LineMethod& m : kMethods) {
    if (!mmfTest(flags, m.flag) && !(m.flag2 >= 0 && mmfTest(flags, m.flag2))) continue;
    any = true;
    // The result is not used: a method that fails does not keep the next selected one from
    // running.
    LinePrint(m, &c, dependentName, dependentNameLength, tableWanted, plotWanted, plotScale);
  }
  if (!any) xpmlog(172, 397);
  mnResetHeadings();
  mnReleaseGroup(group);
}
