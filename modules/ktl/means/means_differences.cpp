// Confidence limits for the pairwise differences of the level means, all
// pairs in both orders, or each level against the control for Dunnett.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "means/means_displays.h"
#include "means/means_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// The integers after group are message numbers: heading is looked up in message set 183, the
// others through mnText. simultaneous decides whether the table gets the word for simultaneous
// limits.
struct DiffMethod {
  int32_t code;
  const char* group;
  int32_t label, heading, note, critLabel;
  bool simultaneous;
};

const DiffMethod kMethods[] = {
    {MC_T, "T", 126, 35, 36, 11, false},
    {MC_TUKEY, "Tukey", 120, 24, 27, 14, true},
    {MC_GABRIEL, "Gabriel", 136, 55, 54, 15, false},
    {MC_SMM, "SMM", 127, 37, 54, 15, false},
    {MC_SIDAK, "Sidak", 129, 39, 54, 11, true},
    {MC_BON, "Bon", 128, 38, 54, 11, true},
    {MC_SCHEFFE, "Scheffe", 123, 29, 54, 13, true},
    {MC_DUNNETT, "Dunnett", 140, 84, 85, 83, true},
    {MC_DUNNETTU, "DunnettU", 141, 86, 85, 83, true},
    {MC_DUNNETTL, "DunnettL", 141, 86, 85, 83, true},
};

// A code not in the table falls back to the first entry, the T method.
const DiffMethod& method(int32_t code) {
  for (const DiffMethod& m : kMethods)
    if (m.code == code) return m;
  return kMethods[0];
}

struct TextCell {
  int64_t length;
  const char* text;
};

// Prints one method: headings, an information block, then the table of pairs. The group opened
// here must be released on both ways out. c is changed along the way, since crit is read from it
// after zmccrit and msd is stored in it.
void CLPProcess(int32_t code, MeansCompareContext* c) {
  const DiffMethod& m = method(code);
  KtlTableRec* rec = ktlContext()->tables;
  void* group = mnOpenGroup(m.group, mnText(m.label));
  mnHeading(vepmsgs(183, m.heading, c->dependent_name));
  mnNote(mnText(m.note), 'c');
  // Without a critical value there are no limits to show, so the failure is reported inside the
  // group and no table is opened.
  if (!zmccrit(c, MC_KIND_DIFFERENCES, code)) {
    zmcrprt(c, MC_KIND_DIFFERENCES, code, group);
    mnReleaseGroup(group);
    return;
  }
  if (c->equal_sizes) c->msd = c->crit * c->se_unit;
  void* f = mnFactoidOpen("CLDiffsInfo", mnText(130));
  mnFactoidEntry(f, mnText(12), c->alpha, 8, 99);
  mnFactoidEntry(f, mnText(117), c->error_df, 8, 99);
  mnFactoidEntry(f, mnText(9), c->mse, 8, 99);
  // Scheffe shows the square of the raw critical value, so a raw value of 2 appears as 4; the
  // limits themselves use c->crit.
  mnFactoidEntry(f, mnText(m.critLabel), code == MC_SCHEFFE ? c->crit_raw * c->crit_raw : c->crit_raw, 8, 5);
  if (c->equal_sizes) mnFactoidEntry(f, mnText(code == MC_T ? 16 : 17), c->msd, 6, 99);
  mnFactoidClose(f);

  const int32_t w = c->label_width;
  // Room for two labels of width w and the three characters of " - ", plus one spare. With w = 5
  // the column is 13 wide and the buffer 14.
  std::vector<char> buffer((size_t)(2 * w + 4), ' ');
  TextCell comparison{0, buffer.data()};
  double lower = 0, difference = 0, upper = 0;
  int32_t significance = 0;
  ktltsu(rec, "CLDiffs", 0, mnString(142));
  ktltac(rec, &comparison, 2 * w + 3, "Comparison");
  // The infinite side of a one-sided interval holds a special missing value, not a number, so it
  // gets a fixed width instead of value_width.
  ktltad(rec, &lower, "LowerCL", code == MC_DUNNETTL ? 9 : c->value_width, c->value_decimals);
  ktltad(rec, &difference, "Difference", c->value_width, c->value_decimals);
  ktltad(rec, &upper, "UpperCL", code == MC_DUNNETTU ? 8 : c->value_width, c->value_decimals);
  ktltai(rec, &significance, "Significance");
  ktltdyn(rec, "hsig", vepgstr(vepmsgs(183, 53, c->alpha)));
  ktltdyn(rec, "cname", c->effect_name);
  ktltdynd(rec, "confidence", (1 - c->alpha) * 100);
  if (m.simultaneous) ktltdyn(rec, "simultaneous", vepgstr(veptxts("%k ", -1, mnText(56))));
  ktltini(rec);
  ktltout(rec, "anvo.KTL.MCPairs");
  // Fills the bound variables for level a minus level b and writes the row. Both levels must have
  // observations, because their sizes are divisors; the loops below see to that.
  auto row = [&](int32_t a, int32_t b) {
    double se;
    if (c->equal_sizes) {
      se = c->se_unit;
    } else {
      const double na = c->level_size[a], nb = c->level_size[b];
      // With mse 16 and sizes 2 and 8, Gabriel gives 4 * (1/2 + 1/4) = 3. The other methods use
      // the usual standard error of a difference: mse 12 with sizes 2 and 4 gives sqrt(12 * 0.75)
      // = 3.
      se = code == MC_GABRIEL ? std::sqrt(c->mse) * (1 / std::sqrt(2 * na) + 1 / std::sqrt(2 * nb))
                              : std::sqrt(c->mse * (1 / na + 1 / nb));
      c->se_unit = se;
    }
    const double h = c->crit * se;
    c->msd = h;
    difference = c->level_mean[a] - c->level_mean[b];
    lower = difference - h;
    upper = difference + h;
    const int64_t n = xpsstr(buffer.data(), (int64_t)buffer.size(), "%*s - %*s", w, c->level_label[a], w,
                             c->level_label[b]);
    comparison.length = std::min<int64_t>(n, 2 * w + 3);
    bool sig;
    // The one-sided methods judge significance by their finite limit, then replace the other limit
    // with infinity. For DunnettU, a difference of 5 with half-width 3 gives a lower limit of 2
    // and is significant.
    if (code == MC_DUNNETTU) {
      sig = lower >= 0;
      upper = qorMissingOf('I');
    } else if (code == MC_DUNNETTL) {
      sig = upper <= 0;
      lower = qorMissingOf('M');
    } else {
      sig = lower >= 0 || upper <= 0;
    }
    // A limit that just touches zero counts as significant, but a difference of exactly zero does
    // not, even if the half-width is zero too.
    significance = difference != 0 && sig ? 1 : 0;
    ktltput(rec);
  };
  // Relies on the three Dunnett codes being numbered from MC_DUNNETT upwards and all other codes
  // lying below it.
  if (code >= MC_DUNNETT) {
    const int32_t control = code == MC_DUNNETT ? c->control_two : code == MC_DUNNETTU ? c->control_upper
                                                                                        : c->control_lower;
    if (c->level_size[control] > 0)
      for (int32_t j = 0; j < c->level_count; j++)
        if (j != control && c->level_size[j] > 0) row(j, control);
  } else {
    // Each pair appears in both orders with opposite signs, so 3 non-empty levels give 6 rows.
    // Empty levels are skipped.
    for (int32_t i = 0; i < c->level_count; i++) {
      if (!(c->level_size[i] > 0)) continue;
      for (int32_t j = 0; j < c->level_count; j++)
        if (j != i && c->level_size[j] > 0) row(i, j);
    }
  }
  ktltcls(rec);
  mnReleaseGroup(group);
}

}  // namespace

// Runs the requested methods one after another in a fixed order. It works on a copy of the
// context, as the const original must not take the values written during a run; flags, however, is
// changed for the caller when a Dunnett request is dropped.
void zmcpair(MeansMethodFlags* flags, const MeansCompareContext* context) {
  void* group = mnOpenGroup("CLDiffs", mnText(139));
  MeansCompareContext c = *context;
  // The standard error of a difference when all levels have the same size: mse 8 with 4
  // observations each gives sqrt(16 / 4) = 2. With unequal sizes each pair computes its own.
  c.se_unit = std::sqrt(2 * c.mse / c.max_size);
  double hi = -1.7976931348623157e308, lo = 1.7976931348623157e308;
  for (int32_t i = 0; i < c.level_count; i++)
    if (c.level_size[i] > 0) {
      hi = std::max(hi, c.level_mean[i]);
      lo = std::min(lo, c.level_mean[i]);
    }
  zpsig2(4, 10, &c.value_width, &c.value_decimals, &c.crit, hi - lo, c.se_unit);
  c.value_width = std::min(c.value_width + 1, 10);
  const struct {
    int32_t flag;
    int32_t control;
  } dunnett[] = {{MMF_DUNNETT, c.control_two}, {MMF_DUNNETTU, c.control_upper}, {MMF_DUNNETTL, c.control_lower}};
  // A control level without observations has no mean to compare with, so the request is logged and
  // its flag cleared before the methods run.
  for (const auto& d : dunnett)
    if (mmfTest(flags, d.flag) && d.control >= 0 && d.control < c.level_count && c.level_size[d.control] == 0) {
      const char* label = c.level_label[d.control];
      xpmlog(183, 87, mnTrimmedLength(label, c.level_label_len[d.control]), label, c.effect_name);
      mmfSet(flags, d.flag, false);
    }
  bool any = false;
  auto run = [&](int32_t code) {
    CLPProcess(code, &c);
    any = true;
  };
  if (mmfTest(flags, MMF_T)) run(MC_T);
  if (mmfTest(flags, MMF_TUKEY)) run(MC_TUKEY);
  if (mmfTest(flags, MMF_GABRIEL) && !c.equal_sizes) run(MC_GABRIEL);
  // With equal sizes a Gabriel request is served by SMM. Joining the two conditions keeps SMM from
  // being printed twice when GT2 is requested as well.
  if (mmfTest(flags, MMF_GT2) || (mmfTest(flags, MMF_GABRIEL) && c.equal_sizes)) run(MC_SMM);
  if (mmfTest(flags, MMF_SIDAK)) run(MC_SIDAK);
  if (mmfTest(flags, MMF_BON)) run(MC_BON);
  if (mmfTest(flags, MMF_SCHEFFE)) run(MC_SCHEFFE);
  if (mmfTest(flags, MMF_DUNNETT)) run(MC_DUNNETT);
  if (mmfTest(flags, MMF_DUNNETTU)) run(MC_DUNNETTU);
  if (mmfTest(flags, MMF_DUNNETTL)) run(MC_DUNNETTL);
  // Also reached when the only requests were Dunnett tests dropped above.
  if (!any) xpmlog(172, 395);
  mnResetHeadings();
  mnReleaseGroup(group);
}
