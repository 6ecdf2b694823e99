// The OUT= data set of the LSMEANS statement: per dependent and level of each
// effect the BY values, _NAME_, the level values, LSMEAN and STDERR, and
// under COV the level number and the covariances of the LS-means.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "hypotheses/ktl_hypotheses.h"
#include "lsmeans/ktl_lsmeans.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

struct LSMeansOutState {
  // Number of COV columns defined so far; 0 means that neither these nor NUMBER exist.
  int32_t cov_count;
  QorDataSet* out;
  // Null until the record is defined, which is how modes C and O tell whether there is a data set
  // to write to.
  QorPutGroup* record;
  double lsmean_value, stderr_value, number_value;
  char* name_value;
  int32_t name_width;
  int32_t* used;            // per classification variable of the model
  char** class_values;      // character variables: their buffers (null for numeric ones)
  int64_t* class_lengths;
  double* class_numbers;    // numeric variables: their values
  double** cov_values;      // the bound cell of COV1, COV2, ...
  int32_t extended;         // COV columns were added after the first definition
};

namespace {

// The state lives in an option slot of the statement that the grammar
// leaves unused: the parsed statements last for the step.
const int32_t kStateSlot = 19;

// Asks for at least one element, so a count of zero still yields an address. Callers read fields
// they have not set, such as record and used, as null, so they depend on zeroed storage.
template <typename T>
T* stepArray(int64_t count) {
  return static_cast<T*>(ktlStepAlloc((int64_t)sizeof(T) * std::max<int64_t>(count, 1)));
}

[[noreturn]] void hostFailure(int32_t rc) {
  xprrlog(0, (QorStatus)rc);
  xexit(QOR_RC_ERROR, 0);
}

// Binds the variable to the address in value, which must stay valid for as long as rows are
// written. A renamed variable is accepted; any other nonzero status ends the step.
void define(QorPutGroup* g, const std::string& name, int32_t type, int64_t length, const void* value) {
  QorVarDesc d;
  xvnamei(&d);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name.data(), std::min(name.size(), sizeof d.nameBuffer));
  d.name = name.c_str();
  d.nameLength = (int32_t)name.size();
  d.type = type;
  d.length = length;
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  if (st != 0 && st != QOR_ST_VAR_RENAMED) hostFailure((int32_t)st);
}

// The classification variables of the statement's effects.
void markUsed(LSMeansOutState* st, KtlContext* ctx, const ParsedStatement* s) {
  const LevelizeModel* model = ctx->pass.model;
  if (!st->used) st->used = stepArray<int32_t>(model->classCount);
  // Cleared on each call, because the flags are worked out again for the model of the current
  // group.
  std::fill(st->used, st->used + model->classCount, 0);
  const OptionSlot* o = qorStatementSlot(s, LSM_SLOT_EFFECTS);
  const int32_t n = o && o->present && o->isList ? o->list.count : 0;
  for (int32_t i = 0; i < n; i++) {
    const int32_t e = ktlEffectOfParsed(ctx, static_cast<EffectSpec* const*>(o->items)[i]);
    // Effects with no number in the model are passed over.
    if (e < 0) continue;
    // Effect numbers start at firstEffect but the array starts at zero: with firstEffect 1, effect
    // 3 is effects[2].
    const LevelizeEffect& eff = model->effects[e - ctx->pass.firstEffect];
    for (int32_t v = 0; v < eff.classCount; v++) st->used[eff.classVars[v]] = 1;
  }
}

// The order of the calls fixes the order of the variables: BY variables, _NAME_, classification
// variables, LSMEAN, STDERR, then NUMBER and the COV columns.
void defineRecord(LSMeansOutState* st, KtlContext* ctx) {
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  const OptionSlot* by = qorStatementSlot(ktlFirstStatement(), 0);
  const int32_t byCount = by && by->present && by->isList ? by->list.count : 0;
  int32_t usedCount = 0;
  for (int32_t v = 0; v < model->classCount; v++) usedCount += st->used[v];
  QorPutGroup* g = nullptr;
  // The 3 stands for _NAME_, LSMEAN and STDERR, and the extra 1 for NUMBER. Two classification
  // variables, one BY variable and four COV columns give 2 + 1 + 3 + 5 = 11.
  const int64_t count = usedCount + byCount + 3 + (st->cov_count > 0 ? st->cov_count + 1 : 0);
  if (xvputi(st->out, count, 1, &g) != 0 || !g) hostFailure(1);
  if (byCount > 0) xvputcv(g, pass->dataSet, static_cast<const int32_t*>(by->items), byCount, 0);
  // The width is fixed here for the whole data set; mode O cuts a longer name to it.
  st->name_width = std::max(ctx->depWidth, 1);
  for (int32_t j = 0; j < pass->dependentCount; j++)
    st->name_width = std::max<int32_t>(st->name_width, (int32_t)std::strlen(pass->dependentNames[j]));
  st->name_value = static_cast<char*>(ktlStepAlloc(st->name_width + 1));
  define(g, "_NAME_", QOR_VAR_CHARACTER, st->name_width, st->name_value);
  st->class_values = stepArray<char*>(model->classCount);
  st->class_lengths = stepArray<int64_t>(model->classCount);
  st->class_numbers = stepArray<double>(model->classCount);
  for (int32_t v = 0; v < model->classCount; v++) {
    if (!st->used[v]) continue;
    const QorVarDesc* d = model->classVars[v].hostVar;
    const std::string name(d->name, (size_t)d->nameLength);
    if (d->type == QOR_VAR_NUMERIC) {
      define(g, name, QOR_VAR_NUMERIC, 8, &st->class_numbers[v]);
    } else {
      const int64_t length = std::max<int64_t>(d->length, 1);
      // Only used character variables get a buffer. Mode O relies on the null pointer of the
      // others to skip them.
      st->class_values[v] = stepArray<char>(length);
      st->class_lengths[v] = length;
      std::memset(st->class_values[v], ' ', (size_t)length);
      define(g, name, QOR_VAR_CHARACTER, length, st->class_values[v]);
    }
  }
  define(g, "LSMEAN", QOR_VAR_NUMERIC, 8, &st->lsmean_value);
  define(g, "STDERR", QOR_VAR_NUMERIC, 8, &st->stderr_value);
  if (st->cov_count > 0) {
    define(g, "NUMBER", QOR_VAR_NUMERIC, 8, &st->number_value);
    double* cells = stepArray<double>(st->cov_count);
    // Cells are reached through pointers so that columns added later can live in another block
    // while the first ones keep their addresses.
    st->cov_values = stepArray<double*>(st->cov_count);
    for (int32_t k = 0; k < st->cov_count; k++) {
      st->cov_values[k] = &cells[k];
      define(g, "COV" + std::to_string(k + 1), QOR_VAR_NUMERIC, 8, st->cov_values[k]);
    }
  }
  xvpute(g);
  st->record = g;
}

}  // namespace

// Modes C and O hand a null state straight back, and O also does nothing without a record or an
// effect.
LSMeansOutState* ktllsmo(LSMeansWork* w, char mode, ParsedStatement* s, LSMeansOutState* st,
                         const LevelizeEffect* effect, int32_t largestLevels) {
  KtlContext* ctx = w->ctx;
  if (mode == 'I') {
    OptionSlot* keep = const_cast<OptionSlot*>(qorStatementSlot(s, kStateSlot));
    // Returning the stored state keeps later groups from opening the data set a second time.
    if (keep && keep->items) return static_cast<LSMeansOutState*>(keep->items);
    st = stepArray<LSMeansOutState>(1);
    st->cov_count = w->out_cov ? largestLevels : 0;
    if (keep) keep->items = st;
    return st;
  }
  if (!st) return st;
  if (mode == 'C') {
    markUsed(st, ctx, s);
    // Applies only to a record that already exists. Going from three to five levels adds COV4 and
    // COV5 through a second put group.
    if (st->record && w->out_cov && largestLevels > st->cov_count) {
      // More COV columns: the data set stays open and gains them, the rows
      // written for the earlier BY groups keeping missing values there.
      xpmlog(172, 237);
      QorPutGroup* g = nullptr;
      if (xvputi(st->out, largestLevels - st->cov_count, 1, &g) != 0 || !g) {
        xpmlog(172, 240);
        xexit(QOR_RC_ERROR, 0);
      }
      double* cells = stepArray<double>(largestLevels);
      double** all = stepArray<double*>(largestLevels);
      // The old columns are still bound to their old cells, so the pointers are copied and only
      // the new columns get new cells.
      for (int32_t c = 0; c < st->cov_count; c++) all[c] = st->cov_values[c];
      for (int32_t c = st->cov_count; c < largestLevels; c++) {
        all[c] = &cells[c];
        define(g, "COV" + std::to_string(c + 1), QOR_VAR_NUMERIC, 8, all[c]);
      }
      xvpute(g);
      st->cov_values = all;
      st->cov_count = largestLevels;
      st->extended = 1;
    }
    if (!st->record) {
      const OptionSlot* o = qorStatementSlot(s, LSM_SLOT_OUT);
      QorDataSet* target = o && o->present ? static_cast<QorDataSet*>(o->ref) : nullptr;
      // Without an OUT= data set the record stays null, which makes mode O do nothing.
      if (!target) return st;
      QorOutputRequest req{};
      req.target = target;
      QorDataSet* h = target;
      if (xoopen(&h, &req) != 0 || !h) {
        xpmlog(172, 240);
        xexit(QOR_RC_ERROR, 0);
      }
      // The opened handle must be stored first, since defineRecord creates its put group on it.
      st->out = h;
      defineRecord(st, ctx);
    }
    return st;
  }
  // Mode 'O': the rows of the effect for every dependent.
  if (!st->record || !effect) return st;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t k = w->level_count, ny = w->ny;
  // Variables that are not part of this effect stay blank or missing in all of its rows.
  for (int32_t v = 0; v < model->classCount; v++) {
    if (st->class_values[v]) std::memset(st->class_values[v], ' ', (size_t)st->class_lengths[v]);
    st->class_numbers[v] = qorMissing();
  }
  for (int32_t d = 0; d < ny; d++) {
    const char* name = lsmDependentName(ctx, d);
    std::memset(st->name_value, ' ', (size_t)st->name_width);
    std::memcpy(st->name_value, name, std::min<size_t>(std::strlen(name), (size_t)st->name_width));
    // Replaced for each dependent, so after the loop w->mse belongs to the last one. An error sum
    // of squares of 30 on 15 degrees of freedom gives 2.
    w->mse = w->error_df > 0 ? w->error_ss[d] / w->error_df : qorMissing();
    for (int32_t j = 0; j < k; j++) {
      for (int32_t i = 0; i < effect->classCount; i++) {
        const int32_t v = effect->classVars[i];
        const LevelizeClassVar& cv = model->classVars[v];
        const char* text = cv.levelTexts[effect->levelTable[(int64_t)j * effect->classCount + i]];
        std::string t(text, (size_t)cv.formatWidth);
        const size_t a = t.find_first_not_of(' ');
        t = a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(' ') - a + 1);
        if (cv.hostVar->type == QOR_VAR_NUMERIC) {
          // The number is read back from the formatted text and so has only the digits the format
          // kept.
          st->class_numbers[v] = std::strtod(t.c_str(), nullptr);
        } else if (st->class_values[v]) {
          // Blanked for each level, or a shorter text would leave the end of the previous one
          // behind.
          std::memset(st->class_values[v], ' ', (size_t)st->class_lengths[v]);
          std::memcpy(st->class_values[v], t.data(), std::min<size_t>(t.size(), (size_t)st->class_lengths[v]));
        }
      }
      const double mean = w->lsmeans[(int64_t)j * ny + d];
      st->lsmean_value = mean;
      double se = qorMissing();
      if (!qorIsMissing(mean) && !qorIsMissing(w->mse) && w->lsmean_var) {
        // Turns the variance factor into a standard error: a mean square of 2 and a factor of
        // 0.125 give 0.5. An error of exactly zero is written as missing.
        se = std::sqrt(w->mse * w->lsmean_var[j]);
        if (se == 0) se = qorMissing();
      }
      st->stderr_value = se;
      if (st->cov_count > 0) {
        st->number_value = j + 1;
        // An effect with fewer levels than the widest one leaves its remaining COV columns
        // missing.
        for (int32_t c = 0; c < st->cov_count; c++) *st->cov_values[c] = qorMissing();
        for (int32_t c = 0; c < k && c < st->cov_count; c++) {
          const double other = w->lsmeans[(int64_t)c * ny + d];
          if (qorIsMissing(mean) || qorIsMissing(other) || qorIsMissing(w->mse) || !w->lsmean_cov) continue;
          // The threshold for writing zero applies to the factor before it is scaled by the mean
          // square, so it does not depend on the units of the response.
          const double cov = w->lsmean_cov[lsmUpper(j, c, k)];
          *st->cov_values[c] = std::fabs(cov) < 1e-12 ? 0.0 : cov * w->mse;
        }
      }
      int32_t rc = xyvput(st->record, 0);
      // The added columns belong to further groups: they fill the row just written.
      if (rc == 0 && st->extended) rc = xoupd(xoreadr(st->out));
      if (rc != 0) hostFailure(rc);
    }
  }
  return st;
}

