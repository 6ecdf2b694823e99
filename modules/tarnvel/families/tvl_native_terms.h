// The values of the derivative assignments the program's generator writes,
// with its simplifications: a derivative that is structurally zero has no
// node (a sum drops it, a product with it vanishes), a product with the
// literal 1 is its other factor, a quotient by the literal 1 its dividend.
// A value computed with these operations has the bits of the generated
// assignment, signed zeros included.
#pragma once
#include <cstdint>

namespace tvlnative {

// kind 0: no node (a structural zero); 1: a literal number; 2: a value.
struct Term {
  double v;
  int32_t kind;
};

inline Term none() { return Term{0, 0}; }
inline Term literal(double v) { return Term{v, 1}; }
inline Term value(double v) { return Term{v, 2}; }
inline bool isLiteral(Term a, double v) { return a.kind == 1 && a.v == v; }

inline Term add(Term a, Term b) {
  if (!a.kind) return b;
  if (!b.kind) return a;
  return value(a.v + b.v);
}
inline Term neg(Term a) {
  if (!a.kind) return a;
  return Term{-a.v, a.kind};
}
inline Term sub(Term a, Term b) {
  if (!b.kind) return a;
  if (!a.kind) return neg(b);
  return value(a.v - b.v);
}
inline Term mul(Term a, Term b) {
  if (!a.kind || !b.kind) return none();
  if (isLiteral(a, 1)) return b;
  if (isLiteral(b, 1)) return a;
  if (isLiteral(a, 0) || isLiteral(b, 0)) return none();
  return value(a.v * b.v);
}
inline Term div(Term a, Term b) {
  if (!a.kind) return none();
  if (isLiteral(b, 1)) return a;
  return value(a.v / b.v);
}

// d(a b) = da b + a db.
inline Term dProduct(Term a, Term da, Term b, Term db) { return add(mul(da, b), mul(a, db)); }
// d(a/b) = (da - (a/b) db)/b, with q the node a/b (none where a is).
inline Term dQuotient(Term q, Term da, Term db, Term b) { return div(sub(da, mul(q, db)), b); }

// The cell of an assignment read back: a value (a literal assigned is a
// value once stored); a derivative never assigned stays no node.
inline Term stored(Term a) { return a.kind ? value(a.v) : none(); }
// The derivative of a symbol assigned more than once, where some assignment
// depends on the variable: every assignment gets one, a zero where its value
// does not depend on it.
inline Term storedAlways(Term a) { return value(a.kind ? a.v : 0); }

}  // namespace tvlnative
