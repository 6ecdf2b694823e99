// OUTPUT statistics and residual-graph requests.
#include "parse/tvl_requests.h"

#include <vector>

#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

bool laplaceOrQuad(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }
bool randomFitted(const TvlProcState* s) { return s->method != TVL_METHOD_NONE; }
const char* methodLabel(const TvlProcState* s) { return s->likeControl ? s->likeControl->label : ""; }
// The lowest bit of a variant is its BLUP bit: 0 and 2 are without BLUP, 1 and 3 with it.
bool noBlup(int32_t variant) { return (variant & 1) == 0; }

// Creates the request on first use with its defaults. Even a check through refused can therefore
// bring it into being.
TvlOutputRequest* outputRequest(TvlProcState* s) {
  if (!s->outputRequest) {
    s->outputRequest = tvlNew<TvlOutputRequest>();
    s->outputRequest->alpha = 0.05;
    s->outputRequest->uniqueNames = 1;
  }
  return s->outputRequest;
}

// One occurrence of a statistic keyword in the OUTPUT statement.
struct Occurrence {
  int32_t code;
  int32_t variant;
  // Points at the statement's own text; null when the keyword had no name.
  const char* name;
};

// Decodes the whole statistics list. An occurrence is a negated keyword code, then its negated
// modifiers, then 0. STUDENT followed by ILINK and NOBLUP gives variant 2 x 1 + 0 = 2. An
// occurrence without its closing 0 is not returned.
std::vector<Occurrence> occurrences(const ParsedStatement* output) {
  std::vector<Occurrence> out;
  const int32_t n = tvlCount(output, TVL_O_STATS);
  const char* const* names = tvlPointers<const char>(output, TVL_O_NAMES);
  const int32_t nameCount = tvlCount(output, TVL_O_NAMES);
  // Names lie in a list of their own and are consumed in order. Occurrences of other statistics
  // must be decoded too, or the names would shift to the wrong keyword.
  int32_t nextName = 0;
  Occurrence cur{0, 1, nullptr};
  bool ilink = false, blup = true, open = false;
  for (int32_t i = 0; i < n; i++) {
    int32_t c = -(int32_t)tvlItem(output, TVL_O_STATS, i);
    if (!open) {
      // The first item after a closing 0 is taken as the statistic itself, with the defaults of no
      // ILINK and with BLUP.
      cur = Occurrence{c, 1, nullptr};
      ilink = false;
      blup = true;
      open = true;
      continue;
    }
    if (c == 0) {
      cur.variant = 2 * (ilink ? 1 : 0) + (blup ? 1 : 0);
      out.push_back(cur);
      open = false;
    } else if (c == TVL_OC_ILINK) ilink = true;
    else if (c == TVL_OC_NOILINK) ilink = false;
    else if (c == TVL_OC_BLUP) blup = true;
    else if (c == TVL_OC_NOBLUP) blup = false;
    else if (c == TVL_OC_NAME && names && nextName < nameCount) cur.name = names[nextName++];
  }
  return out;
}

// Whether a variant of the statistic is refused, with the note of an explicit
// request (once each).
bool refused(TvlProcState* s, int32_t code, int32_t variant, bool explicitRequest) {
  TvlOutputRequest* o = outputRequest(s);
  const bool lq = laplaceOrQuad(s);
  switch (code) {
    case TVL_ST_STUDENT:
      if (lq && noBlup(variant)) {
        if (explicitRequest && !o->noted867) {
          xpmlog(839, 867, methodLabel(s));
          o->noted867 = 1;
        }
        return true;
      }
      // Studentized residuals on the inverse link scale, variants 2 and 3, need link 1.
      if (variant >= 2 && s->linkCode != 1) {
        if (explicitRequest && !o->noted704) {
          xpmlog(839, 704);
          o->noted704 = 1;
        }
        return true;
      }
      return false;
    case TVL_ST_PEARSON:
      if (lq && noBlup(variant)) {
        if (explicitRequest && !o->noted867) {
          xpmlog(839, 867, methodLabel(s));
          o->noted867 = 1;
        }
        return true;
      }
      // Narrower than the STUDENT rule: only variant 2 is turned down, and only when a method is
      // in use; variant 3 passes.
      if (variant == 2 && randomFitted(s) && s->linkCode != 1) {
        if (explicitRequest && !o->noted705) {
          xpmlog(839, 705);
          o->noted705 = 1;
        }
        return true;
      }
      return false;
    case TVL_ST_VAR:
      if (lq && noBlup(variant)) {
        if (explicitRequest && !o->noted867) {
          xpmlog(839, 867, methodLabel(s));
          o->noted867 = 1;
        }
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool restricted(int32_t code) { return code == TVL_ST_STUDENT || code == TVL_ST_PEARSON || code == TVL_ST_VAR; }

// The entry of an equal statistic, or a new default one; its list index.
int32_t columnOf(TvlProcState* s, int32_t code, int32_t variant) {
  TvlOutputRequest* o = outputRequest(s);
  int32_t k = 0;
  // Entries are appended at the tail and so keep their position, which lets graphs hold it as a
  // column number.
  for (TvlStatEntry* e = o->head; e; e = e->next, k++)
    if (e->code == code && e->variant == variant) return k;
  AddToOutputList(s, code, variant, -1, nullptr, 0)->fromGraphics = 1;
  return o->count - 1;
}

}  // namespace

// Appends without looking for duplicates, so one statistic can be kept under two names; columnOf
// does its own search.
TvlStatEntry* AddToOutputList(TvlProcState* s, int32_t code, int32_t variant, int32_t value, const char* name,
                              int32_t user) {
  TvlOutputRequest* o = outputRequest(s);
  TvlStatEntry* e = tvlNew<TvlStatEntry>();
  e->code = code;
  e->variant = variant;
  // Code 7 with variant 2 gives 6 x 4 + 2 = 26. Nine codes of four variants fill the 36 presence
  // slots, 0 to 35.
  e->index = (code - 1) * 4 + variant;
  e->value = value;
  // Here user means requested in the OUTPUT statement; such an entry may still have a null name.
  e->userNamed = user ? 1 : 0;
  e->byDefault = user ? 0 : 1;
  if (name) {
    // Keeps the pointer, not a copy, so the text must live as long as the entry.
    e->name = name;
    e->nameLength = (int64_t)std::strlen(name);
  }
  if (o->tail) o->tail->next = e;
  else o->head = e;
  o->tail = e;
  o->count++;
  if (user) o->namedCount++;
  else o->defaultCount++;
  if (e->index >= 0 && e->index < 36) o->presence[e->index] = 1;
  // Pseudo-data entries are passed over, so firstBlup comes from the first real statistic, even
  // one added for a graph.
  if (code != TVL_ST_PSEUDO && !o->firstSeen) {
    o->firstSeen = 1;
    o->firstBlup = (int16_t)(variant & 1);
  }
  if (code == TVL_ST_STD || code == TVL_ST_LCL || code == TVL_ST_UCL || code == TVL_ST_STUDENT || code == TVL_ST_VAR)
    o->predictionVariance = 1;
  return e;
}

void CheckOutputType(TvlProcState* s, int32_t code, const ParsedStatement* output) {
  TvlOutputRequest* o = outputRequest(s);
  // ALLSTATS adds the variants the statement itself does not name: an entry
  // of a residual graphic makes no variable, so it does not count.
  bool named[4] = {false, false, false, false};
  for (const Occurrence& oc : occurrences(output)) {
    if (oc.code != code) continue;
    // A refused variant is not marked as named, but the ALLSTATS loop refuses it again, without a
    // second note.
    if (refused(s, code, oc.variant, true)) continue;
    TvlStatEntry* e = AddToOutputList(s, code, oc.variant, -1, oc.name, 1);
    if (!restricted(code)) e->blupFlag = (int16_t)(oc.variant & 1);
    named[oc.variant & 3] = true;
  }
  if (!o->allStats) return;
  // With PRED requested under NOBLUP alone, variant 0 is marked and this loop adds 1, 2 and 3.
  for (int32_t v = 0; v < 4; v++) {
    if (named[v]) continue;
    if (refused(s, code, v, false)) continue;
    TvlStatEntry* e = AddToOutputList(s, code, v, -1, nullptr, 0);
    if (!restricted(code)) e->blupFlag = (int16_t)(v & 1);
  }
}

// Turns one PLOTS= type into graph requests, up to four per occurrence, plus a data request for
// some box plots. AddToGraphList then drops or merges them.
void CheckGraphType(TvlProcState* s, int32_t type, int32_t slot, const ParsedStatement* proc) {
  const bool named = tvlBit(proc, type);
  const bool all = tvlBit(proc, TVL_PB_PLOTS_ALL);
  // PLOTS=ALL brings in the panels but not the box plots, which have to be named.
  if (!named && !(all && type != TVL_GR_BOX)) return;
  TvlGraphRequest base;
  std::memset(&base, 0, sizeof base);
  base.type = type;
  base.grouping = 32;
  base.column[0] = base.column[1] = -1;
  base.unpack = tvlBit(proc, TVL_PB_UNPACK) ? 1 : 0;
  // One occurrence per end mark; none given: the default request.
  const int32_t marks = named ? tvlCount(proc, slot + 1) : 0;
  if (marks == 0) {
    TvlGraphRequest r = base;
    r.variant = 1;
    if (type == TVL_GR_BOX) {
      // Raw residuals suit the box plot only with distribution 1 or 11, link 1 and no variance
      // program; otherwise Pearson residuals are drawn.
      const bool raw = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !s->varianceProgram;
      r.residualType = raw ? TVL_ST_RESID : TVL_ST_PEARSON;
    }
    AddToGraphList(s, &r, proc);
    return;
  }
  int32_t from = 0, npanelNext = 0;
  TvlPlotRequest* plot = s->plotRequest;
  for (int32_t m = 0; m < marks; m++) {
    // Marks are running end positions: marks 2 and 5 split the items into 0 to 1 and 2 to 4.
    const int32_t to = (int32_t)tvlItem(proc, slot + 1, m);
    bool has[19] = {};
    int32_t npanel = 0;
    for (int32_t i = from; i < to; i++) {
      int32_t c = -(int32_t)tvlItem(proc, slot, i);
      if (c > 0 && c < 19) has[c] = true;
      if (c == TVL_G_NPANEL) npanel = (int32_t)tvlItem(proc, TVL_P_NPANEL, npanelNext++);
    }
    from = to;
    const bool gSide = s->modelType == 2 || s->modelType == 4;
    bool cond = has[TVL_G_CONDITIONAL], marg = has[TVL_G_MARGINAL];
    // Without a side given, model types 2 and 4 get the conditional residuals and the others the
    // marginal ones.
    if (!cond && !marg) (gSide ? cond : marg) = true;
    if (has[TVL_G_CONDITIONAL] && !gSide && plot && !plot->noted750) {
      xpmlog(839, 750);
      plot->noted750 = 1;
    }
    const bool ilink = has[TVL_G_ILINK];
    // ILINK alone replaces the linear scale; ILINK with NOILINK asks for both.
    const bool linear = !ilink || has[TVL_G_NOILINK];
    TvlGraphRequest r = base;
    if (has[TVL_G_UNPACK]) r.unpack = 1;
    if (type == TVL_GR_BOX) {
      // The effects add up as bits: FIXED with SUBJECT gives 2 + 8 = 10. With no effect chosen the
      // value is 32.
      int32_t g = (has[TVL_G_FIXED] ? 2 : 0) | (has[TVL_G_RANDOM] ? 4 : 0) | (has[TVL_G_SUBJECT] ? 8 : 0) |
                  (has[TVL_G_GROUP] ? 16 : 0);
      r.grouping = g ? g : 32;
      if (has[TVL_G_RAW]) r.residualType = TVL_ST_RESID;
      else if (has[TVL_G_PEARSON]) r.residualType = TVL_ST_PEARSON;
      else if (has[TVL_G_STUDENT]) r.residualType = TVL_ST_STUDENT;
      else {
        const bool raw = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !s->varianceProgram;
        r.residualType = raw ? TVL_ST_RESID : TVL_ST_PEARSON;
      }
      r.npanel = npanel;
      r.useIndex = has[TVL_G_USEINDEX];
      r.observed = has[TVL_G_OBSERVED];
      r.blockStat = has[TVL_G_BLOCKSTAT];
      // Block statistics imply blocks.
      r.block = has[TVL_G_BLOCK] || r.blockStat;
      r.pseudo = has[TVL_G_PSEUDO];
      const bool normalIdentity = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !s->varianceProgram;
      if (r.pseudo && s->modelType >= 2 && s->method != TVL_METHOD_PL && !normalIdentity) {
        if (plot && !plot->noted751) {
          xpmlog(839, 751);
          plot->noted751 = 1;
        }
        r.pseudo = 0;
      }
    }
    const int32_t variants[2][2] = {{0, 2}, {1, 3}};  // [conditional][ilink]
    // Conditional variants come before marginal ones. Both sides on both scales give the order 1,
    // 3, 0, 2.
    for (int side = 1; side >= 0; side--) {
      if (side == 1 ? !cond : !marg) continue;
      for (int sc = 0; sc < 2; sc++) {
        if (sc == 0 ? !linear : !ilink) continue;
        TvlGraphRequest q = r;
        q.variant = variants[side][sc];
        AddToGraphList(s, &q, proc);
        if (type == TVL_GR_BOX && side == 0 && sc == 0 && q.observed && q.pseudo) {
          TvlGraphRequest d = q;
          d.dataRequest = 1;
          AddToGraphList(s, &d, proc);
        }
      }
    }
  }
}

// The refusals and the duplicate search come before any columnOf call, so a dropped graph leaves
// no statistic behind in the output request.
void AddToGraphList(TvlProcState* s, const TvlGraphRequest* q, const ParsedStatement*) {
  if (!s->plotRequest) s->plotRequest = tvlNew<TvlPlotRequest>();
  TvlPlotRequest* p = s->plotRequest;
  const bool lq = laplaceOrQuad(s);
  if (lq && (q->type == TVL_GR_STUDENT || q->type == TVL_GR_PEARSON) && noBlup(q->variant)) {
    if (!p->noted866) {
      xpmlog(839, 866, methodLabel(s));
      p->noted866 = 1;
    }
    return;
  }
  if (q->type == TVL_GR_STUDENT && q->variant >= 2 && s->linkCode != 1) {
    if (!p->noted706) {
      xpmlog(839, 706);
      p->noted706 = 1;
    }
    return;
  }
  if (q->type == TVL_GR_PEARSON && q->variant == 2 && randomFitted(s) && s->linkCode != 1) {
    if (!p->noted707) {
      xpmlog(839, 707);
      p->noted707 = 1;
    }
    return;
  }
  for (TvlGraphRequest* g = p->head; g; g = g->next) {
    if (g->type != q->type || g->variant != q->variant || g->dataRequest != q->dataRequest) continue;
    // Two panels that differ just in UNPACK are both kept.
    if (q->type != TVL_GR_BOX) {
      if (g->unpack == q->unpack) return;
      continue;
    }
    if (g->residualType == q->residualType && g->useIndex == q->useIndex && g->block == q->block &&
        g->npanel == q->npanel) {
      g->blockStat |= q->blockStat;
      g->observed |= q->observed;
      // A real grouping replaces the 32 and further ones are joined to it: 32 with 2 gives 2, then
      // 2 with 8 gives 10. An incoming 32 changes nothing.
      if (q->grouping != 32) g->grouping = (g->grouping == 32 ? 0 : g->grouping) | q->grouping;
      return;
    }
  }
  TvlGraphRequest* g = tvlNew<TvlGraphRequest>();
  *g = *q;
  // The copied struct carries the caller's next pointer, which must not end up in the list.
  g->next = nullptr;
  switch (q->type) {
    case TVL_GR_RESIDUAL:
      g->column[0] = columnOf(s, TVL_ST_PRED, q->variant);
      g->column[1] = columnOf(s, TVL_ST_RESID, q->variant);
      break;
    case TVL_GR_STUDENT:
      g->column[0] = columnOf(s, TVL_ST_PRED, q->variant);
      g->column[1] = columnOf(s, TVL_ST_STUDENT, q->variant);
      break;
    case TVL_GR_PEARSON:
      // The Pearson panel plots against the linear predictor: variant 3 takes PRED variant 1, and
      // variant 2 takes variant 0.
      g->column[0] = columnOf(s, TVL_ST_PRED, q->variant & 1);
      g->column[1] = columnOf(s, TVL_ST_PEARSON, q->variant);
      break;
    default:
      if (q->dataRequest) {
        g->column[0] = columnOf(s, TVL_ST_PSEUDO, s->pseudoLikeVariant == 1 || s->pseudoLikeVariant == 2 ? 1 : 0);
        g->column[1] = -1;
      } else {
        g->column[0] = columnOf(s, q->residualType, q->variant);
        g->column[1] = q->observed ? columnOf(s, TVL_ST_PSEUDO, 2) : -1;
      }
      break;
  }
  if (p->tail) p->tail->next = g;
  else p->head = g;
  p->tail = g;
  p->count++;
  if (q->type == TVL_GR_BOX) p->boxPlots++;
  else p->panels++;
}
