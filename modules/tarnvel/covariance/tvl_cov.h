// The covariance blocks of the RANDOM statements and their parameters, and
// the elements of every covariance structure with their first and second
// derivatives.
//
// The covariance-parameter vector holds the G-side blocks first, then the
// R-side blocks, each in statement order; the parameters of GROUP= level g
// of a block occupy firstParm + g np .. firstParm + g np + np - 1 with
// np = parmCount / groupLevels; then "Scale" and "Residual"; a profiled
// residual scale sits after the counted parameters. Elements and derivatives
// take theta = covParmVector + firstParm + g np (tvlBlockTheta) and the
// parameter's index within the block.
#pragma once
#include <cstdint>

#include "state/tvl_cov_codes.h"
#include "random/tvl_random.h"
#include "subjects/tvl_avl.h"

struct TvlProcState;
struct LevelizeEffect;
struct MaternRecord;
struct MemPool;

// One element of the covariance-parameter vector, in a doubly linked list in
// vector order whose head is the state's covParmList.
struct TvlCovParm {
  LevelizeEffect* effect;         // the block's effect; null for "Scale" and "Residual"
  LevelizeEffect* groupEffect;    // the levelized GROUP= effect, or null
  LevelizeEffect* subjectEffect;  // the levelized SUBJECT= effect, or null
  int32_t indexInBlock;           // within one group level's parameters
  int32_t groupLevel;
  int32_t ordinal;                // position in the covariance-parameter vector
  int32_t scaleKind;              // with a profiled scale: 0 none, 1 proportional, 2 to its square root
  int32_t structCode;             // the block's; 26 "Scale", 1 "Residual"
  int32_t pad;
  char* name;                     // at most 16 characters
  TvlRandomEffect* block;         // VC: the record of the effect the variance belongs to
  int16_t residual;
  int16_t active;                 // 0: a parameter of an excluded group level
  int16_t profiledScale;
  int16_t isVariance;
  TvlCovParm* next;
  TvlCovParm* prev;
};

// The Matern values of one SP(MAT) block, cached by (nu, x) in a tree of
// double keys (the tvlAvld2 operations) within a byte budget.
struct MaternCache {
  int16_t cacheOn;
  int16_t resetPending;           // rebuild the tree at the next call
  int32_t pad;
  int64_t bytesUsed;
  int64_t byteBudget;             // 256 x available kilobytes - 104
  int64_t lastNodeSize;
  double* lastParms;              // rho, nu of every group level at the last refresh
  double keyBuffer[2];            // nu, x
  MaternRecord* request;          // after MaternClass: value, dM/dnu, dM/drho, d2M/dnu2, d2M/drho dnu, d2M/drho2
  void* treeService;
  TvlAvlControl treeDefinition;   // the tree: keys of 2 doubles reached through a key pointer
  TvlAvlControl* tree;            // "TVL HKEAVL Matern Tree"; null before the first build
  MemPool* nodePool;              // block size 1024
  int64_t besselCalls;            // evaluations of the Matern function (for measurements)
};

// Block set-up of a BY group: the block fields of every RANDOM record and
// the parameter list. 0 success; 1 an SP block with subtype above 11 and
// other than two coordinates, or a structure without an element formula;
// 2 a missing Parm, Row or Col value of LDATA=. Fatal conditions end the step.
extern "C" int32_t RandSet(TvlProcState* s);
// Creates (ordinal above 0) or fills (ordinal 0: the head) one parameter
// record, appends it to the list from head and names it; the record.
TvlCovParm* AddNewCovParm(TvlProcState* s, TvlCovParm* head, TvlRandomEffect* block, LevelizeEffect* subjectEffect,
                          LevelizeEffect* groupEffect, int32_t ordinal, int32_t indexInBlock, int32_t groupLevel,
                          int16_t active);
// For a G-side effect whose SUBJECT= effect differs from the processing
// subject: the largest number of occupied levels of its subject effect within
// one processing subject; *maxCount the largest level count seen.
int32_t FindMaxSubLevel(TvlProcState* s, const TvlRandomEffect* record, int32_t* maxCount);

// Element (i, j) of the block for the group level whose parameters start at
// theta. i, j: positions in the block; ri, rj: the observations' rows within
// the subject, base the subject's first row (coordinates of row r are the
// coordinateCount doubles at coords + (base + r) coordinateCount). flag is
// not read.
double tvlcov(TvlProcState* s, TvlRandomEffect* block, const double* theta, int32_t i, int32_t j, int32_t ri,
              int32_t rj, int32_t base, int32_t flag);
// d element(i, j) / d theta[k], arguments as tvlcov.
double tvlcvd(TvlProcState* s, TvlRandomEffect* block, const double* theta, int32_t k, int32_t i, int32_t j,
              int32_t ri, int32_t rj, int32_t base, int32_t flag);
// d2 element(i, j) / d theta[kA] d theta[kB], arguments as tvlcov.
double tvlcvdd(TvlProcState* s, TvlRandomEffect* block, const double* theta, int32_t kA, int32_t kB, int32_t i,
               int32_t j, int32_t ri, int32_t rj, int32_t base, int32_t flag);
// The Matern correlation at distance d (order 0), with its derivatives in
// nu and rho (orders 1 and 2) in the cache's request. 1 when the Matern
// function refuses the request.
int32_t MaternClass(TvlProcState* s, MaternCache* cache, int32_t order, double d, double rho, double nu);

// The record that carries the block fields of rec's statement (its last).
TvlRandomEffect* tvlStatementBlock(TvlRandomEffect* rec);
// The block's parameters for group level g.
const double* tvlBlockTheta(const TvlProcState* s, const TvlRandomEffect* block, int32_t g);
// Before R, G or derivatives of an SP(MAT) block are formed: marks the cache
// for a rebuild when the (rho, nu) of some group level changed, or no tree
// exists yet, and records the new values.
void tvlMaternRefresh(TvlProcState* s, TvlRandomEffect* block);
// Releases the tree and pool of a Matern cache (the end-of-step purge).
void tvlMaternRelease(MaternCache* cache);
