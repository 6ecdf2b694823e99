/*
 * Builds the labels of the model's columns, their subjects and groups, and the covariance
 * parameters in blank-padded buffers, and returns their lengths. nrvnamx takes the CLASS cells and
 * subject counters from the work pool, then walks every column once to measure the label widths.
 * nrvnamp moves an NrvNameState forward by one column per call, so columns must be asked for in
 * ascending order from 0. nrvnams and nrvnamg follow nrvnamp for the same column: they take the
 * state's descriptor, and nrvnams also reads the subjectChanged flags that nrvnamp has just set.
 * nrvnamc walks the covariance parameters in the same way with a state of its own.
 */
#include "names/nrv_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "memory/nrv_area.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Level texts are padded with blanks to the format width; an all-blank text has length 0.
int32_t Trimmed(const char* s, int32_t n) {
  while (n > 0 && s[n - 1] == ' ') n--;
  return n;
}

// Writes text at column `at` of a buffer of `length` bytes, cut to fit; the
// column after it.
int32_t Put(char* buffer, int32_t length, int32_t at, const char* text, int32_t n) {
  // A start beyond the end writes nothing, so calls can be chained without checking each result.
  if (at >= length) return at;
  const int32_t m = std::min(n, length - at);
  std::memcpy(buffer + at, text, (size_t)m);
  // Counts the whole text even when it was cut, so the result can exceed the buffer length; a
  // caller that uses it as a length has to limit it, as nrvnamc does at its end.
  return at + n;
}

int32_t PutF(char* buffer, int32_t length, int32_t at, const char* format, int a = 0, int b = 0) {
  char t[64];
  const int n = std::snprintf(t, sizeof t, format, a, b);
  // Numbered labels are held to 16 characters.
  return Put(buffer, length, at, t, std::min(n, 16));
}

const char* EffectName(const LevelizeModel* m, int32_t e) {
  return m && e >= 0 && e < m->effectCount && m->effects[e].name ? m->effects[e].name : "";
}

// The level index of the effect's i-th CLASS variable at one of its levels.
int32_t VariableLevel(const LevelizeEffect& eff, int32_t level, int32_t i) {
  // The table has one row per effect level and one entry per CLASS variable: for two variables,
  // level 3 and i = 1 read entry 7. Without a table the effect level is itself the variable's
  // level.
  return eff.levelTable ? eff.levelTable[(int64_t)level * eff.classCount + i] : level;
}

// The column of a variable in the column state: the same variable of the
// columns model.
int32_t ColumnOf(const NrvClassColumns* c, const LevelizeModel* m, int32_t var) {
  // Without a columns model the variable's own index serves as the column.
  const LevelizeModel* cm = c->columnsModel ? c->columnsModel : m;
  if (cm == m) return var;
  const LevelizeClassVar& v = m->classVars[var];
  for (int32_t j = 0; j < cm->classCount; j++) {
    const LevelizeClassVar& w = cm->classVars[j];
    // The effect models may hold their own records for a variable, so identity is tried first,
    // then the shared host variable, then its name.
    if (&w == &v || (w.hostVar && w.hostVar == v.hostVar)) return j;
    if (w.hostVar && v.hostVar && w.hostVar->name && v.hostVar->name &&
        std::strcmp(w.hostVar->name, v.hostVar->name) == 0)
      return j;
  }
  // nrvnam1 skips a variable that has no column.
  return -1;
}

int32_t ColumnCount(const NrvClassColumns* c) { return c->columnsModel ? c->columnsModel->classCount : 0; }

void ClearColumn(NrvClassColumns* c, int32_t j) {
  std::memset(c->text + (int64_t)j * c->width, ' ', (size_t)c->width);
  c->length[j] = 0;
  // A missing number, not 0, marks an empty cell, since 0 can be a real level value.
  c->number[j] = qorMissing();
}

const NrvCovStruct* Descriptor(const NrvContext* ctx, int32_t d) {
  // Null covers both the -1 that the state carries during the fixed columns and an index past the
  // last descriptor, so callers test the pointer only.
  return d >= 0 && d < ctx->nCovStructs ? &ctx->covStructs[d] : nullptr;
}

LevelizeModel* ModelOf(const NrvContext* ctx, const NrvCovStruct& d) {
  // All G-side blocks index the random model, but on the residual side each local kind has effects
  // of its own, so the same effect index means different things by code.
  if (!d.residualSide) return ctx->randomModel;
  switch (d.code) {
    case 8: return ctx->localAddModel;
    case 9: return ctx->localExpModel;
    case 11: return ctx->localQuadModel;
    default: return ctx->repeatedModel;
  }
}

// The name of coordinate variable i of the block's SP list.
int32_t CoordName(const NrvContext* ctx, const NrvCovStruct& d, int32_t i, char* out, int32_t size) {
  // nrvlev clears these lists for each BY group until the data pass binds them; before that the
  // coordinate name comes out empty.
  const int32_t* numbers = static_cast<const int32_t*>(d.residualSide ? ctx->repeatedCoordVars : ctx->randomCoordVars);
  QorDataSet* ds = nrvInputDataSet(&ctx->levelizer);
  if (!numbers || !ds || i < 0 || i >= d.nCoords) return 0;
  QorVarDesc v;
  std::memset(&v, 0, sizeof v);
  if (xvname(ds, numbers[i], &v) != 0 || !v.name) return 0;
  // The copy is cut to the caller's size and gets no terminator, so the name is usable only
  // together with the returned length.
  const int32_t n = std::min(v.nameLength > 0 ? v.nameLength : (int32_t)std::strlen(v.name), size);
  std::memcpy(out, v.name, (size_t)n);
  return n;
}

// Writes "<prefix><coordinate name>" (both cut to 16 characters).
int32_t PutCoord(const NrvContext* ctx, const NrvCovStruct& d, char* b, int32_t len, const char* prefix, int32_t i) {
  char name[64];
  const int32_t n = CoordName(ctx, d, i, name, sizeof name);
  char t[96];
  const int m = std::snprintf(t, sizeof t, "%s %.*s", prefix, n, name);
  // The limit is the prefix, one blank and 16 characters of the name: 25 for "SP(POWA)".
  return Put(b, len, 0, t, std::min(m, 16 + 1 + (int)std::strlen(prefix)));
}

// The effect of a local block that holds position g, and the place inside it.
void LocalEffect(const LevelizeModel* m, const NrvCovStruct& d, int32_t g, int32_t* effect, int32_t* inside) {
  *effect = -1;
  *inside = 0;
  // The position is reduced by each effect's levels until it fits: with 3 and 2 levels, position 4
  // is place 1 of the second effect. If no effect holds it, the effect stays -1 and EffectName
  // gives an empty name.
  for (int32_t k = 0; k < d.nEffects; k++) {
    const int32_t e = d.effects ? d.effects[k] : k;
    const int32_t n = m->effects[e].levelCount;
    if (g < n) {
      *effect = e;
      *inside = g;
      return;
    }
    g -= n;
  }
}

}  // namespace

// Returns a view by value over arrays that the context still points to, so writes through it
// change the context's cells. Until nrvnamx has taken the arrays, text is null and nrvnam1 writes
// the effect name only.
NrvClassColumns nrvClassColumns(NrvContext* ctx) {
  NrvClassColumns c{};
  c.text = ctx->classText;
  c.length = ctx->classLen;
  c.number = ctx->classNum;
  c.width = ctx->classColWidth;
  c.columnsModel = ctx->levelizer.model;
  return c;
}

extern "C" {

// Writes the effect name and its level texts on one line, separated by blanks, without touching
// the CLASS cells.
int32_t nrvname(char* buffer, int32_t length, const LevelizeModel* model, int32_t effect, int32_t level,
                int32_t suppressName) {
  std::memset(buffer, ' ', (size_t)length);
  const char* name = EffectName(model, effect);
  const int32_t nameLength = (int32_t)std::strlen(name);
  if (!suppressName) Put(buffer, length, 0, name, nameLength);
  // The levels start at the same column whether or not the name is suppressed, so labels under a
  // named one stay aligned.
  int32_t at = nameLength + 1;
  const LevelizeEffect& eff = model->effects[effect];
  for (int32_t i = 0; i < eff.classCount; i++) {
    const LevelizeClassVar& v = model->classVars[eff.classVars[i]];
    const int32_t l = VariableLevel(eff, level, i);
    const char* text = v.levelTexts && l >= 0 ? v.levelTexts[l] : "";
    const int32_t n = text[0] ? Trimmed(text, v.formatWidth) : 0;
    // A level that would not fit is left out whole, not cut; the result still counts its length.
    if (at + n + 1 > length) return at + n;
    Put(buffer, length, at, text, n);
    at += n + 1;
  }
  // Drops the blank after the last level: "A*B" with levels "x" and "yy" moves at from 4 to 6 to 9
  // and returns 8. An effect without CLASS variables returns the length of its name.
  return at - 1;
}

// Splits the label: the effect name goes into the buffer and each CLASS level into the cell of its
// variable. The result is the length of the name alone; cell widths are read from columns->length.
int32_t nrvnam1(char* buffer, int32_t length, NrvClassColumns* columns, const LevelizeModel* model,
                int32_t effect, int32_t level, int32_t keep) {
  std::memset(buffer, ' ', (size_t)length);
  const char* name = EffectName(model, effect);
  const int32_t nameLength = (int32_t)std::strlen(name);
  Put(buffer, length, 0, name, nameLength);
  if (!columns || !columns->text) return nameLength;
  const int32_t n = ColumnCount(columns);
  if (!keep) {
    // With keep 0 the cells of the previous column are wiped. Subject and group labels pass 1, so
    // that their levels join those nrvnamp has just written for the effect.
    for (int32_t j = 0; j < n; j++) ClearColumn(columns, j);
  } else if (level == -1) {
    for (int32_t j = 0; j + 1 < n; j++) columns->length[j] = 0;
    for (int32_t j = 1; j < n; j++) columns->number[j] = qorMissing();
  }
  if (!model || effect < 0) return nameLength;
  const LevelizeEffect& eff = model->effects[effect];
  for (int32_t i = 0; i < eff.classCount; i++) {
    const int32_t j = ColumnOf(columns, model, eff.classVars[i]);
    if (j < 0) continue;
    // Level -1 stands for no level: the effect's own cells are blanked.
    if (level == -1) {
      ClearColumn(columns, j);
      continue;
    }
    const LevelizeClassVar& v = model->classVars[eff.classVars[i]];
    const int32_t l = VariableLevel(eff, level, i);
    char* cell = columns->text + (int64_t)j * columns->width;
    std::memset(cell, ' ', (size_t)columns->width);
    const bool numeric = v.hostVar && v.hostVar->type == QOR_VAR_NUMERIC;
    const char* text = nullptr;
    int32_t tn = 0;
    // Numeric variables show the formatted text and give their value through number; character
    // variables with stored values show the value itself.
    if (numeric || !v.levelValues) {
      text = v.levelTexts && l >= 0 ? v.levelTexts[l] : nullptr;
      tn = text ? Trimmed(text, v.formatWidth) : 0;
    } else if (l >= 0) {
      text = v.levelValues[l].text;
      tn = Trimmed(text, (int32_t)v.levelValues[l].length);
    }
    // The cell is not terminated; its text ends at length[j], which is limited to the width in the
    // same way. Without a text the cell stays blank with length 0.
    if (text) std::memcpy(cell, text, (size_t)std::min(tn, columns->width));
    columns->length[j] = std::min(tn, columns->width);
    columns->number[j] = numeric && v.levelValues && l >= 0 ? v.levelValues[l].number : qorMissing();
  }
  return nameLength;
}

// Labels column e of the mixed model equations: fixed columns first, then random ones, then the
// response. Column 0 starts the state, and every later call relies on the one before having been
// for e - 1, or for the first random column on the restart below.
int32_t nrvnamp(NrvContext* ctx, int32_t e, NrvNameState* st) {
  const int32_t p = ctx->nFixedColumns;
  const SubjectEffectList* subj = ctx->randomSubjects;
  const bool haveSubjects = subj && subj->count > 0 && ctx->subjectChanged;
  // The flags describe this one column only, so nrvnams has to read them before the next call.
  if (haveSubjects) std::fill(ctx->subjectChanged, ctx->subjectChanged + subj->count, 0);
  NrvClassColumns cols = nrvClassColumns(ctx);
  // Entry -1, for a block without a subject or a model without an outer one, falls outside the
  // range and is ignored.
  auto markChanged = [&](int32_t entry) {
    if (haveSubjects && entry >= 0 && entry < subj->count) ctx->subjectChanged[entry] = 1;
  };
  if (e == 0) {
    st->model = ctx->levelizer.model;
    st->effect = 0;
    st->descriptor = -1;
    // The fixed branch steps before it reads, so -1 puts column 0 at position 0.
    st->position = -1;
    st->positionCount = p > 0 && st->model && st->model->effectCount > 0 ? st->model->effects[0].columnCount : 0;
  }
  // Any index from the end of the equations on is labelled as the response, with blank cells and
  // every subject marked as changed.
  if (e >= ctx->nColsMme) {
    std::memset(ctx->nameBuf, ' ', (size_t)ctx->nameWidth);
    const LevelizeClassVar* dep = ctx->levelizer.responses;
    const char* name = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
    const int32_t n = (int32_t)std::strlen(name);
    Put(ctx->nameBuf, ctx->nameWidth, 0, name, n);
    if (haveSubjects) std::fill(ctx->subjectChanged, ctx->subjectChanged + subj->count, 1);
    for (int32_t j = 0; cols.text && j < ColumnCount(&cols); j++) ClearColumn(&cols, j);
    return n;
  }
  if (e < p) {
    LevelizeModel* m = st->model;
    st->position++;
    // A loop, because an effect can have no columns. With effects of 1, 0 and 2 columns, column 1
    // passes the empty effect and lands on position 0 of the third.
    while (st->effect < m->effectCount && st->position >= m->effects[st->effect].columnCount) {
      st->effect++;
      st->position = 0;
    }
    return nrvnam1(ctx->nameBuf, ctx->nameWidth, &cols, m, st->effect, st->position, 0);
  }
  // Random parameters: G-side descriptors side by side, subject block after subject block.
  auto firstG = [&](int32_t from) {
    // The search wraps round, so after the last G-side block it returns to the first one; a single
    // G-side block finds itself again. Without descriptors the loop body, and with it the modulo,
    // never runs.
    for (int32_t b = 0; b < ctx->nCovStructs; b++) {
      const int32_t k = (from + b) % ctx->nCovStructs;
      if (!ctx->covStructs[k].residualSide) return k;
    }
    return -1;
  };
  auto levelAt = [&](const NrvCovStruct& d, int32_t pos, int32_t* effect, int32_t* level) {
    // Only the place within one subject matters here: with dim 6, position 9 becomes 3, and
    // effects of 2 and 4 columns then give level 1 of the second effect. The lower limit of 1
    // avoids a division by zero.
    int32_t g = pos % std::max(d.dim, 1);
    *effect = d.effects ? d.effects[0] : 0;
    *level = 0;
    for (int32_t k = 0; k < d.nEffects; k++) {
      const int32_t eIdx = d.effects ? d.effects[k] : k;
      const int32_t n = ctx->randomModel->effects[eIdx].columnCount;
      if (g < n) {
        *effect = eIdx;
        *level = g;
        return;
      }
      g -= n;
    }
  };
  st->model = ctx->randomModel;
  const int32_t q = std::max(ctx->nColsZ, 1);
  // Every nColsZ random columns the walk restarts at the first G-side block: with 4 fixed columns
  // and nColsZ 6, at columns 4, 10 and 16. The first random column always lands here, which
  // replaces the state left by the fixed walk.
  if ((e - p) % q == 0) {
    st->descriptor = firstG(0);
    st->position = 0;
    const NrvCovStruct* d = Descriptor(ctx, st->descriptor);
    if (!d) return 0;
    // A block repeats its dim columns for each of its subjects before the next block begins.
    st->positionCount = d->dim * d->blockSubjects;
    markChanged(d->subjectEntry);
    markChanged(ctx->outerSubjectIndex);
    int32_t effect, level;
    levelAt(*d, 0, &effect, &level);
    st->effect = effect;
    return nrvnam1(ctx->nameBuf, ctx->nameWidth, &cols, ctx->randomModel, effect, level, 0);
  }
  st->position++;
  const NrvCovStruct* d = Descriptor(ctx, st->descriptor);
  if (!d) return 0;
  if (st->position < st->positionCount) {
    // Each multiple of dim starts another subject: dim 2 with 3 subjects flags positions 2 and 4,
    // while position 0 is flagged where the block is entered.
    if (d->dim > 0 && st->position % d->dim == 0) markChanged(d->subjectEntry);
  } else {
    st->descriptor = firstG(st->descriptor + 1);
    // No null test is needed: the current descriptor is already a G-side one, so the circular
    // search finds at least that.
    d = Descriptor(ctx, st->descriptor);
    st->position = 0;
    st->positionCount = d->dim * d->blockSubjects;
    if (d->subjectEntry >= 0) {
      // Subject by subject, the next block of the outer subject is the same
      // subject's next effect.
      const bool outer = ctx->bySubject && d->subjectEntry == ctx->outerSubjectIndex;
      if (!outer) {
        markChanged(d->subjectEntry);
        // Setting -1 together with the flag makes the increment in nrvnams give level 0, so the
        // new block counts its subjects from the start.
        if (ctx->subjectLevel) ctx->subjectLevel[d->subjectEntry] = -1;
      }
    }
    // When the columns do not run subject by subject, each new block also begins again with the
    // first outer subject.
    if (!ctx->bySubject && ctx->outerSubjectIndex >= 0) {
      markChanged(ctx->outerSubjectIndex);
      if (ctx->subjectLevel) ctx->subjectLevel[ctx->outerSubjectIndex] = -1;
    }
  }
  int32_t effect, level;
  levelAt(*d, st->position, &effect, &level);
  st->effect = effect;
  return nrvnam1(ctx->nameBuf, ctx->nameWidth, &cols, ctx->randomModel, effect, level, 0);
}

// Labels the subject of column e, where di is the descriptor nrvnamp left in the state. The level
// is counted, not computed from e, so a skipped or repeated call while a flag is set shifts the
// subjects that follow.
int32_t nrvnams(NrvContext* ctx, int32_t e, int32_t di) {
  std::memset(ctx->subjectNameBuf, ' ', (size_t)ctx->nameWidth);
  const SubjectEffectList* subj = ctx->randomSubjects;
  const int32_t p = ctx->nFixedColumns;
  // The counters start at -1 because the first flagged column raises them before use.
  if (e == p && ctx->subjectLevel && subj)
    std::fill(ctx->subjectLevel, ctx->subjectLevel + subj->count, -1);
  const NrvCovStruct* d = Descriptor(ctx, di);
  if (!subj || subj->count <= 0 || !d || d->subjectEntry < 0 || !ctx->subjectLevel) return 0;
  // Columns outside the random part have no subject and show a missing-value dot.
  if (e < p || e >= ctx->nColsMme) return Put(ctx->subjectNameBuf, ctx->nameWidth, 0, "   .", 4);
  const int32_t entry = d->subjectEntry;
  // Subjects are numbered as the blocks run; another number restarts at 0.
  if (ctx->subjectChanged[entry]) {
    // Counts up only on a flagged column and wraps after the last level: three subjects give 0, 1,
    // 2 and then 0 again, as needed when the blocks repeat.
    ctx->subjectLevel[entry]++;
    if (ctx->subjectLevel[entry] >= subj->levelCount[entry]) ctx->subjectLevel[entry] = 0;
  }
  // A counter still at -1, with no flag seen yet, is shown as the first level.
  const int32_t level = std::max(ctx->subjectLevel[entry], 0);
  const int32_t effect = subj->effectIndex[entry];
  if (subj->continuous && subj->continuous[entry]) {
    char t[16];
    // A continuous subject has no level text, so its running number is shown, starting from 1.
    const int n = std::snprintf(t, sizeof t, "%7d", level + 1);
    // Each entry has its own 10-character field; nrvlev adds 10 per entry, up to the last
    // continuous one, to nameWidth for this.
    return Put(ctx->subjectNameBuf, ctx->nameWidth, 10 * entry, t, n);
  }
  NrvClassColumns cols = nrvClassColumns(ctx);
  return nrvnam1(ctx->subjectNameBuf, ctx->nameWidth, &cols, ctx->randomModel, effect, level, 1);
}

// Needs no counter, unlike nrvnams: every group level has a descriptor of its own, so the level is
// read directly from it.
int32_t nrvnamg(NrvContext* ctx, int32_t e, int32_t di) {
  std::memset(ctx->groupNameBuf, ' ', (size_t)ctx->nameWidth);
  const SubjectEffectList* grp = ctx->randomGroups;
  const NrvCovStruct* d = Descriptor(ctx, di);
  if (!grp || grp->count <= 0 || !d || d->groupEntry < 0) return 0;
  if (e < ctx->nFixedColumns || e >= ctx->nColsMme) return Put(ctx->groupNameBuf, ctx->nameWidth, 0, "  .", 3);
  if (grp->continuous && grp->continuous[d->groupEntry]) {
    char t[16];
    const int n = std::snprintf(t, sizeof t, "%7d", d->groupLevel + 1);
    return Put(ctx->groupNameBuf, ctx->nameWidth, 10 * d->groupEntry, t, n);
  }
  NrvClassColumns cols = nrvClassColumns(ctx);
  // Keeps the cells, so that the group's levels stand beside those of the effect and the subject.
  return nrvnam1(ctx->groupNameBuf, ctx->nameWidth, &cols, ctx->randomModel, d->groupEffect, d->groupLevel, 1);
}

// Must run before the cells and subject labels are used in a BY group, because nrvlev replaces the
// work pool they are taken from. Returns the longest effect name over fixed and random columns.
int32_t nrvnamx(NrvContext* ctx) {
  const LevelizeModel* fixed = ctx->levelizer.model;
  const int32_t n = fixed ? fixed->classCount : 0;
  const int32_t entries = ctx->randomSubjects ? ctx->randomSubjects->count : 0;
  if (n > 0) {
    // One area holds four arrays of n integers: the current lengths and the fixed, overall and
    // random maxima.
    int32_t* block = nrvTakeInts(ctx, ctx->workPool, 4.0 * n, NRV_AREA_CLEAR);
    ctx->classLen = block;
    ctx->classMaxFixed = block + n;
    ctx->classMaxAll = block + 2 * n;
    ctx->classMaxRandom = block + 3 * n;
    ctx->classNum = nrvTakeDoubles(ctx, ctx->workPool, n, NRV_AREA_CLEAR);
    // A width that is already positive is kept; otherwise the widest format decides, with at least
    // 1 so that a cell is never empty.
    if (ctx->classColWidth <= 0) ctx->classColWidth = std::max(fixed->maxFormatWidth, 1);
    ctx->classText = reinterpret_cast<char*>(nrvTakeBytes(ctx, ctx->workPool, (double)n * ctx->classColWidth, NRV_AREA_CLEAR));
  }
  if (entries > 0) {
    // Taken without the clear flag: nrvnamp fills the flags on each call, and nrvnams sets the
    // counters at the first random column.
    int32_t* block = nrvTakeInts(ctx, ctx->workPool, 2.0 * entries, 0);
    ctx->subjectLevel = block;
    ctx->subjectChanged = block + entries;
  }
  ctx->maxFixedNameLen = ctx->maxRandomNameLen = ctx->maxSubjectLabelLen = ctx->maxGroupLabelLen = 0;
  ctx->maxParmNameLen = 0;
  // One state serves both loops, so the random walk continues from the fixed one.
  NrvNameState st{};
  const int32_t p = ctx->nFixedColumns;
  for (int32_t e = 0; e < p; e++) {
    ctx->maxFixedNameLen = std::max(ctx->maxFixedNameLen, nrvnamp(ctx, e, &st));
    // classLen holds the current column only, so its maxima have to be gathered before the next
    // call overwrites it.
    for (int32_t j = 0; j < n; j++) ctx->classMaxFixed[j] = std::max(ctx->classMaxFixed[j], ctx->classLen[j]);
  }
  for (int32_t e = p; e < ctx->nColsMme; e++) {
    if (e == 0) nrvnamp(ctx, 0, &st);  // no fixed columns: start the walk
    ctx->maxRandomNameLen = std::max(ctx->maxRandomNameLen, nrvnamp(ctx, e, &st));
    // Follows nrvnamp, which sets both the descriptor passed here and the change flags.
    if (entries > 0) ctx->maxSubjectLabelLen = std::max(ctx->maxSubjectLabelLen, nrvnams(ctx, e, st.descriptor));
    if (ctx->randomGroups && ctx->randomGroups->count > 0)
      ctx->maxGroupLabelLen = std::max(ctx->maxGroupLabelLen, nrvnamg(ctx, e, st.descriptor));
    // Gathered last, since the subject and group labels also write into the cells.
    for (int32_t j = 0; j < n; j++) ctx->classMaxRandom[j] = std::max(ctx->classMaxRandom[j], ctx->classLen[j]);
  }
  // The response's name.
  std::memset(ctx->nameBuf, ' ', (size_t)ctx->nameWidth);
  const LevelizeClassVar* dep = ctx->levelizer.responses;
  const char* name = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
  ctx->depNameLen = (int32_t)std::strlen(name);
  Put(ctx->nameBuf, ctx->nameWidth, 0, name, ctx->depNameLen);
  // Leaves the flags and cells as nrvnamp leaves them for the response column, to match the name
  // now in nameBuf.
  if (entries > 0) std::fill(ctx->subjectChanged, ctx->subjectChanged + entries, 1);
  if (n > 0) {
    NrvClassColumns cols = nrvClassColumns(ctx);
    for (int32_t j = 0; j < n; j++) ClearColumn(&cols, j);
  }
  ctx->maxParmNameLen = std::max(ctx->maxFixedNameLen, ctx->maxRandomNameLen);
  for (int32_t j = 0; j < n; j++) ctx->classMaxAll[j] = std::max(ctx->classMaxFixed[j], ctx->classMaxRandom[j]);
  return ctx->maxParmNameLen;
}

// Labels covariance parameter e in b, a buffer of nameWidth characters, and returns the label's
// length plus one. Parameters must be asked for in order from 0, because the state only steps
// forward.
int32_t nrvnamc(NrvContext* ctx, int32_t e, char* b, NrvNameState* st) {
  const int32_t len = ctx->nameWidth;
  std::memset(b, ' ', (size_t)len);
  // With a residual method above 1 the last parameter is the residual variance, which belongs to
  // no descriptor, so the state is set to -1. The result is 8 characters plus one.
  if (ctx->residualMethod > 1 && e + 1 == ctx->nCovParmsAll) {
    Put(b, len, 0, "Residual", 8);
    st->descriptor = -1;
    return 9;
  }
  if (e == 0) {
    st->descriptor = 0;
    // With gdata set the G-side blocks give no parameters to label. They come first in the array,
    // so passing the leading ones is enough.
    if (ctx->gdata)
      while (st->descriptor < ctx->nCovStructs && !ctx->covStructs[st->descriptor].residualSide) st->descriptor++;
    st->position = 0;
  } else {
    st->position++;
  }
  // Passes finished blocks and blocks without parameters: with counts 2, 0 and 3, parameter 2 is
  // position 0 of the third block.
  while (st->descriptor < ctx->nCovStructs && st->position >= ctx->covStructs[st->descriptor].nParms) {
    st->descriptor++;
    st->position = 0;
  }
  const NrvCovStruct* dp = Descriptor(ctx, st->descriptor);
  // Past the last block the label is blank: length 0 plus one.
  if (!dp) return 1;
  const NrvCovStruct& d = *dp;
  LevelizeModel* m = ModelOf(ctx, d);
  st->model = m;
  st->positionCount = d.nParms;
  // Below, g is the place within the block, v is 1 when the block's first parameter is a variance,
  // and t is the block's dimension.
  const int32_t g = st->position, v = d.hasVariance, t = d.dim;
  int32_t end = 0;
  auto var = [&]() { return Put(b, len, 0, "Variance", 8); };
  switch (d.code) {
    case 1: {
      const char* name = EffectName(m, d.effects ? d.effects[0] : 0);
      end = Put(b, len, 0, name, (int32_t)std::strlen(name));
      break;
    }
    case 2: end = (g == 0 && v) ? var() : Put(b, len, 0, "CS", 2); break;
    case 3: case 21: {
      if (d.code == 21 && g < t) {
        end = PutF(b, len, 0, "Var(%d)", g + 1);
        break;
      }
      // Finds row i and column j in a lower triangle stored by rows: r = 4 stops at i = 2, j = 1
      // and gives UN(3,2). The correlations of code 21 follow the t variances and have no
      // diagonal, so their row is one higher: with t = 4, g = 6 gives r = 2 and Corr(3,2).
      int32_t r = d.code == 21 ? g - t : g, i = 0;
      while ((i + 1) * (i + 2) / 2 <= r) i++;
      const int32_t j = r - i * (i + 1) / 2;
      end = d.code == 3 ? PutF(b, len, 0, "UN(%d,%d)", i + 1, j + 1) : PutF(b, len, 0, "Corr(%d,%d)", i + 2, j + 1);
      break;
    }
    case 4: end = (g == 0 && v) ? var() : Put(b, len, 0, "AR(1)", 5); break;
    case 5: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : Put(b, len, 0, "ARH(1)", 6); break;
    // The first band is numbered 2 whether or not a variance precedes it: g = 0 without one and g
    // = 1 with one both give TOEP(2).
    case 6: end = (g == 0 && v) ? var() : PutF(b, len, 0, "TOEP(%d)", g + 2 - v); break;
    case 7: {
      if (g == 0 && v) {
        end = var();
        break;
      }
      static const char* const kSp[] = {"", "SP(POW)", "SP(SPH)", "SP(EXP)", "SP(GAU)", "SP(LIN)", "SP(LINL)"};
      // dd counts from the first parameter after the variance. SP(EXPA) lists one parameter per
      // coordinate and then one power per coordinate: with 2 coordinates, dd 0 and 1 name the
      // first kind and dd 2 and 3 the powers.
      const int32_t s = d.order, dd = g - v;
      if (s >= 1 && s <= 6) end = Put(b, len, 0, kSp[s], (int32_t)std::strlen(kSp[s]));
      else if (s == 8) end = PutCoord(ctx, d, b, len, "SP(POWA)", dd);
      else if (s == 9) end = dd < d.nCoords ? PutCoord(ctx, d, b, len, "SP(EXPA)", dd)
                                            : PutCoord(ctx, d, b, len, "Power", dd - d.nCoords);
      else if (s == 10 || s == 11) end = g == v ? Put(b, len, 0, s == 10 ? "SP(MATERN)" : "SP(MATHSW)", 10)
                                                : Put(b, len, 0, "Smoothness", 10);
      else if (s == 12) end = g == v ? Put(b, len, 0, "SP(LEAR)", 8) : Put(b, len, 0, "Decay", 5);
      else if (s >= 13 && s <= 15) {
        static const char* const kGa[] = {"SP(EXPGA)", "SP(GAUGA)", "SP(SPHGA)"};
        // After the structure's own name, dd = 1 is the scale and the remaining parameters are
        // angles.
        end = g == v ? Put(b, len, 0, kGa[s - 13], 9) : dd == 1 ? Put(b, len, 0, "Scale", 5) : Put(b, len, 0, "Angle", 5);
      }
      break;
    }
    case 8: case 9: case 11: {
      const char* prefix = d.code == 8 ? "ADD " : d.code == 9 ? "EXP " : "QUAD ";
      const int32_t pl = (int32_t)std::strlen(prefix);
      if (v && g == 0) {
        end = Put(b, len, Put(b, len, 0, prefix, pl), "Variance", 8);
        break;
      }
      if (!m || m->effectCount == 0) {
        end = Put(b, len, 0, "Residual", 8);
        break;
      }
      int32_t effect, inside;
      // A leading variance takes position 0, so the effects are counted from the position after
      // it.
      LocalEffect(m, d, v ? g - 1 : g, &effect, &inside);
      const char* name = EffectName(m, effect);
      end = Put(b, len, Put(b, len, 0, prefix, pl), name, (int32_t)std::strlen(name));
      // The level number is added only when the effect has several levels, after one blank.
      if (effect >= 0 && m->effects[effect].levelCount > 1) end = PutF(b, len, end + 1, "%d", inside + 1);
      break;
    }
    case 10: end = (g == 0 && v) ? var() : Put(b, len, 0, "POM", 3); break;
    case 13: end = (g == 0 && v) ? var() : g == v ? Put(b, len, 0, "Rho", 3) : Put(b, len, 0, "Gamma", 5); break;
    case 14: {
      // Three runs follow each other: f single-index terms, the triangle of the first qq rows,
      // then full rows of qq loadings. With f = 3 and qq = 2, g = 3 to 5 give FA(1,1), FA(2,1) and
      // FA(2,2), and g = 6 gives FA(3,1).
      const int32_t f = d.faKind, qq = d.order, tri = qq * (qq + 1) / 2;
      if (g < f) {
        end = PutF(b, len, 0, "FA(%d)", g + 1);
      } else if (g < f + tri) {
        int32_t r = g - f, i = 0;
        while ((i + 1) * (i + 2) / 2 <= r) i++;
        end = PutF(b, len, 0, "FA(%d,%d)", i + 1, r - i * (i + 1) / 2 + 1);
      } else {
        const int32_t r = g - tri - f;
        end = PutF(b, len, 0, "FA(%d,%d)", qq + r / qq + 1, r % qq + 1);
      }
      break;
    }
    case 15: end = PutF(b, len, 0, "LIN(%d)", g + 1); break;
    // Codes 16 to 20 place one variance per level first, so the structure's own parameters start
    // at g = t.
    case 16: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : Put(b, len, 0, "HF", 2); break;
    case 17: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : Put(b, len, 0, "CSH", 3); break;
    case 18: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : PutF(b, len, 0, "TOEPH(%d)", g - t + 1); break;
    case 19: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : g == t ? Put(b, len, 0, "RHO", 3) : Put(b, len, 0, "GAMMA", 5); break;
    case 20: end = g < t ? PutF(b, len, 0, "Var(%d)", g + 1) : PutF(b, len, 0, "Rho(%d)", g - t + 1); break;
    case 22: case 23: case 24: {
      // The first factor's unstructured triangle comes first: with dimA = 2 it takes positions 0
      // to 2, and the second factor starts at 3.
      const int32_t a = d.dimA, firstTri = a * (a + 1) / 2;
      const bool second = g >= firstTri;
      const int32_t which = second ? 1 : 0;
      // REPEATED names each factor by its effect; RANDOM has one effect, the
      // crossing, which names both.
      const int32_t effect = !d.effects ? which : d.effects[d.nEffects > which ? which : 0];
      const char* name = EffectName(m, effect);
      const int32_t nameLength = (int32_t)std::strlen(name);
      // Only the first parameter of each factor shows the name; the others keep its width blank,
      // so the terms line up.
      if (g == 0 || g == firstTri) Put(b, len, 0, name, nameLength);
      const int32_t at = nameLength + 1;
      if (!second || d.code == 24) {
        int32_t r = second ? g - firstTri : g, i = 0;
        while ((i + 1) * (i + 2) / 2 <= r) i++;
        end = PutF(b, len, at, "UN(%d,%d)", i + 1, r - i * (i + 1) / 2 + 1);
      } else {
        // The second factor of codes 22 and 23 gets one fixed label; code 24 has a second
        // triangle, numbered from its own start.
        end = d.code == 22 ? Put(b, len, at, "AR(1)", 5) : Put(b, len, at, "Corr", 4);
      }
      break;
    }
    default: end = 0; break;
  }
  // Limited to the buffer because Put also counts characters it cut.
  return std::min(end, len) + 1;
}

}  // extern "C"
