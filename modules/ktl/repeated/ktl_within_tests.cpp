// The multivariate and sphericity tests of one within-subject effect, and the
// univariate sums of squares of its hypotheses for the univariate tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hypotheses/ktl_hypotheses.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/vep.h"
#include "qor/services.h"
#include "qor/status.h"
#include "repeated/ktl_repeated.h"
#include "repeated/ktl_repeated_run.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// u(H) = sum over the rows m of the orthonormal transformation of m'Hm;
// a negative total is 0.
double univariateSS(const double* H, const double* Mo, int32_t p, int32_t nd) {
  double total = 0;
  for (int32_t i = 0; i < p; i++) {
    const double* m = Mo + (int64_t)i * nd;
    for (int32_t j = 0; j < nd; j++) {
      const double* h = H + (int64_t)j * (j + 1) / 2;
      double s = 0;
      for (int32_t k = 0; k < j; k++) s += h[k] * m[k];
      total += m[j] * (2 * s + h[j] * m[j]);
    }
  }
  return total < 0 ? 0 : total;
}

// C = (M M')^-1 of the p rows of M, dense p x p; false when M M' is not
// positive definite. With Mo the orthonormalized rows, Mo'Mo = M'CM, so that
// the univariate sum of squares of H is tr(C M H M'), from the transformed H.
bool rowGramInverse(const double* M, int32_t p, int32_t nd, std::vector<double>* C) {
  std::vector<double> G((size_t)p * p);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) {
      double d = 0;
      for (int32_t k = 0; k < nd; k++) d += M[(int64_t)i * nd + k] * M[(int64_t)j * nd + k];
      G[(size_t)i * p + j] = G[(size_t)j * p + i] = d;
    }
  C->assign((size_t)p * p, 0.0);
  for (int32_t i = 0; i < p; i++) (*C)[(size_t)i * p + i] = 1;
  // Gauss-Jordan without pivoting: G is symmetric positive definite.
  for (int32_t c = 0; c < p; c++) {
    const double d = G[(size_t)c * p + c];
    if (!(d > 0)) return false;
    for (int32_t j = 0; j < p; j++) {
      G[(size_t)c * p + j] /= d;
      (*C)[(size_t)c * p + j] /= d;
    }
    for (int32_t r = 0; r < p; r++) {
      const double f = G[(size_t)r * p + c];
      if (r == c || f == 0) continue;
      for (int32_t j = 0; j < p; j++) {
        G[(size_t)r * p + j] -= f * G[(size_t)c * p + j];
        (*C)[(size_t)r * p + j] -= f * (*C)[(size_t)c * p + j];
      }
    }
  }
  return true;
}

// tr(C S) of a dense symmetric C and a packed (lower by rows) symmetric S.
double traceProduct(const std::vector<double>& C, const double* S, int32_t p) {
  double t = 0;
  for (int32_t i = 0; i < p; i++) {
    const double* s = S + (int64_t)i * (i + 1) / 2;
    for (int32_t j = 0; j < i; j++) t += 2 * C[(size_t)i * p + j] * s[j];
    t += C[(size_t)i * p + i] * s[i];
  }
  return t;
}

// Eo = Mo S Mo' from E = M S M', where the Gram-Schmidt rows Mo = L^-1 M with
// L = M Mo' lower triangular: Eo = L^-1 E L^-T, two triangular solves in
// place of another product over the dependents. Diagonal elements at the
// round-off level of S are zero, as in the product itself; false when a row
// of Mo was zeroed.
bool orthonormalError(const double* S, const double* E, const double* M, const double* Mo, int32_t p, int32_t nd,
                      double* Eo) {
  std::vector<double> L((size_t)p * p, 0.0), X((size_t)p * p);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) {
      double d = 0;
      for (int32_t k = 0; k < nd; k++) d += M[(int64_t)i * nd + k] * Mo[(int64_t)j * nd + k];
      L[(size_t)i * p + j] = d;
    }
  for (int32_t i = 0; i < p; i++)
    if (!(L[(size_t)i * p + i] > 0)) return false;
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j < p; j++) X[(size_t)i * p + j] = E[i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i];
  // X = L^-1 X, twice with a transpose between: L^-1 E L^-T.
  for (int pass = 0; pass < 2; pass++) {
    for (int32_t j = 0; j < p; j++)
      for (int32_t i = 0; i < p; i++) {
        double v = X[(size_t)i * p + j];
        for (int32_t k = 0; k < i; k++) v -= L[(size_t)i * p + k] * X[(size_t)k * p + j];
        X[(size_t)i * p + j] = v / L[(size_t)i * p + i];
      }
    if (pass == 0)
      for (int32_t i = 0; i < p; i++)
        for (int32_t j = 0; j < i; j++) std::swap(X[(size_t)i * p + j], X[(size_t)j * p + i]);
  }
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) Eo[(int64_t)i * (i + 1) / 2 + j] = 0.5 * (X[(size_t)i * p + j] + X[(size_t)j * p + i]);
  const int64_t len = (int64_t)nd * (nd + 1) / 2;
  double a = 0;
  for (int64_t k = 0; k < len; k++) a += std::fabs(S[k]);
  a = a / (double)len * 1.110223024625157e-13;
  for (int32_t i = 0; i < p; i++) {
    double c = 0;
    for (int32_t k = 0; k < nd; k++) c += std::fabs(Mo[(int64_t)i * nd + k]);
    c /= nd;
    double& d = Eo[(int64_t)i * (i + 3) / 2];
    if (a * c * c > d) d = 0;
  }
  return true;
}

// R = M H M' through H = A'A, the r <= q rows of A from a pivoted Cholesky
// of H: a hypothesis SSCP of q degrees of freedom has rank q, so that the
// product costs q columns of H in place of p passes over it. False (R
// untouched) when that costs more than the product or the residual diagonal
// (which bounds the whole residual of a semidefinite H) exceeds round-off.
// Diagonal elements at the round-off level of H are zero, as in the product.
bool lowRankTransform(const double* H, const double* M, int32_t p, int32_t nd, int32_t q, double* R) {
  if (q < 0 || q > nd || (int64_t)q * (nd + p) >= (int64_t)p * nd) return false;
  const int64_t len = (int64_t)nd * (nd + 1) / 2;
  auto at = [](int32_t i, int32_t j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; };
  std::vector<double> A((size_t)q * nd + nd), residual((size_t)nd);
  double top = 0, absolute = 0;
  for (int64_t k = 0; k < len; k++) absolute += std::fabs(H[k]);
  for (int32_t i = 0; i < nd; i++) top = std::max(top, residual[(size_t)i] = H[at(i, i)]);
  const double tol = 1e-12 * top;
  int32_t r = 0;
  for (; r < q; r++) {
    int32_t j = -1;
    double d = tol;
    for (int32_t i = 0; i < nd; i++)
      if (residual[(size_t)i] > d) d = residual[(size_t)(j = i)];
    if (j < 0) break;
    double* a = &A[(size_t)r * nd];
    const double s = 1 / std::sqrt(d);
    for (int32_t i = 0; i < nd; i++) {
      double v = H[at(i, j)];
      for (int32_t k = 0; k < r; k++) v -= A[(size_t)k * nd + i] * A[(size_t)k * nd + j];
      a[i] = v * s;
    }
    for (int32_t i = 0; i < nd; i++) residual[(size_t)i] -= a[i] * a[i];
    residual[(size_t)j] = 0;
  }
  for (int32_t i = 0; i < nd; i++)
    if (std::fabs(residual[(size_t)i]) > tol) return false;
  std::vector<double> MA((size_t)p * std::max(r, 1));
  for (int32_t i = 0; i < p; i++)
    for (int32_t k = 0; k < r; k++) {
      double d = 0;
      for (int32_t l = 0; l < nd; l++) d += M[(int64_t)i * nd + l] * A[(size_t)k * nd + l];
      MA[(size_t)i * r + k] = d;
    }
  const double roundoff = absolute / (double)len * 1.110223024625157e-13;
  for (int32_t i = 0; i < p; i++) {
    for (int32_t j = 0; j <= i; j++) {
      double d = 0;
      for (int32_t k = 0; k < r; k++) d += MA[(size_t)i * r + k] * MA[(size_t)j * r + k];
      R[(int64_t)i * (i + 1) / 2 + j] = d;
    }
    double c = 0;
    for (int32_t l = 0; l < nd; l++) c += std::fabs(M[(int64_t)i * nd + l]);
    c /= nd;
    double& d = R[(int64_t)i * (i + 3) / 2];
    if (roundoff * c * c > d) d = 0;
  }
  return true;
}

// The header's trailing name replaced by the effect label, "*" and the name.
void preprocess(char* header, const char* trailing, const std::string& label, const char* name) {
  std::string h(header);
  const size_t t = std::strlen(trailing);
  if (h.size() >= t && h.compare(h.size() - t, t, trailing) == 0) h.resize(h.size() - t);
  h += label;
  if (name && *name) h += std::string("*") + name;
  if (h.size() > 499) h.resize(499);
  std::memcpy(header, h.c_str(), h.size() + 1);
}

std::string hypothesisName(const std::string& label, const char* name) {
  std::string n = label;
  if (name && *name) n += std::string("*") + name;
  if (n.size() > 47) n.resize(47);
  return n;
}

void sphericityTable(KtlContext* ctx, const double* EM, const double* Eo, int32_t p, double nu) {
  KtlTableRec* rec = ctx->tables;
  const std::string sources[2] = {vepgstr(vepmsg(172, 97)), vepgstr(vepmsg(172, 98))};
  const int32_t width = (int32_t)std::max(sources[0].size(), sources[1].size());
  VepCountedText source{0, ""};
  double df, mauchly, chisq, prob;
  ktltsu(rec, "Sphericity", 374);
  ktltac(rec, &source, width, "Source");
  ktltad(rec, &df, "DF", 8, 0);
  ktltad(rec, &mauchly, "Mauchly", 9, 99);
  ktltad(rec, &chisq, "ChiSq", 9, 99);
  ktltad(rec, &prob, "ProbChiSq");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Sphericity");
  const double* mats[2] = {EM, Eo};
  for (int k = 0; k < 2; k++) {
    const KtlSphericityRow row = ktlRepSphericity(mats[k], p, nu);
    source.length = (int64_t)sources[k].size();
    source.text = sources[k].c_str();
    df = row.df;
    mauchly = row.mauchly;
    chisq = row.chisq;
    prob = row.p;
    ktltput(rec);
  }
  ktltcls(rec);
}

// The error SSCP of the effect, its partial correlations and the sphericity tests.
void ktlprte(KtlRepeated* r, MultTestRequest* req, const double* EM, const double* Eo) {
  KtlContext* ctx = r->ctx;
  if (!r->print) return;
  const int32_t p = req->p;
  const std::vector<std::string> legends = ktlrleg(r->factors, r->mask);
  char text[1200];
  const int64_t n = xpmstr(text, sizeof text - 1, 172, legends.size() == 1 ? 387 : 388, req->errorHeader,
                           ktlRepJoinLegends(legends).c_str());
  text[std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof text - 1))] = 0;
  const char* title = text;
  void* group = ktlManGroup(ctx, "Error", title);
  const int32_t w = std::max(req->nameLength, 12);
  std::vector<char> names((size_t)p * w, ' ');
  for (int32_t i = 0; i < p; i++)
    std::memcpy(&names[(size_t)i * w], req->names + (int64_t)i * req->nameLength, (size_t)req->nameLength);
  KtlMatrixLayer layer{EM, "sb", nullptr};
  ktlMatrixTable(ctx, "ErrorSSCP", 335, "Anvo.KTL.ErrorSSCP", p, p, names.data(), w, names.data(), w, &layer, 1, title,
                 nullptr, "ErrorEffect", req->errorHeader);
  if (p > 1) {
    std::vector<double> scratch((size_t)p * (p + 1) / 2), sd((size_t)p);
    ktlpcor(ctx, EM, scratch.data(), sd.data(), p, 1, names.data(), req->errorDf, w);
    if (req->errorDf >= p) sphericityTable(ctx, EM, Eo, p, req->errorDf);
    else ktltnote(ctx->tables, 82);
  }
  ktltgcls(ctx->tables, group);
}

}  // namespace

void WithinSubjTests(KtlRepeated* r, const std::vector<double>& M, int32_t p, const std::vector<std::string>& names) {
  KtlContext* ctx = r->ctx;
  const ParsedStatement* s = r->s;
  const ZktPass* pass = &ctx->pass;
  const int32_t nd = r->nd;
  const bool summary = ktlRepSummary(s), noM = ktlRepNoM(s), noU = ktlRepNoU(s);
  const int64_t ndLen = (int64_t)nd * (nd + 1) / 2, len = (int64_t)p * (p + 1) / 2;
  const int32_t big = std::max(p, nd);

  std::vector<double> Mo = M, work((size_t)9 * big + 8);
  zorth(Mo.data(), p, nd, work.data());

  // Names of the transformed variables, blank-padded to one width.
  int32_t width = 1;
  for (const std::string& n : names) width = std::max<int32_t>(width, (int32_t)n.size());
  std::vector<char> nameSlots((size_t)p * width, ' ');
  for (int32_t i = 0; i < p; i++) std::memcpy(&nameSlots[(size_t)i * width], names[(size_t)i].data(), names[(size_t)i].size());

  std::vector<double> H((size_t)ndLen), T((size_t)ndLen), scratch((size_t)ndLen), E((size_t)len), Eo((size_t)len);
  std::vector<double> V((size_t)p * p), theta((size_t)p), totalCov((size_t)len);
  std::vector<char> canNames((size_t)p * 8 + 8);
  int32_t records = 1 + (pass->lastEffect - pass->firstEffect + 1) + 2 * ctx->contrastListCount;
  for (int32_t k = 0; k < ctx->testListCount; k++) records += 1 + ctx->testList[k]->effectCount;
  std::vector<double> diagonals((size_t)records * p);
  const std::vector<std::string> legends = ktlrleg(r->factors, r->mask);
  const std::string legend = ktlRepJoinLegends(legends);
  MultTestRequest req{};
  req.flags = KTL_MT_WITHIN;
  if (summary) req.flags |= KTL_MT_SUMMARY;
  if (!noM) req.flags |= KTL_MT_MULTIVARIATE;
  if (ktlRepPrintH(s) && r->print) req.flags |= KTL_MT_PRINT_H;
  if (ktlRepPrintRV(s)) req.flags |= KTL_MT_ROOTS;
  if (!r->totalCov.empty()) {
    req.flags |= KTL_MT_CANONICAL;
    ktlrmqf(r->totalCov.data(), M.data(), nd, p, totalCov.data(), work.data());
  }
  req.exact = ktlRepExact(s) ? 1 : 0;
  req.p = p;
  req.nd = nd;
  req.M = M.data();
  req.H = H.data();
  req.scratch = scratch.data();
  req.E = E.data();
  req.T = T.data();
  req.V = V.data();
  req.theta = theta.data();
  req.work = work.data();
  req.canNames = canNames.data();
  req.totalCov = totalCov.data();
  req.names = nameSlots.data();
  req.nameLength = width;
  req.legend = legend.c_str();
  req.legendCount = (int32_t)legends.size();
  req.summary = diagonals.data();
  req.summaryCapacity = records;

  int32_t etype = 0;
  ktlrmss(ctx, KTL_RMSS_ERROR, -1, &etype, &req);
  // With orthonormal rows (POLYNOMIAL factors) E_M is the orthonormal error
  // and the univariate sum of squares the trace of M H M', which the
  // multivariate tests use as well: H is transformed once.
  bool orthonormal = true;
  for (int32_t i = 0; i < p && orthonormal; i++)
    for (int32_t j = 0; j <= i; j++) {
      double d = 0;
      for (int32_t k = 0; k < nd; k++) d += M[(size_t)i * nd + k] * M[(size_t)j * nd + k];
      if (std::fabs(d - (i == j ? 1 : 0)) > 1e-12) orthonormal = false;
    }
  ktlrmqf(ctx->errorSSCP, M.data(), nd, p, E.data(), work.data());
  if (orthonormal) Eo = E;
  else if (!orthonormalError(ctx->errorSSCP, E.data(), M.data(), Mo.data(), p, nd, Eo.data()))
    ktlrmqf(ctx->errorSSCP, Mo.data(), nd, p, Eo.data(), work.data());
  SummaryEffectRecord sum;
  sum.mask = r->mask;
  sum.p = p;
  sum.names = names;
  if (summary) GetDiag(E.data(), p, req.summary + (int64_t)req.summaryCount++ * p);

  UnivariateEffectRecord rec;
  rec.p = p;
  rec.label = r->label;
  double t = 0;
  for (int32_t i = 0; i < p; i++) t += Eo[(size_t)i * (i + 3) / 2];
  rec.gg = ktlRepGGEpsilon(Eo.data(), p);
  rec.sse = std::max(t, 0.0);

  const bool W = !noM || summary;
  void* manova = nullptr;
  void* model = nullptr;
  if (r->print && (W || ktlRepPrintE(s))) {
    manova = ktltgrp(ctx->tables, "MANOVA", 370, -1);
    model = ktltgrp(ctx->tables, "Model", 371, -1);
  }
  if (ktlRepPrintE(s)) ktlprte(r, &req, E.data(), Eo.data());
  const double nu = req.errorDf;
  // Otherwise through (M M')^-1: H is transformed once here as well.
  std::vector<double> C;
  const bool gram = !orthonormal && rowGramInverse(M.data(), p, nd, &C);
  auto hypothesisSS = [&]() {
    if (!orthonormal && !gram) return univariateSS(H.data(), Mo.data(), p, nd);
    // The orthonormal path keeps the product, whose sums the reference
    // outputs were written from.
    if (orthonormal || !lowRankTransform(H.data(), M.data(), p, nd, req.q, scratch.data()))
      ktlrmqf(H.data(), M.data(), nd, p, scratch.data(), work.data());
    std::memcpy(H.data(), scratch.data(), sizeof(double) * (size_t)len);
    req.flags |= KTL_MT_TRANSFORMED;
    double t = 0;
    if (orthonormal)
      for (int32_t i = 0; i < p; i++) t += H[(size_t)i * (i + 3) / 2];
    else
      t = traceProduct(C, H.data(), p);
    return std::max(t, 0.0);
  };
  auto readHypothesis = [&](int32_t request, int32_t subject, int32_t* type) {
    req.flags &= (uint8_t)~KTL_MT_TRANSFORMED;
    ktlrmss(ctx, request, subject, type, &req);
  };
  // The hypothesis SSCP of model effect e under a type into the request, its
  // header and name after the effect label; returns its univariate sum of squares.
  std::string hn;
  auto effectHypothesis = [&](int32_t e, int32_t type) {
    const char* en = ctx->pass.model->effects[e - pass->firstEffect].name;
    const char* name = e == 0 ? "" : (en ? en : "");
    readHypothesis(KTL_RMSS_EFFECT, e, &type);
    preprocess(req.hypothesisHeader, en && e != 0 ? en : "Intercept", r->label, name);
    hn = hypothesisName(r->label, name);
    req.hypothesisName = hn.c_str();
    return hypothesisSS();
  };
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const char* en = ctx->pass.model->effects[e - pass->firstEffect].name;
    const char* name = e == 0 ? "" : (en ? en : "");
    const double u = effectHypothesis(e, r->htype);
    if (!noU) rec.slots.push_back(u);
    sum.rows.push_back({0, e == 0 ? "Mean" : name, (double)req.q, req.summaryCount});
    if (W) ktlrma(ctx, &req);
    req.E = E.data();
    req.errorDf = nu;
  }
  if (model) ktltgcls(ctx->tables, model);
  void* contrasts = r->print && W && ctx->contrastListCount > 0 ? ktltgrp(ctx->tables, "Contrasts", 317, -1) : nullptr;
  for (int32_t k = 1; k <= ctx->contrastListCount; k++) {
    const KtlContrastResult* c = ctx->contrastList[k - 1];
    if (c->errorEffect >= 0) continue;
    int32_t type = 5;
    readHypothesis(KTL_RMSS_CONTRAST, k, &type);
    preprocess(req.hypothesisHeader, c->label, r->label, c->label);
    hn = hypothesisName(r->label, c->label);
    req.hypothesisName = hn.c_str();
    const double u = hypothesisSS();
    if (!noU) rec.slots.push_back(u);
    sum.rows.push_back({1, c->label, (double)req.q, req.summaryCount});
    if (W) ktlrma(ctx, &req);
  }
  if (contrasts) ktltgcls(ctx->tables, contrasts);
  // An error effect of its own: its SSCP transformed, the header naming it
  // after the effect label.
  auto otherError = [&](int32_t effect, int32_t kind) {
    int32_t t = kind;
    ktlrmss(ctx, KTL_RMSS_ERROR, effect, &t, &req);
    const char* en = ctx->pass.model->effects[effect - pass->firstEffect].name;
    preprocess(req.errorHeader, en ? en : "Intercept", r->label, en ? en : "");
    ktlrmqf(T.data(), M.data(), nd, p, E.data(), work.data());
    double trace = 0;
    if (orthonormal || gram) {
      trace = orthonormal ? 0 : traceProduct(C, E.data(), p);
      for (int32_t i = 0; i < p && orthonormal; i++) trace += E[(size_t)i * (i + 3) / 2];
      return trace;
    }
    std::vector<double> Eo2 = E;
    ktlrmqf(T.data(), Mo.data(), nd, p, Eo2.data(), work.data());
    for (int32_t i = 0; i < p; i++) trace += Eo2[(size_t)i * (i + 3) / 2];
    return trace;
  };
  void* tests = r->print && W && ctx->testListCount > 0 ? ktltgrp(ctx->tables, "Tests", 372, -1) : nullptr;
  for (int32_t k = 0; k < ctx->testListCount; k++) {
    const KtlTestRequest* t = ctx->testList[k];
    std::vector<double> slots;
    if (t->errorEffect >= 0) {
      slots.push_back(otherError(t->errorEffect, t->errorKind));
      int32_t errorRecord = -1;
      if (summary) {
        errorRecord = req.summaryCount;
        GetDiag(E.data(), p, req.summary + (int64_t)req.summaryCount++ * p);
      }
      for (int32_t h = 0; h < t->effectCount; h++) {
        const int32_t e = t->effects[h];
        slots.push_back(effectHypothesis(e, t->hypothesisKind));
        KtlManovaSummaryRow row{3, e == 0 ? "Mean" : ctx->pass.model->effects[e - pass->firstEffect].name,
                                (double)req.q, req.summaryCount};
        row.errorRecord = errorRecord;
        row.errorDf = req.errorDf;
        row.errorKind = t->errorKind;
        row.errorName = ctx->pass.model->effects[t->errorEffect - pass->firstEffect].name;
        row.hypothesisType = t->hypothesisKind;
        sum.rows.push_back(row);
        if (W) ktlrma(ctx, &req);
      }
    }
    rec.testSlots.push_back(slots);
  }
  if (tests) ktltgcls(ctx->tables, tests);
  bool anyAlt = false;
  for (int32_t k = 0; k < ctx->contrastListCount; k++) anyAlt = anyAlt || ctx->contrastList[k]->errorEffect >= 0;
  void* alt = r->print && W && anyAlt ? ktltgrp(ctx->tables, "AltErrContrasts", 342, -1) : nullptr;
  for (int32_t k = 1; k <= ctx->contrastListCount && anyAlt; k++) {
    const KtlContrastResult* c = ctx->contrastList[k - 1];
    if (c->errorEffect < 0) continue;
    const double errorSS = otherError(c->errorEffect, c->errorKind);
    int32_t type = 5;
    readHypothesis(KTL_RMSS_CONTRAST, k, &type);
    preprocess(req.hypothesisHeader, c->label, r->label, c->label);
    hn = hypothesisName(r->label, c->label);
    req.hypothesisName = hn.c_str();
    rec.altSlots.push_back({errorSS, hypothesisSS()});
    KtlManovaSummaryRow row{2, c->label, (double)(int64_t)c->df, 0};
    row.errorDf = req.errorDf;
    row.errorKind = c->errorKind;
    row.errorName = ctx->pass.model->effects[c->errorEffect - pass->firstEffect].name;
    if (summary) {
      row.errorRecord = req.summaryCount;
      GetDiag(E.data(), p, req.summary + (int64_t)req.summaryCount++ * p);
    }
    row.record = req.summaryCount;
    sum.rows.push_back(row);
    if (W) ktlrma(ctx, &req);
  }
  if (alt) ktltgcls(ctx->tables, alt);
  if (manova) ktltgcls(ctx->tables, manova);
  if (!noU) r->univariate.push_back(rec);
  if (summary) {
    sum.values.assign(diagonals.begin(), diagonals.begin() + (int64_t)req.summaryCount * p);
    r->summary.push_back(sum);
  }
}
