// Dependencies and symbolic derivatives of a program. Derivatives are
// forward-mode source transformation of the syntax tree: every assignment of
// a symbol that depends on a variable v gets, where it stands, the assignment
// of its derivative d<x>/d<v>; IF, SELECT and DO carry the derivative
// assignments unchanged. Order L differentiates the assignments of order
// L - 1 (the user's statements for L = 1), so a second derivative is the
// first derivative of a first derivative.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <set>

#include "compiler/compiler_program.h"
#include "compiler/program_functions.h"
#include "compiler/program_parse.h"
#include "core/host_services.h"

namespace qor::host::compiler {
namespace {

void exprSymbols(const Expr* e, std::set<CmpSymbol*>* out, std::set<const ArrayDecl*>* arrays) {
  if (!e) return;
  if (e->op == ExprOp::Var) out->insert(e->symbol);
  if (e->op == ExprOp::Element) {
    for (CmpSymbol* s : e->array->elements) out->insert(s);
    if (arrays) arrays->insert(e->array);
  }
  for (const Expr* a : e->args) exprSymbols(a, out, arrays);
}

// Direct dependencies: target -> the symbols its values come from; with
// control, also the symbols of the conditions around the assignment.
using DirectDeps = std::map<CmpSymbol*, std::set<CmpSymbol*>>;

void directDeps(const Stmt* s, bool control, std::vector<const Expr*>* conditions, DirectDeps* out) {
  if (!s) return;
  auto addTargets = [&](const std::vector<CmpSymbol*>& targets, const Expr* value, const Expr* index) {
    std::set<CmpSymbol*> from;
    exprSymbols(value, &from, nullptr);
    exprSymbols(index, &from, nullptr);
    if (control)
      for (const Expr* c : *conditions) exprSymbols(c, &from, nullptr);
    for (CmpSymbol* t : targets) {
      auto& d = (*out)[t];
      d.insert(from.begin(), from.end());
    }
  };
  switch (s->kind) {
    case StmtKind::Assign:
      if (s->array) addTargets(s->array->elements, s->value, s->index);
      else {
        const Expr* extra = s->substr ? s->substrPos : nullptr;
        addTargets({s->target}, s->value, extra);
        if (s->substr) (*out)[s->target].insert(s->target);
      }
      break;
    case StmtKind::If:
      conditions->push_back(s->value);
      directDeps(s->thenPart, control, conditions, out);
      directDeps(s->elsePart, control, conditions, out);
      conditions->pop_back();
      break;
    case StmtKind::Do: {
      size_t pushed = 0;
      for (const DoRange& range : s->ranges) {
        for (const Expr* e : {range.from, range.to, range.by})
          if (e) {
            conditions->push_back(e);
            pushed++;
          }
      }
      if (s->loopVar) {
        std::set<CmpSymbol*> from;
        for (const DoRange& range : s->ranges) {
          exprSymbols(range.from, &from, nullptr);
          exprSymbols(range.by, &from, nullptr);
        }
        (*out)[s->loopVar].insert(from.begin(), from.end());
      }
      for (const Expr* e : {s->whileCond, s->untilCond})
        if (e) {
          conditions->push_back(e);
          pushed++;
        }
      for (const Stmt* b : s->body) directDeps(b, control, conditions, out);
      conditions->resize(conditions->size() - pushed);
      break;
    }
    case StmtKind::Select: {
      size_t pushed = 0;
      if (s->value) {
        conditions->push_back(s->value);
        pushed++;
      }
      for (const WhenClause& w : s->whens) {
        for (const Expr* v : w.values) {
          conditions->push_back(v);
          pushed++;
        }
        directDeps(w.body, control, conditions, out);
      }
      directDeps(s->otherwise, control, conditions, out);
      conditions->resize(conditions->size() - pushed);
      break;
    }
    case StmtKind::Block:
      for (const Stmt* b : s->body) directDeps(b, control, conditions, out);
      break;
    default:
      break;
  }
}

DirectDeps programDeps(const ProgramTree* t, bool control) {
  DirectDeps d;
  std::vector<const Expr*> conditions;
  for (const Stmt* s : t->top) directDeps(s, control, &conditions, &d);
  return d;
}

// Every symbol the symbol depends on, transitively (itself excluded).
std::vector<CmpSymbol*> closure(const DirectDeps& d, CmpSymbol* symbol) {
  std::set<CmpSymbol*> seen;
  std::vector<CmpSymbol*> order, work{symbol};
  while (!work.empty()) {
    CmpSymbol* s = work.back();
    work.pop_back();
    auto it = d.find(s);
    if (it == d.end()) continue;
    for (CmpSymbol* x : it->second)
      if (x != symbol && seen.insert(x).second) {
        order.push_back(x);
        work.push_back(x);
      }
  }
  return order;
}

// ---- the transformation ----

class Differentiator {
 public:
  Differentiator(CompilerProgram* p, ProgramTree* t) : p_(p), t_(t) {}

  // Adds the derivative assignments of order `order` with respect to v.
  void ensure(CmpSymbol* v, int order) {
    for (int l = 1; l < order; l++) ensure(v, l);
    v_ = v;
    order_ = order;
    // Which symbols depend on v through values: a fixed point over the
    // direct dependencies.
    const DirectDeps d = programDeps(t_, false);
    depends_.clear();
    depends_.insert(v);
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& kv : d) {
        if (depends_.count(kv.first)) continue;
        for (CmpSymbol* x : kv.second)
          if (depends_.count(x)) {
            depends_.insert(kv.first);
            changed = true;
            break;
          }
      }
    }
    transform(&t_->top);
  }

  // The derivative symbol of x with respect to v (created on demand).
  CmpSymbol* derivativeOf(CmpSymbol* x, CmpSymbol* v) {
    auto key = std::make_pair(x, v);
    auto it = p_->derivativeSymbols.find(key);
    if (it != p_->derivativeSymbols.end()) return it->second;
    const std::string name = std::string("d") + x->name + "/d" + v->name;
    CompilerProgram::Symbol* s = p_->add(name.data(), (int32_t)name.size(), 'n');
    s->record.assigned = 1;
    s->number = qorMissing();
    p_->derivativeSymbols[key] = &s->record;
    p_->derivativeOrigin[&s->record] = key;
    return &s->record;
  }

  bool dependsOn(CmpSymbol* x) const { return depends_.count(x) != 0; }
  const std::set<CmpSymbol*>& dependent() const { return depends_; }

 private:
  CompilerProgram* p_;
  ProgramTree* t_;
  CmpSymbol* v_ = nullptr;
  int order_ = 1;
  std::set<CmpSymbol*> depends_;
  Expr* self_ = nullptr;     // the value of the assignment being differentiated
  Expr* selfVar_ = nullptr;  // its target, which holds that value
  Expr* ref(Expr* e) { return e == self_ ? selfVar_ : e; }

  // Statements of a container, with derivative assignments after the
  // assignments of order - 1 that have none yet for (v, order).
  void transform(std::vector<Stmt*>* list) {
    std::vector<Stmt*>& l = *list;
    for (size_t i = 0; i < l.size(); i++) {
      Stmt* s = l[i];
      walk(s);
      std::vector<Stmt*> before, after;
      if (!derive(s, &before, &after)) continue;
      l.insert(l.begin() + (std::ptrdiff_t)i, before.begin(), before.end());
      i += before.size();
      l.insert(l.begin() + (std::ptrdiff_t)insertionPoint(l, i, after), after.begin(), after.end());
    }
  }
  // Where the derivative assignments of l[at] go: right after it, or, when
  // they read a derivative that a later assignment of the same user
  // statement sets (the derivative of d x/d u in v reads d x/d v, which may
  // stand after d x/d u), after the last such assignment.
  static size_t insertionPoint(const std::vector<Stmt*>& l, size_t at, const std::vector<Stmt*>& added) {
    std::set<CmpSymbol*> reads;
    for (const Stmt* a : added) {
      exprSymbols(a->value, &reads, nullptr);
      exprSymbols(a->index, &reads, nullptr);
    }
    size_t point = at + 1;
    for (size_t j = at + 1; j < l.size() && l[j]->kind == StmtKind::Assign && l[j]->order > 0; j++) {
      const Stmt* d = l[j];
      bool sets = false;
      if (d->array) {
        for (CmpSymbol* e : d->array->elements) sets = sets || reads.count(e);
      } else {
        sets = reads.count(d->target) != 0;
      }
      if (sets) point = j + 1;
    }
    return point;
  }
  // A single statement slot: wrapped in a block when it gains derivatives.
  void transformSlot(Stmt** slot) {
    if (!*slot) return;
    walk(*slot);
    std::vector<Stmt*> before, after;
    if (!derive(*slot, &before, &after)) return;
    Stmt* b = t_->stmt(StmtKind::Block);
    b->line = (*slot)->line;
    b->order = (*slot)->order;
    b->body = before;
    b->body.push_back(*slot);
    b->body.insert(b->body.end(), after.begin(), after.end());
    *slot = b;
  }
  void walk(Stmt* s) {
    switch (s->kind) {
      case StmtKind::If:
        transformSlot(&s->thenPart);
        transformSlot(&s->elsePart);
        break;
      case StmtKind::Do:
      case StmtKind::Block:
        transform(&s->body);
        break;
      case StmtKind::Select:
        for (WhenClause& w : s->whens) transformSlot(&w.body);
        transformSlot(&s->otherwise);
        break;
      default:
        break;
    }
  }

  bool mentions(const Expr* e, const CmpSymbol* target, const ArrayDecl* array) const {
    if (!e) return false;
    if (e->op == ExprOp::Var && e->symbol == target) return true;
    if (e->op == ExprOp::Element && (e->array == array || (target && std::count(e->array->elements.begin(), e->array->elements.end(), target))))
      return true;
    for (const Expr* a : e->args)
      if (mentions(a, target, array)) return true;
    return false;
  }

  // The derivative assignments of one assignment.
  bool derive(Stmt* s, std::vector<Stmt*>* before, std::vector<Stmt*>* after) {
    if (s->kind != StmtKind::Assign || s->substr || s->order != order_ - 1) return false;
    if (s->array ? s->array->type != 'n' : s->target->type != 'n') return false;
    auto key = std::make_pair(v_, order_);
    if (s->derivedFor.count(key)) return false;
    bool targetDepends = false;
    if (s->array) {
      for (CmpSymbol* e : s->array->elements) targetDepends = targetDepends || dependsOn(e);
    } else {
      targetDepends = dependsOn(s->target);
    }
    if (!targetDepends) return false;
    s->derivedFor.insert(key);
    // After the assignment its target holds the value: derivatives that use
    // the value itself (exp, a quotient, a power, ...) read the target.
    const bool selfReference =
        mentions(s->value, s->target, s->array) || (s->index && mentions(s->index, s->target, s->array));
    self_ = !selfReference && !s->array ? s->value : nullptr;
    if (self_) {
      selfVar_ = t_->expr(ExprOp::Var);
      selfVar_->symbol = s->target;
    }
    Expr* d = D(s->value);
    self_ = nullptr;
    if (!d) d = t_->number(0);
    Stmt* a = t_->stmt(StmtKind::Assign);
    a->order = order_;
    a->line = s->line;
    a->derivedFor.insert(key);
    if (s->array) {
      a->array = derivativeArray(s->array);
      a->index = s->index;
    } else {
      a->target = derivativeOf(s->target, v_);
    }
    // An assignment whose value uses its own target: the derivative is taken
    // before the assignment, into a cell of its own.
    if (selfReference) {
      const std::string name = "__dtemp" + std::to_string(p_->derivativeTemps++) + "__";
      CompilerProgram::Symbol* tmp = p_->add(name.data(), (int32_t)name.size(), 'n');
      tmp->record.assigned = 1;
      Stmt* first = t_->stmt(StmtKind::Assign);
      first->order = order_;
      first->line = s->line;
      first->target = &tmp->record;
      first->value = d;
      first->derivedFor.insert(key);
      before->push_back(first);
      Expr* load = t_->expr(ExprOp::Var);
      load->symbol = &tmp->record;
      a->value = load;
      // The cell depends on v like the target.
      depends_.insert(&tmp->record);
    } else {
      a->value = d;
    }
    after->push_back(a);
    return true;
  }

  ArrayDecl* derivativeArray(ArrayDecl* a) {
    auto key = std::make_pair(a, v_);
    auto it = p_->derivativeArrays.find(key);
    if (it != p_->derivativeArrays.end()) return it->second;
    t_->arrays.emplace_back();
    ArrayDecl* d = &t_->arrays.back();
    d->name = "d" + a->name + "/d" + v_->name;
    d->lower = a->lower;
    for (CmpSymbol* e : a->elements) d->elements.push_back(derivativeOf(e, v_));
    p_->derivativeArrays[key] = d;
    return d;
  }

  // ---- expression derivatives; null is a structural zero ----
  Expr* num(double v) { return t_->number(v); }
  bool isNumber(const Expr* e, double v) const { return e && e->op == ExprOp::Number && e->number == v; }
  Expr* bin(ExprOp op, Expr* a, Expr* b) {
    Expr* e = t_->expr(op);
    e->args = {a, b};
    return e;
  }
  Expr* add(Expr* a, Expr* b) {
    if (!a) return b;
    if (!b) return a;
    return bin(ExprOp::Add, a, b);
  }
  Expr* sub(Expr* a, Expr* b) {
    if (!b) return a;
    if (!a) return neg(b);
    return bin(ExprOp::Sub, a, b);
  }
  Expr* neg(Expr* a) {
    if (!a) return nullptr;
    if (a->op == ExprOp::Number) return num(-a->number);
    Expr* e = t_->expr(ExprOp::Neg);
    e->args = {a};
    return e;
  }
  Expr* mul(Expr* a, Expr* b) {
    if (!a || !b) return nullptr;
    if (isNumber(a, 1)) return b;
    if (isNumber(b, 1)) return a;
    if (isNumber(a, 0) || isNumber(b, 0)) return nullptr;
    return bin(ExprOp::Mul, a, b);
  }
  Expr* div(Expr* a, Expr* b) {
    if (!a) return nullptr;
    if (isNumber(b, 1)) return a;
    return bin(ExprOp::Div, a, b);
  }
  Expr* call(int32_t f, Expr* a) {
    Expr* e = t_->expr(ExprOp::Call);
    e->function = f;
    e->args = {a};
    return e;
  }
  Expr* call2(int32_t f, Expr* a, Expr* b) {
    Expr* e = t_->expr(ExprOp::Call);
    e->function = f;
    e->args = {a, b};
    return e;
  }

  Expr* D(Expr* e) {
    switch (e->op) {
      case ExprOp::Number:
      case ExprOp::String:
        return nullptr;
      case ExprOp::Var:
        if (e->symbol == v_) return num(1);
        if (e->type != 'n' || !dependsOn(e->symbol)) return nullptr;
        {
          Expr* d = t_->expr(ExprOp::Var);
          d->symbol = derivativeOf(e->symbol, v_);
          return d;
        }
      case ExprOp::Element: {
        bool any = false;
        for (CmpSymbol* s : e->array->elements) any = any || dependsOn(s);
        if (!any || e->type != 'n') return nullptr;
        Expr* d = t_->expr(ExprOp::Element);
        d->array = derivativeArray(e->array);
        d->args = {e->args[0]};
        return d;
      }
      case ExprOp::Neg:
        return neg(D(e->args[0]));
      case ExprOp::Add:
        return add(D(e->args[0]), D(e->args[1]));
      case ExprOp::Sub:
        return sub(D(e->args[0]), D(e->args[1]));
      case ExprOp::Mul: {
        Expr* a = e->args[0];
        Expr* b = e->args[1];
        return add(mul(D(a), b), mul(a, D(b)));
      }
      case ExprOp::Div: {
        Expr* a = e->args[0];
        Expr* b = e->args[1];
        Expr* da = D(a);
        Expr* db = D(b);
        // (da - (a/b) db) / b
        return div(sub(da, mul(ref(e), db)), b);
      }
      case ExprOp::Pow: {
        Expr* a = e->args[0];
        Expr* b = e->args[1];
        Expr* da = D(a);
        Expr* db = D(b);
        Expr* r = nullptr;
        if (da) {
          if (b->op == ExprOp::Number) {
            const double c = b->number;
            Expr* p = c == 2 ? a : c == 1 ? num(1) : bin(ExprOp::Pow, a, num(c - 1));
            r = mul(mul(num(c), p), da);
          } else {
            r = mul(mul(b, bin(ExprOp::Pow, a, sub(b, num(1)))), da);
          }
        }
        if (db) r = add(r, mul(mul(ref(e), call(F_LOG, a)), db));
        return r;
      }
      case ExprOp::MinOp:
      case ExprOp::MaxOp: {
        Expr* a = e->args[0];
        Expr* b = e->args[1];
        Expr* first = bin(e->op == ExprOp::MinOp ? ExprOp::Le : ExprOp::Ge, a, b);
        Expr* second = bin(e->op == ExprOp::MinOp ? ExprOp::Gt : ExprOp::Lt, a, b);
        return add(mul(first, D(a)), mul(second, D(b)));
      }
      case ExprOp::Call:
        return callDerivative(e);
      default:
        return nullptr;  // comparisons, logic, IN: piecewise constant
    }
  }

  Expr* callDerivative(Expr* e) {
    const int32_t f = e->function;
    if (functionInfo(f).result != 'n' || functionInfo(f).argType == 'c') return nullptr;
    if (f == F_SUM || f == F_MEAN || f == F_MIN || f == F_MAX) {
      Expr* r = nullptr;
      for (Expr* a : e->args) {
        Expr* da = D(a);
        if (!da) continue;
        if (f == F_MIN || f == F_MAX) da = mul(bin(ExprOp::Eq, a, ref(e)), da);
        r = add(r, da);
      }
      if (f == F_MEAN && r) r = div(r, num((double)e->args.size()));
      return r;
    }
    if (f == F_MOD) return D(e->args[0]);
    Expr* a = e->args[0];
    Expr* da = D(a);
    if (!da) return nullptr;
    const double kSqrt2Pi = 2.5066282746310002;
    switch (f) {
      case F_EXP: return mul(ref(e), da);
      case F_LOG: return div(da, a);
      case F_LOG10: return div(da, mul(a, num(2.302585092994046)));
      case F_SQRT: return div(da, mul(num(2), ref(e)));
      case F_ABS: return mul(sub(bin(ExprOp::Gt, a, num(0)), bin(ExprOp::Lt, a, num(0))), da);
      case F_PROBNORM:
        return mul(div(call(F_EXP, neg(div(mul(a, a), num(2)))), num(kSqrt2Pi)), da);
      case F_PROBIT: return mul(mul(num(kSqrt2Pi), call(F_EXP, div(mul(ref(e), ref(e)), num(2)))), da);
      case F_LGAMMA: return mul(call(F_DIGAMMA, a), da);
      case F_GAMMA: return mul(mul(ref(e), call(F_DIGAMMA, a)), da);
      case F_DIGAMMA: return mul(call(F_TRIGAMMA, a), da);
      case F_TRIGAMMA: return mul(call(F_TETRAGAMMA, a), da);
      case F_SIN: return mul(call(F_COS, a), da);
      case F_COS: return neg(mul(call(F_SIN, a), da));
      case F_TAN: return div(da, bin(ExprOp::Pow, call(F_COS, a), num(2)));
      case F_ATAN: return div(da, add(num(1), mul(a, a)));
      case F_TETRAGAMMA: return mul(num(qorMissing()), da);  // beyond the third order of LGAMMA
      default: return nullptr;  // ROUND, INT, FLOOR, CEIL, MISSING: piecewise constant
    }
  }
};

}  // namespace

namespace {

// e does not depend on v (through any symbol it reads).
bool freeOf(const DirectDeps& deps, const Expr* e, CmpSymbol* v) {
  if (!e) return true;
  auto reads = [&](CmpSymbol* x) {
    if (x == v) return true;
    const std::vector<CmpSymbol*> on = closure(deps, x);
    return std::find(on.begin(), on.end(), v) != on.end();
  };
  if (e->op == ExprOp::Var && reads(e->symbol)) return false;
  if (e->op == ExprOp::Element)
    for (CmpSymbol* x : e->array->elements)
      if (reads(x)) return false;
  for (const Expr* a : e->args)
    if (!freeOf(deps, a, v)) return false;
  return true;
}

// e is v times a factor free of v.
bool proportionalExpr(const DirectDeps& deps, const Expr* e, CmpSymbol* v) {
  if (!e) return false;
  switch (e->op) {
    case ExprOp::Var: return e->symbol == v;
    case ExprOp::Neg: return proportionalExpr(deps, e->args[0], v);
    case ExprOp::Add:
    case ExprOp::Sub: return proportionalExpr(deps, e->args[0], v) && proportionalExpr(deps, e->args[1], v);
    case ExprOp::Mul:
      return (proportionalExpr(deps, e->args[0], v) && freeOf(deps, e->args[1], v)) ||
             (freeOf(deps, e->args[0], v) && proportionalExpr(deps, e->args[1], v));
    case ExprOp::Div: return proportionalExpr(deps, e->args[0], v) && freeOf(deps, e->args[1], v);
    default: return false;
  }
}

// Every assignment of f in the statements (conditions included) keeps f
// proportional to v; counts them.
bool assignmentsProportional(const DirectDeps& deps, const Stmt* s, CmpSymbol* f, CmpSymbol* v, int* count) {
  if (!s) return true;
  switch (s->kind) {
    case StmtKind::Assign:
      if (s->order != 0 || s->target != f || s->array) return true;
      ++*count;
      return !s->substr && proportionalExpr(deps, s->value, v);
    case StmtKind::If: {
      // A condition on v matters only where the branches assign f.
      const int before = *count;
      if (!assignmentsProportional(deps, s->thenPart, f, v, count) ||
          !assignmentsProportional(deps, s->elsePart, f, v, count))
        return false;
      return *count == before || freeOf(deps, s->value, v);
    }
    case StmtKind::Do:
    case StmtKind::Block: {
      const int before = *count;
      for (const Stmt* b : s->body)
        if (!assignmentsProportional(deps, b, f, v, count)) return false;
      // An assignment repeated by a loop: its conditions and ranges must be free of v.
      if (*count == before || s->kind == StmtKind::Block) return true;
      if (!freeOf(deps, s->whileCond, v) || !freeOf(deps, s->untilCond, v)) return false;
      return s->ranges.empty() && !s->loopVar;
    }
    case StmtKind::Select: {
      const int before = *count;
      for (const WhenClause& w : s->whens)
        if (!assignmentsProportional(deps, w.body, f, v, count)) return false;
      if (!assignmentsProportional(deps, s->otherwise, f, v, count)) return false;
      if (*count == before) return true;
      if (!freeOf(deps, s->value, v)) return false;
      for (const WhenClause& w : s->whens)
        for (const Expr* e : w.values)
          if (!freeOf(deps, e, v)) return false;
      return true;
    }
    default:
      return true;
  }
}

// f is proportional to v: every assignment of f is v times a factor free of
// v, outside conditions on v, and its derivative ds does not depend on v.
bool proportional(const ProgramTree* t, const DirectDeps& deps, CmpSymbol* f, CmpSymbol* v, CmpSymbol* ds) {
  const std::vector<CmpSymbol*> on = closure(deps, ds);
  if (std::find(on.begin(), on.end(), v) != on.end()) return false;
  int count = 0;
  for (const Stmt* s : t->top)
    if (!assignmentsProportional(deps, s, f, v, &count)) return false;
  return count > 0;
}

}  // namespace

CmpSymbol* zeroSymbol(CompilerProgram* p) {
  CompilerProgram::Symbol* s = p->add("__zero__", 8, 'n');
  s->number = 0;
  return &s->record;
}

int32_t derivatives(CompilerProgram* p, CmpDerivative* record, CmpSymbolList* functions, CmpSymbolList* variables,
                    int32_t order) {
  ProgramTree* t = treeOf(p);
  if (!t || t->errors || !record || !functions || !variables) return 1;
  const int level = order / 100;
  if (level < 1 || level > 3) return 1;
  Differentiator d(p, t);
  CmpSymbolList* list = nullptr;
  if (qorh_cmplsta(&list, functions->count * std::max(1, variables->count), p->context) != 0) return 1;
  record->count = 0;
  record->order = order;
  record->list = list;
  record->functions = functions;
  record->variables = variables;
  CmpSymbol* zero = zeroSymbol(p);
  for (int32_t j = 0; j < variables->count; j++) d.ensure(variables->items[j], level);
  for (int32_t i = 0; i < functions->count; i++) {
    CmpSymbol* f = functions->items[i];
    for (int32_t j = 0; j < variables->count; j++) {
      CmpSymbol* v = variables->items[j];
      CmpSymbol* ds = zero;
      if (f == v) {
        ds = zero;  // d v / d v is 1: never asked for by the procedures
      } else if (f != zero) {
        auto it = p->derivativeSymbols.find(std::make_pair(f, v));
        if (it != p->derivativeSymbols.end()) ds = it->second;
      }
      qorh_cmplst(list, ds, p->context);
      if (ds != zero) {
        record->count++;
        p->requestedDerivatives.push_back(ds);
      }
    }
  }
  // The kind letters: 'l' for a function proportional to its variable (so
  // that the function over the derivative gives the variable back), 'n'
  // for every other derivative.
  const DirectDeps deps = programDeps(t, true);
  for (int32_t i = 0; i < list->count; i++) {
    CmpSymbol* ds = list->items[i];
    if (ds == zero) continue;
    const int32_t nv = std::max(1, variables->count);
    ds->derivativeKind = proportional(t, deps, functions->items[i / nv], variables->items[i % nv], ds) ? 'l' : 'n';
  }
  p->code.reset();  // the code is made again with the derivative assignments
  return 0;
}

namespace {
void markUnused(Stmt* s, const std::set<CmpSymbol*>& needed) {
  if (!s) return;
  if (s->kind == StmtKind::Assign && s->order > 0) {
    bool use = false;
    if (s->array) {
      for (CmpSymbol* e : s->array->elements) use = use || needed.count(e);
    } else {
      use = needed.count(s->target) != 0;
    }
    s->unused = !use;
  }
  markUnused(s->thenPart, needed);
  markUnused(s->elsePart, needed);
  markUnused(s->otherwise, needed);
  for (Stmt* b : s->body) markUnused(b, needed);
  for (WhenClause& w : s->whens) markUnused(w.body, needed);
}
}  // namespace

void markUnusedDerivatives(CompilerProgram* p) {
  ProgramTree* t = treeOf(p);
  if (!t) return;
  const DirectDeps d = programDeps(t, false);
  std::set<CmpSymbol*> needed(p->requestedDerivatives.begin(), p->requestedDerivatives.end());
  for (CmpSymbol* s : p->requestedDerivatives)
    for (CmpSymbol* x : closure(d, s)) needed.insert(x);
  for (Stmt* s : t->top) markUnused(s, needed);
}

int32_t dependencies(CompilerProgram* p, CmpSymbol* symbol, std::vector<CmpSymbol*>* out) {
  ProgramTree* t = treeOf(p);
  out->clear();
  if (!t || !symbol) return 0;
  const DirectDeps d = programDeps(t, true);
  for (CmpSymbol* s : closure(d, symbol))
    if (p->derivativeOrigin.find(s) == p->derivativeOrigin.end()) out->push_back(s);
  return (int32_t)out->size();
}

}  // namespace qor::host::compiler

using namespace qor::host::compiler;

int32_t qorh_cmpder(CmpDerivative* record, CmpSymbolList* functions, CmpSymbolList* variables, int32_t order,
                    int32_t, int32_t, int32_t, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return 1;
  return derivatives(p, record, functions, variables, order);
}

int32_t qorh_cmpdeps(CmpSymbol* symbol, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return 0;
  p->dependencyOf = symbol;
  return dependencies(p, symbol, &p->dependencyScratch);
}

CmpSymbol* qorh_cmpndep(CmpSymbol* symbol, int32_t index, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return nullptr;
  if (p->dependencyOf != symbol) {
    dependencies(p, symbol, &p->dependencyScratch);
    p->dependencyOf = symbol;
  }
  if (index < 0 || index >= (int32_t)p->dependencyScratch.size()) return nullptr;
  return p->dependencyScratch[(size_t)index];
}
