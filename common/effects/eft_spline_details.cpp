// Detail tables of spline effects: the knots of every variable (per scale of
// a multiscale spline) and, per variable, the support of each B-spline
// column or the power and break knot of each truncated-power column.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "eft_detail_output.h"
#include "eft_details_internal.h"
#include "qor/effects/spline_control.h"

namespace {

using eftout::Alloc;
using eftout::Free;

// The spline effects of one statement: the first of each scale and the
// knots of each variable there.
struct SplineScales {
  const LevelizeModel* m;
  const LevelizeEft* eft;
  int32_t variables;
  int32_t first, last;  // scales (one block, 0, when not multiscale)
  bool multiscale;

  SplineScales(const LevelizeModel* model, const LevelizeEft* e) : m(model), eft(e) {
    const SplineControl* s = e->spline;
    variables = e->variableCount > 0 ? e->variableCount : e->contCount;
    multiscale = s->knotMethod == QOR_KNOT_MULTISCALE;
    first = multiscale ? s->startScale : 0;
    last = multiscale ? s->endScale : 0;
  }
  // The scale's first constructed effect: split pieces of scale g take
  // d + 2^g + 1 places, unsplit ones one.
  const LevelizeEft* FirstOfScale(int32_t g) const {
    const SplineControl* s = eft->spline;
    const LevelizeEft* f = eft;
    if (eft->pieceCount < 2) return f;
    for (int32_t h = first; h < g; h++) f += s->split ? s->degree + ((int32_t)1 << h) + 1 : 1;
    return f;
  }
  const double* Knots(int32_t g, int32_t j) const {
    if (eft->pieceCount < 2) return eft->spline->knots[j];
    const LevelizeEft* f = FirstOfScale(g) + (int64_t)j * (eft->pieceCount / variables);
    return f->spline->knots[0];
  }
  int32_t KnotCount(int32_t g) const { return FirstOfScale(g)->spline->knotCounts[0]; }
  const QorVarDesc* Variable(int32_t j) const {
    const int32_t var = eft->pieceCount < 2 ? eft->contVars[j]
                                            : (eft + (int64_t)j * (eft->pieceCount / variables))->contVars[0];
    return m->contVars[var].hostVar;
  }
  const LevelizeClassVar& VariableRecord(int32_t j) const {
    const int32_t var = eft->pieceCount < 2 ? eft->contVars[j]
                                            : (eft + (int64_t)j * (eft->pieceCount / variables))->contVars[0];
    return m->contVars[var];
  }
};

VepText* BasisHeader(const SplineScales& sc, int32_t j) {
  const LevelizeEft* e = sc.eft;
  if (sc.variables < 2) return vepmsgs(848, 901, e->primaryNameLength, e->primaryName);
  return vepmsgs(848, 902, eftout::VariableName(sc.Variable(j)), e->primaryNameLength, e->primaryName);
}

void TPFSplineDetails(void* root, const SplineScales& sc, int32_t j) {
  const SplineControl* s = sc.eft->spline;
  static const char kTemplate[] = "Anvo.RIZEDAZUV.TPFSplineDetails";
  VepText* variable = eftout::VariableName(sc.Variable(j));
  VepText* header = BasisHeader(sc, j);
  void* t = eftout::CreateTable(root, "data", "TPFSplineDetails", variable, header, kTemplate);
  VepText* cellVariable = variable;
  int32_t column = 0, power = 0;
  double knot = qorMissing();
  eftout::AddTyped(t, VEP_COL_TEXT, "Variable", &cellVariable);
  eftout::AddTyped(t, VEP_COL_INT32, "Column", &column);
  eftout::AddTyped(t, VEP_COL_INT32, "Power", &power);
  eftout::AddTyped(t, VEP_COL_DOUBLE, "BreakKnot", &knot, sc.Variable(j));
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, nullptr, kTemplate);
  const int32_t d = s->degree;
  if (s->polynomialPart == 2) {
    column = 1;
    eftout::EmitRow(t);
  }
  if (s->polynomialPart >= 1) {
    const int32_t top = s->natural ? 1 : d;
    for (int32_t p = 1; p <= top; p++) {
      power = p;
      column++;
      eftout::EmitRow(t);
    }
  }
  const double* knots = sc.Knots(0, j);
  const int32_t K = sc.KnotCount(0);
  const int32_t shown = s->natural ? (K > 2 ? K - 2 : 0) : K;
  power = d;
  double previous = DBL_MAX;
  for (int32_t i = 0; i < shown; i++) {
    power = knots[i] != previous ? d : (power > 0 ? power - 1 : 0);
    previous = knots[i];
    knot = knots[i];
    column++;
    eftout::EmitRow(t);
  }
  eftout::CloseAndRelease(root, t, instance);
}

}  // namespace

extern "C" {

void zlevPrintSplineKnots(void* root, LevelizeModel* m, LevelizeEft* eft) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.SplineKnots";
  const SplineControl* s = eft->spline;
  const SplineScales sc(m, eft);
  const int32_t d = s->degree;
  VepText* header = vepmsgs(848, 900, eft->primaryNameLength, eft->primaryName);
  void* t = eftout::CreateTable(root, "data", "SplineKnots", vepmsg(848, 903), header, kTemplate);
  int32_t knotNumber = 0, scale = 0, scaleKnot = 0, boundary = 0;
  char control = ' ';
  double* values = static_cast<double*>(Alloc(8 * (int64_t)sc.variables));
  eftout::AddTyped(t, VEP_COL_INT32, "KnotNumber", &knotNumber);
  if (sc.multiscale) {
    eftout::AddTyped(t, VEP_COL_INT32, "Scale", &scale);
    eftout::AddTyped(t, VEP_COL_INT32, "ScaleKnotNumber", &scaleKnot);
  }
  if (s->basis == QOR_BASIS_BSPLINE) eftout::AddTyped(t, VEP_COL_INT32, "Boundary", &boundary);
  for (int32_t j = 0; j < sc.variables; j++) {
    eftout::Column v;
    v.type = VEP_COL_DOUBLE;
    v.name = eftout::VariableName(sc.Variable(j));
    v.bound = &values[j];
    v.variable = sc.Variable(j);
    v.templateColumn = "Variable";
    eftout::AddColumn(t, v);
  }
  eftout::AddTyped(t, VEP_COL_CHAR1, "Control", &control);
  eftout::EndColumns(t);
  void* instance = eftout::Register(root, t, header, nullptr, kTemplate);
  for (int32_t g = sc.first; g <= sc.last; g++) {
    const int32_t K = sc.KnotCount(g);
    for (int32_t i = 0; i < K; i++) {
      knotNumber++;
      scale = g;
      scaleKnot = i + 1;
      boundary = (i < d || i >= K - d || (d == 0 && i == K - 1)) ? 1 : 0;
      control = (i == 0 && g > sc.first) ? '-' : ' ';
      for (int32_t j = 0; j < sc.variables; j++) values[j] = sc.Knots(g, j)[i];
      eftout::EmitRow(t);
    }
  }
  eftout::CloseAndRelease(root, t, instance);
  Free(values);
}

void zlevPrintBSplineDetails(void* root, LevelizeModel* m, LevelizeEft* eft) {
  static const char kTemplate[] = "Anvo.RIZEDAZUV.BSplineDetails";
  const SplineControl* s = eft->spline;
  const SplineScales sc(m, eft);
  const int32_t d = s->degree;
  const int32_t e = d > 1 ? d : 1;
  // Width of the support texts: room for two knot numbers of the last scale.
  const int32_t lastColumns = sc.KnotCount(sc.last) - e + 1;
  const int32_t width = (int32_t)(3 + 2 * std::log10(lastColumns + 0.5));
  char* text = static_cast<char*>(Alloc(width + 32));
  for (int32_t j = 0; j < sc.variables; j++) {
    VepText* variable = eftout::VariableName(sc.Variable(j));
    VepText* header = BasisHeader(sc, j);
    void* t = eftout::CreateTable(root, "data", "BSplineDetails", variable, header, kTemplate);
    VepText* cellVariable = variable;
    int32_t column = 0, scale = 0, scaleColumn = 0, start = 0, end = 0;
    double left = 0, right = 0;
    char control = ' ';
    eftout::AddTyped(t, VEP_COL_TEXT, "Variable", &cellVariable);
    eftout::AddTyped(t, VEP_COL_INT32, "Column", &column);
    if (sc.multiscale) {
      eftout::AddTyped(t, VEP_COL_INT32, "Scale", &scale);
      eftout::AddTyped(t, VEP_COL_INT32, "ScaleColumn", &scaleColumn);
    }
    eftout::AddTyped(t, VEP_COL_DOUBLE, "Left", &left, sc.Variable(j));
    eftout::AddTyped(t, VEP_COL_DOUBLE, "Right", &right, sc.Variable(j));
    eftout::Column c;
    c.type = VEP_COL_FIXED_CHARS;
    c.name = veptxt("SupportingKnots", -1);
    c.charLength = width;
    c.bound = text;
    eftout::AddColumn(t, c);
    eftout::AddTyped(t, VEP_COL_INT32, "StartKnot", &start);
    eftout::AddTyped(t, VEP_COL_INT32, "endKnot", &end);
    eftout::AddTyped(t, VEP_COL_CHAR1, "Control", &control);
    eftout::EndColumns(t);
    void* instance = eftout::Register(root, t, header, nullptr, kTemplate);
    const LevelizeClassVar& record = sc.VariableRecord(j);
    for (int32_t g = sc.first; g <= sc.last; g++) {
      const int32_t K = sc.KnotCount(g);
      const double* V = sc.Knots(g, j);
      const int32_t columns = K - e + 1;
      for (int32_t k = 0; k < columns; k++) {
        const bool lastColumn = k == columns - 1;
        column++;
        scale = g;
        scaleColumn = k + 1;
        std::memset(text, ' ', (size_t)width);
        char buffer[32];
        if (d >= 1) {
          start = k > 1 ? k : 1;
          end = lastColumn ? k + d : k + d + 1;
          left = V[k > 0 ? k - 1 : 0];
          right = lastColumn ? V[k + d - 1] : V[k + d];
          std::snprintf(buffer, sizeof buffer, "%d-%d", start, end);
        } else {
          start = k;
          end = k + 1;
          right = V[k];
          if (k >= 1) {
            left = V[k - 1];
            std::snprintf(buffer, sizeof buffer, "%d-%d", k, k + 1);
          } else {
            left = record.center - record.halfRange;
            std::snprintf(buffer, sizeof buffer, " -%d", 1);
          }
        }
        const size_t n = std::strlen(buffer);
        std::memcpy(text, buffer, n < (size_t)width ? n : (size_t)width);
        control = (k == 0 && g > sc.first) ? '-' : ' ';
        eftout::EmitRow(t);
      }
    }
    eftout::CloseAndRelease(root, t, instance);
  }
  Free(text);
}

void zlevPrintSplineBasisTables(void* root, LevelizeModel* m, LevelizeEft* eft) {
  void* group = eftout::OpenGroup(root, veptxt("BasisDetails", -1), 0, vepmsg(848, 904));
  if (eft->spline->basis == QOR_BASIS_BSPLINE) {
    zlevPrintBSplineDetails(root, m, eft);
  } else {
    const SplineScales sc(m, eft);
    for (int32_t j = 0; j < sc.variables; j++) TPFSplineDetails(root, sc, j);
  }
  eftout::CloseObject(group);
}

}  // extern "C"
