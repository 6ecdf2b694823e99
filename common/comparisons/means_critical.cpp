// Preparation of a MEANS comparison context and the critical value of every
// single-step method.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qor/comparisons/means_compare.h"
#include "qor/distributions/f_quantile.h"
#include "qor/distributions/range_distributions.h"
#include "qor/distributions/waller_duncan.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Prepares a comparison context and turns the chosen method into one critical value and a least
// significant difference. zmceknt runs first: it counts the levels with data, groups their sizes
// and sets the harmonic size, and zmccrit reads the level count and size classes from it. A method
// without a usable quantile leaves a missing value in crit_raw, and zmcFailureTerms then supplies
// the terms for the report. Levels without data get the lowest mean, which puts them last when
// zmcsort orders the levels.
const double kLowestMean = -1.7976931348623157e308;

bool missing(double x) { return x != x; }

// Returns zeroed storage for at least one double, so a context without levels still gets valid
// arrays. The memory belongs to the session pool and is not released here.
double* poolDoubles(int32_t n) {
  const int64_t bytes = 8 * (int64_t)(n > 0 ? n : 1);
  void* p = vmalcp_handler(qorGcb()->sessionPool, bytes, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)bytes);
  return static_cast<double*>(p);
}

// Upper-p t quantile through the F quantile with 1 numerator df.
double tFromF(double p, double df) {
  // The square of t with df degrees of freedom is F with 1 and df, so the root leaves p in both
  // tails together: p = 0.05 with df = 10 gives about 2.23. The range test also rejects a missing
  // p and the levels that arise when there are no pairs to compare.
  if (!(p > 0 && p < 1)) return qorMissing();
  const double q = zqunf(p, 1, df);
  return q > 0 ? std::sqrt(q) : qorMissing();
}

// The conversion comes before the product, so a large k cannot overflow the integer range. Four
// levels give 6 pairs.
double pairs(int32_t k) { return (double)k * (k - 1) / 2; }

}  // namespace

void zmceknt(MeansCompareContext* c) {
  const int32_t n = c->level_count;
  c->size_class = poolDoubles(n);
  c->size_class_freq = poolDoubles(n);
  c->size_class_count = 0;
  c->weights_differ = 0;
  for (int32_t i = 0; i < n; i++)
    if (std::fabs(c->level_nobs[i] - c->level_size[i]) > 1e-8) {
      // One level that differs is enough, so the message is logged at most once per call.
      c->weights_differ = 1;
      xpmlog(183, 115);
      break;
    }
  double reciprocals = 0;
  c->max_size = 0;
  c->active_levels = n;
  const bool labels = c->level_label != nullptr;
  if (labels) c->label_width = 1;
  c->equal_sizes = 1;
  const double first = n > 0 ? c->level_size[0] : 0;
  for (int32_t i = 0; i < n; i++) {
    const double s = c->level_size[i];
    // Written as a negation so that a missing size is dropped like a zero one. The level's label
    // is neither shifted nor counted in label_width.
    if (!(s > 0)) {
      c->active_levels--;
      c->level_mean[i] = kLowestMean;
      continue;
    }
    int32_t at = 0;
    while (at < c->size_class_count && c->size_class[at] > s) at++;
    if (at < c->size_class_count && c->size_class[at] == s) {
      c->size_class_freq[at] += 1;
    } else {
      // Insertion keeps the classes in descending order; sizes 5, 8, 5 become classes 8 and 5 with
      // frequencies 1 and 2. There are at most n classes, so the arrays cannot overrun.
      for (int32_t j = c->size_class_count; j > at; j--) {
        c->size_class[j] = c->size_class[j - 1];
        c->size_class_freq[j] = c->size_class_freq[j - 1];
      }
      c->size_class[at] = s;
      c->size_class_freq[at] = 1;
      c->size_class_count++;
    }
    if (s != first) c->equal_sizes = 0;
    if (s > c->max_size) c->max_size = s;
    reciprocals += 1 / s;
    if (labels) {
      char* text = c->level_label[i];
      const int32_t len = c->level_label_len[i];
      int32_t lead = 0;
      while (lead < len && text[lead] == ' ') lead++;
      if (lead > 0) {
        // The ranges overlap, hence memmove; the freed tail is blanked so that the label keeps its
        // length.
        std::memmove(text, text + lead, (size_t)(len - lead));
        std::memset(text + len - lead, ' ', (size_t)lead);
      }
      int32_t trimmed = len;
      while (trimmed > 0 && text[trimmed - 1] == ' ') trimmed--;
      if (trimmed > c->label_width) c->label_width = trimmed;
    }
  }
  // Equal sizes use the size itself, which avoids rounding and also 0 / 0 when no level has data.
  // Sizes 5, 8, 5 give 3 / 0.525, about 5.71.
  c->harmonic_size = c->equal_sizes ? first : c->active_levels / reciprocals;
}

// se_unit must be set beforehand. Methods without a case here, such as MC_DUNCAN or MC_SNK, end
// with a missing quantile and return 0.
int32_t zmccrit(MeansCompareContext* c, int32_t kind, int32_t method) {
  const int32_t k = c->active_levels;
  const double df = c->error_df;
  const double a = c->alpha;
  const double count = kind == MC_KIND_MEANS ? (double)k : pairs(k);
  double raw = qorMissing();
  double d1 = 0;
  switch (method) {
    case MC_WALLER:
      if (k >= 3) {
        double tb = 0;
        const int32_t st = zbayest(c->noint ? k : k - 1, &tb, c->kratio, c->effect_f, df);
        if (st <= 0) raw = tb;
      }
      break;
    case MC_T:
      if (a > 0 && a < 1) raw = tFromF(a, df);
      break;
    case MC_SMM:
    case MC_GABRIEL: {
      MaxModRequest r;
      std::memset(&r, 0, sizeof r);
      // MC_GABRIEL counts all pairs even when limits for means are asked for; MC_SMM follows the
      // kind.
      double scale = 1, mult = method == MC_SMM ? count : pairs(k);
      r.mode = RANGE_MODE_QUANTILE;
      r.probability = 1 - a;
      r.df = df;
      r.count = 1;
      r.scales = &scale;
      r.multiplicities = &mult;
      if (zprbmxm(&r) == 0) raw = r.quantile;
      break;
    }
    case MC_SCHEFFE:
      d1 = kind == MC_KIND_MEANS ? k : k - 1;
      if (a > 0 && a < 1) {
        const double q = zqunf(a, d1, df);
        if (q > 0) raw = std::sqrt(q);
      }
      break;
    case MC_TUKEY: {
      RangeDistRequest r;
      std::memset(&r, 0, sizeof r);
      r.mode = RANGE_MODE_QUANTILE;
      r.probability = 1 - a;
      r.df = df;
      r.count = k;
      if (zprbmrg(&r) == 0) raw = r.quantile;
      break;
    }
    case MC_BON:
      raw = tFromF(a / count, df);
      break;
    case MC_SIDAK:
      // For 4 levels, 6 pairs and alpha 0.05 the level per comparison is 1 - 0.95^(1/6), about
      // 0.00851, slightly above the 0.00833 of MC_BON.
      raw = tFromF(1 - std::pow(1 - a, 1 / count), df);
      break;
    case MC_DUNNETT:
    case MC_DUNNETTU:
    case MC_DUNNETTL: {
      const int32_t control = method == MC_DUNNETT ? c->control_two
                              : method == MC_DUNNETTU ? c->control_upper : c->control_lower;
      if (control < 0 || control >= c->level_count) break;
      const double s0 = c->level_size[control];
      // Classes without a comparison (the control's own, when it is alone
      // in its size) contribute nothing and are left out.
      std::vector<double> lambdas, mult;
      for (int32_t i = 0; i < c->size_class_count; i++) {
        const double d = c->size_class[i];
        // The control is not compared with itself, so it leaves its own class. With control size
        // 10 and sizes 10, 10, 20, both classes keep one comparison, with lambdas of about 0.707
        // and 0.816.
        const double m = c->size_class_freq[i] - (d == s0 ? 1 : 0);
        if (m <= 0) continue;
        lambdas.push_back(std::sqrt(d / (s0 + d)));
        mult.push_back(m);
      }
      if (lambdas.empty()) break;
      const size_t n = lambdas.size();
      // n is taken before the resize because the request counts classes, and the data pointers are
      // taken after it because a resize can move the storage.
      lambdas.resize(3 * n);
      DunnettRequest r;
      std::memset(&r, 0, sizeof r);
      r.sides = method == MC_DUNNETT ? 1 : 2;
      r.mode = RANGE_MODE_QUANTILE;
      r.probability = 1 - a;
      r.df = df;
      r.count = (int32_t)n;
      r.lambdas = lambdas.data();
      r.multiplicities = mult.data();
      if (zprbmdt(&r) == 0) raw = r.quantile;
      break;
    }
    default:
      break;
  }
  c->crit_raw = raw;
  if (missing(raw)) return 0;
  // Brings a studentized range onto the scale of a t value for a difference: 3.96 becomes about
  // 2.80. MC_SCHEFFE needs the root of d1 times F, of which raw holds just the root of F.
  if (method == MC_TUKEY) c->crit = raw / std::sqrt(2.0);
  else if (method == MC_SCHEFFE) c->crit = raw * std::sqrt(d1);
  else c->crit = raw;
  c->msd = c->crit * c->se_unit;
  return 1;
}

// Must stay in step with zmccrit, since it recomputes the levels and parameters used there. When
// it returns false, level has been set but letter and parameter are untouched.
bool zmcFailureTerms(const MeansCompareContext* c, int32_t kind, int32_t method, char* letter,
                     int32_t* parameter, double* level) {
  const int32_t k = c->active_levels;
  const double a = c->alpha;
  const double count = kind == MC_KIND_MEANS ? (double)k : pairs(k);
  *level = a;
  switch (method) {
    case MC_T: *letter = 'F'; *parameter = 1; return true;
    case MC_SMM: *letter = 'M'; *parameter = (int32_t)count; return true;
    case MC_GABRIEL: *letter = 'M'; *parameter = (int32_t)pairs(k); return true;
    case MC_SCHEFFE: *letter = 'F'; *parameter = kind == MC_KIND_MEANS ? k : k - 1; return true;
    case MC_TUKEY: *letter = 'Q'; *parameter = k; return true;
    case MC_BON: *letter = 'F'; *parameter = 1; *level = a / count; return true;
    case MC_SIDAK: *letter = 'F'; *parameter = 1; *level = 1 - std::pow(1 - a, 1 / count); return true;
    case MC_DUNNETT:
    case MC_DUNNETTU:
    case MC_DUNNETTL: *letter = 'D'; *parameter = k - 1; return true;
    default: return false;
  }
}
