// The sparse symmetric matrix package: matrices held as AVL row trees while
// they are assembled and as compressed upper rows once closed, dense packed and
// diagonal matrices, the U'DU factorization with dropped pivots, and the solves,
// generalized inverse, products, forms and traces built on it.
//
// Every operation returns a status of the table below (0 success) or a value
// (the missing value for an invalid request). Nothing is logged.
#pragma once
#include <cstdint>

#include "qor/mempool.h"
#include "qor/runtime/avl_tree.h"

// Status codes.
enum : int32_t {
  ZSM_OK = 0,
  ZSM_NO_TYPE = 1,           // type 1: deleted, or never created
  ZSM_NO_POOL = 101,         // a pool could not be created; or the factor does not fit the workspace
  ZSM_STEP_ORDER = 102,      // a factorization step before the one it needs
  ZSM_NOT_PSD = 103,         // a pivot below -1e-4
  ZSM_BAD_INDEX = 104,       // index or argument outside the matrix; output array is an input
  ZSM_TOO_MANY = 105,        // 2^53 nodes, or a workspace of 2^53 words
  ZSM_DUPLICATE = 106,       // a column twice in one row of the symbolic factor
  ZSM_CG_LIMIT = 109,        // the conjugate-gradient solve reached its iteration limit
  ZSM_NOT_SYMMETRIC = 110,   // must be symmetric; or types or storages differ
  ZSM_NOT_SQUARE = 111,      // must be square, or sizes do not match
  ZSM_NOT_AVL = 112,         // must have AVL row storage
  ZSM_OPEN = 113,            // still open
  ZSM_INVERTED = 114,        // holds its inverse
  ZSM_BAD_STORAGE = 116,     // storage not allowed for the type
  ZSM_BAD_RANGE = 117,       // invalid index range
  ZSM_REORDERED = 118,       // compressed rows rearranged for factorization
  ZSM_CLOSED = 119,          // closed symmetric AVL matrix accepts no more elements
  ZSM_NO_COPY = 120,         // factored in place: the values before factoring are gone
  ZSM_ORDER_MISMATCH = 121,  // orders of two matrices differ
  ZSM_BAD_DIMENSIONS = 122,  // negative, or one zero and the other positive
  ZSM_DIAG_INVERSE = 123,    // the inverse of a diagonal matrix failed
  ZSM_UNSUPPORTED = 124,     // type or storage not supported by the operation
};

// Types, storages and stages.
enum : int16_t { ZSM_NONE = 1, ZSM_GENERAL = 2, ZSM_SYMMETRIC = 3, ZSM_DIAGONAL = 6 };
enum : int16_t { ZSM_AVL = 21, ZSM_BY_COLUMNS = 22, ZSM_BY_ROWS = 23 };
enum : int16_t {
  ZSM_STAGE_OPEN = 0,
  ZSM_STAGE_CLOSED = 1,
  ZSM_STAGE_ORDERED = 2,
  ZSM_STAGE_REORDERED = 3,
  ZSM_STAGE_SYMBOLIC = 4,
  ZSM_STAGE_FACTORED = 5,
  ZSM_STAGE_INVERTED = 6,
};

// One per step; read-only after zsminit.
struct ZsmContext {
  void* owner;      // kept for the caller
  double orthTol;   // row orthogonalization threshold
  double pivotTol;  // relative pivot tolerance of every factorization
  double dropTol;   // default drop threshold
};

// One stored element of AVL storage: a tree node keyed by col.
struct ZsmNode {
  AvlNode avl;
  int64_t col;
  double value;
};

// A matrix record owned by the caller. Slots shared by storages are unions:
// dense storage uses values / factorCopy / ownsValues, general AVL rowRoots,
// symmetric AVL workWords / rowStart / colIndex.
struct ZsmMatrix {
  ZsmContext* context;
  MemPool* pool;          // everything but the nodes of an open symmetric matrix
  MemPool* assemblyPool;  // row trees and nodes of an open symmetric AVL matrix
  ZsmNode* spareNode;     // the node the next insertion uses
  ZsmNode* nextNode;      // the slot after spareNode
  int64_t nRows;
  int64_t nCols;
  int64_t nStored;  // AVL: nodes (open) or compressed entries (closed); dense: value count
  int64_t rank;
  int64_t nodeSize;
  int64_t nodesPerBlock;
  int64_t blockBytes;
  int64_t blockUsed;
  int16_t type;
  int16_t storage;
  int16_t stage;
  int16_t posDef;  // -1 unknown, 1 no negative pivot, 0 a negative pivot
  double logDet;
  double nElements;  // length of the dense value array
  union {
    double* values;      // dense storage
    AvlNode** rowRoots;  // general AVL
    int64_t workWords;   // symmetric AVL: capacity of workspace in words
  };
  union {
    int64_t* rowStart;   // symmetric AVL closed: nRows + 1 row starts
    double* factorCopy;  // dense: the copy a factorization overwrites
  };
  union {
    int64_t* colIndex;   // symmetric AVL closed: column of each entry
    int16_t ownsValues;  // dense: 1 when values belongs to the package
  };
  int64_t* perm;     // perm[k] = row eliminated k-th
  int64_t* invPerm;  // invPerm[row] = its elimination position
  int64_t indexPerWord;
  double* closedValues;  // symmetric AVL closed: values parallel to colIndex
  int64_t* workspace;    // ordering arrays, then the symbolic and numeric factor
  int64_t* factorColPtr;
  int64_t* factorRowStart;
  int64_t* factorColIndex;
  double* factorWork;  // numeric step: per-row cursors; afterwards the substitution scratch
  double* factorDiag;  // 1/D_k, 0 for a dropped pivot
  double* factorValues;  // -U_kj
  AvlNode** openRowRoots;  // symmetric AVL open: the row trees
  // The selected inverse of the current factor (symmetric AVL, stage 5),
  // computed on first use and dropped whenever the factor changes: the
  // entries on the factor's pattern (parallel to factorValues) and the
  // diagonal in elimination order.
  double* inverseValues;
  double* inverseDiag;
};

extern "C" {

// Object (create, size, fill, close, read, delete).
int32_t zsminit(ZsmContext* context, void* owner);
int32_t zsmdestroy(ZsmContext* context);
int32_t zsmnew(ZsmContext* context, ZsmMatrix* m, int32_t type, int32_t storage);
int32_t zsmdelete(ZsmMatrix* m);
int32_t zsmresize(ZsmMatrix* m, int64_t nRows, int64_t nCols);
int32_t zsmtie(ZsmMatrix* m, double* data, int64_t nRows, int64_t nCols, int32_t type, int32_t storage);
int32_t zsmassign(ZsmMatrix* m, int64_t row, int64_t col, int32_t add, double value);
double zsmget(ZsmMatrix* m, int64_t row, int64_t col);
int32_t zsmremove(ZsmMatrix* m, int64_t row, int64_t col);
int32_t zsmclose(ZsmMatrix* m, double tolerance);
int32_t zsmsetee(ZsmMatrix* m, double value);
// The caller rewrote closedValues of a closed symmetric AVL matrix in place
// (the same pattern): the factor and the selected inverse no longer hold,
// the ordering and the symbolic factor do (zsmfact redoes the numeric step).
int32_t zsmvalueschanged(ZsmMatrix* m);

// Updates.
int32_t zsmAddSS(ZsmMatrix* a, ZsmMatrix* b, double scale);
int32_t zsmzscp(ZsmMatrix* a, const double* v, const int64_t* index, int64_t n, double scale);
int32_t zsmAddGinv(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* saved, int64_t start, double scale, double tolerance);
int32_t zsmvaxpy(ZsmMatrix* c, ZsmMatrix* a, ZsmMatrix* b, double scale, double tolerance);
int32_t zsmUpdateGinv(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int64_t start, int64_t startInC);

// Traces.
double zsmtrace(ZsmMatrix* m);
double zsmtraceAB(ZsmMatrix* a, ZsmMatrix* b);

// Ordering and factorization.
int32_t zsmfact(ZsmMatrix* m, int16_t inPlace);
int32_t zsmmd(ZsmMatrix* m);
int32_t zsmreorder(ZsmMatrix* m);
int32_t zsmsymbfact(ZsmMatrix* m);
int32_t zsmnumfact(ZsmMatrix* m);
int32_t ginverse2(double* packed, int64_t n, double* logDet, int64_t* rank, int32_t mode, int32_t storage,
                  double tolerance, int16_t* posDef);
double zsmlogdet(ZsmMatrix* m);
int64_t zsmrank(ZsmMatrix* m);
int32_t zsmpivot(ZsmMatrix* m, char* pivots);

// Solves and generalized inverse. Blocks hold k vectors of n doubles back to back.
int32_t zsmsubst(ZsmMatrix* m, const double* b, double* x, int64_t k);
int32_t zsmsoldirect(ZsmMatrix* m, const double* b, double* x, int64_t k);
int32_t zsminvmultv(ZsmMatrix* m, const double* b, double* x, int64_t k);
int32_t zsminv(ZsmMatrix* m, int16_t replace, double tolerance);
int32_t zsmsolpccg(ZsmMatrix* m, const double* b, double* x, int64_t k, int64_t limit, double tolerance);
int32_t zsminvdiag(ZsmMatrix* m, double* out);
int64_t zsmestbty(ZsmMatrix* m, const double* l, int64_t count, int32_t* flags, double tolerance);
int64_t zsmcke(ZsmMatrix* h, const double* l, int64_t count, int32_t* flags, double tolerance);
int32_t zsmhermite(ZsmMatrix* a, ZsmMatrix* h);
int32_t zsmorth(ZsmMatrix* m, int16_t* flags, int64_t lo, int64_t hi, double tolerance);
double zsmtraceinvAB(ZsmMatrix* a, ZsmMatrix* b, int64_t start);
// tr(A^-1 B) for the symmetric AVL a (factored here when it is not) and B
// packed (lower triangle by rows, order n), the sum zsmtraceinvAB gives for
// a closed symmetric copy of B without building it: *inPattern 1; 0 with the
// missing value when an element of B lies off the factor's pattern or a
// cannot be used.
double zsmtraceinvpacked(ZsmMatrix* a, const double* b, int64_t n, int32_t* inPattern);

// Products.
int32_t zsmmultm(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int32_t accumulate);
int32_t zsmmults(ZsmMatrix* a, double s);
int32_t zsmmultv(ZsmMatrix* a, const double* x, double* y, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                 int64_t nvec, int32_t accumulate);
int32_t zsmvmult(const double* x, ZsmMatrix* a, double* y, int64_t nvec, int32_t accumulate);

// Quadratic and bilinear forms.
int32_t zsmquad(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int32_t accumulate);
int32_t zsmquadv(ZsmMatrix* a, const double* x, double* q, int64_t nvec, int64_t c0, int64_t c1);
int32_t zsmDenseQuad(ZsmMatrix* b, const double* a, ZsmMatrix* c, int32_t accumulate);
int32_t zsminvquad(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c);
int32_t zsminvquadv(ZsmMatrix* a, const double* x, double* q, int64_t nvec, int16_t layout);
int32_t zsmbilin(ZsmMatrix* a, const double* x, const double* y, double* q, int64_t nx, int64_t ny);
int32_t zsminvbilin(ZsmMatrix* a, const double* x, const double* y, double* q, int64_t nx, int64_t ny);

// Read-out, copies and conversion.
int32_t zsmclone(ZsmMatrix* src, ZsmMatrix* dst, int32_t reopen);
int32_t zsmconvert(ZsmMatrix* src, ZsmMatrix* dst, int32_t keepOpen);
int32_t zsmcopyv(const double* data, ZsmMatrix* m, int64_t nRows, int64_t nCols, int32_t type, int32_t storage);
int32_t zsmdense(ZsmMatrix* m, double* out, int32_t form);
int32_t zsmprint(ZsmMatrix* m, const char* format);
int32_t zsmprtdense(const double* values, int64_t nRows, int64_t nCols, int32_t type, int32_t storage,
                    const char* format);
int32_t zsmIsDiag(ZsmMatrix* m, double tolerance);
int32_t zsmdiag(ZsmMatrix* m, double* out, int64_t first, int64_t last);
int32_t zsmrow(ZsmMatrix* m, int64_t row, double* out, int64_t first);
int32_t zsmUpperSub(ZsmMatrix* m, double* out, int64_t r0, int64_t r1, int64_t c0, int64_t c1);
int32_t zsmUpperRow(ZsmMatrix* m, int64_t row, double* out);
}
