// Detail tables of the constructed effects of a model: one group per effect
// holding the tables of its type, under "ConstructedEffectInfo"; here also
// the polynomial tables and the level lists of multimember and collection
// effects.
#include <cstring>

#include "eft_detail_output.h"
#include "eft_details_internal.h"
#include "constructed_internal.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/poly_control.h"

namespace {

// Longest level list shown.
const int32_t kListLimit = 253;

using eftout::Alloc;
using eftout::Free;

void PolynomialDetails(void* root, LevelizeEft* eft) {
  const PolyControl* pc = eft->poly;
  VepText* header = vepmsgs(848, 950, eft->primaryNameLength, eft->primaryName);
  void* f = eftout::CreateTable(root, "factoid", "PolynomialDetails", vepmsg(848, 963), header,
                                "Anvo.RIZEDAZUV.PolynomialDetails");
  eftout::FactoidLine(f, vepmsg(848, 951), pc->variableCount);
  eftout::FactoidLine(f, vepmsg(848, 952), pc->degree);
  // The limit gets a line when it differs from the degree: degree 3 with limit 3 prints no extra
  // line, degree 3 with limit 2 does.
  if (pc->powerLimit != pc->degree) eftout::FactoidLine(f, vepmsg(848, 953), pc->powerLimit);
  eftout::FactoidLine(f, vepmsg(848, 954), pc->termCount);
  const int32_t form = pc->standardizeForm, method = pc->standardizeMethod;
  if (form != 0) {
    // Message 955 is the line's label and the method selects the value after it, so method 2 shows
    // message 957. The form works the same way from 959, form 3 giving 962. The range checks keep
    // an unknown code from picking an unrelated message.
    if (method >= 1 && method <= 3) eftout::FactoidLine(f, vepmsg(848, 955), vepmsg(848, 955 + method));
    if (form >= 1 && form <= 3) eftout::FactoidLine(f, vepmsg(848, 959), vepmsg(848, 959 + form));
  }
  eftout::CloseObject(f);
}

// The level list: names joined by the separator, at most kListLimit
// characters; a list that does not fit ends in the separator and "...".
int32_t LevelList(const LevelizeEft* eft, char* text) {
  int32_t length = 0;
  // No levels or no length array gives an empty list, which LevelInfo takes as a reason to leave
  // out the column.
  if (eft->levelCount <= 0 || !eft->levelNameLengths) return 0;
  const int32_t first = eft->levelNameLengths[0];
  // A first name over the limit empties the whole list instead of being cut: 253 characters still
  // fit, 254 do not.
  if (first >= kListLimit + 1) return 0;
  if (first > 0) std::memcpy(text, eft->levelNames[0], (size_t)first);
  length = first;
  for (int32_t k = 1; k < eft->levelCount; k++) {
    const int32_t n = eft->levelNameLengths[k];
    // Every name but the last must leave four characters, for a separator and the dots. With 240
    // used, room is 13 and a middle name of 8 just fits (1 + 8 + 4). That leaves 4, so a last name
    // of 4 (1 + 4) fails and the closing mark fills the list to 253.
    const int32_t room = kListLimit - length;
    const bool last = k == eft->levelCount - 1;
    // A name is added only when it leaves room for the closing "..." (or is the last).
    if (1 + n + (last ? 0 : 4) <= room) {
      text[length++] = eft->separator;
      if (n > 0) std::memcpy(text + length, eft->levelNames[k], (size_t)n);
      length += n;
      continue;
    }
    // Room can be below four just after the first name, which reserves nothing. A first name of
    // 250 leaves 3, so if the next name does not fit the list ends there without the mark.
    if (room >= 4) {
      text[length++] = eft->separator;
      std::memcpy(text + length, "...", 3);
      length += 3;
    }
    break;
  }
  // The text gets no terminating zero; the returned length is what bounds it.
  return length;
}

void LevelInfo(void* root, LevelizeEft* eft, bool multimember) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.LevelInfo";
  VepText* header = vepmsgs(848, multimember ? 906 : 908, eft->primaryNameLength, eft->primaryName);
  void* t = eftout::CreateTable(root, "data", multimember ? "MMLevelInfo" : "CollectionLevelInfo", vepmsg(848, 907),
                                header, kTemplate);
  char* text = static_cast<char*>(Alloc(kListLimit + 1));
  // The list is built before the columns are declared because its length becomes the fixed width
  // of the "Values" column.
  const int32_t length = LevelList(eft, text);
  // Bound straight to the count inside the effect, so no cell has to be filled before the row is
  // emitted.
  eftout::AddTyped(t, VEP_COL_INT32, "Levels", &eft->levelCount);
  if (length > 0) {
    eftout::Column c;
    c.type = VEP_COL_FIXED_CHARS;
    c.name = veptxt("Values", -1);
    c.charLength = length;
    c.bound = text;
    eftout::AddColumn(t, c);
  }
  // The width is capped at 50 and is set even for an empty list, then as 0. It is sent before the
  // columns are ended.
  eftout::SetDynamic(t, "WD", length < 50 ? length : 50);
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, nullptr, kTemplate);
  eftout::EmitRow(t);
  eftout::CloseAndRelease(root, t, instance);
  // The "Values" column points into this buffer, so it is freed after the table is closed.
  Free(text);
}

}  // namespace

extern "C" {

void zlevPrintPolynomialScaling(void* root, LevelizeModel* m, LevelizeEft* eft) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.PolynomialScaling";
  const PolyControl* pc = eft->poly;
  const int32_t N = pc->variableCount;
  // The form is a set of bits, so centering and scaling can each be on without the other, and each
  // adds its own columns.
  const bool centering = (pc->standardizeForm & QOR_STD_CENTER) != 0;
  const bool scaling = (pc->standardizeForm & QOR_STD_SCALE) != 0;
  const int32_t method = pc->standardizeMethod;
  // Methods not based on moments leave R null, which turns off the moment columns and the reads of
  // R in the row loop.
  const StandardizeRecord* R = method == QOR_STD_MOMENTS            ? m->standardize
                               : method == QOR_STD_MOMENTS_WEIGHTED ? m->standardizeWeighted
                                                                    : nullptr;
  VepText* header = vepmsgs(848, 940, eft->primaryNameLength, eft->primaryName);
  void* t = eftout::CreateTable(root, "data", "PolynomialScaling", vepmsg(848, 941), header, kTemplate);
  // The column width must be known before the first AddColumn, hence a separate pass over the
  // names. Starting at 1 keeps the column and its buffer from being empty when no name is found.
  int32_t width = 1;
  for (int32_t i = 0; i < N; i++) {
    const int32_t v = zlevPolyVariable(m, eft, i);
    const QorVarDesc* d = v >= 0 ? m->contVars[v].hostVar : nullptr;
    if (d && d->nameLength > width) width = d->nameLength;
  }
  char* name = static_cast<char*>(Alloc(width));
  // One cell per slot of the enum below; the number columns are bound to these addresses. A new
  // slot needs a larger array.
  double values[9] = {};
  enum { kMin, kMax, kObs, kFreqs, kWeights, kSum, kSumSq, kCenter, kScale };
  eftout::Column c;
  c.type = VEP_COL_FIXED_CHARS;
  c.name = veptxt("Variable", -1);
  c.charLength = width;
  c.bound = name;
  eftout::AddColumn(t, c);
  auto number = [&](const char* columnName, int32_t slot) { eftout::AddTyped(t, VEP_COL_DOUBLE, columnName, &values[slot]); };
  number("Minimum", kMin);
  number("Maximum", kMax);
  const bool moments = R && (method == QOR_STD_MOMENTS || method == QOR_STD_MOMENTS_WEIGHTED);
  if (moments) {
    number("nObs", kObs);
    number("SumFreqs", kFreqs);
    if (method == QOR_STD_MOMENTS_WEIGHTED) number("SumWeights", kWeights);
    if (centering) number("Sum", kSum);
    if (scaling) number("SumSq", kSumSq);
  }
  if (centering) number("Center", kCenter);
  if (scaling) number("Scale", kScale);
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, nullptr, kTemplate);
  for (int32_t i = 0; i < N; i++) {
    const int32_t v = zlevPolyVariable(m, eft, i);
    // A position without a variable gives no row, and the width pass ignored it as well.
    if (v < 0) continue;
    const LevelizeClassVar& var = m->contVars[v];
    // The buffer is reused for each row, so it is blanked first; otherwise a short name would keep
    // the tail of a longer one before it.
    std::memset(name, ' ', (size_t)width);
    if (var.hostVar) std::memcpy(name, var.hostVar->name, (size_t)var.hostVar->nameLength);
    // The range is stored as midrange and half range: center 5 and half range 2 give 3 and 7.
    values[kMin] = var.center - var.halfRange;
    values[kMax] = var.center + var.halfRange;
    if (moments) {
      // These three totals belong to the whole record and repeat in each row; the sums below are
      // per variable. Slots without a column are filled too, with no effect on the table.
      values[kObs] = R->obsCount;
      values[kFreqs] = R->sumFreq;
      values[kWeights] = R->sumWeight;
      // The sums of u x and u x^2 from the deviations about the midrange.
      values[kSum] = R->sumWeight * var.center + R->sumDev[v];
      // With x = center + d, the sum of u x^2 is center^2 W + 2 center S1 + S2. For x = 0, 1, 4
      // with unit weights the center is 2, W = 3, S1 = -1 and S2 = 9. The sum is 6 - 1 = 5, and
      // the sum of squares 2 (-2 + 6) + 9 = 17.
      values[kSumSq] = var.center * (2 * R->sumDev[v] + R->sumWeight * var.center) + R->sumSqDev[v];
    }
    // Centers and scales are indexed by the position i within the effect, while the moments and
    // contVars use the model's variable number v. Mixing the two would show another variable's
    // numbers.
    values[kCenter] = pc->centers ? pc->centers[i] : qorMissing();
    values[kScale] = pc->scales ? pc->scales[i] : qorMissing();
    eftout::EmitRow(t);
  }
  eftout::CloseAndRelease(root, t, instance);
  Free(name);
}

void zlevPrintEftDetails(void* root, LevelizeModel* m) {
  bool any = false;
  // A first pass looks for a request, so a model without one gets no outer group at all.
  for (int32_t k = 0; k < m->eftCount; k++) any = any || m->efts[k].detailsRequested;
  if (!any) return;
  void* info = eftout::OpenGroup(root, veptxt("ConstructedEffectInfo", -1), 0, vepmsg(848, 905));
  for (int32_t k = 0; k < m->eftCount; k++) {
    LevelizeEft* x = &m->efts[k];
    if (!x->ownsData || !x->detailsRequested) continue;
    // The null label makes OpenGroup send its fixed key name instead.
    void* group = eftout::OpenGroup(root, eftout::Counted(x->primaryName, x->primaryNameLength), 1, nullptr);
    switch (x->type) {
      case QOR_EFT_SPLINE:
        if (x->spline) {
          zlevPrintSplineKnots(root, m, x);
          zlevPrintSplineBasisTables(root, m, x);
        }
        break;
      case QOR_EFT_POLYNOMIAL:
        if (x->poly) {
          PolynomialDetails(root, x);
          if (x->poly->standardizeForm != 0) zlevPrintPolynomialScaling(root, m, x);
        }
        break;
      case QOR_EFT_LAG:
        if (x->lag) {
          zlevPrintLagInfo(root, x, m);
          if (x->lag->showLevelNumbers) zlevPrintLagDesignLevels(root, x, m);
          else zlevPrintLagDesign(root, x, m);
        }
        break;
      case QOR_EFT_MULTIMEMBER:
        LevelInfo(root, x, true);
        break;
      case QOR_EFT_COLLECTION:
        LevelInfo(root, x, false);
        break;
      // Types without detail tables still get their group, opened and closed with nothing in it.
      default:
        break;
    }
    // The effect's group is closed inside the loop, before the next one opens and before the outer
    // group closes.
    eftout::CloseObject(group);
  }
  eftout::CloseObject(info);
}

}  // extern "C"
