// Pieces of the repeated-measures analysis that several tables share: the
// options of the statement, the level table, the transformation legends,
// the averaged sums of squares, the epsilons and the sphericity test.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hypotheses/ktl_hypotheses.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/step_output.h"
#include "qor/vep.h"
#include "qor/services.h"
#include "qor/status.h"
#include "repeated/ktl_repeated.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {
enum : int {
  BIT_SUMMARY = 1, BIT_PRINTH = 2, BIT_PRINTE = 3, BIT_PRINTM = 5, BIT_PRINTRV = 6, BIT_NOM = 7, BIT_NOU = 8,
  BIT_CANONICAL = 9, BIT_MEAN = 10, BIT_EXACT = 11,
};
enum : int { SLOT_HTYPE = 5, SLOT_ETYPE = 6, SLOT_UEPSDEF = 7 };

// Absent slots, lists and non-numeric forms all read as 0, so callers cannot tell a missing option
// from a stored 0.
double numberSlot(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : 0;
}
}  // namespace

bool ktlRepSummary(const ParsedStatement* s) { return qorStatementBit(s, BIT_SUMMARY); }
bool ktlRepPrintH(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTH); }
bool ktlRepPrintE(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTE); }
bool ktlRepPrintM(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTM); }
bool ktlRepPrintRV(const ParsedStatement* s) { return qorStatementBit(s, BIT_PRINTRV); }
bool ktlRepNoM(const ParsedStatement* s) { return qorStatementBit(s, BIT_NOM); }
bool ktlRepNoU(const ParsedStatement* s) { return qorStatementBit(s, BIT_NOU); }
bool ktlRepCanonical(const ParsedStatement* s) { return qorStatementBit(s, BIT_CANONICAL); }
bool ktlRepMean(const ParsedStatement* s) { return qorStatementBit(s, BIT_MEAN); }
bool ktlRepExact(const ParsedStatement* s) { return qorStatementBit(s, BIT_EXACT); }
int32_t ktlRepHType(const ParsedStatement* s) { return (int32_t)numberSlot(s, SLOT_HTYPE); }
int32_t ktlRepEType(const ParsedStatement* s) { return (int32_t)numberSlot(s, SLOT_ETYPE); }
int32_t ktlRepEpsilonCode(const ParsedStatement* s) {
  const int32_t v = (int32_t)numberSlot(s, SLOT_UEPSDEF);
  // The slot holds 1 to 3 and the codes run from 0 to 2: a stored 3 gives 2 (CM), while an absent
  // slot reads as 0 and gives -1.
  return v >= 1 && v <= 3 ? v - 1 : -1;
}
void ktlRepSetHType(ParsedStatement* s, int32_t type) {
  if (!s || SLOT_HTYPE >= s->slotCount) return;
  OptionSlot* o = &s->slots[SLOT_HTYPE];
  // Sets each field that numberSlot checks, so that ktlRepHType reads the new type back; a list
  // mark left in place would make it read 0.
  o->present = 1;
  o->kind = 1;
  o->isList = 0;
  o->form = QOR_SLOT_NUMBER;
  o->value = type;
}

std::vector<std::string> ktlrleg(const std::vector<RepeatedFactor>& factors, uint32_t mask) {
  // Indexed by transformation code, so the order must follow the KTL_REP_ values; the message
  // numbers themselves do not ascend.
  static const int32_t kMessage[] = {90, 91, 94, 92, 93, 251};
  std::vector<std::string> out;
  for (size_t f = 0; f < factors.size(); f++) {
    if (!((mask >> f) & 1u)) continue;
    const RepeatedFactor& F = factors[f];
    std::string ref;
    if (F.code == KTL_REP_CONTRAST) {
      if (F.reference > 0 && F.reference <= F.levels) {
        ref = std::to_string(F.reference) + vepgstr(vepmsg(172, ktlOrdinalMessage(F.reference)));
      } else {
        ref = vepgstr(vepmsg(172, 204));
      }
    }
    char buffer[200];
    const int32_t message = kMessage[F.code >= 0 && F.code <= 5 ? F.code : 2];
    const int64_t n = xpmstr(buffer, sizeof buffer - 1, 172, message, F.prefix.c_str(), (int)F.name.size(),
                             F.name.c_str(), ref.c_str());
    // The count is held between 0 and 199, so a longer message is cut at the buffer's end and a
    // negative count gives an empty legend.
    out.emplace_back(buffer, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof buffer - 1)));
  }
  return out;
}

std::string ktlRepJoinLegends(const std::vector<std::string>& legends) {
  if (legends.size() == 1) return legends[0];
  std::string s;
  for (const std::string& l : legends) s += ";" + l;
  return s;
}

double SymAvg(const double* A, int32_t n) {
  const int64_t len = (int64_t)n * (n + 1) / 2;
  double total = 0, absolute = 0;
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) {
      const double a = A[(int64_t)i * (i + 1) / 2 + j];
      // Off-diagonal elements are stored once but occur twice in the full matrix. Packed {4, 1, 3}
      // with n = 2 gives 4 + 2 + 3 = 9, then 9 / 2 = 4.5.
      total += i == j ? a : 2 * a;
      absolute += std::fabs(a);
    }
  total /= n;
  // The bound scales with the mean absolute stored element, so the test does not depend on the
  // units of the data; a negative total also falls below it and becomes 0.
  return total < absolute / (double)len * 1.110223024625157e-13 ? 0 : total;
}

double Get4SS(KtlContext* ctx, int32_t type, int32_t effect) {
  const double* ss = ktlKindSS(ctx, type);
  if (!ss) return 0;
  const int32_t n = ctx->n;
  // The matrices of a type lie one after another, with the effect number as index.
  return SymAvg(ss + (int64_t)n * (n + 1) / 2 * effect, n);
}

double ktlRepGGEpsilon(const double* A, int32_t p) {
  double t = 0, q = 0;
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) {
      const double a = A[(int64_t)i * (i + 1) / 2 + j];
      if (i == j) t += a;
      q += i == j ? a * a : 2 * a * a;
    }
  // Packed {1, 0, 1} gives 4 / (2 * 2) = 1, and {1, 0, 0} gives 1 / (2 * 1) = 0.5, the lower limit
  // 1 / p. A zero matrix returns 0.
  return q > 0 ? t * t / (p * q) : 0;
}

double ktlRepHFEpsilon(int32_t code, double gg, double N, int32_t p, double nu, double* used) {
  const double D = nu - p * gg;
  // With N = 10, p = 2, gg = 0.8 and nu = 9, D is 7.4 and e is 14 / 14.8 = 0.946. HF and HFL share
  // this formula and differ in the N that ktlutst passes.
  double e = D == 0 ? 0 : (N * p * gg - 2) / (p * D);
  if (code == 2 && nu >= 3) {
    const double s = (nu - 1) + nu * (nu - 1) / 2;
    e *= (s - 2) * (s - 4) / (s * s);
  }
  const double lo = code == 2 ? 1.0 / p : 0.0;
  *used = std::min(1.0, std::max(lo, e));
  return e;
}

KtlSphericityRow ktlRepSphericity(const double* A, int32_t p, double nu) {
  KtlSphericityRow r;
  r.df = p * (p + 1) / 2.0 - 1;
  const int64_t len = (int64_t)p * (p + 1) / 2;
  std::vector<double> L(A, A + len);
  double logs = 0, trace = 0;
  for (int32_t i = 0; i < p; i++) trace += A[(int64_t)i * (i + 3) / 2];
  for (int32_t k = 0; k < p; k++) {
    const double pivot = zchol(k, L.data(), 1e-8);
    if (!(pivot > 0)) {
      // A singular matrix: 0 for a zero pivot, missing for a negative one.
      r.mauchly = pivot == 0 ? 0 : qorMissing();
      r.chisq = r.p = qorMissing();
      return r;
    }
    logs += std::log(pivot);
  }
  // The log of det(A) / (tr(A) / p)^p, kept as sums of logs so that a product of many pivots
  // neither overflows nor underflows. For diag(1, 3) it is log(3 / 4).
  const double l = logs - p * std::log(trace / p);
  r.mauchly = l >= 709.782712893384 ? DBL_MAX : std::exp(l);
  // With p = 2 and nu = 10 the factor is 10 * (1 - 12 / 120) = 9, so a criterion of 0.75 gives a
  // chi-square of 2.59.
  r.chisq = -nu * (1 - (2.0 * p * p + p + 2) / (6.0 * p * nu)) * l;
  r.p = zpgx2f(r.chisq, r.df);
  return r;
}

void ktlrlev(KtlContext* ctx, const std::vector<RepeatedFactor>& factors, const std::vector<std::string>& depNames) {
  if (ctx->procFlags & KTL_PROC_NOPRINT) return;
  KtlTableRec* rec = ctx->tables;
  const int32_t nd = (int32_t)depNames.size();
  const std::string level = vepgstr(vepmsg(172, 206));
  std::vector<std::string> labels;
  int32_t width = 1;
  for (const RepeatedFactor& f : factors) {
    labels.push_back(level + " " + f.name);
    width = std::max<int32_t>(width, (int32_t)labels.back().size());
  }
  // The table columns point into cells and label, so neither may move before the table is closed;
  // each row only refills them.
  std::vector<double> cells((size_t)nd);
  std::string labelText;
  VepCountedText label{0, ""};
  ktltsu(rec, "RepeatedLevelInfo", 373);
  ktltac(rec, &label, width, "DependentVariable");
  for (int32_t d = 0; d < nd; d++) ktltad(rec, &cells[(size_t)d], depNames[(size_t)d].c_str());
  ktltini(rec);
  ktltout(rec, "Anvo.KTL.RepeatedLevelInfo");
  for (size_t i = 0; i < factors.size(); i++) {
    const RepeatedFactor& f = factors[i];
    // g is the number of neighbouring dependents that share a level; the last factor varies
    // fastest. With level counts 2 and 3 and six dependents, the first factor has g = 3 (levels 1
    // 1 1 2 2 2) and the second g = 1 (1 2 3 1 2 3). nd must be a multiple of s * k.
    const int32_t s = f.stride, k = f.levels, g = nd / (s * k);
    for (int32_t d = 0; d < nd; d++) cells[(size_t)d] = f.values[(size_t)((d / g) % k)];
    labelText = labels[i];
    label.length = (int64_t)labelText.size();
    label.text = labelText.c_str();
    ktltput(rec);
  }
  ktltcls(rec);
}
