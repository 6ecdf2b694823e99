// Whether a program's runs depend on the observation alone, and the runs a
// procedure takes as made without making them (it reuses the values of a run
// of the same observation): their observation count and problem counts.
#include <algorithm>
#include <unordered_set>

#include "compiler/compiler_program.h"
#include "compiler/program_parse.h"
#include "core/host_services.h"

namespace qor::host::compiler {
namespace {

using Symbols = std::unordered_set<const CmpSymbol*>;

// What the runs of the program share: the symbols that keep their value from
// one run to the next, and the conditions whose outcome is the same in every
// run (a symbol that no statement assigns and no observation supplies: the
// procedure's settings, which stay as they are while it runs the program over
// its observations).
struct RunFacts {
  Symbols everAssigned;  // by any statement, run or not
  Symbols fetched;       // from the observation, at every run
  const CmpSymbol* counter = nullptr;

  // 1 the branch is always taken, 0 never, -1 it depends on the run.
  int taken(const Expr* e) const {
    if (!e || e->op != ExprOp::Var || !e->symbol || e->symbol->type != 'n' || !e->symbol->value) return -1;
    const CmpSymbol* s = e->symbol;
    if (s == counter || everAssigned.count(s) || fetched.count(s)) return -1;
    const double x = *static_cast<const double*>(s->value);
    return !qorIsMissing(x) && x != 0 ? 1 : 0;
  }
};

// Every symbol an assignment can set: targets, loop variables, and every
// element of an array that an element assignment writes; branches that never
// run are left out when the facts are known.
void assignedSymbols(const Stmt* s, const RunFacts* facts, Symbols* out) {
  if (!s) return;
  if (s->kind == StmtKind::Assign) {
    if (s->target) out->insert(s->target);
    if (s->array)
      for (const CmpSymbol* e : s->array->elements) out->insert(e);
  }
  if (s->kind == StmtKind::Do && s->loopVar) out->insert(s->loopVar);
  const int taken = facts && s->kind == StmtKind::If ? facts->taken(s->value) : -1;
  if (taken != 0) assignedSymbols(s->thenPart, facts, out);
  if (taken != 1) assignedSymbols(s->elsePart, facts, out);
  assignedSymbols(s->otherwise, facts, out);
  for (const Stmt* b : s->body) assignedSymbols(b, facts, out);
  for (const WhenClause& w : s->whens) assignedSymbols(w.body, facts, out);
}

void intersect(Symbols* a, const Symbols& b) {
  for (auto it = a->begin(); it != a->end();) it = b.count(*it) ? std::next(it) : a->erase(it);
}

// Walks the statements in run order, with the symbols that every path to the
// statement has assigned. A read of a symbol that keeps its value from the
// run before, where some path has not assigned it, depends on that run.
struct IndependenceWalk {
  const RunFacts* facts = nullptr;
  Symbols carried;
  bool independent = true;

  void read(const CmpSymbol* s, const Symbols& assigned) {
    if (s && (s == facts->counter || (carried.count(s) && !assigned.count(s)))) independent = false;
  }
  void expr(const Expr* e, const Symbols& assigned) {
    if (!e || !independent) return;
    if (e->op == ExprOp::Var) read(e->symbol, assigned);
    if (e->op == ExprOp::Element && e->array)
      for (const CmpSymbol* s : e->array->elements) read(s, assigned);
    for (const Expr* a : e->args) expr(a, assigned);
  }
  void stmt(const Stmt* s, Symbols& assigned) {
    if (!s || !independent) return;
    switch (s->kind) {
      case StmtKind::Assign:
        expr(s->value, assigned);
        expr(s->index, assigned);
        expr(s->substrPos, assigned);
        expr(s->substrLen, assigned);
        if (s->substr) read(s->target, assigned);
        if (s->target && !s->array && !s->substr) assigned.insert(s->target);
        break;
      case StmtKind::If: {
        expr(s->value, assigned);
        const int taken = facts->taken(s->value);
        if (taken == 1) {
          stmt(s->thenPart, assigned);
        } else if (taken == 0) {
          stmt(s->elsePart, assigned);
        } else {
          Symbols other = assigned;
          stmt(s->thenPart, assigned);
          stmt(s->elsePart, other);
          intersect(&assigned, other);
        }
        break;
      }
      case StmtKind::Do: {
        for (const DoRange& r : s->ranges) {
          expr(r.from, assigned);
          expr(r.to, assigned);
          expr(r.by, assigned);
        }
        if (s->loopVar && !s->ranges.empty()) assigned.insert(s->loopVar);
        expr(s->whileCond, assigned);
        // The body may not run: what it assigns holds inside it only.
        Symbols inside = assigned;
        for (const Stmt* b : s->body) stmt(b, inside);
        expr(s->untilCond, inside);
        break;
      }
      case StmtKind::Select: {
        expr(s->value, assigned);
        Symbols all;
        bool first = true;
        auto branch = [&](const Stmt* body) {
          Symbols here = assigned;
          stmt(body, here);
          if (first) all = here;
          else intersect(&all, here);
          first = false;
        };
        for (const WhenClause& w : s->whens) {
          for (const Expr* v : w.values) expr(v, assigned);
          branch(w.body);
        }
        if (s->hasOtherwise || s->otherwise) branch(s->otherwise);
        if (s->hasOtherwise && !first) assigned = all;
        break;
      }
      case StmtKind::Block:
        for (const Stmt* b : s->body) stmt(b, assigned);
        break;
      default:
        break;
    }
  }
};

}  // namespace
}  // namespace qor::host::compiler

using namespace qor::host;
using namespace qor::host::compiler;

int32_t qorh_cmprowi(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return 0;
  if (p->statements.empty()) return 1;
  ProgramTree* t = treeOf(p);
  if (!t || t->errors || !t->retained.empty()) return 0;
  RunFacts facts;
  facts.counter = p->counter ? &p->counter->record : nullptr;
  if (p->dataSet)
    for (const CmpSymbol* s : p->dataVector) facts.fetched.insert(s);
  for (const Stmt* s : t->top) assignedSymbols(s, nullptr, &facts.everAssigned);
  // A symbol keeps its value between runs unless each run starts it anew (a
  // computed symbol in the compiler's own storage starts missing or blank)
  // or fetches it from the observation.
  IndependenceWalk walk;
  walk.facts = &facts;
  Symbols assigned;
  for (const Stmt* s : t->top) assignedSymbols(s, &facts, &assigned);
  for (const CmpSymbol* s : assigned) {
    const CompilerProgram::Symbol* k = p->find(s->name, s->length);
    const bool own = !k || s->value == &k->number || s->value == k->text.data();
    if (!(s->variable <= 0 && own) && !facts.fetched.count(s)) walk.carried.insert(s);
  }
  Symbols before;
  for (const Stmt* s : t->top) walk.stmt(s, before);
  return walk.independent ? 1 : 0;
}

void qorh_cmpprbg(CmpContext* context, int64_t* counts) {
  CompilerProgram* p = programOf(context);
  for (int k = 0; k < kProblemKinds; k++) counts[k] = p ? p->problems.count[k] : 0;
}

void qorh_cmpprba(CmpContext* context, int64_t runs, const int64_t* counts) {
  CompilerProgram* p = programOf(context);
  if (!p) return;
  // As each run counts itself (_N_ counts on from its value).
  if (runs > 0) {
    p->observations += runs;
    if (CompilerProgram::Symbol* n = p->counter)
      if (n->record.type == 'n') {
        double* value = static_cast<double*>(n->record.value);
        *value += (double)runs;
        p->observations = (int64_t)*value;
      }
  }
  for (int k = 0; k < kProblemKinds; k++) {
    if (!counts || counts[k] <= 0) continue;
    if (p->problems.count[k] == 0) p->problems.firstObservation[k] = p->observations;
    p->problems.count[k] += counts[k];
    p->problems.reported[k] = true;
  }
}
