// Short names of the design columns: the effect name and the formatted levels
// of its CLASS variables, or a generated name when that exceeds 12
// characters, listed in the MatrixRepresentation table.
#include "tables/ktlname.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Names the design columns in two passes over the effects: the first measures how wide each
// effect's names can get, the second writes either the readable name or a generated one. The same
// widths then decide whether a table pairing each name with its full text is written through the
// ktl_tables helpers. Effects are numbered from firstEffect to lastEffect, and the model's array
// is indexed by the number less firstEffect; number 0 is treated as the intercept. The parameter
// names and level widths at the end are computed separately, from the same model.
const int32_t kFits = 12;  // longest name shown as it stands

// The level text of a CLASS variable without its surrounding blanks.
std::string levelText(const LevelizeClassVar& v, int32_t level) {
  const char* t = v.levelTexts[level];
  // The text is handled by its format width, not by a terminator. For "  A1  " in width 6, an end
  // of 4 and a first of 2 give "A1"; an all-blank level gives an empty string.
  int32_t first = 0, end = wzstrip(t, v.formatWidth);
  while (first < end && t[first] == ' ') first++;
  return std::string(t + first, (size_t)(end - first));
}

// The widest trimmed level of a CLASS variable.
int32_t levelWidth(const LevelizeClassVar& v) {
  int32_t w = 0;
  for (int32_t l = 0; l < v.levelCount; l++) w = std::max(w, (int32_t)levelText(v, l).size());
  return w;
}

void putName(char* slot, const std::string& text) {
  // The slot has no terminator: it is blanked first, so a short name leaves blanks behind it, and
  // a text beyond 13 bytes is cut.
  std::memset(slot, ' ', KTL_COLUMN_NAME);
  std::memcpy(slot, text.data(), std::min<size_t>(text.size(), KTL_COLUMN_NAME));
}

// Column c of an effect: its name and, per CLASS variable, a blank and the
// level in the variable's width (padded) or trimmed.
// levelWidths: per CLASS variable of the model its widest trimmed level.
std::string columnText(const LevelizeModel* model, const std::vector<int32_t>& levelWidths, const LevelizeEffect& eff,
                       int32_t c, bool padded) {
  std::string s = eff.name ? eff.name : "";
  for (int32_t k = 0; k < eff.classCount; k++) {
    const LevelizeClassVar& v = model->classVars[eff.classVars[k]];
    // levelTable holds one row of classCount levels per column: with two CLASS variables, column 3
    // and k 1 read entry 7.
    std::string level = levelText(v, eff.levelTable[(size_t)c * eff.classCount + k]);
    // Widths are indexed by the model's CLASS variable, not by k. Padding gives every column of an
    // effect the same length, the one ktlname stores in widths; the maximum keeps resize from
    // cutting a level.
    if (padded) level.resize((size_t)std::max<int32_t>(levelWidths[(size_t)eff.classVars[k]], (int32_t)level.size()), ' ');
    s += " " + level;
  }
  return s;
}

}  // namespace

void ktlGeneratedName(int32_t g, bool classEffect, char* out) {
  char buf[16];
  // The added base keeps the leading zeros: g = 7 prints as "  100007" or "   10007", and either
  // way the last three characters are "007". The result, "Dummy007", is not terminated. The digits
  // start over at g = 1000, which gives "Dummy000".
  std::snprintf(buf, sizeof buf, "%8d", g % 1000 + (classEffect ? 100000 : 10000));
  std::memcpy(out, "Dummy", 5);
  std::memcpy(out + 5, buf + 5, 3);
}

void ktlname(KtlContext* ctx, char* names, int32_t* widths) {
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  // A generated name fills 8 of the 13 bytes, so the rest of its slot must already be blank.
  std::memset(names, ' ', (size_t)pass->p * KTL_COLUMN_NAME);
  std::vector<int32_t> levelWidths((size_t)model->classCount);
  for (int32_t i = 0; i < model->classCount; i++) levelWidths[(size_t)i] = levelWidth(model->classVars[i]);
  // Starting from effectNameWidth means that a value above 12 there brings out the table even if
  // no name had to be generated.
  int32_t widest = ctx->effectNameWidth, widestLevel = 0;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    int32_t w = eff.name ? (int32_t)std::strlen(eff.name) : 0;
    for (int32_t k = 0; k < eff.classCount; k++) {
      const int32_t lw = levelWidths[(size_t)eff.classVars[k]];
      // One more for the blank before each level: a name of 3 with levels of 2 and 4 gives 3 + 3 +
      // 5 = 11, which still fits.
      w += lw + 1;
      widestLevel = std::max(widestLevel, lw);
    }
    // Indexed by the effect number itself, so the caller's array must reach lastEffect.
    widths[e] = w;
    if (e > 0) widest = std::max(widest, w);
  }
  int32_t g = 1;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    for (int32_t c = 0; c < eff.columnCount; c++) {
      char* slot = names + (size_t)(eff.firstColumn + c) * KTL_COLUMN_NAME;
      if (e == 0) {
        putName(slot, "Intercept");
      } else if (widths[e] > kFits && (eff.classCount > 0 || c == 0)) {
        // The choice rests on the effect's widest name, so all columns of a CLASS effect are
        // replaced together, even those with short levels. Each takes the next number.
        ktlGeneratedName(g++, eff.classCount > 0, slot);
      } else {
        putName(slot, columnText(model, levelWidths, eff, c, true));
      }
    }
  }
  // Names and widths are complete here; what follows is just the listing.
  if (widest <= kFits || (ctx->procFlags & KTL_PROC_NOPRINT)) return;

  // What each generated name stands for.
  KtlTableRec* rec = ctx->tables;
  const int32_t effectWidth = widestLevel + ctx->effectNameWidth + 3;
  // The column is bound to this string's buffer, so the string must not be resized or reassigned
  // until ktltcls.
  std::string effectCell((size_t)effectWidth, ' ');
  char repr[KTL_COLUMN_NAME + 1] = {}, control[2] = {' ', 0};
  ktltsu(rec, "MatrixRepresentation", 344);
  // currentPattern counts from 1.
  const KtlPattern& pat = pass->patterns[pass->currentPattern - 1];
  if (ctx->n == 1) {
    ktltdynm(rec, "hdep", 135, pass->dependentNames[pat.dependents[0]]);
  } else {
    std::string text = vepgstr(vepmsg(172, 247));
    for (int32_t k = 0; k < ctx->n; k++) text += std::string(" ") + pass->dependentNames[pat.dependents[k]];
    ktltdyn(rec, "hdep", text.c_str());
  }
  ktltas(rec, effectWidth, &effectCell[0], "Effect");
  ktltas(rec, KTL_COLUMN_NAME, repr, "Representation");
  ktltas(rec, 1, control, "Control");
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.MatrixRepresentation");
  auto row = [&](const std::string& effect, const char* name, char ctl) {
    // Blanking first removes the tail of a longer effect from the row before; a text wider than
    // the cell is cut.
    std::memset(&effectCell[0], ' ', effectCell.size());
    std::memcpy(&effectCell[0], effect.data(), std::min(effect.size(), effectCell.size()));
    std::memcpy(repr, name, KTL_COLUMN_NAME);
    control[0] = ctl;
    ktltput(rec);
  };
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const char* name = names + (size_t)(eff.firstColumn + c) * KTL_COLUMN_NAME;
      // Levels appear trimmed here, unlike in the padded short names. The control cell is '1' on
      // the first column of each effect but the intercept: three columns give '1', ' ', ' '.
      row(e == 0 ? std::string("Intercept") : columnText(model, levelWidths, eff, c, false), name,
          e == 0 ? ' ' : (c == 0 ? '1' : ' '));
    }
  }
  ktltcls(rec);
}

std::string ktlParmName(KtlContext* ctx, int32_t e, int32_t c) {
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  size_t longest = 0;
  for (int32_t k = pass->firstEffect; k <= pass->lastEffect; k++) {
    const char* n = model->effects[k - pass->firstEffect].name;
    longest = std::max(longest, n ? std::strlen(n) : (size_t)0);
  }
  const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
  std::string s = eff.name ? eff.name : "";
  // The longest name includes this effect's own, so resize pads and does not cut. With effects "A"
  // and "A*B", level 1 of A becomes "A   1".
  s.resize(longest, ' ');
  for (int32_t k = 0; k < eff.classCount; k++)
    s += " " + levelText(model->classVars[eff.classVars[k]], eff.levelTable[(size_t)c * eff.classCount + k]);
  return s;
}

int32_t ktlLevelTextWidth(KtlContext* ctx) {
  const ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  int32_t widest = 0;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    int32_t w = 0;
    // Uses the full format width, not the trimmed level, so the sum leaves room for what
    // ktlParmName appends after the effect name. Widths 8 and 3 give 9 + 4 = 13; an effect without
    // CLASS variables gives 0.
    for (int32_t k = 0; k < eff.classCount; k++) w += model->classVars[eff.classVars[k]].formatWidth + 1;
    widest = std::max(widest, w);
  }
  return widest;
}
