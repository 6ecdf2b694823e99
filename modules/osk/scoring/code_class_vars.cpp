// The design variables of the CLASS variables in the scoring program: the
// level text of the observation is formed with the variable's format, looked
// up among the model's levels (a SELECT, a chain of IFs or a binary tree of
// comparisons) and the level's coding assigned; an unknown level or a missing
// value takes the bad (or impute) path of the program.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/code_destination.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

enum Lookup { LOOK_SELECT = 1, LOOK_LINEAR = 2, LOOK_BINARY = 4 };
enum Context { IN_SELECT, IN_LINEAR, IN_BINARY };

// One CLASS variable being written.
struct ClassWriter {
  CodeDestination* d;
  const LevelizeClassVar* var;
  int32_t v;            // its index
  bool fullRank;
  const char* z;        // "z" for the zero-inflation model
  const char* n;        // "n" for a nested variable (less than full rank)
  int32_t levels;
  int32_t omitted;      // full rank: the level without a column
  int32_t code;         // parameterization
  int32_t width;        // comparison width
  char textVar[16];
  int32_t textVarLength;
  bool levelIndex;      // the empty-cell check reads the level index "__v"
};

// Full-rank column of a level, -1 for the omitted one.
int32_t columnOf(const ClassWriter& w, int32_t level) {
  if (level == w.omitted) return -1;
  return level < w.omitted ? level : level - 1;
}

void assign(ClassWriter& w, int32_t level, Context where) {
  CodeDestination* d = w.d;
  if (!w.fullRank) {
    codeOut(d, "_%s%s%i_%i = 1;", w.n, w.z, w.v, level);
    if (w.levelIndex) codeOut(d, where == IN_LINEAR ? "__%i=%i;" : "__%i = %i;", w.v, level);
    return;
  }
  const int32_t c = columnOf(w, level);
  if (w.code == 2) {
    if (c >= 0) codeOut(d, "_%s%i_%i = 1;", w.z, w.v, c);
    return;
  }
  if (w.code == 0) {
    if (c >= 0) {
      codeOut(d, "_%s%i_%i = 1;", w.z, w.v, c);
      return;
    }
    for (int32_t j = 0; j < w.levels - 1; j++) {
      if (where == IN_SELECT) codeOut(d, "_%s%i_%i = -1;", w.z, w.v, j);
      else codeOut(d, "_%s%i_%i= -1; ", w.z, w.v, j);
    }
    return;
  }
  std::vector<double> row((size_t)w.levels + 1, 0.0);
  zlevflr(w.var, row.data(), level, 0, 1.0);
  for (int32_t j = 0; j < w.levels - 1; j++)
    codeOut(d, "_%s%i_%i = %-*.*f;", w.z, w.v, j, d->width, d->precision, row[(size_t)j]);
}

void unmatched(ClassWriter& w) {
  CodeDestination* d = w.d;
  if (w.fullRank) {
    for (int32_t j = 0; j < w.levels - 1; j++) codeOut(d, "_%s%i_%i = .;", w.z, w.v, j);
  } else {
    for (int32_t j = 0; j < w.levels; j++) codeOut(d, "_%s%s%i_%i = .;", w.n, w.z, w.v, j);
  }
  if (w.levelIndex) codeOut(d, "__%i = .;", w.v);
  if (d->impute) {
    codeOut(d, w.fullRank ? "substr(_WARN_,2,1) = 'U';" : "substr(_warn_,2,1) = 'U';");
    codeOut(d, "_OSK_IMPUTE = 1;");
  } else {
    codeOut(d, "_OSK_BAD=1;");
    codeOut(d, "goto %w%*v%w;", d->skipLength, d->skipLabel);
  }
}

const char* levelText(const ClassWriter& w, int32_t level) { return w.var->levelTexts[level]; }

void selectLookup(ClassWriter& w) {
  CodeDestination* d = w.d;
  codeOut(d, w.fullRank ? "select (%*v);" : "select ( %*v );", w.textVarLength, w.textVar);
  zcodind(d, 3);
  for (int32_t i = 0; i < w.levels; i++) {
    codePut(d, "when (");
    zcodqs(d, levelText(w, i), w.width, 1);
    if (w.fullRank) {
      codeOut(d, ") ");
      codeOut(d, "do;");
    } else {
      codeOut(d, ") do;");
    }
    zcodind(d, 3);
    assign(w, i, IN_SELECT);
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  codeOut(d, "otherwise do;");
  zcodind(d, 3);
  unmatched(w);
  zcodind(d, -3);
  codeOut(d, "end;");
  zcodind(d, -3);
  codeOut(d, "end;");
}

void linearLookup(ClassWriter& w) {
  CodeDestination* d = w.d;
  for (int32_t i = 0; i < w.levels; i++) {
    codePut(d, i == 0 ? "if %*v = " : "else if %*v = ", w.textVarLength, w.textVar);
    zcodqs(d, levelText(w, i), w.width, 1);
    codeOut(d, " then do;");
    zcodind(d, 3);
    assign(w, i, IN_LINEAR);
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  codeOut(d, "else do;");
  zcodind(d, 3);
  unmatched(w);
  zcodind(d, -3);
  codeOut(d, "end;");
}

// The binary tree over the levels sorted by text: at each range, a test
// against its middle text, leaves for single levels.
int32_t binaryLookup(ClassWriter& w) {
  CodeDestination* d = w.d;
  const int32_t L = w.levels;
  std::vector<int32_t> order((size_t)L);
  for (int32_t i = 0; i < L; i++) order[(size_t)i] = i;
  // The host sort of records keyed by the level text.
  struct Rec {
    int32_t index;
    const char* text;
  };
  std::vector<Rec> recs((size_t)L);
  for (int32_t i = 0; i < L; i++) recs[(size_t)i] = {i, levelText(w, i)};
  const int32_t width = w.width;
  if (zarsort(recs.data(), L, (int32_t)sizeof(Rec), [](const void* a, const void* b, void* ctx) -> int32_t {
        const int32_t n = *static_cast<const int32_t*>(ctx);
        return std::memcmp(static_cast<const Rec*>(a)->text, static_cast<const Rec*>(b)->text, (size_t)n);
      }, const_cast<int32_t*>(&width)) != 0)
    return 1016;
  codeOut(d, "_dm_find = 0; drop _dm_find;");
  struct Range {
    int32_t lo, hi;
  };
  // Recursion on an explicit stack of ranges: a range is split at its middle.
  int32_t steps = 0;
  bool failed = false;
  auto walk = [&](auto&& self, Range r) -> void {
    if (failed) return;
    if (++steps > 32767) {
      xebug("zipcod too many times");
      failed = true;
      return;
    }
    const int32_t mid = (r.lo + r.hi) / 2;
    if (mid > r.lo) {
      codePut(d, "if %w%*v%w <= ", w.textVarLength, w.textVar);
      zcodqs(d, recs[(size_t)mid].text, width, 1);
      codeOut(d, " then do;");
      zcodind(d, 3);
      self(self, Range{r.lo, mid});
      zcodind(d, -3);
      codeOut(d, "end;");
      if (mid + 1 <= r.hi) {
        codeOut(d, "else do;");
        zcodind(d, 3);
        self(self, Range{mid + 1, r.hi});
        zcodind(d, -3);
        codeOut(d, "end;");
      }
      return;
    }
    codePut(d, "if %w%*v%w = ", w.textVarLength, w.textVar);
    zcodqs(d, recs[(size_t)mid].text, width, 1);
    codeOut(d, " then do;");
    zcodind(d, 3);
    assign(w, recs[(size_t)mid].index, IN_BINARY);
    codeOut(d, "_dm_find = 1;");
    zcodind(d, -3);
    codeOut(d, "end;");
    if (mid < r.hi) {
      codeOut(d, "else do;");
      zcodind(d, 3);
      self(self, Range{mid + 1, r.hi});
      zcodind(d, -3);
      codeOut(d, "end;");
    }
  };
  walk(walk, Range{0, L - 1});
  if (failed) return 9999;
  codeOut(d, "if not _dm_find then do;");
  zcodind(d, 3);
  unmatched(w);
  zcodind(d, -3);
  codeOut(d, "end;");
  return 0;
}

// The design variables of one CLASS variable; 0, or the status that ends the
// statement (the sort of the binary lookup failed).
int32_t writeVariable(OskContext* b, CodeRun* run, int32_t v, bool fullRank, bool nested, int32_t component) {
  CodeDestination* d = run->dest;
  LevelizeModel* m = codeComponentModel(b, component);
  const LevelizeClassVar& var = m->classVars[v];
  const QorVarDesc* desc = var.hostVar;
  ClassWriter w{};
  w.d = d;
  w.var = &var;
  w.v = v;
  w.fullRank = fullRank && !nested;
  w.z = component == 1 ? "z" : "";
  w.n = nested ? "n" : "";
  w.levels = var.levelCount;
  w.code = var.paramCode;
  w.levelIndex = !w.fullRank && component == 0 && d->emptyVars && d->emptyVars[v];
  const bool lastOmitted = w.code == 1 || w.code == 3 || w.code == 4 || w.code == 5 || w.code == 8 || w.code == 10;
  w.omitted = lastOmitted || var.refLevel < 0 ? w.levels - 1 : var.refLevel;
  const int32_t own = desc->formattedWidth > 0 ? desc->formattedWidth
                                               : (desc->type == QOR_VAR_NUMERIC ? 12 : (int32_t)desc->length);
  w.width = var.formatWidth < own ? var.formatWidth : own;
  w.textVarLength = std::snprintf(w.textVar, sizeof w.textVar, "_st%d", v);
  codeOut(d, "*** Generate design variables for %w%*v%w;", desc->nameLength, desc->name);
  if (!d->dummies) {
    codePut(d, "drop ");
    if (w.fullRank)
      for (int32_t j = 0; j < w.levels - 1; j++) codePut(d, "%w_%s%i_%i ", w.z, v, j);
    else
      for (int32_t j = 0; j < w.levels; j++) codePut(d, "%w_%s%s%i_%i ", w.n, w.z, v, j);
    codeOut(d, ";");
  }
  if (!w.fullRank)
    for (int32_t j = 0; j < w.levels; j++) codeOut(d, "_%s%s%i_%i= 0;", w.n, w.z, v, j);
  const bool guard = d->impute && !var.missingIsLevel;
  if (guard) {
    codeOut(d, "if missing( %*v ) then do;", desc->nameLength, desc->name);
    zcodind(d, 3);
    codeOut(d, "substr(_WARN_,1,1) = 'M';");
    codeOut(d, "_OSK_IMPUTE = 1;");
    zcodind(d, -3);
    codeOut(d, "end;");
    codeOut(d, "else do;");
    zcodind(d, 3);
  }
  char fmt[64];
  const int32_t fn = codeFormatText(desc, w.width, fmt, sizeof fmt);
  codeOut(d, "length %*v $ %i; drop %*v;", w.textVarLength, w.textVar, w.width, w.textVarLength, w.textVar);
  codeOut(d, "%*v = left(trim(put (%w%*v%w, %*s)));", w.textVarLength, w.textVar, desc->nameLength, desc->name, fn,
          fmt);
  if (w.fullRank && (w.code == 0 || w.code == 2))
    for (int32_t j = 0; j < w.levels - 1; j++) codeOut(d, "_%s%i_%i= 0; ", w.z, v, j);
  int32_t lookup = d->lookup;
  if (lookup == 0) lookup = w.levels >= 5 ? LOOK_BINARY : LOOK_LINEAR;
  int32_t rc = 0;
  if (lookup == LOOK_SELECT) selectLookup(w);
  else if (lookup == LOOK_LINEAR) linearLookup(w);
  else rc = binaryLookup(w);
  if (guard) {
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  codeFlush(d);
  d->labelNeeded = 1;
  return rc;
}

}  // namespace

int32_t ClasVars(OskContext* b, CodeRun* run, int32_t component) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = codeComponentModel(b, component);
  if (!m) return 0;
  std::vector<uint8_t> crossed((size_t)m->classCount + 1, 0), nested((size_t)m->classCount + 1, 0);
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (x.columnCount <= 0 || (component == 0 && !d->used[e])) continue;
    for (int32_t k = 0; k < x.classCount; k++) (k < x.crossedCount ? crossed : nested)[(size_t)x.classVars[k]] = 1;
  }
  const bool lessThanFullRank = ms->defaultParameterization != 0;
  for (int32_t v = 0; v < m->classCount; v++) {
    if (!nested[(size_t)v]) continue;
    const int32_t rc = writeVariable(b, run, v, false, true, component);
    if (rc != 0) return rc;
  }
  for (int32_t v = 0; v < m->classCount; v++) {
    if (!crossed[(size_t)v] && !(lessThanFullRank && component == 0 && d->emptyVars && d->emptyVars[v])) continue;
    const int32_t rc = writeVariable(b, run, v, !lessThanFullRank, false, component);
    if (rc != 0) {
      // A variable whose lookup cannot be written ends the statement: the
      // program would use design variables it never sets.
      oskRaise(b, rc == 1016 ? 1016 : (int32_t)QOR_RC_ERROR);
      return rc;
    }
  }
  return 0;
}
