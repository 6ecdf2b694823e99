// Code generation from the syntax tree and the interpreter of the code. The
// code is a stack bytecode: numbers on a double stack, character values on a
// string stack. Missing values are the host's NaN payloads; an operation with
// a missing operand, a division by zero or an invalid argument pushes the
// plain missing value and counts its problem.
#include "compiler/program_code.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "compiler/program_functions.h"
#include "qor/status.h"

namespace qor::host::compiler {
namespace {

enum Op : uint8_t {
  K, LD, ST, LDE, STE, LDT, STT, ADD, SUB, MUL, DIV, POW, NEG, NOT, MINOP, MAXOP,
  LT, LE, GT, GE, EQ, NE, AND, OR, CALLN, JMP, JZ, STMTS, ABORT, INN,
  SK, SLD, SST, SLDE, SSTE, SLDT, SSTT, SCAT, SCMP, SCALL, NCALLS, INS, SSUBST, POP,
  // Fused forms made by the peephole pass: a comparison of a symbol with a
  // constant, and arithmetic with a constant or a symbol as right operand.
  CMPVK, ARK, ARV,
  // More of them: a comparison with a constant that jumps when false (CMPVKJZ)
  // or when true (CMPVKJNZ), a symbol tested for a jump, a constant or a
  // symbol stored, EXP and LOG of one argument, and the end of the code.
  CMPVKJZ, CMPVKJNZ, LDJZ, KST, MOV, EXP1, LOG1, HALT,
  // Arithmetic with a constant (ARK*), a symbol (ARV*) or two symbols (VV*)
  // as operands, one instruction per operation.
  ARKADD, ARKSUB, ARKMUL, ARKDIV, ARVADD, ARVSUB, ARVMUL, ARVDIV, VVADD, VVSUB, VVMUL, VVDIV,
  // EXP and LOG of a symbol, the negated symbol.
  EXPV, LOGV, LDNEG,
  // Arithmetic on the two values on top whose result is stored.
  ADDST, SUBST, MULST, DIVST,
  // EXP and LOG of a symbol (q) stored in another (p).
  EXPVST, LOGVST,
  // A repeated expression: LDC pushes the value cell b holds and jumps to a,
  // unless the value is missing (then the code after it computes it again,
  // counting its problems); DUPT keeps the value on top in cell a.
  LDC, DUPT,
  // Arithmetic with a constant as left operand: k op (the value on top).
  KRADD, KRSUB, KRMUL, KRDIV,
  // Arithmetic with a constant left and a symbol right operand: k op symbol.
  KVADD, KVSUB, KVMUL, KVDIV,
  // a + b * c and a - b * c of the three values on top (two roundings, as
  // MUL then ADD or SUB), and LD followed by LDC.
  MULADD, MULSUB, LDLDC,
  // CMPVKJZ and CMPVKJNZ with the comparison in the operation (LT to NE).
  JZLT, JZLE, JZGT, JZGE, JZEQ, JZNE, JNZLT, JNZLE, JNZGT, JNZGE, JNZEQ, JNZNE,
  // (p op1 k) OR (q op2 k2) then JZ: jumps to a when neither holds; b holds
  // the outcomes (below, equal, above) each comparison accepts, in bits 0-2
  // and 4-6.
  JZOR,
  // f(p) op q with f EXP or LOG, op ADD or MUL: EXPV or LOGV then ARVADD or ARVMUL.
  EXPVADD, EXPVMUL, LOGVADD, LOGVMUL,
  // The value on top compared with a constant k (b: the outcomes accepted,
  // as for JZOR), and OR then JZ.
  CMPTK, ORJZ
};

// The fused form of an arithmetic operation (ADD to DIV) with a right operand of the given kind.
uint8_t fusedArithmetic(uint8_t first, uint8_t op) { return (uint8_t)(first + (op - ADD)); }

double missing() { return qorMissing(); }

// Ordering of numbers and missing values: ._ < . < .A < ... < .Z < numbers.
int compareMissing(double a, double b) {
  const bool ma = a != a, mb = b != b;
  const int ka = ma ? qorMissingIndex(a) : 100, kb = mb ? qorMissingIndex(b) : 100;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}
inline bool sameBits(double a, double b) {
  uint64_t x = 0, y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}
inline int compareValues(double a, double b) {
  if (a == a && b == b) return a < b ? -1 : a > b ? 1 : 0;
  return compareMissing(a, b);
}
// The same where b is a constant: a number is above every missing value, so
// a test against "." decides without decoding the missing value.
inline int compareWithConstant(double a, double b) {
  if (a == a) return b == b ? (a < b ? -1 : a > b ? 1 : 0) : 1;
  return compareMissing(a, b);
}

int compareStrings(const std::string& a, const std::string& b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    const unsigned char ca = i < a.size() ? (unsigned char)a[i] : ' ';
    const unsigned char cb = i < b.size() ? (unsigned char)b[i] : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

bool truth(int cmp, int op) {
  switch (op) {
    case LT: return cmp < 0;
    case LE: return cmp <= 0;
    case GT: return cmp > 0;
    case GE: return cmp >= 0;
    case EQ: return cmp == 0;
    default: return cmp != 0;
  }
}

// a op b for ADD..POW with the problem it raises (-1 none).
inline double arithmetic(uint8_t op, double a, double b, int* problem) {
  if (a != a || b != b) {
    *problem = kMissingOperand;
    return missing();
  }
  switch (op) {
    case ADD: return a + b;
    case SUB: return a - b;
    case MUL: return a * b;
    case DIV:
      if (b == 0) {
        *problem = kDivisionByZero;
        return missing();
      }
      return a / b;
    default:
      if ((a == 0 && b < 0) || (a < 0 && b != std::floor(b))) {
        *problem = kInvalidArgument;
        return missing();
      }
      return b == 2 ? a * a : std::pow(a, b);
  }
}

// a op b for ADD to DIV without the checks of arithmetic(): equal to it
// whenever the result is a number and, for DIV, b is not 0.
template <uint8_t OP>
inline double plainArithmetic(double a, double b) {
  static_assert(OP == ADD || OP == SUB || OP == MUL || OP == DIV, "the four operations");
  return OP == ADD ? a + b : OP == SUB ? a - b : OP == MUL ? a * b : a / b;
}

// EXP and LOG of one argument with the last argument and value of the
// instruction (m): the value, missing with its problem in *problem.
inline double expRemembered(double x, double* m, int* problem) {
  if (sameBits(x, m[0])) return m[1];
  if (x != x) {
    *problem = kMissingOperand;
    return missing();
  }
  const double v = std::exp(x);
  if (std::isinf(v)) {
    *problem = kInvalidArgument;
    return missing();
  }
  m[0] = x, m[1] = v;
  return v;
}
inline double logRemembered(double x, double* m, int* problem) {
  if (sameBits(x, m[0])) return m[1];
  if (x != x) {
    *problem = kMissingOperand;
    return missing();
  }
  if (!(x > 0)) {
    *problem = kInvalidArgument;
    return missing();
  }
  const double v = std::log(x);
  m[0] = x, m[1] = v;
  return v;
}

bool isArithmetic(uint8_t op) { return op == ADD || op == SUB || op == MUL || op == DIV || op == POW; }
bool isComparison(uint8_t op) { return op == LT || op == LE || op == GT || op == GE || op == EQ || op == NE; }
bool isJump(uint8_t op) {
  return op == JMP || op == JZ || op == CMPVKJZ || op == CMPVKJNZ || op == LDJZ || op == LDC || op == LDLDC ||
         (op >= JZLT && op <= JNZNE) || op == JZOR || op == ORJZ;
}

// The outcomes of compareWithConstant (-1, 0, 1 as bits 0, 1, 2) a
// comparison LT to NE accepts.
int32_t acceptedOutcomes(int32_t how) {
  switch (how) {
    case LT: return 1;
    case LE: return 3;
    case GT: return 4;
    case GE: return 6;
    case EQ: return 2;
    default: return 5;
  }
}

bool g_commonSubexpressions = true;
bool g_peephole = true;

// Fuses LD s; K c; compare into CMPVK, and K c or LD s followed by an
// arithmetic operation into ARK or ARV. No group spans a jump target.
void fuse(std::vector<Instr>* code) {
  const std::vector<Instr>& in = *code;
  std::vector<char> target(in.size() + 1, 0);
  for (const Instr& i : in)
    if (isJump(i.op) && i.a >= 0 && (size_t)i.a <= in.size()) target[(size_t)i.a] = 1;
  std::vector<Instr> out;
  std::vector<int32_t> newIndex(in.size() + 1, 0);
  for (size_t k = 0; k < in.size();) {
    newIndex[k] = (int32_t)out.size();
    const Instr& a = in[k];
    if (a.op == LD && k + 2 < in.size() && in[k + 1].op == K && isComparison(in[k + 2].op) && !target[k + 1] &&
        !target[k + 2]) {
      newIndex[k + 1] = newIndex[k + 2] = (int32_t)out.size();
      out.push_back(Instr{CMPVK, in[k + 2].op, 0, in[k + 1].k, a.p});
      k += 3;
      continue;
    }
    if (a.op == K && k + 1 < in.size() && isComparison(in[k + 1].op) && !target[k + 1]) {
      newIndex[k + 1] = (int32_t)out.size();
      out.push_back(Instr{CMPTK, 0, acceptedOutcomes(in[k + 1].op), a.k, nullptr});
      k += 2;
      continue;
    }
    if ((a.op == K || a.op == LD) && k + 1 < in.size() && isArithmetic(in[k + 1].op) && !target[k + 1]) {
      newIndex[k + 1] = (int32_t)out.size();
      out.push_back(Instr{a.op == K ? ARK : ARV, 0, in[k + 1].op, a.k, a.p});
      k += 2;
      continue;
    }
    out.push_back(a);
    k++;
  }
  newIndex[in.size()] = (int32_t)out.size();
  for (Instr& i : out)
    if (isJump(i.op)) i.a = newIndex[(size_t)i.a];
  *code = std::move(out);
}

bool oneArgument(const Instr& i, int32_t function) { return i.op == CALLN && i.a == function && i.b == 1; }

// The second peephole pass, over the first one's code: tests that jump,
// stores of a constant or a symbol, EXP and LOG of one argument, and the
// negation of a constant that is not missing (which counts no problem).
void fuseJumps(std::vector<Instr>* code) {
  const std::vector<Instr>& in = *code;
  std::vector<char> target(in.size() + 1, 0);
  for (const Instr& i : in)
    if (isJump(i.op) && i.a >= 0 && (size_t)i.a <= in.size()) target[(size_t)i.a] = 1;
  auto free = [&](size_t k) { return k < in.size() && !target[k]; };
  std::vector<Instr> out;
  std::vector<int32_t> newIndex(in.size() + 1, 0);
  for (size_t k = 0; k < in.size();) {
    newIndex[k] = (int32_t)out.size();
    const Instr& a = in[k];
    auto take = [&](size_t count) {
      for (size_t j = 1; j < count; j++) newIndex[k + j] = newIndex[k];
      k += count;
    };
    // (s1 op1 k1) OR (s2 op2 k2) then JZ: true at the first jumps past the JZ.
    if (a.op == CMPVK && free(k + 1) && in[k + 1].op == CMPVK && free(k + 2) && in[k + 2].op == OR && free(k + 3) &&
        in[k + 3].op == JZ) {
      Instr j{JZOR, in[k + 3].a, acceptedOutcomes(a.a) | acceptedOutcomes(in[k + 1].a) << 4, a.k, a.p, in[k + 1].p};
      j.k2 = in[k + 1].k;
      out.push_back(j);
      take(4);
      continue;
    }
    if (a.op == OR && free(k + 1) && in[k + 1].op == JZ) {
      out.push_back(Instr{ORJZ, in[k + 1].a, 0, 0, nullptr});
      take(2);
      continue;
    }
    if (a.op == CMPVK && free(k + 1) && in[k + 1].op == JZ) {
      out.push_back(Instr{CMPVKJZ, in[k + 1].a, a.a, a.k, a.p});
      take(2);
      continue;
    }
    if (a.op == MUL && free(k + 1) && (in[k + 1].op == ADD || in[k + 1].op == SUB)) {
      out.push_back(Instr{in[k + 1].op == ADD ? MULADD : MULSUB, 0, 0, 0, nullptr});
      take(2);
      continue;
    }
    if (a.op == LD && free(k + 1) && in[k + 1].op == LDC) {
      out.push_back(Instr{LDLDC, in[k + 1].a, in[k + 1].b, 0, a.p});
      take(2);
      continue;
    }
    // a + f(b) and a * f(b) with f EXP or LOG: f(b) op a, one instruction
    // fewer (both operations are commutative, bit for bit).
    if (a.op == LD && free(k + 1) && in[k + 1].op == LD && free(k + 2) &&
        (oneArgument(in[k + 2], F_EXP) || oneArgument(in[k + 2], F_LOG)) && free(k + 3) &&
        (in[k + 3].op == ADD || in[k + 3].op == MUL)) {
      const bool exp = in[k + 2].a == F_EXP, add = in[k + 3].op == ADD;
      out.push_back(Instr{exp ? (add ? EXPVADD : EXPVMUL) : (add ? LOGVADD : LOGVMUL), 0, 0, 0, in[k + 1].p, a.p});
      take(4);
      continue;
    }
    if (a.op == LD && free(k + 1) && in[k + 1].op == JZ) {
      out.push_back(Instr{LDJZ, in[k + 1].a, 0, 0, a.p});
      take(2);
      continue;
    }
    if (a.op == K && free(k + 1) && in[k + 1].op == ARV &&
        (in[k + 1].b == ADD || in[k + 1].b == SUB || in[k + 1].b == MUL || in[k + 1].b == DIV)) {
      out.push_back(Instr{fusedArithmetic(KVADD, (uint8_t)in[k + 1].b), 0, 0, a.k, in[k + 1].p});
      take(2);
      continue;
    }
    if (a.op == K && a.k == a.k && free(k + 1) && in[k + 1].op == NEG) {
      // The negated constant may itself be stored.
      Instr c{K, 0, 0, -a.k, nullptr};
      if (free(k + 2) && in[k + 2].op == ST) {
        out.push_back(Instr{KST, 0, 0, c.k, in[k + 2].p});
        take(3);
      } else {
        out.push_back(c);
        take(2);
      }
      continue;
    }
    if ((a.op == K || a.op == LD) && free(k + 1) && in[k + 1].op == ST) {
      // p is the symbol stored, q the one read.
      out.push_back(Instr{a.op == K ? KST : MOV, 0, 0, a.k, in[k + 1].p, a.op == LD ? a.p : nullptr});
      take(2);
      continue;
    }
    const bool plain = a.b == ADD || a.b == SUB || a.b == MUL || a.b == DIV;
    if (a.op == LD && free(k + 1) && in[k + 1].op == ARV && (in[k + 1].b == ADD || in[k + 1].b == SUB ||
                                                             in[k + 1].b == MUL || in[k + 1].b == DIV)) {
      out.push_back(Instr{fusedArithmetic(VVADD, (uint8_t)in[k + 1].b), 0, 0, 0, a.p, in[k + 1].p});
      take(2);
      continue;
    }
    if ((a.op == ARK || a.op == ARV) && plain) {
      out.push_back(Instr{fusedArithmetic(a.op == ARK ? ARKADD : ARVADD, (uint8_t)a.b), 0, 0, a.k, a.p});
      take(1);
      continue;
    }
    if ((a.op == ADD || a.op == SUB || a.op == MUL || a.op == DIV) && free(k + 1) && in[k + 1].op == ST) {
      out.push_back(Instr{fusedArithmetic(ADDST, a.op), 0, 0, 0, in[k + 1].p});
      take(2);
      continue;
    }
    if (a.op == LD && free(k + 1) && in[k + 1].op == NEG) {
      out.push_back(Instr{LDNEG, 0, 0, 0, a.p});
      take(2);
      continue;
    }
    if (a.op == LD && free(k + 1) && (oneArgument(in[k + 1], F_EXP) || oneArgument(in[k + 1], F_LOG))) {
      const bool exp = in[k + 1].a == F_EXP;
      if (free(k + 2) && in[k + 2].op == ST) {
        out.push_back(Instr{exp ? EXPVST : LOGVST, 0, 0, 0, in[k + 2].p, a.p});
        take(3);
      } else {
        out.push_back(Instr{exp ? EXPV : LOGV, 0, 0, 0, a.p});
        take(2);
      }
      continue;
    }
    if (oneArgument(a, F_EXP) || oneArgument(a, F_LOG)) {
      out.push_back(Instr{a.a == F_EXP ? EXP1 : LOG1, 0, 0, 0, nullptr});
      take(1);
      continue;
    }
    out.push_back(a);
    k++;
  }
  newIndex[in.size()] = (int32_t)out.size();
  for (Instr& i : out)
    if (isJump(i.op) && i.a >= 0 && (size_t)i.a <= in.size()) i.a = newIndex[(size_t)i.a];
  out.push_back(Instr{HALT, 0, 0, 0, nullptr});
  *code = std::move(out);
}

class Generator {
 public:
  // cells: the free cells of reused values, shared by the levels.
  Generator(ProgramTree* tree, ProgramCode* out, std::vector<int32_t>* cells)
      : tree_(tree), out_(out), freeCells_(cells) {}

  void run(int level) {
    level_ = level;
    code_ = &out_->code[level];
    sequence(tree_->top);
  }

 private:
  ProgramTree* tree_;
  ProgramCode* out_;
  std::vector<Instr>* code_ = nullptr;
  int level_ = 0;
  struct Loop {
    std::vector<size_t> leaves;
    std::vector<size_t> continues;
  };
  std::vector<Loop> loops_;

  // Reuse of repeated expressions within a straight-line stretch of numeric
  // assignments. Candidates are built of numbers, symbols, arithmetic and the
  // functions whose value is missing whenever they count a problem: so a
  // value kept that is not missing was computed without a problem, and
  // reusing it changes neither a bit nor a count. A kept value holds until
  // one of the symbols it reads is assigned.
  struct Shape {
    std::vector<CmpSymbol*> reads;  // sorted
    int32_t nodes = 1;
    bool worth = false;             // costly enough to keep
  };
  std::map<std::vector<int64_t>, int32_t> shapeIds_;
  std::vector<Shape> shapes_;
  std::unordered_map<const Expr*, int32_t> shapeOf_;
  std::vector<int32_t>* freeCells_;
  bool inStretch_ = false;  // expressions are numbered and may be reused
  bool reuse_ = false;      // false in the code that computes a reused value again
  int32_t occurrence_ = 0;  // of candidate expressions in the stretch, children first
  std::vector<char> again_;                   // by occurrence: the value is met again while it holds
  std::unordered_map<int32_t, int32_t> last_;  // shape -> its last occurrence that holds
  std::unordered_map<int32_t, int32_t> kept_;  // shape -> the cell holding its value

  static bool pureFunction(int32_t id) {
    const FunctionInfo& f = functionInfo(id);
    return f.result == 'n' && f.argType == 'n' && id != F_MIN && id != F_MAX && id != F_SUM && id != F_MEAN;
  }

  // The shape of a candidate expression (its id), -1 for others.
  int32_t shape(const Expr* e) {
    auto memo = shapeOf_.find(e);
    if (memo != shapeOf_.end()) return memo->second;
    int32_t id = -1;
    std::vector<int64_t> key{(int64_t)e->op};
    bool ok = e->type == 'n';
    switch (e->op) {
      case ExprOp::Number: {
        int64_t bits = 0;
        std::memcpy(&bits, &e->number, sizeof bits);
        key.push_back(bits);
        break;
      }
      case ExprOp::Var: key.push_back((int64_t)(intptr_t)e->symbol); break;
      case ExprOp::Call: ok = ok && pureFunction(e->function); key.push_back(e->function); break;
      case ExprOp::Neg: case ExprOp::Add: case ExprOp::Sub: case ExprOp::Mul: case ExprOp::Div: case ExprOp::Pow:
        break;
      default: ok = false; break;
    }
    Shape sh;
    for (const Expr* a : e->args) {
      const int32_t c = shape(a);
      if (c < 0) ok = false;
      if (!ok) continue;
      key.push_back(c);
      const Shape& child = shapes_[(size_t)c];
      sh.reads.insert(sh.reads.end(), child.reads.begin(), child.reads.end());
      sh.nodes += child.nodes;
    }
    if (ok) {
      if (e->op == ExprOp::Var) sh.reads.push_back(e->symbol);
      std::sort(sh.reads.begin(), sh.reads.end());
      sh.reads.erase(std::unique(sh.reads.begin(), sh.reads.end()), sh.reads.end());
      // Smaller ones cost about as much as the load of the kept value.
      sh.worth = e->op == ExprOp::Call || sh.nodes >= 4;
      auto found = shapeIds_.find(key);
      if (found == shapeIds_.end()) {
        found = shapeIds_.emplace(key, (int32_t)shapes_.size()).first;
        shapes_.push_back(sh);
      }
      id = found->second;
    }
    shapeOf_.emplace(e, id);
    return id;
  }
  // The shape of an expression worth keeping, -1 for others.
  int32_t candidate(const Expr* e) {
    const int32_t id = shape(e);
    return id >= 0 && shapes_[(size_t)id].worth ? id : -1;
  }

  static bool eligible(const Stmt* s) {
    return s->kind == StmtKind::Assign && !s->substr && !s->array && s->target && s->target->type == 'n';
  }
  // The statements of a list that generate code, blocks opened.
  void flatten(const std::vector<Stmt*>& list, std::vector<Stmt*>* out) {
    for (Stmt* s : list) {
      if (!s || s->order > level_ || s->unused) continue;
      if (s->kind == StmtKind::Block) flatten(s->body, out);
      else out->push_back(s);
    }
  }
  void sequence(const std::vector<Stmt*>& list) {
    std::vector<Stmt*> flat;
    flatten(list, &flat);
    for (size_t k = 0; k < flat.size();) {
      if (!g_commonSubexpressions || !eligible(flat[k])) {
        statement(flat[k++]);
        continue;
      }
      size_t end = k;
      while (end < flat.size() && eligible(flat[end])) end++;
      stretch(flat, k, end);
      k = end;
    }
  }
  // Marks the occurrences whose value is met again while it holds.
  void countOccurrences(const Expr* e) {
    for (const Expr* a : e->args) countOccurrences(a);
    const int32_t id = candidate(e);
    if (id < 0) return;
    const int32_t at = occurrence_++;
    again_.push_back(0);
    auto last = last_.find(id);
    if (last != last_.end()) again_[(size_t)last->second] = 1;
    last_[id] = at;
  }
  // Forgets the values that read the symbol.
  template <class Map>
  void assigned(Map* map, CmpSymbol* target, bool cells) {
    for (auto it = map->begin(); it != map->end();) {
      const std::vector<CmpSymbol*>& r = shapes_[(size_t)it->first].reads;
      if (std::binary_search(r.begin(), r.end(), target)) {
        if (cells) freeCells_->push_back(it->second);
        it = map->erase(it);
      } else {
        ++it;
      }
    }
  }
  void stretch(const std::vector<Stmt*>& flat, size_t from, size_t to) {
    occurrence_ = 0;
    again_.clear();
    last_.clear();
    for (size_t k = from; k < to; k++) {
      countOccurrences(flat[k]->value);
      assigned(&last_, flat[k]->target, false);
    }
    occurrence_ = 0;
    inStretch_ = reuse_ = true;
    for (size_t k = from; k < to; k++) {
      assign(flat[k]);
      assigned(&kept_, flat[k]->target, true);
    }
    for (const auto& k : kept_) freeCells_->push_back(k.second);
    kept_.clear();
    inStretch_ = reuse_ = false;
  }
  int32_t takeCell() {
    if (freeCells_->empty()) return out_->temps++;
    const int32_t c = freeCells_->back();
    freeCells_->pop_back();
    return c;
  }

  size_t emit(uint8_t op, int32_t a = 0, int32_t b = 0, double k = 0, void* p = nullptr) {
    code_->push_back(Instr{op, a, b, k, p});
    return code_->size() - 1;
  }
  void patch(size_t at) { (*code_)[at].a = (int32_t)code_->size(); }
  int32_t here() const { return (int32_t)code_->size(); }

  static int32_t countStatements(const std::vector<Stmt*>& body) { return (int32_t)std::max<size_t>(1, body.size()); }

  void statement(Stmt* s) {
    if (!s || s->order > level_ || s->unused) return;
    switch (s->kind) {
      case StmtKind::Assign: assign(s); break;
      case StmtKind::If: {
        expr(s->value);
        const size_t jz = emit(JZ);
        statement(s->thenPart);
        if (s->elsePart) {
          const size_t jmp = emit(JMP);
          patch(jz);
          statement(s->elsePart);
          patch(jmp);
        } else {
          patch(jz);
        }
        break;
      }
      case StmtKind::Block: sequence(s->body); break;
      case StmtKind::Do: doLoop(s); break;
      case StmtKind::Select: select(s); break;
      case StmtKind::Leave:
        if (!loops_.empty()) loops_.back().leaves.push_back(emit(JMP));
        break;
      case StmtKind::Continue:
        if (!loops_.empty()) loops_.back().continues.push_back(emit(JMP));
        break;
      case StmtKind::Abort: emit(ABORT, s->line); break;
      case StmtKind::Nop: break;
    }
  }

  void assign(Stmt* s) {
    if (s->substr) {
      emit(SLD, 0, 0, 0, s->target);
      expr(s->substrPos);
      if (s->substrLen) expr(s->substrLen);
      else emit(K, 0, 0, missing());
      expr(s->value);
      emit(SSUBST);
      emit(SST, 0, 0, 0, s->target);
      return;
    }
    const bool character = s->array ? s->array->type == 'c' : s->target->type == 'c';
    if (s->array) {
      expr(s->index);
      expr(s->value);
      emit(character ? SSTE : STE, s->line, 0, 0, s->array);
      return;
    }
    expr(s->value);
    emit(character ? SST : ST, 0, 0, 0, s->target);
  }

  void doLoop(Stmt* s) {
    loops_.emplace_back();
    const int32_t count = countStatements(s->body);
    if (!s->loopVar) {
      // DO; ... END;  DO WHILE (c);  DO UNTIL (c);
      const int32_t top = here();
      size_t exitJump = SIZE_MAX;
      if (s->whileCond || s->untilCond) emit(STMTS, count);
      if (s->whileCond) {
        expr(s->whileCond);
        exitJump = emit(JZ);
      }
      sequence(s->body);
      const int32_t continueAt = here();
      if (s->untilCond) {
        expr(s->untilCond);
        emit(JZ, top);
      } else if (s->whileCond) {
        emit(JMP, top);
      }
      if (exitJump != SIZE_MAX) patch(exitJump);
      finishLoop(continueAt);
      return;
    }
    // DO var = from [TO to [BY by]], ... [WHILE|UNTIL (c)];
    for (const DoRange& range : s->ranges) {
      expr(range.from);
      emit(ST, 0, 0, 0, s->loopVar);
      if (!range.to) {
        // A single value: the body once.
        size_t exitJump = SIZE_MAX;
        if (s->whileCond) {
          expr(s->whileCond);
          exitJump = emit(JZ);
        }
        emit(STMTS, count);
        sequence(s->body);
        const int32_t continueAt = here();
        if (exitJump != SIZE_MAX) patch(exitJump);
        finishLoop(continueAt, false);
        loops_.emplace_back();
        continue;
      }
      const int32_t toCell = out_->temps++, byCell = out_->temps++;
      expr(range.to);
      emit(STT, toCell);
      if (range.by) expr(range.by);
      else emit(K, 0, 0, 1.0);
      emit(STT, byCell);
      const int32_t top = here();
      // Test: by > 0 ? var <= to : var >= to (a missing bound or step ends the loop).
      emit(LD, 0, 0, 0, s->loopVar);
      emit(LDT, toCell);
      emit(LDT, byCell);
      const size_t test = emit(INN, -1);  // loop test, see the interpreter
      const size_t exitJump = emit(JZ);
      size_t whileJump = SIZE_MAX;
      if (s->whileCond) {
        expr(s->whileCond);
        whileJump = emit(JZ);
      }
      emit(STMTS, count);
      sequence(s->body);
      const int32_t continueAt = here();
      size_t untilJump = SIZE_MAX;
      if (s->untilCond) {
        expr(s->untilCond);
        untilJump = emit(JZ);
      }
      const size_t untilExit = untilJump == SIZE_MAX ? SIZE_MAX : emit(JMP);
      if (untilJump != SIZE_MAX) patch(untilJump);
      emit(LD, 0, 0, 0, s->loopVar);
      emit(LDT, byCell);
      emit(ADD);
      emit(ST, 0, 0, 0, s->loopVar);
      emit(JMP, top);
      (void)test;
      patch(exitJump);
      if (whileJump != SIZE_MAX) patch(whileJump);
      if (untilExit != SIZE_MAX) patch(untilExit);
      finishLoop(continueAt, false);
      loops_.emplace_back();
    }
    loops_.pop_back();
  }
  // LEAVE jumps past the loop, CONTINUE to its step.
  void finishLoop(int32_t continueAt, bool pop = true) {
    Loop& l = loops_.back();
    for (size_t at : l.leaves) patch(at);
    for (size_t at : l.continues) (*code_)[at].a = continueAt;
    (void)pop;
    loops_.pop_back();
  }

  void select(Stmt* s) {
    std::vector<size_t> ends;
    const bool character = s->value && s->value->type == 'c';
    int32_t cell = -1;
    if (s->value) {
      cell = character ? out_->stringTemps++ : out_->temps++;
      expr(s->value);
      emit(character ? SSTT : STT, cell);
    }
    for (const WhenClause& w : s->whens) {
      std::vector<size_t> matches;
      for (Expr* v : w.values) {
        if (s->value) {
          emit(character ? SLDT : LDT, cell);
          expr(v);
          if (character) emit(SCMP, EQ);
          else emit(EQ);
        } else {
          expr(v);
        }
        // A true value jumps to the body: JZ skips one JMP.
        const size_t skip = emit(JZ);
        matches.push_back(emit(JMP));
        patch(skip);
      }
      const size_t next = emit(JMP);
      for (size_t m : matches) patch(m);
      statement(w.body);
      ends.push_back(emit(JMP));
      patch(next);
    }
    if (s->hasOtherwise) statement(s->otherwise);
    for (size_t e : ends) patch(e);
  }

  void expr(Expr* e) {
    const int32_t id = inStretch_ ? candidate(e) : -1;
    if (id < 0) {
      exprCode(e);
      return;
    }
    auto kept = reuse_ ? kept_.find(id) : kept_.end();
    if (kept != kept_.end()) {
      const size_t load = emit(LDC, 0, kept->second);
      reuse_ = false;
      exprCode(e);
      reuse_ = true;
      patch(load);
      occurrence_++;
      return;
    }
    exprCode(e);
    if (reuse_ && again_[(size_t)occurrence_]) {
      const int32_t cell = takeCell();
      emit(DUPT, cell);
      kept_[id] = cell;
    }
    occurrence_++;
  }

  void exprCode(Expr* e) {
    switch (e->op) {
      case ExprOp::Number: emit(K, 0, 0, e->number); return;
      case ExprOp::String:
        out_->strings.push_back(e->text);
        emit(SK, (int32_t)out_->strings.size() - 1);
        return;
      case ExprOp::Var: emit(e->type == 'c' ? SLD : LD, 0, 0, 0, e->symbol); return;
      case ExprOp::Element:
        expr(e->args[0]);
        emit(e->type == 'c' ? SLDE : LDE, 0, 0, 0, e->array);
        return;
      case ExprOp::Neg: expr(e->args[0]); emit(NEG); return;
      case ExprOp::Not: expr(e->args[0]); emit(NOT); return;
      case ExprOp::Call: {
        const FunctionInfo& f = functionInfo(e->function);
        for (Expr* a : e->args) expr(a);
        if (f.result == 'c') emit(SCALL, e->function, (int32_t)e->args.size());
        else if (f.argType == 'c' || (f.argType == '*' && e->args[0]->type == 'c')) emit(NCALLS, e->function, (int32_t)e->args.size());
        else emit(CALLN, e->function, (int32_t)e->args.size());
        return;
      }
      case ExprOp::In: {
        for (Expr* a : e->args) expr(a);
        emit(e->args[0]->type == 'c' ? INS : INN, (int32_t)e->args.size() - 1);
        return;
      }
      default: break;
    }
    const bool plain = e->op == ExprOp::Add || e->op == ExprOp::Sub || e->op == ExprOp::Mul || e->op == ExprOp::Div;
    if (plain && e->args[0]->op == ExprOp::Number && e->args[1]->op != ExprOp::Number &&
        e->args[1]->op != ExprOp::Var) {
      // A constant left operand rides on the instruction (a constant never
      // counts a problem, so the counts stay as they were).
      expr(e->args[1]);
      const uint8_t op = e->op == ExprOp::Add ? KRADD : e->op == ExprOp::Sub ? KRSUB : e->op == ExprOp::Mul ? KRMUL : KRDIV;
      emit(op, 0, 0, e->args[0]->number);
      return;
    }
    expr(e->args[0]);
    expr(e->args[1]);
    const bool character = e->args[0]->type == 'c';
    switch (e->op) {
      case ExprOp::Add: emit(ADD); break;
      case ExprOp::Sub: emit(SUB); break;
      case ExprOp::Mul: emit(MUL); break;
      case ExprOp::Div: emit(DIV); break;
      case ExprOp::Pow: emit(POW); break;
      case ExprOp::MinOp: emit(MINOP); break;
      case ExprOp::MaxOp: emit(MAXOP); break;
      case ExprOp::And: emit(AND); break;
      case ExprOp::Or: emit(OR); break;
      case ExprOp::Concat: emit(SCAT); break;
      case ExprOp::Lt: character ? (void)emit(SCMP, LT) : (void)emit(LT); break;
      case ExprOp::Le: character ? (void)emit(SCMP, LE) : (void)emit(LE); break;
      case ExprOp::Gt: character ? (void)emit(SCMP, GT) : (void)emit(GT); break;
      case ExprOp::Ge: character ? (void)emit(SCMP, GE) : (void)emit(GE); break;
      case ExprOp::Eq: character ? (void)emit(SCMP, EQ) : (void)emit(EQ); break;
      case ExprOp::Ne: character ? (void)emit(SCMP, NE) : (void)emit(NE); break;
      default: break;
    }
  }
};

void collectAssigned(const Stmt* s, std::vector<CmpSymbol*>* out) {
  if (!s) return;
  if (s->kind == StmtKind::Assign && s->target) out->push_back(s->target);
  if (s->kind == StmtKind::Do && s->loopVar) out->push_back(s->loopVar);
  collectAssigned(s->thenPart, out);
  collectAssigned(s->elsePart, out);
  collectAssigned(s->otherwise, out);
  for (const Stmt* b : s->body) collectAssigned(b, out);
  for (const WhenClause& w : s->whens) collectAssigned(w.body, out);
}

std::string readText(const CmpSymbol* s) { return std::string(static_cast<const char*>(s->value), (size_t)s->size); }
void writeText(CmpSymbol* s, const std::string& v) {
  char* dst = static_cast<char*>(s->value);
  const size_t n = std::min(v.size(), (size_t)s->size);
  std::memcpy(dst, v.data(), n);
  std::memset(dst + n, ' ', (size_t)s->size - n);
}
std::string stripped(const std::string& v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == ' ') n--;
  return v.substr(0, n);
}

}  // namespace

void setCommonSubexpressions(bool on) { g_commonSubexpressions = on; }
void setPeephole(bool on) { g_peephole = on; }

bool generateCode(ProgramTree* tree, ProgramCode* out) {
  std::vector<int32_t> cells;
  for (int level = 0; level < 4; level++) {
    Generator g(tree, out, &cells);
    g.run(level);
    // Every instruction of the plain code pushes at most one value, and no
    // value stays on the stack from one statement to the next: the plain
    // code's length bounds the stack of the fused code too.
    out->maxStack = std::max(out->maxStack, (int32_t)out->code[level].size());
    if (g_peephole) {
      fuse(&out->code[level]);
      fuseJumps(&out->code[level]);
    } else {
      out->code[level].push_back(Instr{HALT, 0, 0, 0, nullptr});
    }
    for (Instr& i : out->code[level]) {
      if (i.op >= SK && i.op <= SSUBST) out->characterValues = true;
      if (i.op == CMPVKJZ) i.op = (uint8_t)(JZLT + (i.b - LT));
      else if (i.op == CMPVKJNZ) i.op = (uint8_t)(JNZLT + (i.b - LT));
    }
    // Each one-argument EXP and LOG keeps its last argument and value, set
    // to a pair whose value is exact (exp(0) = 1, log(1) = 0).
    for (Instr& i : out->code[level]) {
      const bool exp = i.op == EXP1 || i.op == EXPV || i.op == EXPVST || i.op == EXPVADD || i.op == EXPVMUL;
      if (!exp && i.op != LOG1 && i.op != LOGV && i.op != LOGVST && i.op != LOGVADD && i.op != LOGVMUL) continue;
      i.b = (int32_t)out->lastValues.size();
      out->lastValues.push_back(exp ? 0.0 : 1.0);
      out->lastValues.push_back(exp ? 1.0 : 0.0);
    }
  }
  // Computed symbols with the compiler's own storage start each run missing.
  std::vector<CmpSymbol*> assigned;
  for (const Stmt* s : tree->top) collectAssigned(s, &assigned);
  std::sort(assigned.begin(), assigned.end());
  assigned.erase(std::unique(assigned.begin(), assigned.end()), assigned.end());
  for (CmpSymbol* s : assigned) {
    if (s->variable > 0) continue;
    if (std::find(tree->retained.begin(), tree->retained.end(), s) != tree->retained.end()) continue;
    if (s->type == 'c') out->resetCharacter.push_back(s);
    else out->resetNumeric.push_back(s);
  }
  return true;
}

namespace {

// The instructions below hold strings of their own. A computed goto leaves a
// scope without running its destructors, so they live in these functions,
// never in a block of the dispatch loop.

// LDE, STE, SLDE and SSTE: the array element at the index on the stack;
// returns the new stack height, or -1 (the step's fatal error filled in)
// for an index outside the array.
int arrayElement(const Instr* in, double* num, int sp, std::vector<std::string>* str, RunState* st) {
  const ArrayDecl* a = static_cast<const ArrayDecl*>(in->p);
  std::string value;
  double v = 0;
  if (in->op == STE) v = num[--sp];
  if (in->op == SSTE) {
    value = std::move(str->back());
    str->pop_back();
  }
  const double index = num[--sp];
  const double k = index - a->lower;
  if (!(k >= 0 && k < (double)a->elements.size()) || k != std::floor(k)) {
    st->status = 3;
    st->fatalKind = 2;
    st->fatalLine = in->a;
    st->fatalIndex = index;
    st->fatalArray = a->name.c_str();
    return -1;
  }
  CmpSymbol* e = a->elements[(size_t)k];
  if (in->op == LDE) num[sp++] = *static_cast<double*>(e->value);
  else if (in->op == STE) *static_cast<double*>(e->value) = v;
  else if (in->op == SLDE) str->push_back(readText(e));
  else writeText(e, value);
  return sp;
}

void concatenateTop(std::vector<std::string>* str) {
  std::string b = std::move(str->back());
  str->pop_back();
  str->back() += b;
  if (str->back().size() > (size_t)kCharacterLimit) str->back().resize((size_t)kCharacterLimit);
}

// Pops two strings; the comparison's truth under the operator `how`.
bool compareTop(std::vector<std::string>* str, int32_t how) {
  std::string b = std::move(str->back());
  str->pop_back();
  const int c = compareStrings(str->back(), b);
  str->pop_back();
  return truth(c, how);
}

// target, value -> the target with its piece at pos (of length len, or to
// its end when len is missing) replaced; false for a position outside it.
bool substituteTop(std::vector<std::string>* str, double pos, double len) {
  std::string value = std::move(str->back());
  str->pop_back();
  std::string& target = str->back();
  if (pos != pos || pos < 1 || pos > (double)target.size()) return false;
  const size_t p0 = (size_t)pos - 1;
  size_t count = len == len ? (size_t)std::min(std::max(0.0, len), (double)target.size()) : target.size() - p0;
  count = std::min(count, target.size() - p0);
  value.resize(count, ' ');
  target.replace(p0, count, value);
  return true;
}

}  // namespace

int32_t runCode(const ProgramCode& program, int level, RunState* st) {
  const std::vector<Instr>& code = program.code[level];
  for (CmpSymbol* s : program.resetNumeric) *static_cast<double*>(s->value) = missing();
  for (CmpSymbol* s : program.resetCharacter) std::memset(s->value, ' ', (size_t)s->size);
  // The value stack and the hidden cells are on this frame when they fit.
  double stackArea[256];
  double* num = stackArea;
  if (program.maxStack + 8 > 256) {
    thread_local std::vector<double> stackStore;
    if (stackStore.size() < (size_t)program.maxStack + 8) stackStore.resize((size_t)program.maxStack + 8);
    num = stackStore.data();
  }
  double tempArea[64];
  std::vector<double> bigTemps;
  double* temps = tempArea;
  if (program.temps > 64) {
    bigTemps.assign((size_t)program.temps, 0);
    temps = bigTemps.data();
  }
  // Numeric code sets up no character stack (str and stringTemps stay null).
  std::optional<std::vector<std::string>> textStack, textCells;
  std::vector<std::string>* str = nullptr;
  std::vector<std::string>* stringTemps = nullptr;
  if (program.characterValues) {
    str = &textStack.emplace();
    stringTemps = &textCells.emplace((size_t)program.stringTemps);
  }
  int sp = 0;
  int32_t problemMask = 0;
  auto problem = [&](int kind) {
    ProblemCounts* p = st->problems;
    if (p) {
      if (p->count[kind] == 0) p->firstObservation[kind] = st->observation;
      p->count[kind]++;
    }
    problemMask |= 1 << kind;
  };
  double* const lastValues = program.lastValues.data();
  const size_t n = code.size();
  // Threaded dispatch: every instruction jumps to the next one's code.
  static const void* const kLabels[] = {&&L_K, &&L_LD, &&L_ST, &&L_LDE, &&L_STE, &&L_LDT, &&L_STT, &&L_ADD, &&L_SUB, &&L_MUL, &&L_DIV, &&L_POW, &&L_NEG, &&L_NOT, &&L_MINOP, &&L_MAXOP, &&L_LT, &&L_LE, &&L_GT, &&L_GE, &&L_EQ, &&L_NE, &&L_AND, &&L_OR, &&L_CALLN, &&L_JMP, &&L_JZ, &&L_STMTS, &&L_ABORT, &&L_INN, &&L_SK, &&L_SLD, &&L_SST, &&L_SLDE, &&L_SSTE, &&L_SLDT, &&L_SSTT, &&L_SCAT, &&L_SCMP, &&L_SCALL, &&L_NCALLS, &&L_INS, &&L_SSUBST, &&L_POP, &&L_CMPVK, &&L_ARK, &&L_ARV, &&L_CMPVKJZ, &&L_CMPVKJNZ, &&L_LDJZ, &&L_KST, &&L_MOV, &&L_EXP1, &&L_LOG1, &&L_HALT, &&L_ARKADD, &&L_ARKSUB, &&L_ARKMUL, &&L_ARKDIV, &&L_ARVADD, &&L_ARVSUB, &&L_ARVMUL, &&L_ARVDIV, &&L_VVADD, &&L_VVSUB, &&L_VVMUL, &&L_VVDIV, &&L_EXPV, &&L_LOGV, &&L_LDNEG, &&L_ADDST, &&L_SUBST, &&L_MULST, &&L_DIVST, &&L_EXPVST, &&L_LOGVST, &&L_LDC, &&L_DUPT, &&L_KRADD, &&L_KRSUB, &&L_KRMUL, &&L_KRDIV, &&L_KVADD, &&L_KVSUB, &&L_KVMUL, &&L_KVDIV, &&L_MULADD, &&L_MULSUB, &&L_LDLDC, &&L_JZLT, &&L_JZLE, &&L_JZGT, &&L_JZGE, &&L_JZEQ, &&L_JZNE, &&L_JNZLT, &&L_JNZLE, &&L_JNZGT, &&L_JNZGE, &&L_JNZEQ, &&L_JNZNE, &&L_JZOR, &&L_EXPVADD, &&L_EXPVMUL, &&L_LOGVADD, &&L_LOGVMUL, &&L_CMPTK, &&L_ORJZ};
  static_assert(sizeof kLabels / sizeof kLabels[0] == ORJZ + 1, "a label for every instruction");
  // The code ends with HALT: no bound is checked on the way.
  const Instr* const base = code.data();
  const Instr* in = base;
#define NEXT                \
  do {                      \
    ++in;                   \
    goto* kLabels[in->op];  \
  } while (0)
#define JUMP(to)                  \
  do {                            \
    in = base + (to);             \
    goto* kLabels[in->op];        \
  } while (0)
#define VALUE(sym) (*static_cast<double*>(static_cast<CmpSymbol*>(sym)->value))
  if (n == 0) goto finished;
  goto* kLabels[in->op];
  {
    L_HALT: goto finished;
    // The operation is known at each label, so arithmetic() folds to it.
    // The result decides whether the operands need a look: a missing
    // operand always gives a NaN, and a division by zero is seen from b.
#define ARITH(OP, A, B, TO)                                 \
  do {                                                      \
    const double a_ = (A), b_ = (B);                        \
    double r_ = plainArithmetic<OP>(a_, b_);                \
    if (r_ != r_ || (OP == DIV && b_ == 0)) {               \
      int kind = -1;                                        \
      r_ = arithmetic(OP, a_, b_, &kind);                   \
      if (kind >= 0) problem(kind);                         \
    }                                                       \
    TO = r_;                                                \
    NEXT;                                                   \
  } while (0)
    L_ADD: --sp; ARITH(ADD, num[sp - 1], num[sp], num[sp - 1]);
    L_SUB: --sp; ARITH(SUB, num[sp - 1], num[sp], num[sp - 1]);
    L_MUL: --sp; ARITH(MUL, num[sp - 1], num[sp], num[sp - 1]);
    L_DIV: --sp; ARITH(DIV, num[sp - 1], num[sp], num[sp - 1]);
    L_KRADD: ARITH(ADD, in->k, num[sp - 1], num[sp - 1]);
    L_KRSUB: ARITH(SUB, in->k, num[sp - 1], num[sp - 1]);
    L_KRMUL: ARITH(MUL, in->k, num[sp - 1], num[sp - 1]);
    L_KRDIV: ARITH(DIV, in->k, num[sp - 1], num[sp - 1]);
    L_MULADD:
    L_MULSUB: {
        sp -= 2;
        int kind = -1;
        const double t = arithmetic(MUL, num[sp], num[sp + 1], &kind);
        if (kind >= 0) problem(kind);
        kind = -1;
        num[sp - 1] = in->op == MULADD ? arithmetic(ADD, num[sp - 1], t, &kind) : arithmetic(SUB, num[sp - 1], t, &kind);
        if (kind >= 0) problem(kind);
        NEXT;
      }
    L_KVADD: ++sp; ARITH(ADD, in->k, VALUE(in->p), num[sp - 1]);
    L_KVSUB: ++sp; ARITH(SUB, in->k, VALUE(in->p), num[sp - 1]);
    L_KVMUL: ++sp; ARITH(MUL, in->k, VALUE(in->p), num[sp - 1]);
    L_KVDIV: ++sp; ARITH(DIV, in->k, VALUE(in->p), num[sp - 1]);
    L_ARKADD: ARITH(ADD, num[sp - 1], in->k, num[sp - 1]);
    L_ARKSUB: ARITH(SUB, num[sp - 1], in->k, num[sp - 1]);
    L_ARKMUL: ARITH(MUL, num[sp - 1], in->k, num[sp - 1]);
    L_ARKDIV: ARITH(DIV, num[sp - 1], in->k, num[sp - 1]);
    L_ARVADD: ARITH(ADD, num[sp - 1], VALUE(in->p), num[sp - 1]);
    L_ARVSUB: ARITH(SUB, num[sp - 1], VALUE(in->p), num[sp - 1]);
    L_ARVMUL: ARITH(MUL, num[sp - 1], VALUE(in->p), num[sp - 1]);
    L_ARVDIV: ARITH(DIV, num[sp - 1], VALUE(in->p), num[sp - 1]);
    L_VVADD: ++sp; ARITH(ADD, VALUE(in->p), VALUE(in->q), num[sp - 1]);
    L_VVSUB: ++sp; ARITH(SUB, VALUE(in->p), VALUE(in->q), num[sp - 1]);
    L_VVMUL: ++sp; ARITH(MUL, VALUE(in->p), VALUE(in->q), num[sp - 1]);
    L_VVDIV: ++sp; ARITH(DIV, VALUE(in->p), VALUE(in->q), num[sp - 1]);
    L_ADDST: sp -= 2; ARITH(ADD, num[sp], num[sp + 1], VALUE(in->p));
    L_SUBST: sp -= 2; ARITH(SUB, num[sp], num[sp + 1], VALUE(in->p));
    L_MULST: sp -= 2; ARITH(MUL, num[sp], num[sp + 1], VALUE(in->p));
    L_DIVST: sp -= 2; ARITH(DIV, num[sp], num[sp + 1], VALUE(in->p));
    L_CMPVKJZ:
        if (!truth(compareWithConstant(VALUE(in->p), in->k), in->b)) JUMP(in->a);
        NEXT;
#define COMPARE_JUMP(LABEL, REL, WHEN)                                      \
  LABEL:                                                                    \
    if ((compareWithConstant(VALUE(in->p), in->k) REL 0) == WHEN) JUMP(in->a); \
    NEXT;
    COMPARE_JUMP(L_JZLT, <, false)
    COMPARE_JUMP(L_JZLE, <=, false)
    COMPARE_JUMP(L_JZGT, >, false)
    COMPARE_JUMP(L_JZGE, >=, false)
    COMPARE_JUMP(L_JZEQ, ==, false)
    COMPARE_JUMP(L_JZNE, !=, false)
    COMPARE_JUMP(L_JNZLT, <, true)
    COMPARE_JUMP(L_JNZLE, <=, true)
    COMPARE_JUMP(L_JNZGT, >, true)
    COMPARE_JUMP(L_JNZGE, >=, true)
    COMPARE_JUMP(L_JNZEQ, ==, true)
    COMPARE_JUMP(L_JNZNE, !=, true)
#undef COMPARE_JUMP
    L_CMPVKJNZ:
        if (truth(compareWithConstant(VALUE(in->p), in->k), in->b)) JUMP(in->a);
        NEXT;
    L_LDJZ: {
        const double c = VALUE(in->p);
        if (c != c || c == 0) JUMP(in->a);
        NEXT;
      }
    L_KST: VALUE(in->p) = in->k; NEXT;
    L_LDLDC: num[sp++] = VALUE(in->p); goto L_LDC;
    L_LDC: {
        const double v = temps[in->b];
        if (v == v) {
          num[sp++] = v;
          JUMP(in->a);
        }
        NEXT;
      }
    L_DUPT: temps[in->a] = num[sp - 1]; NEXT;
    L_MOV: VALUE(in->p) = VALUE(in->q); NEXT;
#define REMEMBERED(F, X, TO)                            \
  do {                                                  \
    int kind = -1;                                      \
    const double v_ = F(X, lastValues + in->b, &kind);  \
    if (kind >= 0) problem(kind);                       \
    TO = v_;                                            \
  } while (0)
    L_EXPVST: REMEMBERED(expRemembered, VALUE(in->q), VALUE(in->p)); NEXT;
    L_LOGVST: REMEMBERED(logRemembered, VALUE(in->q), VALUE(in->p)); NEXT;
    L_EXPV: ++sp; REMEMBERED(expRemembered, VALUE(in->p), num[sp - 1]); NEXT;
    L_LOGV: ++sp; REMEMBERED(logRemembered, VALUE(in->p), num[sp - 1]); NEXT;
    L_EXP1: REMEMBERED(expRemembered, num[sp - 1], num[sp - 1]); NEXT;
    L_LOG1: REMEMBERED(logRemembered, num[sp - 1], num[sp - 1]); NEXT;
    L_EXPVADD: ++sp; REMEMBERED(expRemembered, VALUE(in->p), num[sp - 1]); ARITH(ADD, num[sp - 1], VALUE(in->q), num[sp - 1]);
    L_EXPVMUL: ++sp; REMEMBERED(expRemembered, VALUE(in->p), num[sp - 1]); ARITH(MUL, num[sp - 1], VALUE(in->q), num[sp - 1]);
    L_LOGVADD: ++sp; REMEMBERED(logRemembered, VALUE(in->p), num[sp - 1]); ARITH(ADD, num[sp - 1], VALUE(in->q), num[sp - 1]);
    L_LOGVMUL: ++sp; REMEMBERED(logRemembered, VALUE(in->p), num[sp - 1]); ARITH(MUL, num[sp - 1], VALUE(in->q), num[sp - 1]);
#undef REMEMBERED
#undef ARITH
    L_JZOR: {
        const int32_t first = in->b >> (compareWithConstant(VALUE(in->p), in->k) + 1);
        if (first & 1) NEXT;
        const int32_t second = in->b >> (compareWithConstant(VALUE(in->q), in->k2) + 5);
        if (second & 1) NEXT;
        JUMP(in->a);
      }
    L_K: num[sp++] = in->k; NEXT;
    L_LD: num[sp++] = *static_cast<double*>(static_cast<CmpSymbol*>(in->p)->value); NEXT;
    L_ST: *static_cast<double*>(static_cast<CmpSymbol*>(in->p)->value) = num[--sp]; NEXT;
    L_LDT: num[sp++] = temps[in->a]; NEXT;
    L_STT: temps[in->a] = num[--sp]; NEXT;
    L_POP: sp--; NEXT;
    L_LDE:
    L_STE:
    L_SLDE:
    L_SSTE:
        // The stack height goes by value: a stack height whose address is
        // taken lives in memory, and every instruction would wait for it.
        sp = arrayElement(in, num, sp, str, st);
        if (sp < 0) return 3;
        NEXT;
    L_POW: {
        const double b = num[--sp], a = num[sp - 1];
        if (a != a || b != b) {
          num[sp - 1] = missing();
          problem(kMissingOperand);
          NEXT;
        }
        double r;
        switch (in->op) {
          case ADD: r = a + b; break;
          case SUB: r = a - b; break;
          case MUL: r = a * b; break;
          case DIV:
            if (b == 0) {
              num[sp - 1] = missing();
              problem(kDivisionByZero);
              NEXT;
            }
            r = a / b;
            break;
          default:
            if ((a == 0 && b < 0) || (a < 0 && b != std::floor(b))) {
              num[sp - 1] = missing();
              problem(kInvalidArgument);
              NEXT;
            }
            r = b == 2 ? a * a : std::pow(a, b);
            break;
        }
        num[sp - 1] = r;
        NEXT;
      }
    L_CMPVK: {
        const double a = *static_cast<double*>(static_cast<CmpSymbol*>(in->p)->value);
        num[sp++] = truth(compareWithConstant(a, in->k), in->a) ? 1.0 : 0.0;
        NEXT;
      }
    L_ARK:
    L_ARV: {
        const double b = in->op == ARK ? in->k : *static_cast<double*>(static_cast<CmpSymbol*>(in->p)->value);
        int kind = -1;
        num[sp - 1] = arithmetic((uint8_t)in->b, num[sp - 1], b, &kind);
        if (kind >= 0) problem(kind);
        NEXT;
      }
    L_LDNEG: num[sp++] = VALUE(in->p); goto L_NEG;
    L_NEG: {
        double& a = num[sp - 1];
        if (a != a) problem(kMissingOperand), a = missing();
        else a = -a;
        NEXT;
      }
    L_NOT: {
        double& a = num[sp - 1];
        a = (a != a || a == 0) ? 1.0 : 0.0;
        NEXT;
      }
    L_MINOP:
    L_MAXOP: {
        const double b = num[--sp], a = num[sp - 1];
        // Missing is smaller than every number.
        const int c = compareValues(a, b);
        num[sp - 1] = in->op == MINOP ? (c <= 0 ? a : b) : (c >= 0 ? a : b);
        NEXT;
      }
    L_LT:
    L_LE:
    L_GT:
    L_GE:
    L_EQ:
    L_NE: {
        const double b = num[--sp], a = num[sp - 1];
        num[sp - 1] = truth(compareValues(a, b), in->op) ? 1.0 : 0.0;
        NEXT;
      }
    L_AND: {
        const double b = num[--sp], a = num[sp - 1];
        num[sp - 1] = (a == a && a != 0 && b == b && b != 0) ? 1.0 : 0.0;
        NEXT;
      }
    L_CMPTK: {
        double& a = num[sp - 1];
        a = (in->b >> (compareWithConstant(a, in->k) + 1)) & 1 ? 1.0 : 0.0;
        NEXT;
      }
    L_ORJZ: {
        sp -= 2;
        const double a = num[sp], b = num[sp + 1];
        if ((a == a && a != 0) || (b == b && b != 0)) NEXT;
        JUMP(in->a);
      }
    L_OR: {
        const double b = num[--sp], a = num[sp - 1];
        num[sp - 1] = ((a == a && a != 0) || (b == b && b != 0)) ? 1.0 : 0.0;
        NEXT;
      }
    L_CALLN: {
        sp -= in->b;
        int kind = -1;
        num[sp] = callNumeric(in->a, num + sp, in->b, &kind);
        if (kind >= 0) problem(kind);
        sp++;
        NEXT;
      }
    L_JMP: JUMP(in->a);
    L_JZ: {
        const double c = num[--sp];
        if (c != c || c == 0) JUMP(in->a);
        NEXT;
      }
    L_STMTS:
        st->budget -= in->a;
        if (st->budget < 0) {
          st->status = 3;
          st->fatalKind = 1;
          return 3;
        }
        NEXT;
    L_ABORT:
        st->status = 3;
        st->fatalKind = 3;
        st->fatalLine = in->a;
        return 3;
    L_INN: {
        if (in->a < 0) {
          // Loop test: var, to, by.
          const double by = num[--sp], to = num[--sp], v = num[sp - 1];
          bool go = false;
          if (v == v && to == to && by == by && by != 0) go = by > 0 ? v <= to : v >= to;
          num[sp - 1] = go ? 1.0 : 0.0;
          NEXT;
        }
        sp -= in->a;
        const double subject = num[sp - 1];
        bool found = false;
        for (int32_t i = 0; i < in->a; i++)
          if (compareValues(subject, num[sp + i]) == 0) found = true;
        num[sp - 1] = found ? 1.0 : 0.0;
        NEXT;
      }
    L_INS: {
        const size_t base = str->size() - (size_t)in->a;
        bool found = false;
        for (size_t i = base; i < str->size(); i++)
          if (compareStrings((*str)[base - 1], (*str)[i]) == 0) found = true;
        str->resize(base - 1);
        num[sp++] = found ? 1.0 : 0.0;
        NEXT;
      }
    L_SK: str->push_back(program.strings[(size_t)in->a]); NEXT;
    L_SLD: str->push_back(readText(static_cast<CmpSymbol*>(in->p))); NEXT;
    L_SST:
        writeText(static_cast<CmpSymbol*>(in->p), str->back());
        str->pop_back();
        NEXT;
    L_SLDT: str->push_back((*stringTemps)[(size_t)in->a]); NEXT;
    L_SSTT:
        (*stringTemps)[(size_t)in->a] = std::move(str->back());
        str->pop_back();
        NEXT;
    L_SCAT:
        concatenateTop(str);
        NEXT;
    L_SCMP:
        num[sp++] = compareTop(str, in->a) ? 1.0 : 0.0;
        NEXT;
    L_SCALL: {
        if (in->a == F_SUBSTR) {
          double len = missing();
          if (in->b == 3) len = num[--sp];
          const double pos = num[--sp];
          std::string& s = str->back();
          if (pos != pos || (in->b == 3 && len != len)) {
            problem(kMissingOperand);
            NEXT;
          }
          if (!(pos >= 1 && pos <= (double)s.size()) || (in->b == 3 && !(len >= 0 && len <= 1e9))) {
            problem(kInvalidArgument);
            s.clear();
            NEXT;
          }
          const int64_t p0 = (int64_t)pos - 1;
          int64_t count = in->b == 3 ? (int64_t)len : (int64_t)s.size() - p0;
          if (p0 + count > (int64_t)s.size()) {
            problem(kInvalidArgument);
            count = (int64_t)s.size() - p0;
          }
          s = s.substr((size_t)p0, (size_t)count);
          NEXT;
        }
        std::string& s = str->back();
        if (in->a == F_UPCASE) {
          for (char& c : s) c = (char)std::toupper((unsigned char)c);
        } else if (in->a == F_LEFT) {
          size_t k = 0;
          while (k < s.size() && s[k] == ' ') k++;
          s = s.substr(k) + std::string(k, ' ');
        } else if (in->a == F_TRIM) {
          s = stripped(s);
        }
        NEXT;
      }
    L_NCALLS: {
        if (in->a == F_LENGTH) {
          const std::string s = stripped(str->back());
          str->pop_back();
          num[sp++] = (double)std::max<size_t>(1, s.size());
        } else if (in->a == F_INDEX) {
          const std::string what = stripped(str->back());
          str->pop_back();
          const size_t at = what.empty() ? std::string::npos : str->back().find(what);
          str->pop_back();
          num[sp++] = at == std::string::npos ? 0.0 : (double)(at + 1);
        } else {  // MISSING of a character value
          const bool blank = stripped(str->back()).empty();
          str->pop_back();
          num[sp++] = blank ? 1.0 : 0.0;
        }
        NEXT;
      }
    L_SSUBST: {
        const double len = num[sp - 1], pos = num[sp - 2];
        sp -= 2;
        if (!substituteTop(str, pos, len)) problem(kInvalidArgument);
        NEXT;
      }
  }
#undef NEXT
#undef JUMP
#undef VALUE
finished:
  int32_t status = 0;
  if (problemMask & (1 << kMissingOperand)) status = 1;
  if (problemMask & ((1 << kDivisionByZero) | (1 << kInvalidArgument))) status = 2;
  st->status = status;
  return status;
}

}  // namespace qor::host::compiler
