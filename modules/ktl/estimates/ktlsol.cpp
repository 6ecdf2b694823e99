// The ParameterEstimates table of one dependent: every design column with its
// estimate, standard error and t test, the Biased flag of the estimates that
// are not unique, the confidence limits of CLPARM and, with ALIASING, the
// expected value of each estimate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "estimates/ktl_estimates.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Builds and prints the parameter estimates of one dependent from the fit that ktlKeepFit saved.
// ktlsol first fixes what the columns need (decimals, name width, alias text width), then binds
// local variables as table cells and refills them for each design column. Names come from
// ktlParameterNames and are used again by MakeAlias, which runs once to measure each alias text
// and once to write it. The swept flags decide which columns have an estimate.
const int32_t kCellLimit = 32767;

// Effect numbers of the pass count from firstEffect, while the model's array counts from 0: with
// firstEffect 1, effect 3 is effects[2].
const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

// Runs of blanks become one blank; leading and trailing blanks go.
std::string squeezed(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The coefficient text of a term: |a| in a six-character field, best fit.
std::string coefficientText(double a) {
  char field[8] = {};
  xpfs(-6, 99, field, std::fabs(a));
  // The text is taken by length because six characters may fill the field. MakeAlias compares the
  // result with "1", so trailing blanks have to go.
  std::string s(field, 6);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> ktlParameterNames(KtlContext* ctx, int32_t* width) {
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  std::vector<std::string> names((size_t)pass->p);
  int32_t w = 0;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    // An upper estimate of the width: for a name width of 12 and two CLASS variables with
    // one-character levels it is 12 + 2 + 1 + 2 = 17, enough for "wool*tension A H" with 16.
    int32_t ew = ctx->effectNameWidth + eff.classCount + 1;
    for (int32_t k = 0; k < eff.classCount; k++) {
      const LevelizeClassVar& v = model->classVars[eff.classVars[k]];
      int32_t longest = 0;
      for (int32_t l = 0; l < v.levelCount; l++) longest = std::max(longest, (int32_t)wzstrip(v.levelTexts[l], v.formatWidth));
      ew += longest;
    }
    w = std::max(w, ew);
    for (int32_t c = 0; c < eff.columnCount; c++) {
      std::string s = eff.name ? eff.name : "Intercept";
      for (int32_t k = 0; k < eff.classCount; k++) {
        const LevelizeClassVar& v = model->classVars[eff.classVars[k]];
        // The level table holds classCount entries per column, one column after another: with two
        // variables, column 1 starts at entry 2.
        const char* t = v.levelTexts[eff.levelTable[(size_t)c * eff.classCount + k]];
        s += " " + std::string(t, (size_t)wzstrip(t, v.formatWidth));
      }
      names[(size_t)(eff.firstColumn + c)] = squeezed(s);
      // The real length is checked as well, so a name longer than the estimate still fits the
      // column.
      w = std::max(w, (int32_t)names[(size_t)(eff.firstColumn + c)].size());
    }
  }
  *width = std::max(w, 1);
  return names;
}

// The measuring call and the writing call go through the same steps, so both arrive at the same
// length. The caller must supply a buffer of at least that length.
int32_t MakeAlias(KtlContext* ctx, KtlTextCell* cell, const double* row, const std::vector<std::string>& names) {
  const ZktPass* pass = &ctx->pass;
  const int32_t termWidth = ctx->effectNameWidth + 10;
  std::string text;
  int32_t cut = 0;
  bool first = true;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect && !cut; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    const bool hasVariables = eff.classCount > 0 || eff.contCount > 0;
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const int32_t j = eff.firstColumn + c;
      const double a = row[j];
      // Written as a negated comparison so that a coefficient that is not a number is skipped too.
      if (!(std::fabs(a) > ctx->zeta)) continue;
      std::string name;
      if (hasVariables) {
        const char* t = vepgstr(vepmsgs(172, 392, names[(size_t)j].c_str()));
        name = t ? t : names[(size_t)j];
      } else {
        name = eff.name ? eff.name : "Intercept";
      }
      while (!name.empty() && name.back() == ' ') name.pop_back();
      std::string coef = coefficientText(a);
      // A coefficient of 1 is not shown, and the star follows only when digits remain: 1 gives
      // "name", -1 gives "-name", and a later 2 gives "+2*name".
      if (coef == "1") coef.clear();
      if (a < 0) coef = "-" + coef;
      else if (!first) coef = "+" + coef;
      if (!coef.empty() && coef != "-" && coef != "+") coef += "*";
      std::string term = coef + name;
      // A long term loses the end of its name, but the coefficient and its sign are never cut.
      if ((int32_t)term.size() > termWidth) term.resize((size_t)std::max<int32_t>(termWidth, (int32_t)coef.size()));
      // The sign is set off by blanks, so "-wool B" becomes " - wool B" and is two characters
      // longer. The limit below has to be tested on this longer piece.
      std::string piece = term[0] == '-' || term[0] == '+' ? " " + term.substr(0, 1) + " " + term.substr(1) : term;
      // A term that does not fit is left out whole, and cut also ends the loop over the effects.
      if ((int64_t)(text.size() + piece.size()) > kCellLimit) {
        cut = 1;
        break;
      }
      text += piece;
      first = false;
    }
  }
  cell->length = (int64_t)text.size();
  // No terminating NUL is written; readers must go by the length.
  if (cell->text) std::memcpy(cell->text, text.data(), text.size());
  return cut;
}

void ktlsol(int32_t dependent, double sse) {
  KtlContext* ctx = ktlContext();
  // Without the saved fit there is nothing to print, so ktlKeepFit has to run first.
  if (!ctx || (ctx->procFlags & KTL_PROC_NOPRINT) || !ctx->fitDesign) return;
  ZktPass* pass = &ctx->pass;
  KtlTableRec* rec = ctx->tables;
  const ParsedStatement* m = ctx->model;
  const int32_t p = pass->p;
  const double* G = ctx->fitDesign;
  const double* b = ctx->fitSolution + (int64_t)dependent * p;
  const double dfE = ctx->errorDf;
  const double missing = qorMissing();
  // Without error degrees of freedom this is missing; the estimates are still printed, but their
  // standard errors, tests and limits stay missing.
  const double mse = dfE > 0 ? sse / dfE : missing;

  // The largest values set the decimals for the whole column, so that all rows share one format.
  // Columns not swept in are left out because their matrix elements are not variances.
  double largestEstimate = 0, largestDiagonal = 0;
  for (int32_t j = 0; j < p; j++)
    if (ctx->swept[j]) {
      largestEstimate = std::max(largestEstimate, std::fabs(b[j]));
      largestDiagonal = std::max(largestDiagonal, G[(int64_t)j * p + j]);
    }
  const double largestStdErr = mse == mse ? std::sqrt(mse * largestDiagonal) : missing;
  const int32_t d1 = ktlpfmt(12, 10, largestEstimate), d2 = ktlpfmt(12, 8, largestStdErr);

  bool biased = false;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    if (eff.columnCount > 0 && ctx->notUnique[eff.firstColumn] == 1) biased = true;
  }
  const bool clparm = ktlFlag(m, 23);
  const OptionSlot* a = qorStatementSlot(m, 3);
  // An alpha given on the MODEL statement takes precedence over the one in the context.
  const double alpha = a && a->present ? a->value : ctx->alpha;
  double tstar = missing;
  if (mse == mse) {
    // At alpha 0 the limits cover the whole line, so the quantile is set to infinity without a
    // call. Otherwise alpha 0.05 asks for the 0.975 quantile, and a failed call leaves the limits
    // missing.
    if (alpha == 0) tstar = qorPlusInfinity();
    else if (zqt(&tstar, 1 - alpha / 2, dfE) != 0) tstar = missing;
  }

  int32_t nameWidth = 1;
  const std::vector<std::string> names = ktlParameterNames(ctx, &nameWidth);

  // Alias rows: the general form of every swept column, 1 at the column, 0 at
  // the other swept columns and the swept-matrix element at a later singular one.
  const bool aliasing = ctx->aliasing != 0;
  std::vector<double> alias;
  std::vector<uint8_t> hasAlias((size_t)p, 0);
  std::string noAlias;
  int64_t cellWidth = 0;
  if (aliasing) {
    alias.assign((size_t)p * (size_t)p, 0.0);
    for (int32_t i = 0; i < p; i++) {
      if (!ctx->swept[i]) continue;
      hasAlias[(size_t)i] = 1;
      double* row = &alias[(size_t)i * (size_t)p];
      row[i] = 1;
      // For an intercept and a two-level variable wool whose last column is singular, the rows are
      // 1, 0, 1 and 0, 1, -1; the second reads "wool A - wool B".
      for (int32_t j = i + 1; j < p; j++)
        if (!ctx->swept[j]) row[j] = G[(int64_t)i * p + j];
    }
    const char* t = vepgstr(vepmsg(172, 107));
    noAlias = t ? t : "";
    // The width starts from the text shown for columns without an estimate, as that text shares
    // the cell.
    cellWidth = (int64_t)noAlias.size();
    bool cut = false;
    for (int32_t i = 0; i < p; i++) {
      if (!hasAlias[(size_t)i]) continue;
      KtlTextCell measure{0, nullptr};
      cut |= MakeAlias(ctx, &measure, &alias[(size_t)i * (size_t)p], names) != 0;
      cellWidth = std::max(cellWidth, measure.length);
    }
    // Logged once per table, however many texts were cut.
    if (cut) xpmlog(172, 442);
  }

  std::vector<char> parameter((size_t)nameWidth + 1, ' ');
  std::vector<char> evBuffer((size_t)std::max<int64_t>(cellWidth, 1) + 1, ' ');
  KtlTextCell expected{0, evBuffer.data()};
  // The table keeps the addresses of these variables, so they must live until ktltcls and be
  // refilled before each ktltput.
  double estimate = 0, stdErr = 0, tValue = 0, probt = 0, lower = 0, upper = 0;
  int32_t biasedCell = 0;

  ktltsu(rec, "ParameterEstimates", 353);
  if (clparm) ktltdynd(rec, "confidence", (1 - alpha) * 100);
  ktltas(rec, nameWidth, parameter.data(), "Parameter", 132);
  ktltad(rec, &estimate, "Estimate", 12, d1, 152);
  if (biased) ktltai(rec, &biasedCell, "Biased", 564);
  ktltad(rec, &stdErr, "StdErr", 12, d2, 153);
  ktltad(rec, &tValue, "tValue", 0, -1, 562);
  ktltad(rec, &probt, "Probt", 0, -1, 563);
  if (clparm) {
    ktltad(rec, &lower, "LowerCL", 12, d1, 565);
    ktltad(rec, &upper, "UpperCL", 12, d1, 566);
  }
  if (aliasing) ktltac(rec, &expected, (int32_t)std::max<int64_t>(cellWidth, 1), "ExpectedValue", 567);
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Estimates");
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const int32_t j = eff.firstColumn + c;
      std::fill(parameter.begin(), parameter.end(), ' ');
      std::memcpy(parameter.data(), names[(size_t)j].data(), std::min(names[(size_t)j].size(), (size_t)nameWidth));
      biasedCell = ctx->notUnique[j] == 1 ? 1 : 0;
      // The cells still hold the previous row, so they are reset before the cases below fill in
      // what applies.
      stdErr = tValue = probt = lower = upper = missing;
      if (!ctx->swept[j]) {
        estimate = 0;
      } else {
        estimate = b[j];
        if (mse == mse) {
          // A diagonal that rounding has made negative counts as 0. With diagonal 0.2 and mean
          // square 5 the standard error is 1, so an estimate of 3 has t = 3.
          stdErr = std::sqrt(std::max(G[(int64_t)j * p + j], 0.0) * mse);
          if (stdErr > 0) {
            tValue = estimate / stdErr;
            // The square of t follows F with 1 and dfE degrees of freedom, which gives the
            // two-sided probability directly. A negative result is shown as missing.
            const double pr = zprbf(tValue * tValue, 1, dfE);
            probt = pr < 0 ? missing : pr;
            // Infinity is tested before tstar == tstar, as it carries a missing letter.
            if (qorMissingLetter(tstar) == 'I') {
              lower = qorMinusInfinity();
              upper = qorPlusInfinity();
            } else if (tstar == tstar) {
              lower = estimate - tstar * stdErr;
              upper = estimate + tstar * stdErr;
            }
          } else {
            // With a zero standard error a nonzero estimate gets an infinite t and probability 0,
            // while a zero estimate leaves both missing. The limits shrink to the estimate.
            if (estimate != 0) {
              tValue = estimate < 0 ? qorMinusInfinity() : qorPlusInfinity();
              probt = 0;
            }
            lower = upper = estimate;
          }
        }
      }
      if (aliasing) {
        expected.text = evBuffer.data();
        if (hasAlias[(size_t)j]) {
          MakeAlias(ctx, &expected, &alias[(size_t)j * (size_t)p], names);
        } else {
          // This fits because cellWidth started from the length of this text.
          std::memcpy(evBuffer.data(), noAlias.data(), noAlias.size());
          expected.length = (int64_t)noAlias.size();
        }
      }
      ktltput(rec);
    }
  }
  ktltcls(rec);
  if (biased) ktltnote(rec, 118);
}
