// Confidence limits for the level means under each method that has them.
#include <algorithm>
#include <cmath>

#include "means/means_displays.h"
#include "means/means_output.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// What sets one method apart for CLMProcess: its code, group name, message numbers for the texts,
// and two switches.
struct ClmMethod {
  int32_t code;
  const char* group;
  int32_t label, heading, critLabel, halfLabel, tableLabel, type;
  bool comparisonIntervals;  // Gabriel: half-width over the square root of 2
  bool simultaneous;
};

const ClmMethod kT = {MC_T, "T", 126, 50, 11, 46, 137, 44, false, false};
const ClmMethod kGabriel = {MC_GABRIEL, "Gabriel", 136, 48, 15, 45, 138, 66, true, false};
const ClmMethod kSmm = {MC_SMM, "SMM", 127, 47, 15, 46, 137, 44, false, true};
const ClmMethod kSidak = {MC_SIDAK, "Sidak", 129, 52, 11, 46, 137, 44, false, true};
const ClmMethod kBon = {MC_BON, "Bon", 128, 51, 11, 46, 137, 44, false, true};
const ClmMethod kScheffe = {MC_SCHEFFE, "Scheffe", 123, 49, 13, 46, 137, 44, false, true};

const double kRoot2 = 1.4142135623730951;

struct LabelCell {
  int64_t length;
  const char* text;
};

// Shows one method: critical value, summary list, then a row per nonempty level. zmccrit leaves
// its result in the shared context, so it must run before anything reads crit or crit_raw.
void CLMProcess(const ClmMethod& m, MeansCompareContext* c) {
  KtlTableRec* rec = ktlContext()->tables;
  void* group = mnOpenGroup(m.group, mnText(m.label));
  mnHeading(vepmsgs(183, m.heading, c->dependent_name));
  // Without a critical value there are no limits; the failure is reported inside the group, which
  // is then closed.
  if (!zmccrit(c, MC_KIND_MEANS, m.code)) {
    zmcrprt(c, MC_KIND_MEANS, m.code, group);
    mnReleaseGroup(group);
    return;
  }
  const double factor = m.comparisonIntervals ? 1 / kRoot2 : 1;
  void* f = mnFactoidOpen("CLMeansInfo", mnText(130));
  mnFactoidEntry(f, mnText(12), c->alpha, 8, 99);
  mnFactoidEntry(f, mnText(117), c->error_df, 8, 99);
  mnFactoidEntry(f, mnText(9), c->mse, 8, 99);
  // Scheffe's critical value is shown squared, while the half-widths still use crit.
  mnFactoidEntry(f, mnText(m.critLabel), m.code == MC_SCHEFFE ? c->crit_raw * c->crit_raw : c->crit_raw, 8, 5);
  // A single half-width is true of the whole table only when the level sizes are equal.
  if (c->equal_sizes) mnFactoidEntry(f, mnText(m.halfLabel), c->crit * c->se_unit * factor, 8, 99);
  mnFactoidClose(f);

  LabelCell level{0, ""};
  double n = 0, lower = 0, mean = 0, upper = 0;
  double largest = 0;
  for (int32_t i = 0; i < c->level_count; i++)
    if (c->level_size[i] > 0) largest = std::max(largest, c->level_nobs[i]);
  int32_t nWidth = 0, nDecimals = 0;
  // Finds the columns the largest count needs; the N column is then never narrower than 6.
  zvbest(6, &largest, 0, 0, 1, &nWidth, &nDecimals, nullptr);
  ktltsu(rec, "CLMeans", 0, mnString(m.tableLabel));
  ktltac(rec, &level, c->label_width, "Level");
  ktltad(rec, &n, "N", std::max(6, nWidth), 99);
  ktltad(rec, &lower, "LowerCL", c->value_width, c->value_decimals);
  ktltad(rec, &mean, "Mean", c->value_width, c->value_decimals);
  ktltad(rec, &upper, "UpperCL", c->value_width, c->value_decimals);
  ktltdyn(rec, "type", mnString(m.type));
  if (m.simultaneous) ktltdyn(rec, "simultaneous", vepgstr(veptxts("%k ", -1, mnText(56))));
  ktltdyn(rec, "hlevel", c->effect_name);
  // An alpha of 0.05 is shown as 95.
  ktltdynd(rec, "confidence", (1 - c->alpha) * 100);
  ktltini(rec);
  ktltout(rec, "anvo.KTL.MCMeans");
  for (int32_t i = 0; i < c->level_count; i++) {
    // An empty level gets no row, and its size never becomes a divisor.
    if (!(c->level_size[i] > 0)) continue;
    const double se = c->equal_sizes ? c->se_unit : std::sqrt(c->mse / c->level_size[i]);
    // With mse 4, size 16 and crit 2 the standard error is 0.5 and the half-width 1, so a mean of
    // 10 gets 9 to 11. Gabriel's factor cuts the half-width to about 0.71.
    const double hw = se * c->crit * factor;
    level.text = c->level_label[i];
    level.length = mnTrimmedLength(c->level_label[i], c->level_label_len[i]);
    n = c->level_nobs[i];
    mean = c->level_mean[i];
    lower = mean - hw;
    upper = mean + hw;
    ktltput(rec);
  }
  ktltcls(rec);
  mnReleaseGroup(group);
}

}  // namespace

void zmcmean(const MeansMethodFlags* flags, const MeansCompareContext* context) {
  void* group = mnOpenGroup("CLMeans", mnText(135));
  // A working copy: the standard error, column format and critical values are written into it, and
  // the caller's context stays unchanged.
  MeansCompareContext c = *context;
  // Based on the largest level, this is the smallest standard error; with equal sizes it holds for
  // all nonempty levels.
  c.se_unit = std::sqrt(c.mse / c.max_size);
  double largest = 0;
  for (int32_t i = 0; i < c.level_count; i++)
    if (c.level_size[i] != 0) largest = std::max(largest, std::fabs(c.level_mean[i]));
  double unit = 0;
  zpsig2(4, 10, &c.value_width, &c.value_decimals, &unit, largest, c.se_unit);
  // One column more than computed, but at most 10: 7 becomes 8 and 10 stays 10.
  c.value_width = std::min(c.value_width + 1, 10);
  bool any = false;
  auto run = [&](const ClmMethod& m) {
    CLMProcess(m, &c);
    any = true;
  };
  if (mmfTest(flags, MMF_T)) run(kT);
  if (mmfTest(flags, MMF_GABRIEL)) run(kGabriel);
  // Also runs without a GT2 request when Gabriel is asked for and the sizes are equal.
  if (mmfTest(flags, MMF_GT2) || (mmfTest(flags, MMF_GABRIEL) && c.equal_sizes)) run(kSmm);
  if (mmfTest(flags, MMF_SIDAK)) run(kSidak);
  if (mmfTest(flags, MMF_BON)) run(kBon);
  if (mmfTest(flags, MMF_SCHEFFE)) run(kScheffe);
  // None of the requested methods has limits for means, so the log says so and the group stays
  // without tables.
  if (!any) xpmlog(172, 396);
  mnResetHeadings();
  mnReleaseGroup(group);
}
