// Graph requests of the PLOTS and BOXPLOT options: one entry per distinct
// graph, duplicates merged.
#include "state/nrv_plots.h"

#include <cfloat>
#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

// Returns zeroed memory from the session pool, with no null result for callers to check: the
// memset right after the test relies on qorOutOfMemory not coming back. The zeroing matters,
// because a new NrvPlotRequest starts with null list ends, a count of 0 and cleared flags without
// further setup.
void* stepAlloc(int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)size);
  return p;
}

// Suboption codes of one occurrence of a graph keyword: the codes from
// `from` to `to` of the suboption list.
struct Occurrence {
  // Borrowed from the statement, not owned; all occurrences of one keyword share this array and
  // differ only in their range. The range is half open, so from equal to to means a keyword given
  // without suboptions.
  const int32_t* codes;
  int32_t from, to;
  bool has(int32_t code) const {
    for (int32_t i = from; i < to; i++)
      if (codes[i] == code) return true;
    return false;
  }
};

// Occurrences of a graph keyword: its ends list gives where each ends.
int32_t occurrences(const ParsedStatement* proc, int slot, Occurrence* out, int32_t max) {
  // The suboption codes of all occurrences lie one after another in slot, and slot + 1 holds the
  // cumulative ends. Ends of 2 and 5 give the ranges [0, 2) and [2, 5).
  const int32_t* codes = nrvCodes(proc, slot);
  const OptionSlot* ends = qorStatementSlot(proc, slot + 1);
  int32_t n = ends && ends->isList ? ends->list.count : 0;
  int32_t from = 0;
  for (int32_t i = 0; i < n && i < max; i++) {
    int32_t to = (int32_t)static_cast<const double*>(ends->items)[i];
    if (ends->present == QOR_LIST_CODES) to = static_cast<const int32_t*>(ends->items)[i];
    out[i] = {codes, from, to};
    from = to;
  }
  // Occurrences beyond max are dropped silently, so the count returned never exceeds what out
  // holds.
  return n < max ? n : max;
}

// The kinds an occurrence asks for: BOTH, MARGINAL (NOBLUP), CONDITIONAL
// (BLUP), or by default conditional with RANDOM statements, else marginal.
// A conditional graph without RANDOM statements is drawn marginal.
void addKinds(NrvContext* ctx, NrvGraphRequest* e, const Occurrence& o, int haveRandom) {
  NrvPlotRequest* r = ctx->plotRequest;
  bool both = o.has(-4);
  bool marginal = both || o.has(-1), conditional = both || o.has(-2);
  if (!marginal && !conditional) (haveRandom ? conditional : marginal) = true;
  // Runs after the default is chosen, so BOTH without RANDOM statements also ends up as a single
  // marginal request. The flag in the plot request limits the log note to one, however many
  // keywords lead here.
  if (conditional && !haveRandom) {
    if (!r->conditionalNoted) xpmlog(337, 1018);
    r->conditionalNoted = 1;
    conditional = false;
    marginal = true;
  }
  if (marginal) {
    // Setting kind on the caller's entry and reusing it is fine, since AddGraphToList stores a
    // copy.
    e->kind = 1;
    AddGraphToList(r, e);
  }
  if (conditional) {
    e->kind = 2;
    AddGraphToList(r, e);
  }
}

}  // namespace

// Returns 1 when a new entry was appended and 0 when the request merged into an existing one. Only
// entries of the same type are compared, and what counts as a duplicate depends on the type. The
// caller keeps ownership of e.
int AddGraphToList(NrvPlotRequest* r, const NrvGraphRequest* e) {
  for (NrvGraphRequest* g = r->first; g; g = g->next) {
    if (g->type != e->type) continue;
    // A merged request stays named by the user once the user named it.
    const uint8_t named = g->named || !e->byDefault;
    // Box plots that agree in these five fields become one graph over the union of their effects:
    // selections 2 and 4 merge to 6. The value 64, no selection, absorbs any other. unpack is not
    // compared, so the first entry's value stays.
    if (e->type == NRV_GRAPH_BOX) {
      if (g->kind == e->kind && g->box == e->box && g->useIndex == e->useIndex && g->observed == e->observed &&
          g->npanel == e->npanel) {
        if (g->selection == 64 || e->selection == 64) g->selection = 64;
        else g->selection |= e->selection;
        g->named = named;
        return 0;
      }
    } else if (e->type == NRV_GRAPH_INFL_EST) {
      if (g->selection == e->selection) {
        // An entry added by default takes over the options of a later request, but only nonzero
        // ones, so a plain repeat clears nothing. It keeps byDefault, so further requests go on
        // merging into it. An entry the user asked for merges only with equal options; otherwise a
        // second graph is added.
        if (g->byDefault) {
          if (e->unpack) g->unpack = e->unpack;
          if (e->useIndex) g->useIndex = e->useIndex;
          g->named = named;
          return 0;
        }
        if (g->unpack == e->unpack && g->useIndex == e->useIndex) {
          g->named = named;
          return 0;
        }
      }
    } else if (g->kind == e->kind) {
      if (g->byDefault) {
        if (e->unpack) g->unpack = e->unpack;
        if (e->box) g->box = e->box;
        g->named = named;
        return 0;
      }
      if (g->unpack == e->unpack && g->box == e->box) {
        g->named = named;
        return 0;
      }
    }
  }
  NrvGraphRequest* copy = static_cast<NrvGraphRequest*>(stepAlloc(sizeof(NrvGraphRequest)));
  *copy = *e;
  copy->named = !e->byDefault;
  copy->next = nullptr;
  if (r->last) r->last->next = copy;
  else r->first = copy;
  r->last = copy;
  r->count++;
  return 1;
}

// Needs ctx->plotRequest in place. A slot of -1 means there are no suboptions to read, and the
// type's default graphs are added.
void AddGraphic(NrvContext* ctx, int type, int slot, int byDefault, int haveRandom, const ParsedStatement* proc) {
  NrvPlotRequest* r = ctx->plotRequest;
  Occurrence occ[64];
  int32_t n = slot >= 0 ? occurrences(proc, slot, occ, 64) : 0;
  bool listed = slot >= 0 && n > 0 && nrvListCount(proc, slot) > 0;
  // One entry serves all occurrences below, so each loop must reassign every field it varies;
  // otherwise a suboption of one occurrence would carry over to the next.
  NrvGraphRequest e{};
  e.byDefault = (uint8_t)byDefault;
  e.type = type;
  e.selection = 64;
  const double* npanels = nrvNumbers(proc, 42);
  int32_t npanelAt = 0;
  switch (type) {
    case NRV_GRAPH_RESIDUAL:
    case NRV_GRAPH_STUDENT:
    case NRV_GRAPH_PEARSON: {
      r->residualRequested = 1;
      if (!listed) {
        e.unpack = r->unpack;
        e.kind = 1;
        AddGraphToList(r, &e);
        if (haveRandom) {
          e.kind = 2;
          AddGraphToList(r, &e);
        }
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        const Occurrence& o = occ[i];
        e.unpack = r->unpack || o.has(-3);
        e.box = o.has(-6);
        addKinds(ctx, &e, o, haveRandom);
      }
      return;
    }
    case NRV_GRAPH_SCALED:
      r->scaledRequested = 1;
      // These graphs have no marginal or conditional form; the constant -1 makes the kind test in
      // AddGraphToList succeed for them.
      e.kind = -1;
      if (!listed) {
        e.unpack = r->unpack;
        AddGraphToList(r, &e);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        e.unpack = r->unpack || occ[i].has(-3);
        e.box = occ[i].has(-6);
        AddGraphToList(r, &e);
      }
      return;
    case NRV_GRAPH_BOX:
      r->boxRequested = 1;
      if (!listed) {
        e.kind = haveRandom ? 2 : 1;
        AddGraphToList(r, &e);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        const Occurrence& o = occ[i];
        int32_t sel = 0;
        // Code -10 sets bit value 2, -11 sets 4, up to -14, which sets 32. Codes -10 and -12
        // together give 2 + 8 = 10. The sum stays below 64, which remains free to mean no
        // selection.
        for (int32_t c = -10; c >= -14; c--)
          if (o.has(c)) sel |= 1 << (-c - 9);
        e.selection = sel ? sel : 64;
        e.observed = o.has(-5);
        // The panel numbers sit in one list for the whole statement, and only occurrences with
        // code -7 consume one. If the first and third occurrences have it, they take npanels[0]
        // and npanels[1].
        e.npanel = o.has(-7) && npanels ? (int32_t)npanels[npanelAt++] : 0;
        e.useIndex = o.has(-9);
        e.box = o.has(-8);
        e.unpack = r->unpack || o.has(-3);
        addKinds(ctx, &e, o, haveRandom);
      }
      return;
    case NRV_GRAPH_INFL_EST:
      r->influenceEstRequested = 1;
      e.kind = -1;
      if (!listed) {
        e.selection = 2;
        AddGraphToList(r, &e);
        e.selection = 4;
        AddGraphToList(r, &e);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        const Occurrence& o = occ[i];
        bool fixed = o.has(-10), random = o.has(-11);
        e.unpack = o.has(-3);
        e.useIndex = o.has(-9);
        if (e.useIndex) r->useIndex = 1;
        // Fixed effects are left out only when random effects alone were asked for. Naming neither
        // gives both graphs, as in the case without a list.
        if (!(random && !fixed)) {
          e.selection = 2;
          AddGraphToList(r, &e);
        }
        if (random || !fixed) {
          e.selection = 4;
          AddGraphToList(r, &e);
        }
      }
      return;
    default: {  // influence statistics, distance, PRESS
      int16_t* word = type == NRV_GRAPH_INFL_STAT ? &r->influenceStatRequested
                      : type == NRV_GRAPH_DISTANCE ? &r->distanceRequested : &r->pressRequested;
      *word = 1;
      e.kind = -1;
      if (!listed) {
        e.unpack = r->unpack;
        AddGraphToList(r, &e);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        e.unpack = r->unpack || occ[i].has(-3);
        e.useIndex = occ[i].has(-9);
        if (e.useIndex) r->useIndex = 1;
        AddGraphToList(r, &e);
      }
      return;
    }
  }
}

bool nrvGraphicsProduced(NrvContext*) {
  // The output layer answers for the whole session: graphs are produced
  // unless the session turned them off.
  int64_t length = 0;
  // Only a value beginning with NO, in either case, turns graphs off; a missing or shorter value
  // leaves them on.
  const char* v = xoptcgt("GRAPHICS", &length);
  return !(v && length >= 2 && (v[0] == 'N' || v[0] == 'n') && (v[1] == 'O' || v[1] == 'o'));
}

bool nrvGraphsShown() { return vepgshow() != 0; }

void nrvReadPlots(NrvContext* ctx, ParsedStatement* proc, ParsedStatement* model) {
  bool plots = nrvBit(proc, 49);
  if (!nrvGraphicsProduced(ctx)) {
    if (plots && !nrvBit(proc, 46)) xpmlog(210, 1104);
    return;
  }
  if (!plots) return;
  bool influence = nrvBit(model, 40), influenceEst = nrvBit(model, 41);
  int haveRandom = nrvfst("RANDOM", nullptr) > 0;
  if (nrvBit(proc, 46)) {
    if (nrvBit(proc, 42) || nrvBit(proc, 43) || nrvBit(proc, 51) || nrvBit(proc, 44) || nrvBit(proc, 45) ||
        nrvBit(proc, 48) || nrvBit(proc, 50) || nrvBit(proc, 47))
      xpmlog(210, 1100);
    return;
  }
  // The early returns above leave ctx->plotRequest untouched. From here the record must be
  // attached and its unpack set before the first AddGraphic, which reads both.
  NrvPlotRequest* r = static_cast<NrvPlotRequest*>(stepAlloc(sizeof(NrvPlotRequest)));
  ctx->plotRequest = r;
  r->obsno = nrvBit(proc, 40);
  r->unpack = nrvBit(proc, 39);
  if (nrvBit(proc, 47)) {
    r->all = 1;
    AddGraphic(ctx, NRV_GRAPH_RESIDUAL, -1, 1, haveRandom, proc);
    AddGraphic(ctx, NRV_GRAPH_STUDENT, -1, 1, haveRandom, proc);
    AddGraphic(ctx, NRV_GRAPH_PEARSON, -1, 1, haveRandom, proc);
    if (ctx->vciry) AddGraphic(ctx, NRV_GRAPH_SCALED, -1, 1, haveRandom, proc);
    if (influence) {
      AddGraphic(ctx, NRV_GRAPH_DISTANCE, -1, 1, haveRandom, proc);
      AddGraphic(ctx, NRV_GRAPH_PRESS, -1, 0, haveRandom, proc);
      AddGraphic(ctx, NRV_GRAPH_INFL_STAT, -1, 0, haveRandom, proc);
      AddGraphic(ctx, NRV_GRAPH_INFL_EST, -1, 0, haveRandom, proc);
    }
    AddGraphic(ctx, NRV_GRAPH_BOX, -1, 0, haveRandom, proc);
  } else {
    if (!nrvBit(proc, 41)) {
      if (ctx->residualOption) {
        AddGraphic(ctx, NRV_GRAPH_RESIDUAL, -1, 1, haveRandom, proc);
        AddGraphic(ctx, NRV_GRAPH_STUDENT, -1, 1, haveRandom, proc);
        AddGraphic(ctx, NRV_GRAPH_PEARSON, -1, 1, haveRandom, proc);
      }
      if (ctx->vciry) AddGraphic(ctx, NRV_GRAPH_SCALED, -1, 1, haveRandom, proc);
      if (influence) {
        AddGraphic(ctx, NRV_GRAPH_DISTANCE, -1, 1, haveRandom, proc);
        AddGraphic(ctx, NRV_GRAPH_INFL_STAT, -1, 1, haveRandom, proc);
        if (influenceEst) AddGraphic(ctx, NRV_GRAPH_INFL_EST, -1, 1, haveRandom, proc);
      }
    }
    // User requests follow the defaults so that they can merge into them. An unpacked marginal
    // residual request turns on unpack in the default entry; added first, it would differ from a
    // packed default and yield two graphs.
    if (nrvBit(proc, 42)) AddGraphic(ctx, NRV_GRAPH_RESIDUAL, 24, 0, haveRandom, proc);
    if (nrvBit(proc, 43)) AddGraphic(ctx, NRV_GRAPH_STUDENT, 26, 0, haveRandom, proc);
    if (nrvBit(proc, 51)) AddGraphic(ctx, NRV_GRAPH_PEARSON, 28, 0, haveRandom, proc);
    if (nrvBit(proc, 44)) AddGraphic(ctx, NRV_GRAPH_SCALED, 30, 0, haveRandom, proc);
    struct { int bit, type, slot; const char* word; } infl[4] = {
        {52, NRV_GRAPH_DISTANCE, 34, "DISTANCE"}, {53, NRV_GRAPH_PRESS, 36, "PRESS"},
        {50, NRV_GRAPH_INFL_STAT, 40, "INFLUENCESTATPANEL"}, {48, NRV_GRAPH_INFL_EST, 38, "INFLUENCEESTPANEL"}};
    // Without the influence bit of the MODEL statement these graphs are not added; the log names
    // the keyword instead.
    for (auto& g : infl) {
      if (!nrvBit(proc, g.bit)) continue;
      if (influence) AddGraphic(ctx, g.type, g.slot, 0, haveRandom, proc);
      else xpmlog(337, 1020, g.word, "INFLUENCE", "MODEL");
    }
    if (nrvBit(proc, 45)) AddGraphic(ctx, NRV_GRAPH_BOX, 32, 0, haveRandom, proc);
  }
  double mp = nrvNum(proc, 43, 5000);
  // A negative limit becomes DBL_MAX, which no observation count exceeds; zero is kept as zero.
  r->maxPoints = mp < 0 ? DBL_MAX : mp;
}
