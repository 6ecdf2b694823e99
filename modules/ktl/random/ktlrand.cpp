// The RANDOM statement: the ExpectedMeanSquares tables of every computed type
// and of the CONTRAST statements, the QForm matrices with Q, and with TEST the
// random-model tests of every effect (and with CONTEST of every contrast).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "hypotheses/ktl_hypotheses.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "random/ktl_random.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"
#include "tables/ktlname.h"

namespace {

// Carries out one RANDOM statement: it computes a coefficient row for each effect of the wanted
// types and for each contrast, prints the expectations, and on request tests the hypotheses
// against error terms built from them. ktlrand fills a KtlEmsWork with the inverse over the swept
// columns, then calls compc per hypothesis, with matout directly after it because both use the
// same rows. The rows are collected in EmsSet records, which emsTable prints and rndtst tests.
// TestState carries the inverse and mean squares of a type over to the contrasts, so the types
// have to be tested first.
enum : int { BIT_Q = 1, BIT_TEST = 2, BIT_CONTEST = 3, SLOT_EFFECTS = 1 };

const char* typeLabel(KtlContext* ctx, int32_t t) { return t >= 1 && t <= 6 ? ctx->sourceKinds[t] : "Unknown"; }

// Effects are numbered from pass->firstEffect, hence the shift; an effect without a name is shown
// as the intercept.
const char* effectName(KtlContext* ctx, int32_t e) {
  const char* n = ctx->pass.model->effects[e - ctx->pass.firstEffect].name;
  return n ? n : "Intercept";
}

// The array is indexed by effect number. Its pointer can be null for a type that was not computed,
// so callers check it before use.
const KtlHypothesis* typeRows(KtlContext* ctx, int32_t t) {
  switch (t) {
    case 1: return ctx->type1Rows;
    case 2: return ctx->type2Rows;
    case 3: return ctx->type3Rows;
    case 4: return ctx->type4Rows;
    default: return nullptr;
  }
}

// The coefficients of one type or of the contrasts: a row of n + 1 per
// hypothesis, with the hypotheses' degrees of freedom and names.
struct EmsSet {
  int32_t type;                   // 1 to 4, 5 the contrasts
  std::vector<std::vector<double>> coef;
  std::vector<double> df;
  std::vector<std::string> names;
  std::vector<int32_t> effect;    // the effect (types) or contrast index of each row
};

// The QForm matrix of the hypothesis compc last saw.
void matout(KtlEmsWork* w, const std::vector<double>& coef, const std::string& hypothesis, const char* type,
            double largest) {
  KtlContext* ctx = w->ctx;
  const ZktPass* pass = &ctx->pass;
  // The coefficient must be tested together with the random flag, since a random effect can have a
  // coefficient of 1 too.
  std::vector<int32_t> cols;
  for (int32_t e = w->first; e <= w->n; e++)
    if (!w->random[(size_t)e] && coef[(size_t)e] == 1) {
      const LevelizeEffect& eff = pass->model->effects[e - pass->firstEffect];
      for (int32_t c = eff.firstColumn; c < eff.firstColumn + eff.columnCount; c++) cols.push_back(c);
    }
  const int32_t k = (int32_t)cols.size(), p = w->p;
  if (k == 0) return;
  std::vector<double> Q((size_t)k * k);
  for (int32_t a = 0; a < k; a++)
    for (int32_t b = 0; b < k; b++) {
      double s = 0;
      // Summing over the rows of L* gives Q = L*'L*, here only for the columns of the fixed
      // effects found above.
      for (int32_t i = 0; i < w->R; i++) s += w->rows[(size_t)i][cols[(size_t)a]] * w->rows[(size_t)i][cols[(size_t)b]];
      Q[(size_t)a * k + b] = s;
    }
  // The 13-character labels of the design columns.
  if (w->columnLabels.empty()) {
    // Kept in w, so the labels are built once and serve the later matrices of the same statement.
    w->columnLabels.assign((size_t)std::max(p, 1) * KTL_COLUMN_NAME, ' ');
    std::vector<int32_t> widths((size_t)w->n + 1);
    ktlname(ctx, w->columnLabels.data(), widths.data());
  }
  const int32_t width = KTL_COLUMN_NAME;
  // Labels are fixed 13-character fields without a terminator; the same array names rows and
  // columns, as Q is symmetric.
  std::vector<char> names((size_t)k * width, ' ');
  for (int32_t a = 0; a < k; a++)
    std::memcpy(&names[(size_t)a * width], &w->columnLabels[(size_t)cols[(size_t)a] * width], (size_t)width);
  char label[600], title[600];
  int64_t n = xpmstr(label, sizeof label - 1, 172, 366, type, hypothesis.c_str());
  // The returned length is clamped to the buffer before it is used as the index of the terminator.
  label[std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof label - 1))] = 0;
  n = xpmstr(title, sizeof title - 1, 172, 68, type, hypothesis.c_str());
  title[std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof title - 1))] = 0;
  (void)largest;
  KtlMatrixLayer layer{Q.data(), "rf", nullptr};
  ktlMatrixTable(ctx, "QForm", 366, "Anvo.KTL.QForm", k, k, names.data(), width, names.data(), width, &layer, 1, title,
                 nullptr, nullptr, nullptr, label);
}

void emsTable(KtlEmsWork* w, const EmsSet& set) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const bool types = set.type <= 4;
  // All texts are formed before the table is opened, because the column widths passed to ktltac
  // depend on the longest one.
  std::vector<std::string> texts(set.coef.size());
  int32_t ew = 1, sw = types ? ctx->effectNameWidth : 0;
  for (size_t h = 0; h < set.coef.size(); h++) {
    // A hypothesis without degrees of freedom has no expectation: an effect still gets a row
    // reading 0, while a contrast is left out in the loop below.
    texts[h] = set.df[h] >= 1 ? emsout(w, set.coef[h].data()) : "0";
    ew = std::max<int32_t>(ew, (int32_t)texts[h].size());
    if (!types) sw = std::max<int32_t>(sw, (int32_t)set.names[h].size());
  }
  sw = std::max(sw, 20);
  const char* etype = typeLabel(ctx, set.type);
  VepCountedText source{0, ""}, ems{0, ""}, et{(int64_t)std::strlen(etype), etype};
  ktltsu(rec, "ExpectedMeanSquares", types ? 367 : 368);
  ktltdynd(rec, "newpage", types ? 1 : 0);
  ktltdynd(rec, "ts", types ? 0 : 2);
  ktltdynm(rec, "hsource", types ? 132 : 133, nullptr);
  ktltdyn(rec, "type", etype);
  ktltdynd(rec, "swidth", sw);
  ktltdynd(rec, "ewidth", std::max(50, ew));
  // The columns are tied to the addresses of source, ems and et; the loop refills the first two
  // before each ktltput, so the strings they point to must outlive the call.
  ktltac(rec, &source, sw, "Source");
  ktltac(rec, &ems, ew, "ExpectedMeanSquare");
  ktltac(rec, &et, (int32_t)std::strlen(etype), "EType");
  ktltini(rec);
  ktltout(rec, "Anvo.KTL.ExpectedMeanSquares");
  for (size_t h = 0; h < set.coef.size(); h++) {
    if (!types && set.df[h] < 1) continue;
    source.length = (int64_t)set.names[h].size();
    source.text = set.names[h].c_str();
    ems.length = (int64_t)texts[h].size();
    ems.text = texts[h].c_str();
    ktltput(rec);
  }
  ktltcls(rec);
}

// The random-model tests of one type or of the contrasts.
struct TestState {
  std::vector<int32_t> randomEffects;   // effect numbers
  std::vector<double> B;                // K x K inverse of A
  std::vector<double> mse;              // per dependent
  std::vector<std::vector<double>> msm; // per effect 1..n (index e - 1), per dependent
  // 0 only after the type last tested has left a valid B, mse and msm; any other value keeps the
  // contrasts from using them.
  int32_t status = 1;
};

// Gauss-Jordan elimination with row exchanges. A is taken by value and reduced to the identity
// while the same steps turn *B into the inverse. On false *B is only partly worked and must not be
// used; K = 0 gives true and an empty inverse.
bool invert(std::vector<double> A, int32_t K, std::vector<double>* B) {
  B->assign((size_t)K * K, 0.0);
  for (int32_t i = 0; i < K; i++) (*B)[(size_t)i * K + i] = 1;
  double scale = 0;
  for (double a : A) scale = std::max(scale, std::fabs(a));
  for (int32_t c = 0; c < K; c++) {
    int32_t piv = c;
    for (int32_t r = c + 1; r < K; r++)
      if (std::fabs(A[(size_t)r * K + c]) > std::fabs(A[(size_t)piv * K + c])) piv = r;
    // The limit is relative to the largest element: with a largest element of 10 a pivot must
    // exceed 1e-11. The floor keeps the limit above zero for an all-zero matrix, and the negation
    // also rejects NaN.
    if (!(std::fabs(A[(size_t)piv * K + c]) > 1e-12 * std::max(scale, 1e-300))) return false;
    for (int32_t j = 0; j < K; j++) {
      std::swap(A[(size_t)c * K + j], A[(size_t)piv * K + j]);
      std::swap((*B)[(size_t)c * K + j], (*B)[(size_t)piv * K + j]);
    }
    // Saved first, because the loop overwrites the pivot element itself at j = c.
    const double d = A[(size_t)c * K + c];
    for (int32_t j = 0; j < K; j++) {
      A[(size_t)c * K + j] /= d;
      (*B)[(size_t)c * K + j] /= d;
    }
    for (int32_t r = 0; r < K; r++) {
      if (r == c) continue;
      const double f = A[(size_t)r * K + c];
      if (f == 0) continue;
      for (int32_t j = 0; j < K; j++) {
        A[(size_t)r * K + j] -= f * A[(size_t)c * K + j];
        (*B)[(size_t)r * K + j] -= f * (*B)[(size_t)c * K + j];
      }
    }
  }
  return true;
}

// T is the type whose mean squares and degrees of freedom form the error terms. For a type it
// equals set.type; for the contrasts it must be the type tested last, since st still holds that
// type's results. contains is read only for the contrasts.
void rndtst(KtlEmsWork* w, const EmsSet& set, int32_t T, TestState* st, const std::vector<std::vector<uint8_t>>* contains) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const int32_t n = w->n, nd = ctx->n, K = (int32_t)st->randomEffects.size();
  const double dfe = ctx->errorDf;
  const int32_t* dfT = ktlKindDf(ctx, T);
  // Each effect has a packed triangle of len entries, with the diagonal of dependent j at j * (j +
  // 3) / 2: for three dependents len is 6 and the diagonals are at 0, 2 and 5.
  const int64_t len = (int64_t)nd * (nd + 1) / 2;
  if (set.type <= 4) {
    st->status = 1;
    bool zero = dfe == 0 || !dfT;
    // One effect without degrees of freedom rules out the tests of the whole type, as its mean
    // square could not be formed. status stays 1, so contrasts relying on this type are skipped
    // too.
    for (int32_t e = 1; e <= n && !zero; e++) zero = dfT[e] == 0;
    if (zero) {
      xpmlog(172, 233);
      return;
    }
    std::vector<double> A((size_t)K * K);
    // Row a holds the expectation of random effect a's mean square, column b the share of random
    // effect b in it. The set starts at effect 1, hence the index of effect number minus 1.
    for (int32_t a = 0; a < K; a++)
      for (int32_t b = 0; b < K; b++)
        A[(size_t)a * K + b] = set.coef[(size_t)(st->randomEffects[(size_t)a] - 1)][(size_t)st->randomEffects[(size_t)b]];
    st->mse.assign((size_t)nd, 0.0);
    for (int32_t j = 0; j < nd; j++) st->mse[(size_t)j] = ctx->errorSSCP[(int64_t)j * (j + 3) / 2] / dfe;
    const double* ss = ktlKindSS(ctx, T);
    st->msm.assign((size_t)n, std::vector<double>((size_t)nd, 0.0));
    for (int32_t e = 1; e <= n; e++)
      for (int32_t j = 0; j < nd; j++) st->msm[(size_t)e - 1][(size_t)j] = ss[len * e + (int64_t)j * (j + 3) / 2] / dfT[e];
    if (!invert(A, K, &st->B)) {
      ktltnote(rec, 234);
      return;
    }
    st->status = 0;
  } else if (st->status != 0) {
    return;
  }
  // Pass 1: the weights and codes of the error terms.
  const int32_t w0 = (int32_t)set.coef.size();
  std::vector<KtlErrorTerm> terms;
  // Combinations count downwards from -1, which keeps their codes apart from 0 for the residual
  // and from the effect numbers.
  int32_t nextCode = -1;
  for (int32_t h = 0; h < w0; h++) {
    KtlErrorTerm term;
    term.x.assign((size_t)K, 0.0);
    term.fixed = 0;
    term.defined = set.type <= 4 || set.df[(size_t)h] >= 1;
    const std::vector<double>& r = set.coef[(size_t)h];
    if (term.defined) {
      std::vector<double> c((size_t)K);
      for (int32_t b = 0; b < K; b++) {
        const int32_t e = st->randomEffects[(size_t)b];
        const bool own = set.type <= 4 ? e == set.effect[(size_t)h] : (*contains)[(size_t)h][(size_t)e] != 0;
        // Dropping the tested effect's own variance leaves the expectation the hypothesis has when
        // that variance is zero. For a contrast, every random effect flagged in contains is
        // dropped.
        c[(size_t)b] = own ? 0 : r[(size_t)e];
      }
      // x = c B solves x A = c, so the random effects' mean squares weighted by x have the
      // expectation c. With one random effect and A = 4, a fixed effect with c = 4 gets x = 1 and
      // is tested against that effect alone; c = 2 gives x = 0.5, a combination.
      for (int32_t a = 0; a < K; a++) {
        double s = 0;
        for (int32_t b = 0; b < K; b++) s += c[(size_t)b] * st->B[(size_t)b * K + a];
        term.x[(size_t)a] = s;
      }
      // The intercept is not counted, but the tested effect itself is when it is fixed; a count of
      // two or more therefore means that another fixed effect is involved.
      for (int32_t e = 1; e <= n; e++)
        if (!w->random[(size_t)e] && r[(size_t)e] > 1e-8) term.fixed++;
      term.code = ktlClassifyErrorTerm(terms, term.x, st->randomEffects, &nextCode);
    } else {
      // A contrast without degrees of freedom has no expectation: the residual.
      term.code = 0;
    }
    terms.push_back(term);
  }
  // Pass 2: per dependent one table per error term.
  const std::string P = std::string(vepgstr(vepmsg(172, 470))) + "(";
  const std::string errorLabel = ctx->sourceKinds[0];
  ktlManTitle(ctx, 2, K == n ? 229 : 230);
  const ZktPass* pass = &ctx->pass;
  const KtlPattern& pat = pass->patterns[pass->currentPattern - 1];
  const int32_t sw = std::max(20, ctx->effectNameWidth);
  for (int32_t j = 0; j < nd; j++) {
    const char* dep = pass->dependentNames[pat.dependents[j]];
    void* group = ktlManGroup(ctx, dep, dep);
    // Hypotheses with the same error term share one table, so those already written under an
    // earlier h are passed over.
    std::vector<bool> printed((size_t)w0, false);
    for (int32_t h = 0; h < w0; h++) {
      if (printed[(size_t)h]) continue;
      const KtlErrorTerm& term = terms[(size_t)h];
      const int32_t E = term.code;
      double msE, dfE;
      std::string errorText, full;
      if (E == 0) {
        msE = st->mse[(size_t)j];
        dfE = dfe;
        errorText = errorLabel;
        full = errorLabel + ": " + P + errorLabel + ")";
      } else if (E > 0) {
        msE = st->msm[(size_t)E - 1][(size_t)j];
        dfE = dfT[E];
        errorText = effectName(ctx, E);
        full = errorLabel + ": " + P + errorText + ")";
      } else {
        std::vector<double> x = term.x, ms((size_t)K), df((size_t)K);
        double sum = 0;
        for (int32_t b = 0; b < K; b++) {
          // Rounding residue is cleared so that it neither shows up in the text nor enters the
          // degrees of freedom.
          if (std::fabs(x[(size_t)b]) <= 1e-8) x[(size_t)b] = 0;
          sum += x[(size_t)b];
          ms[(size_t)b] = st->msm[(size_t)st->randomEffects[(size_t)b] - 1][(size_t)j];
          df[(size_t)b] = dfT[st->randomEffects[(size_t)b]];
        }
        // Each mean square contains the residual variance once, so the residual gets what is
        // missing to a total weight of 1: weights 0.7 and 0.6 leave -0.3.
        double xErr = 1 - sum;
        if (std::fabs(xErr) < 1e-8) xErr = 0;
        bool firstTerm = true;
        // The extra step b = K stands for the residual, which is written last.
        for (int32_t b = 0; b <= K; b++) {
          const double wgt = b < K ? x[(size_t)b] : xErr;
          if (wgt == 0) continue;
          const std::string name = b < K ? effectName(ctx, st->randomEffects[(size_t)b]) : errorLabel;
          // A negative weight always shows its sign; a positive one gets a plus only when a term
          // precedes it.
          errorText += wgt < 0 ? " - " : firstTerm ? "" : " + ";
          if (std::fabs(std::fabs(wgt) - 1) > 1e-8) {
            char field[64];
            const int64_t m = xpfs(-6, 99, field, std::fabs(wgt));
            std::string c(field, (size_t)std::max<int64_t>(0, std::min<int64_t>(m, 63)));
            while (!c.empty() && c.back() == ' ') c.pop_back();
            errorText += c + "*";
          }
          errorText += P + name + ")";
          firstTerm = false;
        }
        full = errorLabel + ": " + errorText;
        ktlSynthesizedError(x, ms, df, xErr, st->mse[(size_t)j], dfe, &msE, &dfE);
      }
      const double ssE = msE * dfE;
      bool other = false;
      // h is the first hypothesis with this code, so looking from h onwards covers all rows of the
      // table.
      for (int32_t g = h; g < w0; g++)
        if (terms[(size_t)g].code == E && terms[(size_t)g].fixed >= 2) other = true;
      int32_t type = set.type, otherCell = 0;
      double df, ss, ms, F, p;
      char control[2] = " ";
      VepCountedText source{0, ""}, errorCell{(int64_t)errorText.size(), errorText.c_str()};
      // The table's columns are tied to the variables declared above; each ktltput below writes
      // their current values, so all of them must be set before each call.
      ktltsus(rec, "RandomModelANOVA", 316, typeLabel(ctx, set.type));
      ktltai(rec, &type, "HypothesisType", 149);
      ktltas(rec, 1, control, "Control");
      ktltac(rec, &source, sw, "Source", 560);
      ktltad(rec, &df, "DF", 6, E < 0 ? 99 : 0, 109);
      if (other) ktltai(rec, &otherCell, "Other");
      ktltad(rec, &ss, "SS", 0, -1, 101);
      ktltad(rec, &ms, "MS", 0, -1, 102);
      ktltad(rec, &F, "FValue", 0, -1, 103);
      ktltad(rec, &p, "ProbF", 0, -1, 110);
      ktltdynd(rec, "pNote", other ? 1 : 0);
      ktlsshd(ctx, set.type);
      ktltac(rec, &errorCell, (int32_t)errorText.size(), "Error");
      // The full text goes to fError when it does not fit the Source column; the error row at the
      // end then shows only the short label.
      if ((int32_t)full.size() > sw) ktltdyn(rec, "fError", full.c_str());
      // Negative weights can make the synthesized mean square negative, and then no error sum of
      // squares is reported.
      ktltdynd(rec, "_SSE", dfE > 0 && msE >= 0 && !qorIsMissing(msE) ? ssE : qorMissing());
      ktltdynd(rec, "_DFE", dfE);
      // The design columns come first in corrected, so dependent j is at p + j.
      ktltdynd(rec, "_SST", ctx->corrected[pass->p + j]);
      ktltdynd(rec, "_N", ctx->nUsed);
      ktltini(rec);
      ktltout(rec, "ANVO.KTL.RTests");
      // Declared outside the loop because source points into it while a row is written, including
      // the error row after the loop.
      std::string keep;
      for (int32_t g = h; g < w0; g++) {
        if (terms[(size_t)g].code != E || printed[(size_t)g]) continue;
        printed[(size_t)g] = true;
        if (set.type <= 4) {
          const int32_t e = set.effect[(size_t)g];
          // Only mean squares were kept for the effects, so the sum of squares is recovered from
          // them; for contrasts it is the other way round.
          df = dfT[e];
          ms = st->msm[(size_t)e - 1][(size_t)j];
          ss = df * ms;
        } else {
          const KtlContrastResult* c = ctx->contrastList[set.effect[(size_t)g]];
          df = (double)(int64_t)c->df;
          ss = c->ss[(int64_t)j * (j + 3) / 2];
          ms = df > 0 ? ss / df : qorMissing();
          if (!(df > 0)) ss = qorMissing();
        }
        keep = set.names[(size_t)g];
        source.length = (int64_t)keep.size();
        source.text = keep.c_str();
        if (qorIsMissing(ms)) {
          F = p = qorMissing();
        } else if (msE == 0) {
          if (df == 0 || ms == 0) {
            F = p = qorMissing();
          } else {
            F = qorPlusInfinity();
            p = 0;
          }
        } else {
          F = ms / msE;
          // A negative error mean square makes F negative, which has no probability, so p is
          // missing while F is still shown.
          p = F >= 0 ? zprbf(F, df, dfE) : qorMissing();
          if (!qorIsMissing(p) && p < 0) p = qorMissing();
        }
        otherCell = terms[(size_t)g].fixed >= 2 ? 1 : 0;
        control[0] = ' ';
        ktltput(rec);
      }
      keep = (int32_t)full.size() <= sw ? full : errorLabel;
      source.length = (int64_t)keep.size();
      source.text = keep.c_str();
      df = dfE;
      ss = ssE;
      ms = msE;
      F = p = qorMissing();
      otherCell = 0;
      // Marks the error row; the hypothesis rows carry a blank.
      control[0] = '1';
      ktltput(rec);
      ktltcls(rec);
    }
    ktltgcls(rec, group);
  }
  ktlManTitle(ctx, 2, 0);
}

}  // namespace

// Does nothing without printed output or a fit to work from. Once the Random group is open there
// is no early return, so it is closed at the end in every case.
void ktlrand(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  if (!ctx || !s || (ctx->procFlags & KTL_PROC_NOPRINT)) return;
  if (!ctx->rows || !ctx->fitRows || ctx->pass.patternCount < 1) return;
  const ZktPass* pass = &ctx->pass;
  KtlTableRec* rec = ctx->tables;
  const bool q = qorStatementBit(s, BIT_Q), test = qorStatementBit(s, BIT_TEST), contest = qorStatementBit(s, BIT_CONTEST);
  if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("random: q=%d test=%d contest=%d", q, test, contest);
  void* group = ktltgrp(rec, "Random", 365, -1);
  KtlEmsWork w{};
  w.ctx = ctx;
  w.n = pass->lastEffect;
  w.first = pass->firstEffect;
  w.p = pass->p;
  // Columns are kept in ascending order, so the upper triangle of G can be read from the upper
  // part of fitRows.
  for (int32_t j = 0; j < w.p; j++)
    if (ktlSwept(ctx, j)) w.kept.push_back(j);
  const int32_t r = (int32_t)w.kept.size();
  // The work area holds the rows of the largest hypothesis, of an effect or
  // of a contrast (a contrast may have more rows than any effect has columns).
  int32_t most = 1;
  for (int32_t t = 1; t <= 4; t++)
    if (const KtlHypothesis* rows = typeRows(ctx, t))
      for (int32_t e = std::max(1, w.first); e <= w.n; e++) most = std::max(most, rows[e].rows);
  for (int32_t k = 0; k < ctx->contrastListCount; k++) most = std::max(most, ctx->contrastList[k]->rows);
  // compc does not check the size of the area, so it has to fit the largest hypothesis before the
  // first call; it must also come before G is filled, because it sets G's row pointers.
  ktlEmsWorkArea(&w, most);
  for (int32_t a = 0; a < r; a++)
    for (int32_t b = a; b < r; b++) w.G[(size_t)a][b] = ctx->fitRows[w.kept[(size_t)a]][w.kept[(size_t)b]];
  w.random.assign((size_t)w.n + 1, 0);
  const OptionSlot* effects = qorStatementSlot(s, SLOT_EFFECTS);
  if (effects && effects->present && effects->isList)
    for (int32_t k = 0; k < effects->list.count; k++) {
      // An effect outside 0..n is ignored, and naming one twice changes nothing.
      const int32_t e = ktlEffectOfParsed(ctx, static_cast<const EffectSpec* const*>(effects->items)[k]);
      if (e >= 0 && e <= w.n) w.random[(size_t)e] = 1;
    }
  TestState st;
  // The intercept is left out even when it is flagged as random, since its number 0 would collide
  // with the residual's code.
  for (int32_t e = std::max(1, w.first); e <= w.n; e++)
    if (w.random[(size_t)e]) st.randomEffects.push_back(e);
  if (q) ktlManTitle(ctx, 2, 67);

  // The coefficients of every wanted type, then of the contrasts.
  std::vector<EmsSet> sets;
  int32_t contrastType = 0;
  for (int32_t t = 1; t <= 4; t++) {
    if (!(ctx->ssTypeBits & ktlSsBit(t))) continue;
    const KtlHypothesis* rows = typeRows(ctx, t);
    const int32_t* dfs = ktlKindDf(ctx, t);
    // A wanted type without results is passed over; a message is logged for types 1 and 2 only.
    if (!rows || !dfs) {
      if (t <= 2) xpmlog(172, t == 1 ? 65 : 66);
      continue;
    }
    EmsSet set;
    set.type = t;
    // Every effect gets a row, if need be of zeros, because rndtst finds effect e at index e - 1.
    for (int32_t k = 1; k <= w.n; k++) {
      std::vector<double> coef((size_t)w.n + 1, 0.0);
      const int32_t R = dfs[k];
      if (R >= 1 && rows[k].rows >= 1) {
        const double largest = compc(&w, rows[k].L, rows[k].rows, 1e-30, coef.data());
        // Must follow compc at once, as the next hypothesis overwrites the factored rows.
        if (q && largest > 0) matout(&w, coef, effectName(ctx, k), typeLabel(ctx, t), largest);
      }
      set.coef.push_back(coef);
      set.df.push_back(R);
      set.names.emplace_back(effectName(ctx, k));
      set.effect.push_back(k);
    }
    sets.push_back(set);
    // The types ascend, so the last one with results remains. It is also the last set rndtst
    // handles, and its state then serves the contrasts.
    if (contest) contrastType = t;
  }
  EmsSet contrasts;
  contrasts.type = 5;
  std::vector<std::vector<uint8_t>> contains;
  for (int32_t k = 0; k < ctx->contrastListCount; k++) {
    const KtlContrastResult* c = ctx->contrastList[k];
    std::vector<double> coef((size_t)w.n + 1, 0.0);
    std::vector<uint8_t> flags((size_t)w.n + 1, 0);
    const int32_t R = (int32_t)c->df;
    if (R >= 1) {
      if (contest && contrastType > 0) {
        // The effects whose hypothesis rows meet the contrast's rows.
        const KtlHypothesis* rows = typeRows(ctx, contrastType);
        const int32_t* dfs = ktlKindDf(ctx, contrastType);
        for (int32_t e = 1; e <= w.n; e++) {
          if (dfs[e] < 1) continue;
          double S = 0;
          for (int32_t a = 0; a < rows[e].rows; a++)
            for (int32_t b = 0; b < c->rows; b++) {
              double d = 0;
              // The absolute inner products of all row pairs are summed. Rows orthogonal to the
              // contrast add nothing, so an effect is flagged only when the sum exceeds the
              // singularity limit, or 1e-8 when none is set.
              for (int32_t col = 0; col < w.p; col++) d += rows[e].L[(int64_t)a * w.p + col] * c->L[(int64_t)b * w.p + col];
              S += std::fabs(d);
            }
          if (S > (ctx->singular > 0 ? ctx->singular : 1e-8)) flags[(size_t)e] = 1;
        }
      }
      const double largest = compc(&w, c->L, c->rows, 1e-10, coef.data());
      if (q && largest > 0) matout(&w, coef, c->label, typeLabel(ctx, 5), largest);
    }
    contrasts.coef.push_back(coef);
    contrasts.df.push_back(R);
    contrasts.names.emplace_back(c->label);
    contrasts.effect.push_back(k);
    // Pushed even for a contrast without degrees of freedom, so that contains stays aligned with
    // the rows of the set.
    contains.push_back(flags);
  }
  ktlManTitle(ctx, 2, 0);
  for (const EmsSet& set : sets) {
    emsTable(&w, set);
    if (test) rndtst(&w, set, set.type, &st, nullptr);
  }
  if (ctx->contrastListCount > 0) {
    emsTable(&w, contrasts);
    // Runs after the loop over the types because it relies on the state they leave in st.
    if (test && contest && contrastType > 0) rndtst(&w, contrasts, contrastType, &st, &contains);
  }
  ktltgcls(rec, group);
}
