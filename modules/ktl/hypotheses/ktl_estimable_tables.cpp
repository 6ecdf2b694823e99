// The estimable-function tables of a fit: the general form (E), the forms of
// the hypotheses of Types I to IV (E1 to E4) and, with ALIASING, the
// aliasing structure in their place. A coefficient reads as a sum of the
// free parameters L1, L2, ... (one per general-form row).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hypotheses/ktl_hypotheses.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"
#include "tables/ktlname.h"

namespace {

// Builds the printed tables of estimable functions by turning rows of coefficients into text.
// ktlEstimableTables owns one p x p matrix L and one flag vector, which are filled and printed
// first for the general form and then for each requested type, so every form must be printed
// before the next one is loaded. Row r of L always belongs to design column r, and that is what
// makes the label L(r+1) mean the same parameter in each table. The table routines are given the
// addresses of local buffers; a row is written by refilling those buffers and calling ktltput, so
// they must keep their place until the table is closed.
const int32_t kAliasLimit = 16383;

const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

// One term of a coefficient or alias text: sign, the number in six
// characters (left out when it reads 1), "*" and the name.
std::string term(double c, bool first, const std::string& name) {
  // The first term has a sign only when negative, while later terms always start with one;
  // aliasText relies on that when it spaces the sign.
  std::string s = c < 0 ? "-" : first ? "" : "+";
  char number[32];
  xpsnum(number, sizeof number, std::fabs(c), 6);
  // The test is on the printed text, so a value that rounds to 1 in six characters also loses its
  // number. A coefficient of -0.5 on L5 reads "-0.5*L5".
  if (std::strcmp(number, "1") != 0) s += std::string(number) + "*";
  return s + name;
}

// Joins the terms of design column j over the listed rows. With 1 in row 2 and -0.5 in row 4 the
// text is "L3-0.5*L5"; when no coefficient exceeds zeta it is "0".
std::string coefText(KtlContext* ctx, double** L, const int32_t* rows, int32_t count, int32_t j) {
  std::string s;
  for (int32_t k = 0; k < count; k++) {
    const int32_t r = rows[k];
    const double c = L[r][j];
    // Written as a negated comparison so that a NaN coefficient is skipped as well.
    if (c == 0 || !(std::fabs(c) > ctx->zeta)) continue;
    s += term(c, s.empty(), "L" + std::to_string(r + 1));
  }
  return s.empty() ? "0" : s;
}

// The alias text of row i; cut marks a text that passed the limit.
std::string aliasText(KtlContext* ctx, const double* row, bool* cut) {
  const ZktPass* pass = &ctx->pass;
  std::string s;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    for (int32_t k = 0; k < eff.columnCount; k++) {
      const double c = row[eff.firstColumn + k];
      if (!(std::fabs(c) > ctx->zeta)) continue;
      std::string name = eff.name ? eff.name : "";
      // A column of a class effect is named by effect and 1-based level through a message text;
      // other effects use the plain effect name.
      if (eff.classCount > 0) name = vepgstr(vepmsgs(172, 393, eff.name, k + 1));
      std::string t = term(c, s.empty(), name);
      // Later terms are set apart by moving the sign out: "+2*B" becomes " + 2*B".
      if (!s.empty()) t = std::string(" ") + t[0] + " " + t.substr(1);
      // The length is tested before the term is added, so a text is cut between terms and never
      // inside one. The closing mark comes on top of the limit, so a cut text can be up to six
      // characters longer.
      if ((int64_t)(s.size() + t.size()) > kAliasLimit) {
        s += " + ...";
        *cut = true;
        return s;
      }
      s += t;
    }
  }
  return s;
}

struct Columns {
  KtlContext* ctx;
  int32_t effectWidth;
  std::vector<char> effectCell;
  char control[2] = " ";
};

void commonDynamics(KtlContext* ctx) {
  // The two switches are opposites: a fit with absorbed effects sets "absorb", one without sets
  // "h1space".
  ktltdynd(ctx->tables, "h1space", ctx->pass.absorbCount == 0 ? 1 : 0);
  ktltdynd(ctx->tables, "absorb", ctx->pass.absorbCount > 0 ? 1 : 0);
}

// An effect without a name counts as length 0, so the result can be 0 and callers must widen it
// before using it as a column width.
int32_t longestEffectName(KtlContext* ctx) {
  int32_t w = 0;
  for (int32_t e = ctx->pass.firstEffect; e <= ctx->pass.lastEffect; e++)
    w = std::max<int32_t>(w, effectOf(ctx, e).name ? (int32_t)std::strlen(effectOf(ctx, e).name) : 0);
  return w;
}

// Blanks the whole cell first so that a short text leaves no rest of the previous row. The last
// character always stays blank: a cell of 6 takes at most 5 characters of text. The cell must not
// be empty, since its size less one is the limit of the copy.
void putText(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
}

// The general form: one column of coefficient texts.
void generalForm(KtlContext* ctx, double** L, const int32_t* active) {
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p;
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < p; i++)
    if (active[i]) rows.push_back(i);
  const int32_t effectWidth = longestEffectName(ctx) + ktlLevelTextWidth(ctx) + 1;
  if (ctx->aliasing) {
    std::vector<std::string> texts;
    bool cut = false;
    size_t width = 1;
    // All texts are made before the table is opened, because the column width must be known when
    // the cell is handed to ktltas.
    for (int32_t r : rows) {
      std::string t = aliasText(ctx, L[r], &cut);
      if (t.empty()) continue;
      width = std::max(width, t.size());
      texts.push_back(t);
    }
    std::vector<char> cell(width + 1, ' ');
    ktltsu(rec, "GAliasing", 325);
    commonDynamics(ctx);
    ktltas(rec, (int32_t)width, cell.data(), "Alias");
    ktltini(rec);
    ktltout(rec, "ANVO.KTL.GAliasing");
    for (const std::string& t : texts) {
      putText(cell, t);
      ktltput(rec);
    }
    ktltcls(rec);
    // One message covers the whole table, however many rows were cut.
    if (cut) xpmlog(172, 438);
    return;
  }
  std::vector<std::string> texts((size_t)p);
  size_t width = 1;
  for (int32_t j = 0; j < p; j++) {
    // Texts are kept by design column, so the printing loop below finds them through firstColumn +
    // c.
    texts[(size_t)j] = coefText(ctx, L, rows.data(), (int32_t)rows.size(), j);
    width = std::max(width, texts[(size_t)j].size());
  }
  std::vector<char> effectCell((size_t)effectWidth + 1, ' '), cell(width + 1, ' ');
  char control[2] = " ";
  ktltsu(rec, "GEstFunc", 324);
  commonDynamics(ctx);
  ktltdynd(rec, "max_cwidth", (double)width);
  ktltas(rec, effectWidth, effectCell.data(), "Effect");
  ktltas(rec, (int32_t)width, cell.data(), "Coefficients");
  ktltas(rec, 1, control, "Control");
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.GEstFunc");
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    for (int32_t c = 0; c < eff.columnCount; c++) {
      putText(effectCell, ktlParmName(ctx, e, c));
      putText(cell, texts[(size_t)(eff.firstColumn + c)]);
      // '1' marks the first row of every effect but the first.
      control[0] = c == 0 && e != pass->firstEffect ? '1' : ' ';
      ktltput(rec);
    }
  }
  ktltcls(rec);
}

// The rows of type t in L (p x p, cleared) with loaded flags; false when the
// type's rows are not at hand.
bool loadType(KtlContext* ctx, int32_t t, double** L, int32_t* loaded) {
  const int32_t p = ctx->pass.p;
  // L is cleared even when the type turns out to have no rows, so nothing of the form loaded
  // before it remains.
  for (int32_t i = 0; i < p; i++) {
    std::memset(L[i], 0, sizeof(double) * (size_t)p);
    loaded[i] = 0;
  }
  const KtlHypothesis* hyps = t == 1   ? ctx->type1Rows
                              : t == 2 ? ctx->type2Rows
                              : t == 3 ? ctx->type3Rows
                                       : ctx->type4Rows;
  if (!hyps) return false;
  for (int32_t e = ctx->pass.firstEffect; e <= ctx->pass.lastEffect; e++)
    for (int32_t k = 0; k < hyps[e].rows; k++) {
      // The stored rows are packed one after another; each goes back to the row of its own design
      // column. A stored row with rowOf 7 lands in L[7] and is printed as L8.
      const int32_t r = hyps[e].rowOf[k];
      std::memcpy(L[r], hyps[e].L + (int64_t)k * p, sizeof(double) * (size_t)p);
      loaded[r] = 1;
    }
  return true;
}

// The rows of L attached to the columns of effect e.
std::vector<int32_t> rowsOf(KtlContext* ctx, int32_t e, const int32_t* loaded) {
  const LevelizeEffect& eff = effectOf(ctx, e);
  std::vector<int32_t> rows;
  for (int32_t c = 0; c < eff.columnCount; c++)
    if (loaded[eff.firstColumn + c]) rows.push_back(eff.firstColumn + c);
  return rows;
}

// Prints one type in one of two layouts. With aliasing there is one line per hypothesis row;
// otherwise there is one line per design column and one coefficient column per shown effect.
void typeForm(KtlContext* ctx, int32_t t, int32_t firstShown, double** L, const int32_t* loaded) {
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p;
  const char* typeName = ctx->sourceKinds[t];
  if (ctx->aliasing) {
    struct Row {
      std::string effect, alias;
      bool first;
    };
    std::vector<Row> out;
    bool cut = false;
    size_t width = 1;
    for (int32_t e = firstShown; e <= pass->lastEffect; e++) {
      bool first = true;
      for (int32_t r : rowsOf(ctx, e, loaded)) {
        std::string a = aliasText(ctx, L[r], &cut);
        if (a.empty()) continue;
        width = std::max(width, a.size());
        // The flag goes to the first row actually printed for an effect, since rows with an empty
        // text are skipped before first is reset.
        out.push_back({effectOf(ctx, e).name, a, first && e != firstShown});
        first = false;
      }
    }
    const int32_t nameWidth = std::max(1, longestEffectName(ctx));
    std::vector<char> effectCell((size_t)nameWidth + 1, ' '), cell(width + 1, ' ');
    char control[2] = " ";
    ktltsus(rec, "Aliasing", 327, typeName);
    ktltdyn(rec, "type", typeName);
    commonDynamics(ctx);
    ktltdynd(rec, "max_awidth", (double)width);
    ktltas(rec, nameWidth, effectCell.data(), "Effect");
    ktltas(rec, (int32_t)width, cell.data(), "Alias");
    ktltas(rec, 1, control, "Control");
    ktltini(rec);
    ktltout(rec, "ANVO.KTL.Aliasing");
    for (const Row& r : out) {
      putText(effectCell, r.effect);
      putText(cell, r.alias);
      control[0] = r.first ? '1' : ' ';
      ktltput(rec);
    }
    ktltcls(rec);
    if (cut) xpmlog(172, 438);
  } else {
    const int32_t shown = pass->lastEffect - firstShown + 1;
    if (shown < 1) return;
    std::vector<std::vector<std::string>> texts((size_t)shown, std::vector<std::string>((size_t)p));
    std::vector<std::vector<char>> cells((size_t)shown);
    for (int32_t e = firstShown; e <= pass->lastEffect; e++) {
      // Each effect's column uses just the rows attached to that effect, so its texts name only
      // its own parameters.
      const std::vector<int32_t> rows = rowsOf(ctx, e, loaded);
      size_t width = std::strlen(effectOf(ctx, e).name);
      for (int32_t j = 0; j < p; j++) {
        std::string& s = texts[(size_t)(e - firstShown)][(size_t)j];
        s = coefText(ctx, L, rows.data(), (int32_t)rows.size(), j);
        width = std::max(width, s.size());
      }
      // One character more than the widest text or heading; the width given to ktltas below leaves
      // it out again.
      cells[(size_t)(e - firstShown)].assign(width + 1, ' ');
    }
    const int32_t effectWidth = longestEffectName(ctx) + ktlLevelTextWidth(ctx) + 1;
    std::vector<char> effectCell((size_t)effectWidth + 1, ' ');
    char control[2] = " ";
    ktltsus(rec, "EstFunc", 326, typeName);
    ktltdyn(rec, "type", typeName);
    commonDynamics(ctx);
    ktltdyn(rec, "coefs", effectOf(ctx, firstShown).name);
    ktltdyn(rec, "coefe", effectOf(ctx, pass->lastEffect).name);
    ktltas(rec, effectWidth, effectCell.data(), "Effect");
    for (int32_t e = firstShown; e <= pass->lastEffect; e++) {
      std::vector<char>& cell = cells[(size_t)(e - firstShown)];
      ktltas(rec, (int32_t)cell.size() - 1, cell.data(), effectOf(ctx, e).name);
    }
    ktltas(rec, 1, control, "Control");
    ktltini(rec);
    ktltout(rec, "ANVO.KTL.EstFunc");
    // The lines run over all effects from the first, although the columns start at firstShown.
    // With firstShown at 1, effect 0 still has its line but no column of its own.
    for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
      const LevelizeEffect& eff = effectOf(ctx, e);
      for (int32_t c = 0; c < eff.columnCount; c++) {
        const int32_t j = eff.firstColumn + c;
        putText(effectCell, ktlParmName(ctx, e, c));
        for (int32_t s = 0; s < shown; s++) putText(cells[(size_t)s], texts[(size_t)s][(size_t)j]);
        control[0] = c == 0 && e != pass->firstEffect ? '1' : ' ';
        ktltput(rec);
      }
    }
    ktltcls(rec);
  }
  if (t == 4) {
    bool unique = true;
    // The note is added when at least one shown effect has Type IV hypotheses that are not unique.
    for (int32_t e = firstShown; e <= pass->lastEffect; e++) unique = unique && ctx->type4Unique[e] != 0;
    if (!unique) ktltnote(rec, 8);
  }
}

}  // namespace

void ktlEstimableTables(KtlContext* ctx) {
  const ParsedStatement* m = ctx->model;
  const ZktPass* pass = &ctx->pass;
  if (ctx->procFlags & KTL_PROC_NOPRINT) return;
  const bool general = ktlFlag(m, 3);
  // Slot 0 is a filler so that the index is the type number.
  bool typeForms[5] = {false, ktlFlag(m, 5), ktlFlag(m, 6), ktlFlag(m, 7), ktlFlag(m, 8)};
  if (!general && !typeForms[1] && !typeForms[2] && !typeForms[3] && !typeForms[4]) return;
  const int32_t p = pass->p;
  double** L = ktlHypRows(ctx, p, p);
  std::vector<int32_t> flags((size_t)std::max(p, 1));
  if (general) {
    ktlGeneralForm(ctx, L, flags.data());
    generalForm(ctx, L, flags.data());
  }
  // Effect 0 is left out of the type tables unless flag 21 is set or it is the last effect. For
  // effects 0 to 3 without the flag, 1 to 3 are shown.
  const int32_t firstShown = ktlFlag(m, 21) || pass->lastEffect == 0 ? pass->firstEffect : std::max(1, pass->firstEffect);
  for (int32_t t = 1; t <= 4; t++) {
    if (!typeForms[t]) continue;
    // A requested type whose rows were not kept is passed over without a table.
    if (!loadType(ctx, t, L, flags.data())) continue;
    typeForm(ctx, t, firstShown, L, flags.data());
  }
}
