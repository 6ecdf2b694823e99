// The MANOVA statement: the error SSCP matrix of the dependents (or of the
// variables an M matrix defines), and the multivariate tests of every H=
// effect and CONTRAST statement against it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "hypotheses/ktl_hypotheses.h"
#include "multivariate/ktl_manova_summary.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

// Option bits and slots of the MANOVA statement as the grammar sets them.
namespace {
// Runs one MANOVA statement from its parsed option slots to its tables. ktlman settles the types,
// lets buildM turn the M= tokens into a matrix, and carves the matrices of a MultTestRequest out
// of one pool block. That request is the state the steps share: ktlrmss fills it for an error or a
// hypothesis, the error matrix is moved from T to E, and ktlrma tests against E. The statement's
// error must therefore be in place before the first hypothesis, and contrasts with an error of
// their own come last because they overwrite it.
enum : int {
  BIT_PRINTH = 1, BIT_PRINTE = 2, BIT_CANONICAL = 3, BIT_ORTH = 5, BIT_SUMMARY = 6, BIT_ALL = 10, BIT_MATRIX = 11,
};
// As buildM and ktlman read them, slot 7 holds the M= tokens, slot 8 the numbers those tokens call
// for, in order, and slot 9 the names for the rows of M.
enum : int {
  SLOT_H = 1, SLOT_E = 2, SLOT_PREFIX = 3, SLOT_HTYPE = 4, SLOT_ETYPE = 5, SLOT_MSTAT = 6, SLOT_MCODES = 7,
  SLOT_MNUMBERS = 8, SLOT_MNAMES = 9,
};

// An absent slot, a list, or a slot that is not a number reads as 0, so 0 serves as "not given"
// for the type options.
double numberSlot(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : 0;
}
// The slot is also marked as a present number, because numberSlot would otherwise go on reading it
// as 0. A slot beyond the statement's count is left alone.
void setNumberSlot(ParsedStatement* s, int k, double v) {
  OptionSlot* o = s && k < s->slotCount ? &s->slots[k] : nullptr;
  if (!o) return;
  o->present = 1;
  o->kind = 1;
  o->isList = 0;
  o->form = QOR_SLOT_NUMBER;
  o->value = v;
}
// Null means the option was not given as a list, and callers then take their default.
const OptionSlot* listSlot(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o : nullptr;
}
}  // namespace

bool ktlManPrintH(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTH); }
bool ktlManPrintE(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTE); }
bool ktlManCanonical(const ParsedStatement* s) { return qorStatementBit(s, BIT_CANONICAL); }
// Bits are counted from the high end of each byte: bit 3 lies in byte 0 under the mask 0x80 >> 3 =
// 0x10.
void ktlManDropCanonical(ParsedStatement* s) { s->flags[BIT_CANONICAL / 8] &= (uint8_t) ~(0x80 >> (BIT_CANONICAL % 8)); }
bool ktlManOrth(const ParsedStatement* s) { return qorStatementBit(s, BIT_ORTH); }
bool ktlManSummary(const ParsedStatement* s) { return qorStatementBit(s, BIT_SUMMARY); }
bool ktlManAll(const ParsedStatement* s) { return qorStatementBit(s, BIT_ALL); }
bool ktlManMatrixForm(const ParsedStatement* s) { return qorStatementBit(s, BIT_MATRIX); }
bool ktlManExact(const ParsedStatement* s) { return numberSlot(s, SLOT_MSTAT) == 2; }
int32_t ktlManHType(const ParsedStatement* s) { return (int32_t)numberSlot(s, SLOT_HTYPE); }
int32_t ktlManEType(const ParsedStatement* s) { return (int32_t)numberSlot(s, SLOT_ETYPE); }
void ktlManSetHType(ParsedStatement* s, int32_t type) { setNumberSlot(s, SLOT_HTYPE, type); }
void ktlManSetEType(ParsedStatement* s, int32_t type) { setNumberSlot(s, SLOT_ETYPE, type); }

namespace {

const int32_t kSlot = 32;  // name slot width

// An empty M means that the dependents themselves are analysed. order then equals nd, and the
// copies in ktlman that skip the transformation rely on that.
struct Statement {
  KtlContext* ctx;
  ParsedStatement* s;
  bool print;
  int32_t nd;                 // dependents
  int32_t order;              // p': M rows, else nd
  std::vector<double> M;      // order x nd, or empty
  std::vector<char> names;    // order slots of `width`
  int32_t width;
  std::vector<double> depNamesBuf;
};

// The slot is padded with blanks and gets no terminator, so it has to be read by its width. A
// longer name is cut.
void copyName(char* slot, const char* name, int32_t width) {
  std::memset(slot, ' ', (size_t)width);
  const size_t n = std::min(std::strlen(name), (size_t)width);
  std::memcpy(slot, name, n);
}

// A stem followed by a number, within 32 characters.
std::string numberedName(const char* stem, int32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", number);
  std::string s(stem);
  // The stem gives way to the digits, so that numbered names stay distinct: a 32-character stem
  // with the number 12 is cut to 30 characters.
  const size_t room = (size_t)kSlot - std::strlen(digits);
  if (s.size() > room) s.resize(room);
  return s + digits;
}

// The M rows from the statement; false (with the message logged) when the
// statement ends.
bool buildM(Statement* st, const std::vector<int32_t>& depVars) {
  const ParsedStatement* s = st->s;
  const OptionSlot* codes = listSlot(s, SLOT_MCODES);
  // Without M= the statement goes on with M empty and order still nd.
  if (!codes) return true;
  const OptionSlot* nums = listSlot(s, SLOT_MNUMBERS);
  const int32_t* tok = static_cast<const int32_t*>(codes->items);
  const double* num = nums ? static_cast<const double*>(nums->items) : nullptr;
  const int32_t ntok = codes->list.count, nnum = nums ? nums->list.count : 0;
  const int32_t p = st->nd;
  // Token -3 separates rows, so the count starts at one row and grows with each separator.
  int32_t r = 1;
  std::vector<double>& M = st->M;
  if (ktlManMatrixForm(s)) {
    for (int32_t i = 0; i < ntok; i++)
      if (tok[i] == -3) r++;
    // The loop checks a row's length when it meets the separator after it, which leaves the last
    // row unchecked. The total count below covers that one: with p = 3 and two rows, 3 tokens
    // before the separator and 6 numbers in all are needed.
    int32_t inRow = 0;
    bool bad = false;
    for (int32_t i = 0; i < ntok; i++) {
      if (tok[i] == -3) {
        if (inRow != p) bad = true;
        inRow = 0;
      } else {
        inRow++;
      }
    }
    if (bad || nnum != p * r) {
      xpmlog(172, 228);
      return false;
    }
    M.assign((size_t)p * r, 0.0);
    for (int32_t i = 0; i < nnum; i++) M[(size_t)i] = num[i];
  } else {
    for (int32_t i = 0; i < ntok; i++)
      if (tok[i] == -3) r++;
    M.assign((size_t)p * r, 0.0);
    int32_t row = 0, k = 0;
    double sign = 1;
    bool coefficient = false;
    // -1 and -2 set the sign, -3 starts the next row, -4 announces a coefficient, and a positive
    // token is a variable number. With dependents 5 and 7, the tokens 5, -2, -4, 7 and the number
    // 2 give the row 1, -2.
    for (int32_t i = 0; i < ntok; i++) {
      const int32_t t = tok[i];
      if (t == -1) sign = 1;
      else if (t == -2) sign = -1;
      else if (t == -3) row++;
      else if (t == -4) coefficient = true;
      else if (t > 0) {
        const double c = coefficient && k < nnum ? num[k++] : 1;
        // A coefficient applies to one term; the next term is back to 1 unless another -4 comes
        // first.
        coefficient = false;
        int32_t pos = -1;
        for (int32_t j = 0; j < p; j++)
          if (depVars[(size_t)j] == t) pos = j;
        // M= may name only dependents of the current pattern, since the row has no column for
        // another variable.
        if (pos < 0) {
          xpmlog(172, 28);
          return false;
        }
        // Terms add up, so a dependent named twice with a plus sign gets 2.
        M[(size_t)row * p + pos] += sign * c;
      }
    }
  }
  // More rows than dependents could not be linearly independent, so the statement ends here. This
  // also guarantees that a transformed matrix is no larger than the one it replaces.
  if (r > p) {
    xpmlog(172, 226);
    return false;
  }
  st->order = r;
  return true;
}

void transformTable(Statement* st, const char* depNames, int32_t depWidth) {
  KtlMatrixLayer layer{st->M.data(), "rf", nullptr};
  const std::string head = vepgstr(vepmsg(172, 89));
  ktlMatrixTable(st->ctx, "MANOVATransform", 334, "Anvo.KTL.MANOVATransform", st->order, st->nd, st->names.data(),
                 st->width, depNames, depWidth, &layer, 1, head.c_str(), nullptr, nullptr, nullptr);
}

// Whether the rows of M are linearly independent.
bool fullRank(const std::vector<double>& M, int32_t r, int32_t n) {
  // zorth works in place, so the check runs on a copy and leaves M as the tests need it.
  std::vector<double> copy = M, work((size_t)r + 1);
  // Gram-Schmidt with a relative tolerance: a dependent row becomes zero.
  double scale = 0;
  for (double v : copy) scale = std::max(scale, std::fabs(v));
  if (scale == 0) return r == 0;
  // Dividing by the largest magnitude keeps the outcome from depending on the scale of the
  // coefficients.
  for (double& v : copy) v /= scale;
  zorth(copy.data(), r, n, work.data());
  for (int32_t i = 0; i < r; i++) {
    double s = 0;
    for (int32_t j = 0; j < n; j++) s += copy[(size_t)i * n + j] * copy[(size_t)i * n + j];
    // An independent row ends with squared length 1 and a dependent one with 0, so 0.5 tells them
    // apart. Written with a negation, the test also rejects a NaN.
    if (!(s > 0.5)) return false;
  }
  return true;
}

// Effect numbers start at firstEffect while the array starts at 0, hence the subtraction. An
// effect without a name is the intercept.
const char* effectName(KtlContext* ctx, int32_t e) {
  const char* n = ctx->pass.model->effects[e - ctx->pass.firstEffect].name;
  return n ? n : "Intercept";
}

}  // namespace

void ktlman(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  // Without a fitted model and its error matrix there is nothing to test, so the statement is
  // passed over before any table group is opened.
  if (!ctx || !s || !ctx->rows || !ctx->errorSSCP || ctx->pass.patternCount < 1) return;
  const ZktPass* pass = &ctx->pass;
  const KtlPattern& pat = pass->patterns[pass->currentPattern - 1];
  Statement st{};
  st.ctx = ctx;
  st.s = s;
  st.print = !(ctx->procFlags & KTL_PROC_NOPRINT);
  st.nd = ctx->n;
  st.order = st.nd;
  const int32_t nd = st.nd;
  const OptionSlot* hs = listSlot(s, SLOT_H);
  const EffectSpec* const* hspecs = hs ? static_cast<const EffectSpec* const*>(hs->items) : nullptr;
  const int32_t hcount = hs ? hs->list.count : 0;

  // The intercept cannot be tested without one in the model.
  for (int32_t k = 0; k < hcount && !ktlManAll(s); k++)
    if (pass->noInt && ktlNamesIntercept(hspecs[k])) {
      xpmlog(172, 250);
      return;
    }
  // The types: an absent or uncomputed one is the default.
  double ht = ktlManHType(s), et = ktlManEType(s);
  chktyp(ctx, &ht);
  chktyp(ctx, &et);
  // The settled types go back into the statement, so the trace below and later readers see what is
  // really used.
  ktlManSetHType(s, (int32_t)ht);
  ktlManSetEType(s, (int32_t)et);
  if (ctx->procFlags & KTL_PROC_DEBUG) {
    char trace[200];
    std::snprintf(trace, sizeof trace,
                  "manova: printh=%d printe=%d canonical=%d orth=%d summary=%d all=%d matrix=%d exact=%d htype=%d "
                  "etype=%d",
                  ktlManPrintH(s), ktlManPrintE(s), ktlManCanonical(s), ktlManOrth(s), ktlManSummary(s), ktlManAll(s),
                  ktlManMatrixForm(s), ktlManExact(s), ktlManHType(s), ktlManEType(s));
    xpslog("%s", trace);
  }

  void* manovaGroup = st.print ? ktltgrp(ctx->tables, "MANOVA", 339, -1) : nullptr;
  if (st.print) ktlManTitle(ctx, 2, 27);
  std::vector<int32_t> depVars((size_t)nd);
  std::vector<char> depNames((size_t)nd * kSlot);
  int32_t depWidth = 8;
  // The dependents' variable numbers as the MODEL statement lists them.
  const OptionSlot* modelDeps = listSlot(ctx->model, 1);
  for (int32_t j = 0; j < nd; j++) {
    const int32_t d = pat.dependents[j];
    // An unknown dependent gets -1, which no M= token can match because variable tokens are
    // positive.
    depVars[(size_t)j] = modelDeps && d < modelDeps->list.count ? static_cast<const int32_t*>(modelDeps->items)[d] : -1;
    copyName(&depNames[(size_t)j * kSlot], pass->dependentNames[d], kSlot);
    depWidth = std::max<int32_t>(depWidth, (int32_t)std::strlen(pass->dependentNames[d]));
  }
  // Once the group is open, every way out has to pass through here, or the title and the group
  // would stay in force after the statement.
  auto finish = [&]() {
    if (st.print) ktlManTitle(ctx, 2, 0);
    if (manovaGroup) ktltgcls(ctx->tables, manovaGroup);
  };
  if (!buildM(&st, depVars)) return finish();
  const bool haveM = !st.M.empty();
  const int32_t p = st.order;

  // Names of the analysed variables, packed to their common width.
  std::vector<std::string> names((size_t)p);
  if (haveM) {
    const OptionSlot* mn = listSlot(s, SLOT_MNAMES);
    const OptionSlot* px = qorStatementSlot(s, SLOT_PREFIX);
    const char* prefix = px && px->present && px->items ? static_cast<const char*>(px->items) : "MVAR";
    // Given names are used first and the rest are numbered by position: two names for three rows
    // leave the third as MVAR3 under the default prefix.
    for (int32_t i = 0; i < p; i++) {
      if (mn && i < mn->list.count) names[(size_t)i] = static_cast<const char* const*>(mn->items)[i];
      else names[(size_t)i] = numberedName(prefix, i + 1);
      if (names[(size_t)i].size() > (size_t)kSlot) names[(size_t)i].resize(kSlot);
    }
  } else {
    for (int32_t i = 0; i < p; i++) names[(size_t)i] = pass->dependentNames[pat.dependents[i]];
  }
  st.width = 8;
  for (const std::string& n : names) st.width = std::max<int32_t>(st.width, (int32_t)n.size());
  st.names.assign((size_t)p * st.width, ' ');
  for (int32_t i = 0; i < p; i++) copyName(&st.names[(size_t)i * st.width], names[(size_t)i].c_str(), st.width);

  if (haveM) {
    // This has to come before the table and the request, so that the matrix printed is the one the
    // tests use.
    if (ktlManOrth(s)) {
      std::vector<double> work((size_t)p);
      zorth(st.M.data(), p, nd, work.data());
    }
    std::vector<char> dn((size_t)nd * depWidth, ' ');
    for (int32_t j = 0; j < nd; j++) copyName(&dn[(size_t)j * depWidth], pass->dependentNames[pat.dependents[j]], depWidth);
    if (st.print) transformTable(&st, dn.data(), depWidth);
    // Dependent rows bring a note but do not stop the analysis.
    if (!fullRank(st.M, p, nd) && st.print) ktltnote(ctx->tables, 29);
  }

  // Canonical analysis needs more than one observation.
  bool canonical = ktlManCanonical(s);
  if (canonical && pat.nUsed <= 1) {
    // Both the statement's bit and the local flag are cleared; the request then asks for the
    // characteristic roots instead.
    ktlManDropCanonical(s);
    xpmlog(172, 198);
    canonical = false;
  }

  // Symmetric matrices are kept as packed lower triangles: 3 variables take 6 values, with element
  // (a, b) at a(a + 1)/2 + b.
  const int64_t ndLen = (int64_t)nd * (nd + 1) / 2, len = (int64_t)p * (p + 1) / 2;
  // The matrices of the tests, from the pattern's pool (the step ends with the
  // insufficient-memory message when it is exhausted).
  const int64_t big = std::max(ndLen, len);
  // The pointers below cut this block up in the order of the terms, with totalCov last. A change
  // to one length has to be made in the sum and in the offsets alike.
  double* block = ktlHypAlloc<double>(ctx, 4 * big + (int64_t)p * p + p + 9 * (int64_t)std::max(p, nd) + 8 + len);
  double* H = block;
  double* scratch = H + big;
  double* E = scratch + big;
  double* T = E + big;
  double* V = T + big;
  double* theta = V + (int64_t)p * p;
  double* work = theta + p;
  double* totalCov = work + 9 * (int64_t)std::max(p, nd) + 8;
  char* canNames = ktlHypAlloc<char>(ctx, (int64_t)p * 8 + 8);
  MultTestRequest req{};
  req.flags = KTL_MT_MULTIVARIATE | (canonical ? KTL_MT_CANONICAL : KTL_MT_ROOTS);
  if (ktlManSummary(s)) req.flags |= KTL_MT_SUMMARY;
  if (ktlManPrintH(s) && st.print) req.flags |= KTL_MT_PRINT_H;
  req.exact = ktlManExact(s) ? 1 : 0;
  req.p = p;
  req.nd = nd;
  req.M = haveM ? st.M.data() : nullptr;
  req.H = H;
  req.scratch = scratch;
  req.E = E;
  req.T = T;
  req.V = V;
  req.theta = theta;
  req.work = work;
  req.canNames = canNames;
  req.totalCov = totalCov;
  req.names = st.names.data();
  req.nameLength = st.width;
  req.legend = "";
  const int32_t hypotheses = ktlManAll(s) ? pass->lastEffect + 1 : hcount;
  // Two records cover the residual and the error, each hypothesis takes one, and a contrast up to
  // two, its own error and its H. Three hypotheses and two contrasts reserve 9. The writers simply
  // advance summaryCount, so a new kind of record must be counted here as well.
  const int32_t records = 2 + hypotheses + 2 * ctx->contrastListCount;
  req.summary = ktlHypAlloc<double>(ctx, (int64_t)records * p);
  req.summaryCapacity = records;

  if (canonical) {
    // The total covariance of the dependents: the (weighted) corrected
    // crossproducts over the observations less one, on the scale of E / nu,
    // so that weights multiplied by a constant leave the standardized
    // coefficients and the structure unchanged. Not over the sum of weights
    // less one: nu counts observations, not weights, and the standardized
    // coefficients would then change with the scale of the weights.
    const double W = ctx->totalWeight, N = ctx->nUsed;
    std::vector<double> C((size_t)ndLen);
    for (int32_t a = 0; a < nd; a++)
      for (int32_t b = 0; b <= a; b++) {
        const int64_t k = (int64_t)a * (a + 1) / 2 + b;
        double c = ctx->uncorrectedYY[k];
        // The uncorrected products lose the part due to the means. For the values 1 and 3 with
        // unit weights that is 10 - 4 * 4 / 2 = 2, and over N - 1 = 1 the variance is 2. With
        // absorption no such correction is made.
        if (pass->absorbCount == 0 && W > 0) c -= ctx->depSum[a] * ctx->depSum[b] / W;
        C[(size_t)k] = N > 1 ? c / (N - 1) : qorMissing();
      }
    if (haveM) ktlrmqf(C.data(), st.M.data(), nd, p, totalCov, work);
    else std::memcpy(totalCov, C.data(), sizeof(double) * (size_t)len);
  }

  // The error matrix: the E= effect, else the residual.
  const OptionSlot* es = listSlot(s, SLOT_E);
  int32_t errorEffect = -1;
  if (es && es->list.count > 0) {
    errorEffect = ktlEffectOfParsed(ctx, static_cast<const EffectSpec* const*>(es->items)[0]);
    if (errorEffect < 0) errorEffect = -1;
  }
  auto transform = [&](double* X) {  // X := M X M' (over the dependents)
    if (!haveM) return;
    // The product needs a buffer of its own because X is also the input; only the smaller triangle
    // is copied back.
    std::vector<double> R((size_t)len);
    ktlrmqf(X, st.M.data(), nd, p, R.data(), work);
    std::memcpy(X, R.data(), sizeof(double) * (size_t)len);
  };
  int32_t etype = (int32_t)et;
  ktlrmss(ctx, KTL_RMSS_ERROR, errorEffect, &etype, &req);
  KtlManovaSummary sum;
  sum.order = p;
  sum.names = names;
  sum.values = req.summary;
  sum.residualRecord = -1;
  sum.errorDf = req.errorDf;
  sum.all = ktlManAll(s);
  // With an E= effect the error record no longer describes the residual, so the residual's
  // diagonal is stored separately, transformed in the same way.
  if (ktlManSummary(s) && errorEffect >= 0) {
    sum.residualRecord = req.summaryCount;
    std::vector<double> R((size_t)std::max(ndLen, len));
    std::memcpy(R.data(), ctx->errorSSCP, sizeof(double) * (size_t)ndLen);
    transform(R.data());
    GetDiag(R.data(), p, req.summary + (int64_t)req.summaryCount++ * p);
  }
  transform(req.T);
  // ktlrma overwrites T with E + H, so the error has to be moved to E before the first test.
  std::memcpy(req.E, req.T, sizeof(double) * (size_t)len);
  // The index is taken before the record is written, because writing advances the count.
  sum.errorRecord = req.summaryCount;
  if (ktlManSummary(s)) GetDiag(req.E, p, req.summary + (int64_t)req.summaryCount++ * p);

  void* modelGroup = st.print ? ktltgrp(ctx->tables, "Model", 340, -1) : nullptr;
  auto printError = [&](bool residual) {
    if (!ktlManPrintE(s) || !st.print) return;
    void* g = ktltgrp(ctx->tables, "Error", 341, -1);
    KtlMatrixLayer layer{req.E, "sb", nullptr};
    ktlMatrixTable(ctx, "ErrorSSCP", 335, "Anvo.KTL.ErrorSSCP", p, p, st.names.data(), st.width, st.names.data(),
                   st.width, &layer, 1, req.errorHeader, nullptr, "ErrorEffect", req.errorHeader);
    // Partial correlations are printed only for the residual error, and they need at least two
    // variables.
    if (residual && p > 1) {
      std::vector<double> sc((size_t)len), sd((size_t)p);
      ktlpcor(ctx, req.E, sc.data(), sd.data(), p, haveM ? 1 : 0, st.names.data(), req.errorDf, st.width);
    }
    ktltgcls(ctx->tables, g);
  };
  printError(errorEffect < 0);

  int32_t htype = (int32_t)ht;
  bool ended = false;
  std::vector<int32_t> tested;
  if (ktlManAll(s)) {
    // Without the model's flag the loop starts at effect 1 and leaves the intercept out, unless
    // the intercept is the only effect there is.
    const bool withIntercept = ktlFlag(ctx->model, 21) || pass->lastEffect < 1;
    const int32_t first = withIntercept ? pass->firstEffect : 1;
    for (int32_t e = first; e <= pass->lastEffect; e++) tested.push_back(e);
  } else {
    for (int32_t k = 0; k < hcount; k++) {
      if (pass->absorbCount > 0 && ktlNamesIntercept(hspecs[k])) {
        xpmlog(172, 238);
        // Ending here also drops the hypotheses already collected, the contrasts and the summary,
        // while the open groups are still closed below.
        ended = true;
        break;
      }
      const int32_t e = ktlEffectOfParsed(ctx, hspecs[k]);
      if (e >= 0) tested.push_back(e);
    }
  }
  if (!ended) {
    for (int32_t e : tested) {
      req.hypothesisName = effectName(ctx, e);
      int32_t t = htype;
      ktlrmss(ctx, KTL_RMSS_EFFECT, e, &t, &req);
      // The row must be added between the two calls: ktlrmss supplies q, and ktlrma writes its
      // record at the present summaryCount and moves it on.
      sum.rows.push_back({0, req.hypothesisName, (double)req.q, req.summaryCount});
      ktlrma(ctx, &req);
      // The type that ktlrmss hands back becomes the starting type of the next effect, and the
      // last one is stored in the statement.
      htype = t;
    }
  }
  if (modelGroup) ktltgcls(ctx->tables, modelGroup);
  if (!ended) {
    ktlManSetHType(s, htype);
    // CONTRAST statements tested against the statement's error.
    void* g = st.print ? ktltgrp(ctx->tables, "Contrasts", 317, -1) : nullptr;
    for (int32_t k = 1; k <= ctx->contrastListCount; k++) {
      const KtlContrastResult* c = ctx->contrastList[k - 1];
      // Contrasts with their own error wait for the second loop, so this one can run against the
      // statement's E undisturbed.
      if (c->errorEffect >= 0) continue;
      req.hypothesisName = c->label;
      int32_t t = 5;
      ktlrmss(ctx, KTL_RMSS_CONTRAST, k, &t, &req);
      sum.rows.push_back({1, c->label, (double)req.q, req.summaryCount});
      ktlrma(ctx, &req);
    }
    if (g) ktltgcls(ctx->tables, g);
    // CONTRAST statements with their own error effect.
    bool any = false;
    for (int32_t k = 1; k <= ctx->contrastListCount; k++) any = any || ctx->contrastList[k - 1]->errorEffect >= 0;
    if (any) {
      // The loop replaces the error matrix, its degrees of freedom and its header, so all three
      // are saved here and put back after it.
      std::vector<double> keepE(req.E, req.E + len);
      const double keepDf = req.errorDf;
      char keepHeader[500];
      std::memcpy(keepHeader, req.errorHeader, sizeof keepHeader);
      g = st.print ? ktltgrp(ctx->tables, "AltErrContrasts", 342, -1) : nullptr;
      for (int32_t k = 1; k <= ctx->contrastListCount; k++) {
        const KtlContrastResult* c = ctx->contrastList[k - 1];
        if (c->errorEffect < 0) continue;
        int32_t t = c->errorKind;
        ktlrmss(ctx, KTL_RMSS_ERROR, c->errorEffect, &t, &req);
        transform(req.T);
        std::memcpy(req.E, req.T, sizeof(double) * (size_t)len);
        printError(false);
        // The error's record comes before the contrast's, and the summary row keeps both indexes
        // to pair each H with the E it was tested against.
        const int32_t errorRecord = req.summaryCount;
        if (ktlManSummary(s)) GetDiag(req.E, p, req.summary + (int64_t)req.summaryCount++ * p);
        req.hypothesisName = c->label;
        int32_t ht5 = 5;
        ktlrmss(ctx, KTL_RMSS_CONTRAST, k, &ht5, &req);
        KtlManovaSummaryRow row{2, c->label, (double)req.q, req.summaryCount};
        row.errorRecord = errorRecord;
        row.errorDf = req.errorDf;
        // t is read after the call because ktlrmss gets its address and may settle on another
        // type.
        row.errorKind = t;
        row.errorName = effectName(ctx, c->errorEffect);
        sum.rows.push_back(row);
        ktlrma(ctx, &req);
      }
      if (g) ktltgcls(ctx->tables, g);
      std::memcpy(req.E, keepE.data(), sizeof(double) * (size_t)len);
      req.errorDf = keepDf;
      std::memcpy(req.errorHeader, keepHeader, sizeof keepHeader);
    }
  }
  if (!ended && ktlManSummary(s)) {
    // With no hypotheses, only CONTRAST statements, the type is theirs.
    bool hyp = false;
    for (const KtlManovaSummaryRow& r : sum.rows) hyp = hyp || r.kind == 0;
    sum.hypothesisType = hyp ? htype : 5;
    ktltab1Manova(ctx, sum);
  }
  finish();
}
