// The homogeneity and Welch tests of one MEANS statement for a BY group:
// per effect and MODEL dependent the requested test's table and, for Welch,
// a second round of groups; every result is also a row of HOVOUT=.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "means/means_hov.h"
#include "means/means_output.h"
#include "means/means_pass.h"
#include "qor/comparisons/means_compare.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

// The HOVOUT= writer and its bound buffers.
struct KtlHovOut {
  // Stays null until the variables are fully defined; hovout uses that to tell a usable writer
  // from a failed opening.
  QorPutGroup* writer;
  int32_t depWidth, effectWidth;
  char* dep;
  char* effect;
  // Like the other buffers here, it is handed to the writer by address when the variables are
  // defined. The struct must therefore stay in place for as long as rows are written.
  char test[41];
  double modelDf, modelSs, errorDf, errorSs, f, p;
};

namespace {

enum : int32_t { MB_WELCH = 24, MB_HOVTEST = 25 };

// Pads with blanks or cuts to the width and writes no terminator: "ab" in width 4 becomes two
// letters and two blanks.
void putFixed(char* out, int32_t width, const std::string& text) {
  std::memset(out, ' ', (size_t)width);
  std::memcpy(out, text.data(), std::min(text.size(), (size_t)width));
}

// Binds one output variable to a buffer. The writer keeps reading that address, so later rows need
// only new buffer contents, not new definitions.
void define(QorPutGroup* g, const char* name, int32_t type, int32_t length, const void* value) {
  QorVarDesc d;
  xvnamei(&d);
  const size_t n = std::strlen(name);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name, std::min<size_t>(n, sizeof d.nameBuffer));
  d.name = name;
  d.nameLength = (int32_t)n;
  d.type = type;
  d.length = length;
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  // A renamed variable is accepted; any other nonzero status ends the step.
  if (st != 0 && st != QOR_ST_VAR_RENAMED) xexit(QOR_RC_ERROR, 0);
}

// Opens HOVOUT= on first use in the step; null without the option.
KtlHovOut* hovout(KtlContext* ctx, const MeansPassResult* r) {
  // The state outlives the statement that made it, so later statements and BY groups append to the
  // same data set. A state without a writer marks a failed attempt, which is not repeated.
  if (ctx->hovoutState) return ctx->hovoutState->writer ? ctx->hovoutState : nullptr;
  const OptionSlot* slot = qorStatementSlot(r->statement, 8);
  QorDataSet* target = slot && slot->present ? static_cast<QorDataSet*>(slot->ref) : nullptr;
  if (!target) return nullptr;
  KtlHovOut* s = static_cast<KtlHovOut*>(ktlStepAlloc(sizeof(KtlHovOut)));
  // Stored before the opening is tried, so that a failure is remembered too.
  ctx->hovoutState = s;
  QorOutputRequest req{};
  req.target = target;
  QorDataSet* h = target;
  if (xoopen(&h, &req) != 0 || !h) return nullptr;
  ctx->hovout = h;
  const ZktPass* pass = &ctx->pass;
  // Character lengths are fixed once the variables are defined, so the longest names must be found
  // first. Dependents named y and height give width 6.
  s->depWidth = 1;
  for (int32_t j = 0; j < pass->dependentCount; j++)
    s->depWidth = std::max<int32_t>(s->depWidth, (int32_t)std::strlen(pass->dependentNames[j]));
  // Starts from the width kept in the context, because tables of this statement alone would not
  // account for names in other statements.
  s->effectWidth = std::max(ctx->effectNameWidth, 1);
  for (int32_t e = 0; e < r->effectCount; e++)
    s->effectWidth = std::max<int32_t>(s->effectWidth, (int32_t)std::strlen(r->tables[e].name));
  s->dep = static_cast<char*>(ktlStepAlloc(s->depWidth + 1));
  s->effect = static_cast<char*>(ktlStepAlloc(s->effectWidth + 1));
  const OptionSlot* by = qorStatementSlot(ktlFirstStatement(), 0);
  const int32_t byCount = by && by->present && by->isList ? by->list.count : 0;
  QorPutGroup* g = nullptr;
  // Nine is the number of variables defined below; two BY variables make it 11. A variable added
  // here has to raise this count.
  if (xvputi(h, byCount + 9, 1, &g) != 0 || !g) return nullptr;
  // The BY variables go in first and so come before the results.
  if (byCount > 0) xvputcv(g, pass->dataSet, static_cast<const int32_t*>(by->items), byCount, 0);
  define(g, "DEP", QOR_VAR_CHARACTER, s->depWidth, s->dep);
  define(g, "TEST", QOR_VAR_CHARACTER, 40, s->test);
  define(g, "EFFECT", QOR_VAR_CHARACTER, s->effectWidth, s->effect);
  define(g, "MODELDF", QOR_VAR_NUMERIC, 8, &s->modelDf);
  define(g, "MODELSS", QOR_VAR_NUMERIC, 8, &s->modelSs);
  define(g, "ERRORDF", QOR_VAR_NUMERIC, 8, &s->errorDf);
  define(g, "ERRORSS", QOR_VAR_NUMERIC, 8, &s->errorSs);
  define(g, "F", QOR_VAR_NUMERIC, 8, &s->f);
  define(g, "PROBF", QOR_VAR_NUMERIC, 8, &s->p);
  xvpute(g);
  // Set last, so hovRow never meets a half-defined group.
  s->writer = g;
  return s;
}

void hovRow(KtlContext* ctx, KtlHovOut* s, const char* dep, const char* effect, const std::string& test,
            const double (&values)[6]) {
  // Without the output data set a row is quietly dropped, which lets the caller pass its results
  // on unconditionally.
  if (!s) return;
  putFixed(s->dep, s->depWidth, dep);
  putFixed(s->effect, s->effectWidth, effect);
  putFixed(s->test, 40, test);
  // The order of values is a contract with the callers: model df and SS, error df and SS, F, p.
  s->modelDf = values[0];
  s->modelSs = values[1];
  s->errorDf = values[2];
  s->errorSs = values[3];
  s->f = values[4];
  s->p = values[5];
  // Takes the row from the bound buffers, so they have to be filled before this call.
  const int32_t rc = xyvput(s->writer, 0);
  if (rc != 0) xofprc(xoreadr(ctx->hovout), 4, (QorStatus)rc);
}

std::string testText(const HovRequest& q) {
  char b[64];
  switch (q.test) {
    case HOV_LEVENE: std::snprintf(b, sizeof b, "Levene/Type=%d", q.levene_type); return b;
    // The width pads a short W with blanks, as in 0.5 followed by three; putFixed pads the whole
    // text anyway.
    case HOV_OBRIEN: std::snprintf(b, sizeof b, "OBrien/W=%-6g", q.obrien_w); return b;
    case HOV_BF: return std::string("Brown-Forsythe") + (q.bf_scale ? "/Scaled" : "/Unscaled");
    case HOV_BARTLETT: return "Bartlett";
    default: return std::string("BF-HarrellDavis") + (q.mbf_scale ? "/Scaled" : "/Unscaled");
  }
}

const char* errorLabel(KtlContext* ctx) {
  return ctx->sourceKinds[0] ? ctx->sourceKinds[0] : vepgstr(vepmsg(172, 128));
}

// A "Source" buffer as wide as the longer of the effect's name and the error label.
struct SourceCell {
  std::vector<char> text;
  int32_t width;
  SourceCell(const char* effect, const char* error) {
    width = std::max<int32_t>(1, (int32_t)std::max(std::strlen(effect), std::strlen(error)));
    text.assign((size_t)width + 1, ' ');
    text[(size_t)width] = 0;
  }
  void set(const char* s) {
    // The fill stops before the last element to keep the terminator, and clears what a longer
    // earlier text would leave behind.
    std::fill(text.begin(), text.end() - 1, ' ');
    std::memcpy(text.data(), s, std::min(std::strlen(s), (size_t)width));
  }
};

// Columns are bound to local variables, so a row is made by assigning them and then calling
// ktltput. Binding must come before ktltini and the rows after ktltout.
void fTestTable(KtlContext* ctx, const HovRequest& q, const char* dep, const char* effect) {
  static const struct {
    int32_t label, h1;
    const char* method;
  } kinds[] = {{0, 0, ""}, {347, 286, "LV"}, {348, 287, "OB"}, {349, 288, "BF"}, {0, 0, ""}, {350, 289, "HD"}};
  // The table below is indexed by the HOV_ code. Places 0 and 4 are only fillers, since no test
  // has code 0 and Bartlett, code 4, has its own table.
  KtlTableRec* rec = ctx->tables;
  const auto& kind = kinds[q.test];
  const char* error = errorLabel(ctx);
  ktltsu(rec, "HOVFTest", kind.label);
  ktltdynm(rec, "h1text", kind.h1, dep);
  char w[32];
  std::snprintf(w, sizeof w, "%g", q.obrien_w);
  const int32_t h2 = q.test == HOV_LEVENE ? (q.levene_type == 1 ? 301 : 300)
                     : q.test == HOV_OBRIEN ? 302
                     : q.test == HOV_BF     ? (q.bf_scale ? 305 : 303)
                                            : (q.mbf_scale ? 306 : 304);
  ktltdynm(rec, "h2text", h2, q.test == HOV_OBRIEN ? w : nullptr);
  char method[3] = {kind.method[0], kind.method[1], 0};
  SourceCell source(effect, error);
  double df = 0, ss = 0, ms = 0, f = 0, p = 0;
  ktltas(rec, 2, method, "Method");
  ktltas(rec, source.width, source.text.data(), "Source");
  ktltad(rec, &df, "DF");
  ktltad(rec, &ss, "SS", 8, 98);
  ktltad(rec, &ms, "MS", 8, 98);
  ktltad(rec, &f, "FValue");
  ktltad(rec, &p, "ProbF");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.HoVTest");
  // Two different missing values: the plain one for a statistic that could not be computed, the
  // other for a cell that does not apply to the row.
  const double missing = qorMissing(), blank = qorMissingUnderscore();
  source.set(effect);
  df = (double)q.model_df;
  ss = q.model_ss;
  // The request holds no mean squares, so they are derived again here, with the same guard against
  // zero degrees of freedom as in the test.
  ms = q.model_df > 0 ? q.model_ss / (double)q.model_df : missing;
  f = q.f_value;
  p = q.p_value;
  ktltput(rec);
  source.set(error);
  df = q.error_df;
  ss = q.error_ss;
  ms = q.error_df != 0 ? q.error_ss / q.error_df : missing;
  // F and p belong to the effect's row only.
  f = p = blank;
  ktltput(rec);
  ktltcls(rec);
}

void bartlettTable(KtlContext* ctx, const HovRequest& q, const char* dep, const char* effect) {
  KtlTableRec* rec = ctx->tables;
  ktltsu(rec, "Bartlett", 351);
  ktltdynm(rec, "h1text", 296, dep);
  SourceCell source(effect, errorLabel(ctx));
  // One row is enough: Bartlett has no error line, and its chi-square arrives in model_ss.
  double df = (double)q.model_df, chi = q.model_ss, p = q.p_value;
  ktltas(rec, source.width, source.text.data(), "Source");
  ktltad(rec, &df, "DF");
  ktltad(rec, &chi, "ChiSq", 8, 98);
  ktltad(rec, &p, "ProbChiSq");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Bartlett");
  source.set(effect);
  ktltput(rec);
  ktltcls(rec);
}

void welchTable(KtlContext* ctx, const WelchResult& w, const char* dep, const char* effect) {
  KtlTableRec* rec = ctx->tables;
  const char* error = errorLabel(ctx);
  ktltsu(rec, "Welch", 352);
  ktltdynm(rec, "htext", 290, dep);
  SourceCell source(effect, error);
  double df = 0, f = 0, p = 0;
  ktltas(rec, source.width, source.text.data(), "Source");
  ktltad(rec, &df, "DF");
  ktltad(rec, &f, "FValue");
  ktltad(rec, &p, "ProbF");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Welch");
  source.set(effect);
  df = w.df1;
  f = w.f_value;
  p = w.p_value;
  ktltput(rec);
  source.set(error);
  // The error row carries only Welch's denominator degrees of freedom, which need not be a whole
  // number.
  df = w.df2;
  f = p = qorMissingUnderscore();
  ktltput(rec);
  ktltcls(rec);
}

// Translates the parsed options into a request with defaults: Levene's test on squared deviations,
// W = 0.5 and no scaling.
HovRequest requestOf(const ParsedStatement* s) {
  HovRequest q{};
  auto number = [&](int32_t k, double absent) {
    const OptionSlot* o = qorStatementSlot(s, k);
    // An absent option and one holding a list both fall back to the default.
    return o && o->present && !o->isList ? o->value : absent;
  };
  // The grammar's codes: 1 Levene, 2 BF, 3 O'Brien, 4 MBF, 5 Bartlett.
  static const int32_t kTests[] = {HOV_LEVENE, HOV_LEVENE, HOV_BF, HOV_OBRIEN, HOV_MBF, HOV_BARTLETT};
  const int32_t code = (int32_t)number(9, 1);
  // The grammar numbers the tests differently from the HOV_ codes: its 2 is HOV_BF, which is 3,
  // and its 3 is HOV_OBRIEN, which is 2. A code out of range becomes Levene.
  q.test = code >= 1 && code <= 5 ? kTests[code] : HOV_LEVENE;
  q.levene_type = number(13, 2) == 1 ? 1 : 2;
  q.obrien_w = number(14, 0.5);
  q.bf_scale = number(15, 0) == 1;
  q.mbf_scale = number(16, 0) == 1;
  return q;
}

}  // namespace

bool ktlHovStatement(const MeansPassResult* r, bool print) {
  const ParsedStatement* s = r->statement;
  const bool hov = qorStatementBit(s, MB_HOVTEST), welch = qorStatementBit(s, MB_WELCH);
  if (!hov && !welch) return false;
  KtlContext* ctx = ktlContext();
  const ZktPass* pass = &ctx->pass;
  // Checked before hovout, so a refused statement opens no output data set. The refusal covers
  // models with more than one effect, with weights or with absorbed effects.
  if (pass->lastEffect > 1 || pass->haveWeight || pass->absorbCount > 0) {
    xpmlog(172, 285);
    return false;
  }
  KtlHovOut* out = hovout(ctx, r);
  HovRequest q = requestOf(s);
  // Two rounds rather than one loop doing both tests, so the Welch groups of all effects follow
  // the last homogeneity table.
  for (int32_t round = 0; round < 2; round++) {
    if (round == 0 ? !hov : !welch) continue;
    for (int32_t e = 0; e < r->effectCount; e++) {
      const MeansLevelTable& t = r->tables[e];
      // The entry's position is a byte offset to the effect's first level record; the tests step
      // on from there by recordBytes.
      const char* records = r->records + (int64_t)r->entries[e].file_position;
      void* effectGroup = print ? mnOpenGroup(t.name, veptxt(t.name, -1)) : nullptr;
      for (int32_t d = 0; d < r->dependentCount; d++) {
        const char* dep = r->variableNames[d];
        void* group = print ? mnOpenGroup(dep, veptxt(dep, -1)) : nullptr;
        MeansCompareContext c;
        // The tests read just the level count and the two names from this context, so the rest may
        // stay zero.
        std::memset(&c, 0, sizeof c);
        c.level_count = t.levelCount;
        c.effect_name = t.name;
        // A copy with its terminator, because the context takes a writable pointer. It lives for
        // this dependent only, as does the context pointing to it.
        std::vector<char> depName(dep, dep + std::strlen(dep) + 1);
        c.dependent_name = depName.data();
        if (round == 0) {
          // The same request serves all effects and dependents: the test rewrites the result
          // fields and leaves the settings alone.
          HoVTest(&q, &c, d, &t, records, r->recordBytes);
          if (print) {
            if (q.test == HOV_BARTLETT) bartlettTable(ctx, q, dep, t.name);
            else fTestTable(ctx, q, dep, t.name);
          }
          const double bartlettValues[6] = {(double)q.model_df, q.model_ss, 9999, 9999, q.f_value, q.p_value};
          const double fValues[6] = {(double)q.model_df, q.model_ss, q.error_df, q.error_ss, q.f_value, q.p_value};
          hovRow(ctx, out, dep, t.name, testText(q), q.test == HOV_BARTLETT ? bartlettValues : fValues);
        } else {
          const WelchResult w = ktlWelch(&c, d, records, r->recordBytes);
          if (print) welchTable(ctx, w, dep, t.name);
          // Welch's test yields no sums of squares, so those two columns are missing.
          const double values[6] = {w.df1, qorMissing(), w.df2, qorMissing(), w.f_value, w.p_value};
          hovRow(ctx, out, dep, t.name, "Welch", values);
        }
        mnReleaseGroup(group);
      }
      mnReleaseGroup(effectGroup);
    }
  }
  return true;
}
