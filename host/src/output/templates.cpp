// The template registry and the look of columns under a template.
#include "output/templates.h"

#include "qor/status.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace qor::host {

namespace {
// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
std::string lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = (char)std::tolower((unsigned char)c);
  return r;
}

// The mutex covers lookups and insertions in the map. Entries are never erased and std::map does
// not move its nodes, so a pointer handed out by findTemplate stays valid while other paths are
// added.
struct Registry {
  std::mutex lock;
  std::map<std::string, TableTemplate> byPath;  // key: lower-case path
};

// Titles of the tables the procedures print; columns get the common formats below.
const struct {
  // Appended to each root in registry() to form the full path, so it is spelled without a leading
  // dot.
  const char* leaf;
  const char* title;
} kTitles[] = {
    {"ModelInfo", "Model Information"},
    {"ClassLevels", "Class Level Information"},
    {"Dimensions", "Dimensions"},
    {"NObs", "Number of Observations"},
    {"NObsNotitle", "Number of Observations"},
    {"NObsTitle", "Number of Observations"},
    {"IterHistory", "Iteration History"},
    {"ConvergenceStatus", "Convergence Status"},
    {"CovParms", "Covariance Parameter Estimates"},
    {"FitStatistics", "Fit Statistics"},
    {"InfoCrit", "Information Criteria"},
    {"LRT", "Null Model Likelihood Ratio Test"},
    {"SolutionF", "Solution for Fixed Effects"},
    {"SolutionR", "Solution for Random Effects"},
    {"Tests1", "Type 1 Tests of Fixed Effects"},
    {"Tests2", "Type 2 Tests of Fixed Effects"},
    {"Tests3", "Type 3 Tests of Fixed Effects"},
    {"HLM1", "Type 1 Hotelling-Lawley-McKeon Statistics"},
    {"HLM2", "Type 2 Hotelling-Lawley-McKeon Statistics"},
    {"HLM3", "Type 3 Hotelling-Lawley-McKeon Statistics"},
    {"HLPS1", "Type 1 Hotelling-Lawley-Pillai-Samson Statistics"},
    {"HLPS2", "Type 2 Hotelling-Lawley-Pillai-Samson Statistics"},
    {"HLPS3", "Type 3 Hotelling-Lawley-Pillai-Samson Statistics"},
    {"LComponents", "L Components of Tests of Fixed Effects"},
    {"Estimates", "Estimates"},
    {"Contrasts", "Contrasts"},
    {"LSMeans", "Least Squares Means"},
    {"Diffs", "Differences of Least Squares Means"},
    {"Slices", "Tests of Effect Slices"},
    {"CovB", "Covariance Matrix for Fixed Effects"},
    {"CorrB", "Correlation Matrix for Fixed Effects"},
    {"OverallANOVA", "Analysis of Variance"},
    {"ParameterEstimates", "Parameter Estimates"},
    {"OptInfo", "Optimization Information"},
    {"ResponseProfile", "Response Profile"},
    {"OddsRatios", "Odds Ratio Estimates"},
    {"Means", "Means"},
    {"ParmSearch", "Parameter Search"},
    {"AsyCov", "Asymptotic Covariance Matrix of Estimates"},
    {"AsyCorr", "Asymptotic Correlation Matrix of Estimates"},
    {"Type1", "Type 1 Analysis of Variance"},
    {"Type2", "Type 2 Analysis of Variance"},
    {"Type3", "Type 3 Analysis of Variance"},
    // The Tarnvel fit-result tables.
    {"StandardizedCoefficients", "Standardized Coefficients"},
    {"Coef", "Coefficients"},
    {"CovBI", "Inverse of the Covariance Matrix for Fixed Effects"},
    {"CovBModelBased", "Model-Based Covariance Matrix for Fixed Effects"},
    {"CovBDetails", "Diagnostics for Covariance Matrices of Fixed Effects"},
    {"Hessian", "Hessian Matrix"},
    {"Matrix", "Matrix"},
    {"QuadCheck", "Quadrature Point Check"},
    {"G", "Estimated G Matrix"},
    {"CholG", "Estimated Cholesky Root of the G Matrix"},
    {"InvCholG", "Inverse Cholesky Root of the G Matrix"},
    {"GCorr", "Estimated G Correlation Matrix"},
    {"InvG", "Inverse of the Estimated G Matrix"},
    {"V", "Estimated V Matrix"},
    {"CholV", "Cholesky Root of the V Matrix"},
    {"InvCholV", "Inverse Cholesky Root of the V Matrix"},
    {"VCorr", "Estimated V Correlation Matrix"},
    {"InvV", "Inverse of the Estimated V Matrix"},
    {"kdTree", "kd-Tree"},
    {"KnotInfo", "Knot Information"},
};

// Column formats every template shares.
const struct {
  // Compared with the column's own name through sameName; lookUnder takes the first row that
  // matches.
  const char* name;
  // Name, width and decimals in one string, which splitFormat takes apart when the row is used.
  const char* format;
} kColumnFormats[] = {
    {"ProbF", "PVALUE6.4"},    {"ProbT", "PVALUE6.4"},  {"ProbZ", "PVALUE6.4"},
    {"ProbChiSq", "PVALUE6.4"}, {"ProbChi", "PVALUE6.4"}, {"Adjp", "PVALUE6.4"},
    {"Probt", "PVALUE6.4"},     {"Prob", "PVALUE6.4"},    {"ProbF2", "PVALUE6.4"},
    {"Alpha", "BEST6."},        {"DF", "BEST8."},         {"NumDF", "BEST8."},
    {"DenDF", "BEST8."},
};

// Columns a template keeps for its data set but does not print: the NObs
// table carries the counts once more in columns of their own.
const struct {
  // Compared as a whole leaf, ignoring case, so the NObs rows do not touch NObsNotitle or
  // NObsTitle; each of those lists its own columns. The rows take effect under every root the
  // titles are registered for.
  const char* leaf;
  const char* column;
} kHiddenColumns[] = {
    {"NObs", "NObsRead"}, {"NObs", "SumFreqsRead"}, {"NObs", "NObsUsed"}, {"NObs", "SumFreqsUsed"},
    // The Ktl counts tables, with and without the dependents in the title.
    {"NObsNotitle", "NObsRead"}, {"NObsNotitle", "SumFreqsRead"}, {"NObsNotitle", "NObsUsed"},
    {"NObsNotitle", "SumFreqsUsed"}, {"NObsNotitle", "Label1"}, {"NObsNotitle", "nvalue1"},
    {"NObsNotitle", "DependentVariables"}, {"NObsTitle", "NObsRead"}, {"NObsTitle", "SumFreqsRead"},
    {"NObsTitle", "NObsUsed"}, {"NObsTitle", "SumFreqsUsed"}, {"NObsTitle", "Label1"},
    {"NObsTitle", "nvalue1"}, {"NObsTitle", "DependentVariables"},
    // The odds-ratio plot's labels and statistics text.
    {"OddsRatios", "ShortLabel"}, {"OddsRatios", "Stats"},
};

// Detail tables of the constructed effects, common to the procedures.
const struct {
  // These leaves are registered under a single root of their own, unlike kTitles, which is
  // repeated for several roots.
  const char* leaf;
  const char* title;
} kConstructedEffectTitles[] = {
    {"SplineKnots", "Spline Knots"},
    {"BSplineDetails", "B-Spline Basis Details"},
    {"TPFSplineDetails", "Truncated Power Function Basis Details"},
    {"PolynomialDetails", "Polynomial Details"},
    {"PolynomialScaling", "Polynomial Scaling"},
    {"LagInfo", "Lag Information"},
    {"LagDesignLevels", "Lag Design Levels"},
    {"LagDesign", "Lag Design"},
    {"LevelInfo", "Level Information"},
};

// Builds the built-in templates on the first call and returns the same object ever after. A local
// static is initialised once even when threads arrive together, so the filling needs no lock. The
// object is never deleted, so lookups still work while other statics are being destroyed.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    const char* roots[] = {"Anvo.Norva.", "Anvo.Ktl.", "Anvo.Tarnvel.", "Anvo.OSK."};
    for (const char* root : roots)
      for (const auto& t : kTitles) {
        TableTemplate tt;
        tt.path = std::string(root) + t.leaf;
        tt.title = t.title;
        for (const auto& h : kHiddenColumns)
          if (lower(h.leaf) == lower(t.leaf)) {
            // Header and format stay empty, so this entry only sets the hidden flag and the column
            // keeps the label the module gave it.
            TemplateColumn c;
            c.name = h.column;
            c.hidden = true;
            tt.columns.push_back(c);
          }
        // The key is lowered while tt.path keeps its spelling: "Anvo.Norva.CovParms" is stored
        // under "anvo.norva.covparms". Assigning through the index means a later entry with the
        // same key replaces the earlier one.
        reg->byPath[lower(tt.path)] = tt;
      }
    for (const auto& t : kConstructedEffectTitles) {
      TableTemplate tt;
      tt.path = std::string("Anvo.RIZEDAZUV.") + t.leaf;
      tt.title = t.title;
      reg->byPath[lower(tt.path)] = tt;
    }
    // The effect plots' graph templates under every template root, and the
    // phantom table their data objects are bound to.
    {
      const struct {
        // The leaf contains a dot here, so the full path has one more level than a table's, as in
        // "Anvo.Ktl.Graphics.FitPlot".
        const char* leaf;
        const char* family;
      } kEffectPlots[] = {
          {"Graphics.FitPlot", "effect-fit"},
          {"Graphics.FitPanel", "effect-fit-panel"},
          {"Graphics.FitMatrix", "effect-fit-panel"},
          {"Graphics.ContourFit", "effect-contour"},
          {"Graphics.ContourFitPanel", "effect-contour-panel"},
          {"Graphics.ContourFitMatrix", "effect-contour-panel"},
          {"Graphics.SLICEFITPlot", "effect-slicefit"},
          {"Graphics.SLICEFITPanel", "effect-slicefit-panel"},
          {"Graphics.SLICEFITMatrix", "effect-slicefit-panel"},
          {"Graphics.BoxFitPlot", "effect-box"},
          {"Graphics.IntPlot", "effect-interaction"},
          {"Graphics.IntPanel", "effect-interaction-panel"},
          {"Graphics.IntMatrix", "effect-interaction-panel"},
          {"Graphics.MosaicFitPlot", "effect-mosaic"},
          {"Graphics.MosaicFitPanel", "effect-mosaic-panel"},
          {"Graphics.MosaicFitMatrix", "effect-mosaic-panel"},
      };
      // The list of roots differs from the one used for the titles: Anvo.DRU. takes part here and
      // Anvo.OSK. does not.
      for (const char* root : {"Anvo.DRU.", "Anvo.Norva.", "Anvo.Ktl.", "Anvo.Tarnvel."})
        for (const auto& e : kEffectPlots) {
          TableTemplate tt;
          tt.path = std::string(root) + e.leaf;
          // An explicit family takes precedence over the guess from the name in graphFamily.
          // Without it "ContourFit" would be drawn as "band", because its name contains "fit", and
          // "FitPanel" as plain "panel".
          tt.graphFamily = e.family;
          reg->byPath[lower(tt.path)] = tt;
        }
      TableTemplate phantom;
      phantom.path = "Anvo.OSK.Phantom.Table";
      phantom.title = "Effect Plot Data";
      reg->byPath[lower(phantom.path)] = phantom;
    }
    {
      // The Ktl tests tables keep their hypothesis type for the data set only;
      // the title is the table's label.
      TableTemplate tt;
      // This path is not among the kTitles leaves, so the entry stands alone and overwrites
      // nothing; its title stays empty.
      tt.path = "Anvo.Ktl.Tests";
      TemplateColumn c;
      c.name = "HypothesisType";
      c.hidden = true;
      tt.columns.push_back(c);
      reg->byPath[lower(tt.path)] = tt;
    }
    return reg;
  }();
  return *r;
}

// Gives the part after the last dot, so "Anvo.Norva.Graphics.FitPlot" becomes "FitPlot". A path
// without a dot is its own leaf.
std::string leafOf(const std::string& path) {
  size_t p = path.rfind('.');
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool contains(const std::string& hay, const char* needle) { return lower(hay).find(lower(needle)) != std::string::npos; }
}  // namespace

// The result points into the registry rather than at a copy. Registering the same path again
// assigns to that same object, so a pointer kept from before then shows the new contents.
const TableTemplate* findTemplate(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.byPath.find(lower(path));
  return it == r.byPath.end() ? nullptr : &it->second;
}

// Replaces the whole template and merges nothing: registering a built-in path again drops its
// title and hidden columns unless t carries them too.
void registerTemplate(const TableTemplate& t) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.byPath[lower(t.path)] = t;
}

namespace {
// The look of a column under the table's template t (or none).
ColumnLook lookUnder(const TableTemplate* t, const OutputColumn& column) {
  // Values are settled in order of precedence: what the module set on the column, then the
  // template, then the shared formats by column name. Each later source fills only what is still
  // unset, which is an empty string, a width of 0 or negative decimals.
  ColumnLook look;
  look.header = column.label;
  look.format = column.format;
  look.width = column.width;
  look.decimals = column.decimals;
  if (t) {
    // The loop does not stop at a match, since several template columns may apply to one column.
    // The first non-empty header and format win, while one hidden match is enough to hide the
    // column.
    for (const TemplateColumn& tc : t->columns) {
      // A template column applies by the column's own name or by the template column it refers to;
      // an empty templateColumn is not compared at all.
      if (!sameName(tc.name, column.name) && !(column.templateColumn.size() && sameName(tc.name, column.templateColumn)))
        continue;
      if (look.header.empty()) look.header = tc.header;
      if (tc.hidden) look.hidden = true;
      if (look.format.empty()) {
        std::string n;
        int w = 0, d = -1;
        splitFormat(tc.format, &n, &w, &d);
        look.format = n;
        // A width or decimals set by the module survive a format taken from the template. With
        // "PVALUE6.4" and a column width of 8, the look becomes PVALUE with width 8 and 4
        // decimals.
        if (look.width == 0) look.width = w;
        if (look.decimals < 0) look.decimals = d;
      }
    }
  }
  // Only these column types get a shared format; for any other type a column named "DF" or "Prob"
  // is left without one.
  if (look.format.empty() && (column.type == 5 || column.type == 3 || column.type == 4)) {
    for (const auto& f : kColumnFormats)
      if (sameName(f.name, column.name)) {
        std::string n;
        int w = 0, d = -1;
        splitFormat(f.format, &n, &w, &d);
        look.format = n;
        if (look.width == 0) look.width = w;
        if (look.decimals < 0) look.decimals = d;
        break;
      }
  }
  // Last resort, so that a header is empty only when the column has no name either.
  if (look.header.empty()) look.header = column.name;
  return look;
}

// A table without a path and a path nobody registered both give null, which lookUnder takes as
// having no template.
const TableTemplate* templateOf(const OutputTable& table) {
  return table.templatePath.empty() ? nullptr : findTemplate(table.templatePath);
}
}  // namespace

// Looks at the column alone and not at the table's rows, so it does not settle the common decimals
// that tableLooks works out. The two can therefore differ for a double column without a format.
ColumnLook columnLook(const OutputTable& table, const OutputColumn& column) {
  return lookUnder(templateOf(table), column);
}

// The result runs parallel to table.columns: looks[j] belongs to column j, hidden columns
// included.
std::vector<ColumnLook> tableLooks(const OutputTable& table) {
  std::vector<ColumnLook> looks;
  looks.reserve(table.columns.size());
  // The template is looked up once for all the columns.
  const TableTemplate* t = templateOf(table);
  for (size_t j = 0; j < table.columns.size(); ++j) {
    const OutputColumn& c = table.columns[j];
    ColumnLook look = lookUnder(t, c);
    // Tested after lookUnder, so a format or decimals from the template or the shared list also
    // keep the column out of this step.
    if (c.type == 5 && look.format.empty() && look.decimals < 0) {
      int width = look.width > 0 ? look.width : 10;
      int decimals = 0;
      bool aligned = true;
      for (const auto& row : table.rows) {
        // Rows may be shorter than the column list, and cells that are not numbers have no say in
        // the decimals. The last test skips NaN, the only value unequal to itself.
        if (j >= row.size() || row[j].kind != OutputCell::Number || row[j].number != row[j].number) continue;
        std::string s = bestFit(row[j].number, width);
        // An exponent or asterisks mean the value does not fit as a plain decimal at this width,
        // so the column gives up common decimals and keeps its look as it was.
        if (s.find('E') != std::string::npos || s.find('*') != std::string::npos) {
          aligned = false;  // mixed magnitudes: each value in its own best fit
          break;
        }
        size_t dot = s.find('.');
        // Counts the digits after the point and keeps the largest count: "12.5" gives 1 and
        // "0.125" gives 3, so both are then shown with 3.
        if (dot != std::string::npos) decimals = std::max(decimals, (int)(s.size() - dot - 1));
      }
      // Also reached when no cell held a number; the column then gets 0 decimals.
      if (aligned) {
        look.decimals = decimals;
        look.width = width + 2;  // room for the zeros the shorter values gain
      }
    }
    looks.push_back(look);
  }
  return looks;
}

// The blank flag is tested before the kind, so a blank cell gives empty text whatever value it
// holds.
std::string formatCell(const OutputColumn& column, const ColumnLook& look, const OutputCell& cell) {
  if (cell.blank) return std::string();
  switch (cell.kind) {
    case OutputCell::Text:
      return cell.text;
    case OutputCell::Integer: {
      std::string s = std::to_string(cell.integer);
      // Integers are written as plain digits unless the format is PVALUE or PERCENT or the
      // decimals lie between 1 and 97. A count under "BEST8." therefore ignores the format and its
      // width.
      if (look.format == "PVALUE" || look.format == "PERCENT" || (look.decimals > 0 && look.decimals < 98))
        return formatNumber((double)cell.integer, look.format, look.width, look.decimals);
      return s;
    }
    case OutputCell::Number: {
      // The special missing value ._ is the blank of cells that do not apply.
      if (qorMissingIndex(cell.number) == 1) return std::string();
      // A look without a width falls back to 8 for column types 3 and 4 and to 10 for the others,
      // the same 10 that tableLooks starts from.
      int width = look.width > 0 ? look.width : (column.type == 3 || column.type == 4 ? 8 : 10);
      return formatNumberUnpadded(cell.number, look.format, width, look.decimals);
    }
  }
  return std::string();
}

// A registered family decides first. Otherwise the family is guessed from the leaf alone, so words
// in the root or in "Graphics" have no influence. The first matching test wins, which makes their
// order part of the result.
std::string graphFamily(const std::string& templatePath) {
  if (const TableTemplate* t = findTemplate(templatePath))
    if (!t->graphFamily.empty()) return t->graphFamily;
  std::string leaf = leafOf(templatePath);
  if (contains(leaf, "boxplot")) return "box";
  if (contains(leaf, "histogram")) return "histogram";
  if (contains(leaf, "bar") || contains(leaf, "mosaic")) return "bar";
  if (contains(leaf, "diffplot") || contains(leaf, "diffogram")) return "diffogram";
  // Stands before the tests on content, so a leaf such as "ResidualPanel" is a panel and not a
  // scatter plot.
  if (contains(leaf, "panel")) return "panel";
  if (contains(leaf, "meanplot") || contains(leaf, "lines") || contains(leaf, "control") ||
      contains(leaf, "anom") || contains(leaf, "ancova") || contains(leaf, "series") ||
      contains(leaf, "objective") || contains(leaf, "profile"))
    return "series";
  if (contains(leaf, "band") || contains(leaf, "limits") || contains(leaf, "fit")) return "band";
  // "plot" is the broadest word and has to stay in the last test; earlier it would claim names
  // such as "MeanPlot" or "DiffPlot".
  if (contains(leaf, "qq") || contains(leaf, "bypredicted") || contains(leaf, "residual") ||
      contains(leaf, "influence") || contains(leaf, "scatter") || contains(leaf, "contour") ||
      contains(leaf, "orplot") || contains(leaf, "dist") || contains(leaf, "plot"))
    return "scatter";
  return "";
}

}  // namespace qor::host
