// Smoother knots, penalties and design rows of a BY group: tvlsmk builds the
// knots and transformations of every RSMOOTH and PSPLINE statement before
// any Z row exists, tvlrsz computes one observation's smoother columns.
#pragma once
#include <cstdint>

#include "qor/runtime/kd_tree.h"
#include "state/tvl_smooth_records.h"

struct TvlProcState;
struct TvlRandomEffect;
struct MemPool;

// One k-d tree knot selection (state field kdKnots), in the selection's
// private pool; the kdTree table reads it before the pool goes.
struct TvlKdKnots {
  int32_t leafCount;         // terminal cells of the tree
  int32_t cellPoints;        // candidate points per cell: 2^d
  int64_t* leafKnots;        // per leaf, per candidate: the knot it became (-1 dropped)
  int64_t lastKnot;          // index of the last knot stored (-1 before the first)
  double* candidates;        // the current leaf's candidates, cellPoints rows of d
  double* knotArray;         // the knots so far, d coordinates each
  double* cellLower;         // per leaf, d bounds
  double* cellUpper;
  void** treeWork;           // the tree's point buffer (one pointer per point)
  double* boxLower;          // into the smoother info's lower and upper at the
  double* boxUpper;          // smoother's first variable
  double* walkLower;         // bounds of the cell during the walk
  double* walkUpper;
  KdPointFile pointFile;
  KdTree* tree;
  KdSearch query;
  void* scratch;             // "UTKDT"
};

extern "C" {
// Knots and transformations of every smoother, and the zero-filled
// smoother-row member: 0, or 37 when the BY group is to be abandoned.
int32_t tvlsmk(TvlProcState* state);
}
// Equally spaced knots of a radial smoother (lead, last record) or the knot
// vector, penalty and transformation of a P-spline (lead passed twice).
int32_t GetEqualKnots(TvlProcState* state, TvlRandomEffect* lead, TvlRandomEffect* block);
// Knots from the cells of a k-d tree over the observations: 0, 37, or 6
// after a failing utility-file operation.
int32_t GetKnotsFromKD(TvlProcState* state, TvlRandomEffect* lead, TvlRandomEffect* block);
// Omega of the radial basis between the knots and transform = Omega^(-1/2).
// pool may be null (a private one is made). 0, or 37 after 839/601.
int32_t ComputeOmega(TvlProcState* state, TvlRSmooth* rsmooth, MemPool* pool);

// The end of every radial knot method: the lead becomes the current
// smoother, the kdTree (withTree) and KnotInfo tables are printed as asked,
// and Omega is computed unless the penalty is not wanted (noSmootherPenalty
// without OUTDESIGN). 0, or the status of ComputeOmega.
int32_t tvlRadialKnotsDone(TvlProcState* state, TvlRandomEffect* lead, MemPool* pool, bool withTree);

// The radial basis of squared distance r2 for p = exponent - d/2: 0 below
// tol; r2 (p = 1); r (|p - 0.5| < tol); else r^(2p); times log r when
// logFactor and r2 > tol.
double tvlRadialBasis(double r2, double p, int32_t logFactor, double tol);

// B-spline values of degree p on e uniform intervals of [lo, hi] (knots
// given, or lo + (i - p) h): the count of positive values of the last pass;
// 0 when e < 0 or lo > hi (values untouched).
int32_t tvlbspl(int32_t e, int32_t p, const double* knots, double* values, double x, double lo, double hi);
