// What a finished simulation achieved: the "SimDetails" factoid and the
// "SimResults" table under the request's output object, or a short summary in
// the log when there is no output object.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mc_output.h"
#include "qor/distributions/normal.h"
#include "qor/hypotheses/mc_adjust.h"

namespace {

// Reports what a simulation achieved. DoSimDetails finds the parameter block, copies the current
// attributes into its request and works out the half-width of the simulated alpha. With an output
// object it writes the SimDetails factoid and then the SimResults table; otherwise, if logDetails
// is set, it logs a summary. The table is fed from a single Row whose fields are bound to the
// columns, so each row is filled in place and then emitted.
template <class T>
bool Get(McContext* c, int32_t id, T* out) {
  if (!c->ops || !c->ops->getAttribute) return false;
  return c->ops->getAttribute(c, id, out, 0) == 0;
}

bool Missing(double v) { return std::isnan(v); }

// Catalog-183 label of the family's own method; 0 when the family has none.
int32_t OwnLabel(const McRequest* r) {
  switch (r->family) {
    case -1: return r->exact ? 162 : 163;
    // The one-sided control families are the control family with a side.
    case -2: case -3: case -4:
      // Sidedness B is the two-sided case; any other value takes the one-sided label.
      if (r->exact) return r->sidedness == 'B' ? 164 : 165;
      return r->sidedness == 'B' ? 166 : 167;
    case -5: return 179;
    default: return 0;
  }
}

int64_t LabelLength(int32_t number) {
  const char* text = nullptr;
  int64_t length = 0;
  // A label that cannot be read counts as length 0 and adds nothing to the column width.
  if (wkread(MC_CATALOG, number, &text, &length) != 0) return 0;
  return length > 0 ? length : 0;
}

// The addresses of these fields are bound to table columns, so one Row has to stay in place from
// the first column call to the last emitted row.
struct Row {
  VepText* method;
  double quantile, alpha, lower, upper;
};

// z is the normal quantile for the confidence level and is the same for all rows. With coverage
// 0.95, variance 0.000001 and z = 2, alpha is 0.05 and the limits are 0.048 and 0.052.
void FillRow(Row* row, double quantile, double coverage, double variance, double z) {
  row->quantile = quantile;
  row->alpha = row->lower = row->upper = qorMissing();
  if (Missing(coverage)) return;
  row->alpha = 1.0 - coverage;
  // fmax and fmin ignore a NaN operand, so without this test a missing variance would give limits
  // of 0 instead of missing ones.
  if (Missing(variance)) return;
  const double half = z * std::sqrt(variance);
  row->lower = std::fmin(1.0, std::fmax(0.0, row->alpha - half));
  row->upper = std::fmin(1.0, std::fmax(0.0, row->alpha + half));
}

void WriteFactoid(void* output, const McRequest* r, const McParmBlock* b, const McSimResult* s,
                  double achieved) {
  ObjectMethodArg first;
  mcout::Call(output, VEP_M_CREATE,
              {vepArgObject(VEP_A_CREATED, nullptr), mcout::Lit(VEP_A_CONTEXT, "vep"),
               mcout::Lit(VEP_A_KIND, "factoid"), mcout::Text(VEP_A_TEMPLATE, "Anvo.Ktl.Factoid"),
               vepArgInt(VEP_A_DEFAULT, -1), mcout::Msg(VEP_A_TITLE_TEXT, MC_CATALOG, 146),
               mcout::Text(VEP_A_NAME, "SimDetails"), mcout::Msg(VEP_A_LABEL, MC_CATALOG, 146)},
              &first);
  void* f = vepArgObjectOut(first);
  auto label = [](int32_t n) { return mcout::Msg(VEP_A_LABEL, MC_CATALOG, n); };
  mcout::Call(f, VEP_M_FACTOID_ROW,
              {label(147), vepArgInt64(VEP_A_VALUE, s->seed), vepArgInt(VEP_A_WIDTH, 12),
               vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE)});
  // Families not named here fall through to a pair of labels chosen by sidedness.
  const int32_t family = r->family == -5 ? 149 : r->family == -1 ? 150 : r->family == -6 ? 189
                         : r->sidedness == 'B' ? 151 : 152;
  mcout::Call(f, VEP_M_FACTOID_ROW, {label(148), mcout::Msg(VEP_A_VALUE, MC_CATALOG, family)});
  mcout::Call(f, VEP_M_FACTOID_ROW,
              {label(153), vepArgDouble(VEP_A_VALUE, r->sampleSize), vepArgInt(VEP_A_WIDTH, 12),
               vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE)});
  auto six = [&](int32_t n, double v) {
    mcout::Call(f, VEP_M_FACTOID_ROW, {label(n), vepArgDouble(VEP_A_VALUE, v), vepArgInt(VEP_A_WIDTH, 6),
                                       vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE)});
  };
  six(154, r->alpha);
  // With control variates both r->accuracy and the achieved half-width get a row; without them
  // just the achieved one does.
  if (r->controlVariates) {
    six(156, r->accuracy);
    six(157, achieved);
  } else {
    six(155, achieved);
  }
  // eps is the error probability of the interval, so 0.01 is shown as 99 percent confidence.
  mcout::Call(f, VEP_M_FACTOID_ROW,
              {label(158), vepArgDouble(VEP_A_VALUE, 1.0 - r->eps), mcout::Text(VEP_A_FORMAT, "percent6.")});
  if (b && b->threaded == 1)
    mcout::Call(f, VEP_M_FACTOID_ROW,
                {mcout::Msg(VEP_A_LABEL, 172, 443), vepArgDouble(VEP_A_VALUE, b ? b->threadedMissing : qorMissing()),
                 mcout::Text(VEP_A_FORMAT, "best6.")});
  mcout::Call(f, VEP_M_CLOSE, {});
}

void WriteResults(void* output, const McRequest* r, const McParmBlock* b, const McSimResult* s, double z) {
  void* t = mcout::CreateData(output, "SimResults", {mcout::Msg(VEP_A_LABEL, MC_CATALOG, 159)});
  mcout::Call(t, VEP_M_DYNAMIC, {mcout::Text(VEP_A_DYN_NAME, "alphaval"), vepArgDouble(VEP_A_VALUE, 100 * (1 - r->alpha)),
                                 mcout::Text(VEP_A_DYN_NAME, "acc"), vepArgDouble(VEP_A_VALUE, 100 * (1 - r->eps))});
  const int32_t own = r->family == -6 ? 0 : OwnLabel(r);
  const int32_t tLabel = Missing(r->df) ? 59 : 173;
  int64_t width = 0;
  // The Method column is made as wide as the longest of these catalog labels; own is 0 when the
  // family has no label of its own and is skipped.
  for (int32_t n : {168, own, 169, 170, 171, 172, tLabel})
    if (n) width = std::max(width, LabelLength(n));
  Row row{};
  mcout::Call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_TEXT), vepArgAddress(VEP_A_BOUND, &row.method),
                                    vepArgInt(VEP_A_WIDTH, (int32_t)width), mcout::Text(VEP_A_NAME, "Method")});
  mcout::Column(t, "Quantile", VEP_COL_DOUBLE, &row.quantile);
  mcout::Column(t, "Alpha", VEP_COL_DOUBLE, &row.alpha);
  // With exact set the table gets a different alpha heading and no limit columns; FillRow still
  // computes the limits, but they are not bound to anything.
  if (r->exact) {
    mcout::Call(t, VEP_M_DYNAMIC, {mcout::Text(VEP_A_DYN_NAME, "halpha"), mcout::Msg(VEP_A_VALUE, MC_CATALOG, 160)});
  } else {
    mcout::Call(t, VEP_M_DYNAMIC, {mcout::Text(VEP_A_DYN_NAME, "halpha"), mcout::Msg(VEP_A_VALUE, MC_CATALOG, 161)});
    mcout::Column(t, "LowerCL", VEP_COL_DOUBLE, &row.lower);
    mcout::Column(t, "UpperCL", VEP_COL_DOUBLE, &row.upper);
  }
  // Register also starts the table's rows, which is why the columns are added first.
  void* instance = mcout::Register(output, t, "Anvo.Ktl.SimResults");

  row.method = vepmsg(MC_CATALOG, 168);
  FillRow(&row, s->quantile, s->coverage, s->variance, z);
  mcout::Call(t, VEP_M_EMIT_ROW, {});
  const int32_t n = r->comparisonCount > 0 ? r->comparisonCount : 0;
  // The entries for whole methods follow the first n elements of s->methods. When there is no such
  // array the row is still written, with its numbers missing.
  auto emit = [&](VepText* label, int32_t entry) {
    const McSimMethod* m = s->methods ? &s->methods[n + entry] : nullptr;
    row.method = label;
    if (m)
      FillRow(&row, m->quantile, m->coverage, m->variance, z);
    else
      FillRow(&row, qorMissing(), qorMissing(), qorMissing(), z);
    mcout::Call(t, VEP_M_EMIT_ROW, {});
  };
  if (own) emit(vepmsg(MC_CATALOG, own), MC_SIM_OWN);
  emit(vepmsg(MC_CATALOG, 169), MC_SIM_BONFERRONI);
  emit(vepmsg(MC_CATALOG, 170), MC_SIM_SIDAK);
  if (r->family != -6) emit(vepmsg(MC_CATALOG, 171), MC_SIM_GT2);
  emit(vepmsg(MC_CATALOG, 172), MC_SIM_SCHEFFE);
  emit(vepmsg(MC_CATALOG, tLabel), MC_SIM_T);
  // The extension has entries for the extra points only when it was given them.
  const int32_t extra = b->extraQuantiles ? b->extraQuantileCount : 0;
  // The first extra point, i = 1, sits at MC_SIM_EXTRA itself, hence the - 1.
  for (int32_t i = 1; i <= extra; i++) emit(veptxts("QEVAL %d", -1, i), MC_SIM_EXTRA - 1 + i);
  mcout::Finish(output, t, instance);
}

// methodLabel is padded with blanks and gets no terminator, and a label longer than the field is
// cut.
void SetLabel(McRequest* r, const char* label) {
  std::memset(r->methodLabel, ' ', sizeof r->methodLabel);
  const size_t n = std::strlen(label);
  std::memcpy(r->methodLabel, label, n < sizeof r->methodLabel ? n : sizeof r->methodLabel);
}

void LogSummary(McRequest* r, const McSimResult* s, double achieved) {
  const char* test = "";
  const bool twoSided = r->sidedness == 'B';
  switch (r->family) {
    case -1:
      test = "MCA";
      SetLabel(r, r->exact ? "Tukey" : "Tukey-Kramer");
      break;
    case -2: case -3: case -4:
      test = twoSided ? "MCC2" : "MCC1";
      SetLabel(r, r->exact ? (twoSided ? "Dunnett 2" : "Dunnett 1") : (twoSided ? "Hsu 2" : "Hsu 1"));
      break;
    case -5:
      test = "AOM";
      SetLabel(r, "Nelson");
      break;
    // Other families log an empty test name and leave methodLabel as it was.
    default: break;
  }
  if (!r->controlVariates) {
    xpslog("Test=%s, Simulated p = %6g +- %6g (%4g %%)", test, 1 - r->alpha, r->accuracy, 100 * (1 - r->eps));
  } else {
    xpslog("Test=%s, CV simulated p = %6g +- %6g (%4g %%)", test, 1 - r->alpha, achieved, 100 * (1 - r->eps));
    // Without a variance the equivalent size has no finite value: no line.
    const double v = s->variance;
    if (!Missing(v) && v > 0 && r->sampleSize > 0) {
      // Size at which plain simulation would reach the same variance, solved from alpha * (1 -
      // alpha) / (size + 2) = v. Alpha 0.05 and v = 0.000001 give about 47498.
      const double x = r->alpha * (1 - r->alpha) / v - 2;
      // The bound keeps the cast to int in range.
      if (std::isfinite(x) && std::fabs(x) < 2147483647.0)
        xpslog("Equivalent unCV sample size = %d = %8g * %g", (int)x, x / r->sampleSize, r->sampleSize);
    }
  }
  static const char* const kClass[] = {"Means are uncorrelated and balanced.", "Means are uncorrelated but unbalanced.",
                                       "Means are correlated."};
  // A class outside 0 to 2 has no text and logs nothing.
  if (r->correlationClass >= 0 && r->correlationClass <= 2) xpslog("%s", kClass[r->correlationClass]);
  xpslog(r->exact ? "                            Exact" : "                          Simulated");
  xpslog("                    Q         P");
  xpslog("   Simulated    %9.4f (%7.4f)", s->quantile, s->coverage);
  const int32_t n = r->comparisonCount > 0 ? r->comparisonCount : 0;
  if (!s->methods) return;
  const McSimMethod* m = s->methods + n;
  // The field carries no terminator, so twelve characters are copied and closed here before they
  // go to %12s.
  char label[13];
  std::memcpy(label, r->methodLabel, 12);
  label[12] = 0;
  xpslog("   %12s %9.4f (%7.4f)", label, m[MC_SIM_OWN].quantile, m[MC_SIM_OWN].coverage);
  xpslog("   Bonferroni   %9.4f (%7.4f)", m[MC_SIM_BONFERRONI].quantile, m[MC_SIM_BONFERRONI].coverage);
  xpslog("   Sidak        %9.4f (%7.4f)", m[MC_SIM_SIDAK].quantile, m[MC_SIM_SIDAK].coverage);
  xpslog("   GT-2         %9.4f (%7.4f)", m[MC_SIM_GT2].quantile, m[MC_SIM_GT2].coverage);
  xpslog("   Scheffe      %9.4f (%7.4f)", m[MC_SIM_SCHEFFE].quantile, m[MC_SIM_SCHEFFE].coverage);
  xpslog("   T            %9.4f (%7.4f)", m[MC_SIM_T].quantile, m[MC_SIM_T].coverage);
}

}  // namespace

void DoSimDetails(McContext* c, void* output) {
  const McParmBlock* b = nullptr;
  if (!Get(c, MCA_BLOCK, &b) || !b || !b->request) return;
  McRequest* r = b->request;
  // The reads below stop at the first failure and the result is read last, so an earlier failure
  // leaves s null and nothing is reported, although the values read until then stay in the
  // request.
  const McSimResult* s = nullptr;
  // Whatever cannot be read stays as the request had it.
  (void)(Get(c, MCA_EPS, &r->eps) && Get(c, MCA_ACCURACY, &r->accuracy) && Get(c, MCA_SIDEDNESS, &r->sidedness) &&
         Get(c, MCA_FAMILY, &r->family) && Get(c, MCA_CONTROL_VARIATES, &r->controlVariates) &&
         Get(c, MCA_COMPARISON_COUNT, &r->comparisonCount) && Get(c, MCA_EXACT, &r->exact) &&
         Get(c, MCA_SAMPLE_SIZE, &r->sampleSize) && Get(c, MCA_CORRELATION_CLASS, &r->correlationClass) &&
         Get(c, MCA_SIM_RESULT, &s));
  if (!s) return;
  // eps is split over both tails: 0.05 asks for the 0.975 quantile, about 1.96.
  const double z = zprobit(1 - r->eps / 2);
  const double achieved = z * std::sqrt(s->variance);
  if (output) {
    WriteFactoid(output, r, b, s, achieved);
    WriteResults(output, r, b, s, z);
  } else if (r->logDetails) {
    LogSummary(r, s, achieved);
  }
}
