// Posterior sampling of the covariance parameters (PRIOR statement): the work
// record every routine of the sampler takes first, the density records of the
// prior and base densities, and the routines that read, complete and
// evaluate them.
//
// Scales: the posterior is handled as -2 log posterior (the fit objective's
// scale); a failed evaluation is DBL_MAX; log densities and log ratios are
// floored at nrvPostLogFloor.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;
struct NrvTableRec;
struct ParsedStatement;
struct QorDataSet;

constexpr double nrvPostLogFloor = -709.782712893384;
constexpr double nrvPostFailed = 1.7976931348623157e308;
constexpr double nrvLog2Pi = 1.8378770664093453;

enum NrvDensityType : int32_t { nrvDensIG = 1, nrvDensN = 2, nrvDensT = 3, nrvDensIW = 4 };
enum NrvPriorKind : int32_t { nrvPriorJeffreys = 1, nrvPriorFlat = 2, nrvPriorData = 3 };

// One block of the sampled vector under one density. Values by type:
// ig shape, scale; n mean (q), Sigma packed; t mean (q), scale packed, df
// last; iw df, Psi packed.
struct NrvDensityRec {
  int32_t type;        // NrvDensityType
  int32_t first;       // first covered parameter
  int32_t count;       // covered parameters: 1 ig, q n and t, q(q+1)/2 iw
  int32_t valueCount;  // stored values
  int32_t dim;         // q (1 for ig)
  int32_t pad;
  int32_t* held;       // per covered parameter its hold code, 0 free
  int64_t packedSize;  // n, t: q(q+1)/2; iw: m(m+1)/2, m = max(dim, count)
  double* values;
  double* factor;      // n, t: L then L^-1 (packed); iw: L^-1 of Psi's factor, then work
  double* work;        // iw: the last m doubles of factor
  double logConst;     // log normalizing constant
};

struct NrvPostWork;
// -2 log posterior at the context's theta (Posterior unless replaced).
typedef double (*NrvPostObjectiveFn)(NrvPostWork* work);
// The fit's objective and derivatives (nrvf and nrvgh unless replaced).
typedef double (*NrvFitObjectiveFn)(void* ctx);
typedef int (*NrvFitDerivFn)(void* ctx);
// The MIVQUE0 information of the fit (packed, order optCount) into M.
typedef void (*NrvMivqueInfoFn)(NrvPostWork* work, double* M);

struct NrvPostWork {
  NrvContext* ctx;
  int32_t priorKind;      // NrvPriorKind
  int32_t iterCount;      // bound-search iterations
  int32_t evalCount;      // bound-search evaluations
  int32_t baseCount;
  int32_t priorCount;
  int32_t optCount;       // n
  int32_t printIter;      // POPT=
  int32_t searchPoints;   // NSEARCH=
  int32_t printSearch;    // PSEARCH
  int32_t storeSearch;
  int32_t storedCount;
  int32_t pad0;
  double logDensBase;     // start of the prior and base log-density sums
  double clampBound;      // bound on Jacobian and information entries (JEFFREYS)
  double objective;       // last bound-search objective; LogPost of the Search table
  double driverValue;
  double criterion;
  double convTol;
  double searchParm;      // Parm of the Search table
  double varEstimate;     // variance fitted for an n or t parameter
  double* transform;      // T, n x n dense
  double* invTransform;   // T^-1
  double* point;          // n values: base-density point, transformed scale
  double* priorTransform; // P (PTDATA=), n x n
  double* priorPoint;     // P theta, or null without PTDATA=
  double* priorTheta;     // theta on the absolute scale, for the DATA= prior
  double* center;
  double* searchLow;
  double* searchHigh;
  double* storedPoints;
  double* storedLogPost;
  double* optParms;
  double* driverVector;
  double* gradient;
  double* hessian;        // packed
  NrvDensityRec* baseDens;
  NrvDensityRec* priorDens;

  // ---- The driver's own fields
  NrvPostObjectiveFn posterior;   // -2 log posterior
  NrvFitObjectiveFn fitObjective; // the fit's objective at theta
  NrvFitDerivFn fitDerivatives;   // its derivatives (information matrix in ctx->hessian)
  NrvMivqueInfoFn mivqueInfo;     // the MIVQUE0 information (nrvPostMivqueInformation when null)
  double* info;            // n x n packed: the (transformed) information, then its factor
  double* jacobian;        // n x n dense
  double* scratchVec;      // n + max block doubles
  double* scratchMat;      // max(n, block)^2 doubles
  char* sweepStatus;       // per pivot of the scratch sweeps
  double infoLogDetOffset; // added to -log|A| under JEFFREYS
  double failedRatio;      // log ratio of a failed point in the bound search (the floor when 0)
  int32_t identity;        // T is the identity
  int32_t noteGiven;       // note 506 was written in this run
  int32_t baseFromData;    // the base records were read from BDATA=
  NrvTableRec* searchTable;// the Search table while it is open, or null
};

// ---- Density records (catalog 337 messages; failures end the step)
// Reads the density data set of the BY group into list 0 (prior, DATA=) or
// 1 (base, BDATA=); returns K, the number of Parm variables.
int32_t ReadDen(NrvPostWork* work, QorDataSet* data, QorDataSet* byRef, int32_t list);
// Allocates the records' areas, pins held parameters, checks the coverage.
int32_t AllocDenPrior(NrvContext* ctx, NrvPostWork* work);
int32_t AllocDenBase(NrvContext* ctx, NrvPostWork* work);
// Factors and log constants; the base instance applies DIVISOR= first.
int32_t CalcDenPrior(NrvContext* ctx, NrvPostWork* work);
int32_t CalcDenBase(NrvContext* ctx, NrvPostWork* work, const ParsedStatement* prior);

// ---- Densities
// -2 log posterior at ctx->theta (converts theta to ratios in mode 2 or more).
double Posterior(NrvPostWork* work);
// An unstructured block of theta (n values) is not positive definite: such
// a point lies outside the parameter space like one outside its bounds.
bool nrvPostIndefiniteBlock(const NrvContext* ctx, const double* theta, int32_t n);
// A RANDOM block whose G is variances times identities, one variance per
// effect (VC) or one for all its effects (TOEP(1)): the sampler's "ig"
// records. nrvPostColumnVariance gives the parameter of its effect e.
bool nrvPostVarianceBlock(const NrvCovStruct& cs);
int32_t nrvPostColumnVariance(const NrvCovStruct& cs, int32_t e);
// The MIVQUE0 information of the fit: an objective and a derivative pass
// of the fit with the MIVQUE0 switches on; theta and the switches as before.
void nrvPostMivqueInformation(NrvPostWork* work, double* M);
// Log base density at work->point.
double Density(NrvPostWork* work);
// Log density of one record at its block x.
double nrvRecordLogDensity(NrvPostWork* work, NrvDensityRec* rec, const double* x);
// The fit's residual scale: sigma2, else the profiled residual variance.
double nrvPostResidualScale(const NrvContext* ctx);
// Sampled vector length: q0, plus 1 when the residual variance is profiled.
int32_t nrvPostCount(const NrvContext* ctx);
// Work areas of the evaluations (info, jacobian, scratch) sized for n and
// the largest block; from the context's work pool.
void nrvPostScratch(NrvPostWork* work, int32_t n, int32_t maxBlock);

// ---- Matrix data sets (PTDATA=, TDATA= full layout 0; MDATA= triangular 1)
void ReadData(NrvContext* ctx, QorDataSet* data, const char* option, QorDataSet* byRef, int32_t k, int32_t layout,
              int32_t* index, double* row, double* out);

// ---- Base-density fit, bound search, grids
int32_t EstIGW(NrvPostWork* work, NrvDensityRec* rec, int32_t j);
double OptRatio(void* work);
int OptRatioD(void* work);
int OptTerm(void* work);
// Log ratio at x (theta scale) with the log floor.
double nrvLogRatioAt(NrvPostWork* work, const double* x);
// which 0: GRID= into OUTG= (CovP), 1: GRIDT= into OUTGT= (TCovP).
void GridIt(NrvPostWork* work, int32_t which, int32_t d, const int32_t* ends, const double* values, QorDataSet* out,
            int32_t noteFlag);

// Pool allocations of the sampler (cleared); a failure ends the step with 1016.
void* nrvPostAlloc(NrvContext* ctx, int64_t bytes);
