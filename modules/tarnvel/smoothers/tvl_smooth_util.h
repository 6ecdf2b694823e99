// Small services of the smoother code: memory that ends the step when it is
// not there, the smoother's first variable and its box, and the utility
// members of the smoothers.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;
struct MemPool;

// count doubles (zero-filled) from pool, the BY-group pool when null; more
// than 2^53 elements or a failed allocation writes the memory message and
// ends the step with 1016.
double* tvlSmoothDoubles(TvlProcState* s, MemPool* pool, int64_t count);
// Bytes from pool as above.
void* tvlSmoothBytes(TvlProcState* s, MemPool* pool, int64_t bytes);
// A private pool for one computation (one at a time), destroyed by
// tvlSmoothPoolEnd or when the step ends inside the computation; a failure
// ends the step with 1016.
MemPool* tvlSmoothPool(TvlProcState* s);
void tvlSmoothPoolEnd(TvlProcState* s, MemPool* pool);
// Destroys the knot tree of the running computation and releases the tree
// extension, when there is one.
void tvlSmoothReleaseTree(TvlProcState* s);
// Ends the step with the code after releasing the running computation's
// tree, scratch members and pool.
[[noreturn]] void tvlSmoothExit(TvlProcState* s, int32_t code);
// The index in the smoother info of the lead's first variable: the smoother
// records (RSMOOTH, PSPLINE) before the lead.
int32_t tvlSmoothFirstVariable(const TvlProcState* s, const TvlRandomEffect* lead);
// KNOTMIN= or KNOTMAX= on any of the d variables from j on.
bool tvlSmoothBoxed(const TvlProcState* s, int32_t j, int32_t d);
// The epsilon tolerance of the state.
double tvlSmoothTol(const TvlProcState* s);

// Distinct knots of d coordinates in order of first appearance, found by a
// hash of their bytes (-0 counted as 0).
struct TvlKnotSet {
  MemPool* pool;
  double* coords;            // count rows of d
  int64_t count;
  int64_t capacity;          // rows coords holds
  int64_t* slots;            // open addressing: knot index or -1
  int64_t slotCount;         // a power of two, at least twice the capacity
  int32_t d;
  int32_t pad;
};
// An empty set for about expected knots in pool.
void tvlKnotSetInit(TvlProcState* s, TvlKnotSet* set, MemPool* pool, int32_t d, int64_t expected);
// The index of the knot x (d doubles), appended when new; *added tells which.
int64_t tvlKnotSetAdd(TvlProcState* s, TvlKnotSet* set, const double* x, bool* added);
