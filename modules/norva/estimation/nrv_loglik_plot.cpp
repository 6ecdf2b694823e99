// Likelihood plots of the PARMS grid: a hidden data table of the profile per
// plot, then the graph request naming it.
#include "estimation/nrv_loglik_plot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/nrv_context.h"

namespace {

ObjectMethodArg textArg(uint16_t attribute, const char* text) {
  return vepArgText(attribute, veptxt(text, (int64_t)std::strlen(text)));
}

std::string message(int32_t number, const char* a, const char* b) {
  char buf[512];
  int64_t n = b ? xpmstr(buf, sizeof buf, 337, number, a, b) : xpmstr(buf, sizeof buf, 337, number, a);
  if (n < 0) n = 0;
  if (n > (int64_t)sizeof buf) n = sizeof buf;
  return std::string(buf, (size_t)n);
}

// The parameter as the CovParms table names it.
std::string parameterLabel(NrvContext* ctx, int32_t i) {
  if (!ctx->nameBuf || ctx->nameWidth <= 0) return "CovP" + std::to_string(i + 1);
  NrvNameState st{};
  int32_t len = 0;
  for (int32_t k = 0; k <= i; ++k) len = nrvnamc(ctx, k, ctx->nameBuf, &st);
  std::string s(ctx->nameBuf, (size_t)(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() > 128) s.resize(128);
  return s.empty() ? "CovP" + std::to_string(i + 1) : s;
}

}  // namespace

void GetGraphData(const double* grid, int32_t P, int32_t width, int32_t i, int32_t j, int32_t,
                  int32_t* counts, NrvTableRec* table, double* cells) {
  std::vector<double> rows(3 * (size_t)P);
  std::vector<int32_t> work(P);
  int32_t n = nrvGridProfile(grid, P, width, i, j, rows.data(), work.data());
  const int32_t N = width - 1;
  for (int32_t r = 0; r < n; ++r) {
    cells[0] = rows[3 * r];
    if (j < 0) {
      cells[1] = rows[3 * r + 1];
    } else {
      cells[2] = rows[3 * r + 1];
      cells[1] = rows[3 * r + 2];
    }
    if (table) nrvtput(table);
  }
  if (j < 0)
    counts[i] += n;
  else
    counts[N + 1] = n;
  if (table) nrvtcls(table);
}

void LogLikePlot(NrvContext* ctx, const double* grid, int32_t P) {
  NrvTableRec* rec = ctx->tableRec;
  if (!rec || !rec->manager || P <= 1) return;
  const int32_t width = ctx->residualMethod >= 2 ? ctx->nCovParmsAll + 1 : ctx->nCovParms + 1;
  const int32_t N = width - 1;
  const bool reml = ctx->estMethod == 0;
  const char* objName = reml ? "M2ResLogLike" : "M2LogLike";

  ObjectMethodArg open[] = {vepArgObject(VEP_A_CREATED, nullptr), textArg(VEP_A_NAME, "Likelihood"),
                            vepArgText(VEP_A_LABEL, vepmsg(0, 1037))};
  nrvTableCall(rec->manager, VEP_M_OPEN_GROUP, 3, open);
  void* group = vepArgObjectOut(open[0]);

  std::vector<int32_t> counts(N + 2, 0);
  std::vector<std::string> labels(N);
  for (int32_t i = 0; i < N; ++i) labels[i] = parameterLabel(ctx, i);
  double cells[3];
  char xName[24], yName[24];

  // Builds the hidden data table of one profile and returns its kept handle.
  auto dataTable = [&](int32_t i, int32_t j, void** kept) {
    std::snprintf(xName, sizeof xName, "CovPi%d", i + 1);
    nrvtsu(rec, "LikPlt", 6, "LikPlt", -1);
    nrvtadg(rec, &cells[0], nullptr, 573, i + 1, xName, "CovP");
    nrvtad(rec, &cells[1], reml ? 114 : 115, objName);
    if (j >= 0) {
      std::snprintf(yName, sizeof yName, "CovPj%d", j + 1);
      nrvtadg(rec, &cells[2], nullptr, 573, j + 1, yName, "CovP");
    }
    nrvtini(rec);
    ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, rec->currentTable),
                           textArg(VEP_A_TEMPLATE, "Anvo.Norva.ParmSearch"), vepArgFlag(VEP_A_HIDDEN, 1),
                           vepArgHandleSlot(VEP_A_OUTPUT_PATH, kept)};
    nrvTableCall(rec->manager, VEP_M_REGISTER, 5, a);
    rec->registration = vepArgObjectOut(a[0]);
    GetGraphData(grid, P, width, i, j, ctx->estMethod, counts.data(), rec, cells);
  };

  int32_t plots = 0;
  for (int32_t i = 0; i < N; ++i) {
    void* kept = nullptr;
    dataTable(i, -1, &kept);
    if (counts[i] <= 1) continue;
    std::string title = message(1064, labels[i].c_str(), nullptr);
    std::string label = message(1038, labels[i].c_str(), nullptr);
    char name[24];
    std::snprintf(name, sizeof name, "Objective%d", ++plots);
    std::snprintf(xName, sizeof xName, "CovPi%d", i + 1);
    void* slot = &kept;
    ObjectMethodArg g[] = {textArg(VEP_A_NAME, name),
                           textArg(VEP_A_LABEL, label.c_str()),
                           textArg(VEP_A_TEMPLATE, "Anvo.Norva.Graphics.Objective"),
                           vepArgList(VEP_A_DATA_OBJECTS, 1, &slot),
                           textArg(VEP_A_DYN_NAME, "_TITLE"), textArg(VEP_A_VALUE, title.c_str()),
                           textArg(VEP_A_DYN_NAME, "_OBJFUN"), textArg(VEP_A_VALUE, objName),
                           textArg(VEP_A_DYN_NAME, "_OBJFUNBEST"), vepArgDouble(VEP_A_VALUE, ctx->m2LogLikeStart),
                           textArg(VEP_A_DYN_NAME, "_COVP0"), textArg(VEP_A_VALUE, xName),
                           textArg(VEP_A_DYN_NAME, "_XLABEL0"), textArg(VEP_A_VALUE, labels[i].c_str())};
    nrvTableCall(group, VEP_M_GRAPH, (int32_t)(sizeof g / sizeof g[0]), g);
  }

  int32_t many = 0;
  for (int32_t i = 0; i < N; ++i) many += counts[i] > 3;
  int32_t contours = 0;
  if (many >= 2)
    for (int32_t i = 0; i < N; ++i)
      for (int32_t j = i + 1; j < N; ++j) {
        if (counts[i] <= 3 || counts[j] <= 3) continue;
        void* kept = nullptr;
        dataTable(i, j, &kept);
        if (counts[N + 1] <= 11) continue;
        std::string title = message(1065, labels[i].c_str(), labels[j].c_str());
        std::string label = message(1039, labels[i].c_str(), labels[j].c_str());
        char name[24];
        std::snprintf(name, sizeof name, "ObjContour%d", ++contours);
        std::snprintf(xName, sizeof xName, "CovPi%d", i + 1);
        std::snprintf(yName, sizeof yName, "CovPj%d", j + 1);
        void* slot = &kept;
        ObjectMethodArg g[] = {textArg(VEP_A_NAME, name),
                               textArg(VEP_A_LABEL, label.c_str()),
                               textArg(VEP_A_TEMPLATE, "Anvo.Norva.Graphics.ObjContour"),
                               vepArgList(VEP_A_DATA_OBJECTS, 1, &slot),
                               textArg(VEP_A_DYN_NAME, "_TITLE"), textArg(VEP_A_VALUE, title.c_str()),
                               textArg(VEP_A_DYN_NAME, "_OBJFUN"), textArg(VEP_A_VALUE, objName),
                               textArg(VEP_A_DYN_NAME, "_X0"), textArg(VEP_A_VALUE, xName),
                               textArg(VEP_A_DYN_NAME, "_XLABEL0"), textArg(VEP_A_VALUE, labels[i].c_str()),
                               textArg(VEP_A_DYN_NAME, "_Y0"), textArg(VEP_A_VALUE, yName),
                               textArg(VEP_A_DYN_NAME, "_YLABEL0"), textArg(VEP_A_VALUE, labels[j].c_str())};
        nrvTableCall(group, VEP_M_GRAPH, (int32_t)(sizeof g / sizeof g[0]), g);
      }
  vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
}
