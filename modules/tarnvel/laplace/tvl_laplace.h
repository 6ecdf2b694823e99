// The Laplace approximation and adaptive Gauss-Hermite quadrature of the
// marginal likelihood of a generalized linear mixed model: per subject the
// mode of the joint density (the empirical Bayes estimate), the subject's
// Hessian in its random effects, the objective -2 log L with every
// normalizing constant, its gradient through the implicit derivatives of the
// modes, and the quadrature points.
//
// The optimizer point is the fixed effects of the non-singular columns, the
// G-side covariance parameters in list order, then the scale parameters of
// the distributions (as curParms holds them after the fixed effects).
// Symmetric matrices are packed lower triangles by rows.
#pragma once
#include <cstdint>

#include "families/tvl_native_family.h"

struct TvlProcState;

// The quadrature rule and the work of one subject's integral.
struct QuadPoints {
  int32_t points;          // N per dimension
  int32_t capacity;        // nodes the arrays hold
  int64_t gridCapacity;    // grid points the grid arrays hold
  int16_t noBookkeeping;   // evaluations of the point choice and check
  int16_t checkDisabled;
  int32_t pad;
  int64_t gridSize;        // N^q
  double* nodes;           // N nodes of the weight exp(-z^2)
  double* logWeights;      // N log weights; kQuadDeadNode marks a node not used
  double* nodeScale;       // packed q: Cholesky factor of 2 H^-1
  double* logIntegrand;    // per grid point
  double* pointDerivs;     // (m + q) x gridSize: per-point derivatives
  double* gradientQ;       // m: the subject's gradient of -log L_i
  double negLogLik;        // sum over subjects of -log L_i
};

// A node whose log weight is this is not used.
const double kQuadDeadNode = -1.7976931348623157e308;

// The work of the Laplace and quadrature evaluations of a BY group.
struct TvlLapWork {
  // Settings (from LaplaceControl when the statements give one).
  double ebSubStepTol;     // 1e-8
  double ebTol;            // 1.110223024625157e-12
  double ebStepFraction;   // 0.8
  int32_t ebSubSteps;      // 20
  int32_t ebSteps;         // 50
  int16_t reportFailures;  // EBDETAILS: a failed subject is logged
  int16_t restart;         // every solve starts from the saved EBEs (the run converged)
  int16_t prepared;        // the G side of the point is prepared
  int16_t gRootUnavailable;
  int16_t quadKeepFull;    // the quadrature gradient comes from the stored records
  int16_t pad;
  // Dimensions.
  int32_t parmCount;       // m = rank + c + scale count
  int32_t fixedCount;      // rank
  int32_t covCount;        // c: G-side covariance parameters
  int32_t scaleCount;
  int64_t q;
  int64_t subjects;
  int64_t observations;
  // The cached observations in subject order: their UTDATA records, design
  // rows (xColumns) and random-effect rows (q); the first observation of
  // each subject (subjects + 1 entries).
  double* records;
  double* xRows;
  double* zRows;
  int64_t* subjectStart;
  int64_t recordDoubles;
  // The point and its distribution.
  double* lastPoint;       // m: where the EBEs were last solved
  int16_t havePoint;
  int16_t pad2[3];
  double* curParms;        // rank fixed effects, then the scales
  // G of one subject: packed q, or by their diagonals alone (q values)
  // with gByDiagonal (tvlLapGElement reads both forms).
  double* gFull;
  double* gInv;
  double logDetG;
  // The subjects' solutions.
  double* ebe;             // q per subject
  double* ebeBackup;
  double* hessians;        // per subject the packed H_i (before inversion); null in the compact form
  // Per subject the packed H_i^-1. In the compact form it is taken when a
  // reader first asks for it (tvlLapInverseArea), null before.
  double* inverses;
  // One subject's Newton work: H (packed q) then the gradient; the dense
  // inverse of H (in the compact form taken at its first use, tvlLapHInvArea).
  // hgGradient is the gradient: hg + q(q+1)/2, or its own q values when the
  // block factor holds H (hessianHeld; hg is taken only for a path that
  // reads H packed, tvlLapPackedHessian).
  double* hg;
  double* hgGradient;
  double* hInv;
  double* step;
  double* saved;
  // 6 q, then (unless G is held by its diagonal) a packed factor of order q
  // from 2 q on.
  double* work;
  double subjObjective;
  double logDetInverse;    // -log det H_i
  double sumSubjObjective;
  double sumLogDetTerm;
  int32_t evalCount;
  int32_t solveCount;      // subjects solved (EBE iterations run)
  int32_t lastSteps;       // Newton steps of the last subject
  int32_t lastSubSteps;
  double ridge;            // added to H's diagonal for the current subject
  // Observation values of the last run.
  double obsLogl, obsD1, obsD2, obsD3;  // l and its derivatives in eta
  double obsScaleD1;       // dl / d scale
  double obsScaleD2;       // d2 l / d eta d scale
  double obsScaleD3;       // d3 l / d eta2 d scale
  // Gradient work.
  double* implicit;        // m x q: d u_hat / d theta (per subject, last one)
  double* ebeDerivs;       // per subject m x q
  double* dG;              // c packed q: dG / d theta_k
  double* subjGradient;    // m + q: dl/dtheta, then dl/du (GradParmU)
  int64_t lastObservation; // the observation LoadDataAndCLogL loaded last (-1 none)
  QuadPoints* quad;        // method 6
  // The derivative pass's pieces of the current subject that the quadrature
  // gradient reads: dL/dtheta of the node scale (m packed q), du/dtheta
  // (m x q), G^-1 dG G^-1 (c packed q) and which parameters have it.
  double* quadDerivs;
  double* quadImplicit;
  double* quadDGinv;
  int32_t* quadHasG;
  // After the fit (tvllpaf): requests and results.
  int16_t acceptOutOfBounds;   // evaluate points outside the bounds
  int16_t empiricalRequested;  // the sandwich replaces C
  int16_t weighted;            // subject or observation weights: the plain sandwich times N / (N - 1)
  int16_t fullMme;             // mme holds the random effects of every subject
  int16_t ebeCovFull;          // ebeCov holds packed q blocks, not only the variances
  int16_t predVarTable;        // print the "PredictionVariance" table
  int16_t afterFitDone;
  int16_t heldCovParm;         // a covariance parameter is held during the run
  int16_t deferQuad;           // the gradient pass accumulates the quadrature objective itself
  int32_t empiricalKind;       // 5: the sandwich with the MBN correction
  int32_t pad3;
  double* sandwichMeat;        // packed m: the sum of the subjects' g g' during a gradient pass
  double* cov;                 // packed m: C
  double* modelCov;            // packed m: the model-based C when the sandwich replaced it
  double* covParmCov;          // packed: the covariance parameters' block of C
  double* mme;                 // packed mmeOrder: fixed effects (full layout), then random effects
  int64_t mmeOrder;
  double* ebeCov;              // per subject: q prediction variances, or packed q blocks
  // Random effects whose G rows vanish because their variances are held at
  // 0: the point is evaluated without them (their Z columns masked, their
  // G diagonal 1, so that they integrate out exactly).
  char* nullEffect;            // q flags, or null before the first such point
  double* zRowsAll;            // the Z rows with every column while zRows is the masked copy
  double* zRowsMasked;
  double* pinned;              // covCount: the point's values while those held at 0 build G
  int32_t nullCount;           // effects left out at the current point
  int32_t pad4;
  // A G that is singular without zero rows (a rank-deficient UN block): the
  // point is evaluated in the coordinates b of a root, u = root b with b
  // standard normal, so that the prior term is b'b and G has no log
  // determinant. ebe, ebeBackup, inverses and ebeDerivs then hold b, zRows
  // is Z root, gFull and gInv are I, and the directions the root does not
  // reach are left-out effects; the fit's results go back to u afterwards.
  double* root;                // q x q by rows, block diagonal
  double* rootPinv;            // q x q: its pseudo-inverse (b = rootPinv u)
  double* zRowsRoot;           // observations x q: the Z rows times the root
  double* zRowsOriginal;       // the Z rows with every column
  int16_t singularG;           // the current point is evaluated so
  int16_t rootCoords;          // ebe and ebeBackup hold root coordinates
  int32_t rank;                // of G at the current singular point
  char* derivRowsU;            // m flags: the parameter's ebeDerivs rows hold du/dtheta already
  // Level and observation weights (both null without): per cached
  // observation its factor w_o (the observation weight as LWEIGHT= scales
  // it, times the weights of its nested levels), which multiplies its log
  // likelihood and derivatives; per subject the weight of its marginal
  // likelihood. loadedFactor is w_o of the observation loaded last.
  double* obsFactor;
  double* subjectWeight;
  double loadedFactor;
  // The storage of the Hessians and the form of the G side
  // (tvl_lap_storage.h): the sparse set of a model without a SUBJECT=
  // effect (null: every subject dense); diagonalG when every G block is
  // diagonal, so that the G side is formed element by element (fullGForms
  // keeps the full-block forms).
  struct TvlLapSparseSet* sparseSet;
  int16_t diagonalG;
  int16_t fullGForms;
  // With fullMme: the covariances between different subjects' predictions
  // are wanted too (D_i' C D_k), not only each subject's block.
  int16_t crossPredCov;
  // The compact form with every G block diagonal (variance components):
  // gFull and gInv hold the diagonals alone, the work no packed factor.
  int16_t gByDiagonal;
  // The random effects each cached observation loads, as the rows were set
  // up: per observation its first entry (observations + 1 entries) and the
  // columns whose Z value is not 0, ascending, with those values. They
  // describe zRowsSetUp alone (a masked or root copy in zRows is scanned
  // whole); with one subject of every effect an observation loads a few of
  // q, read from here without the cache misses of its row of q.
  int64_t* zLoadStart;
  int32_t* zLoadColumn;
  double* zLoadValue;
  const double* zRowsSetUp;
  // The compact form of a fit with one subject of every effect (the sparse
  // set in use): no row of q is held for any observation (n x q would not
  // fit for large designs), zRows is null but at a singular point (its root
  // coordinates), and the loaded effects are the rows. While effects are
  // left out the index of the others is zMask*, in the same layout.
  int16_t zCompact;
  int16_t hessianHeld;
  int16_t pad6[2];
  int64_t* zMaskStart;
  int32_t* zMaskColumn;
  double* zMaskValue;
  // Arrays the gradient passes take again at every call (the derivative
  // blocks of H, the G^-1 dG G^-1 blocks, one B_j), kept in the BY group's
  // pool at their largest size: fresh pages of them at every pass were a
  // tenth of a crossed fit's time.
  double* passArea[5];
  int64_t passAreaSize[5];
  // The elements of each -dH/du_k of the one subject (those of the effects
  // observed with k), packed positions ascending per k from tPatternStart[k]
  // (q + 1 entries): built once over the index as set up (null before).
  int64_t* tPatternStart;
  int64_t* tPatternAt;
  // Where each observation's terms of those blocks go (their indices in the
  // pattern, in the order the derivative pass adds them: per loaded effect
  // k the pairs of its loaded effects), from tObsSlotStart[o] (observations
  // + 1 entries); null when memory was short (the pass searches the pattern).
  int64_t* tObsSlotStart;
  int64_t* tObsSlot;
  // The union of those elements and the diagonal, ascending (the elements
  // the explicit blocks -dH/dtheta_j can hold with a diagonal G), and the
  // position of each diagonal element in it (q): built with the pattern.
  int64_t* bPatternAt;
  int64_t bPatternCount;
  int64_t* bPatternDiag;
  int64_t* tPatternInB;   // each element of tPatternAt as its index there
  // A multinomial pseudo-likelihood fit: the point its last pseudo-data were
  // linearized at (the fixed effects, then q solutions per subject), which
  // COVTEST linearizes again for its refits; null before the fit.
  double* plLinearizedAt;
  // The family evaluated without the program (link 0: the program runs).
  TvlNativeFamily nativeFamily;
  // A worker's copy of the work (the threaded solve): an observation the
  // native family declines fails instead of running the program, and its
  // subject is solved again on the procedure's thread.
  int16_t programBarred;
  int16_t pad7[3];
  // With a native family: per cached observation the normalizing term of
  // its log likelihood, NaN until it is first needed (null: not held), and
  // the observation loaded last.
  double* obsConstant;
  int64_t loadedObservation;
};

// The factors of the level and observation weights from the cached
// records: 0, or 1016 when memory is short.
int32_t tvlLapWeights(TvlProcState* s);
// The weight of subject i's marginal likelihood (1 without).
inline double tvlLapSubjectWeight(const TvlLapWork* w, int64_t i) {
  return w->subjectWeight ? w->subjectWeight[i] : 1.0;
}

// Sets up the work for the state's model and the cached observations; 0,
// or 1016 when memory is short, 2 when an observation cannot be read or the
// response is multinomial (not evaluated here), 35 when the grid of the
// quadrature points does not fit.
int32_t tvlLapSetup(TvlProcState* s);
// Releases nothing: the work lives in the BY group's pool; clears the link.
void tvlLapReset(TvlProcState* s);

// The evaluation routine of both methods at the parameter block's point,
// by fitDerivLevel: 0; 12, 13 or 14 with the failure objective.
int32_t tvllp(TvlProcState* s);
// The Laplace gradient (level 2): 0, 12 or 13.
int32_t TVLlapd(TvlProcState* s);
// Re-solves the subjects when the point changed; the objective. 0 or 12.
int32_t TVLlap(TvlProcState* s);
// The derivatives of every subject's EBE in the m parameters at the
// parameter block's point, du/dtheta = -H^-1 d2f/du dtheta, into ebeDerivs
// (per subject m rows of q), without the gradient of the objective (all 0
// when the G root is unavailable): 0, or 13 when the point cannot be solved
// or a subject's derivative functional fails. The gradient pass fills the
// same rows subject by subject.
int32_t PrepCovU(TvlProcState* s);
// The objective from the accumulated sums (also in the parameter block).
double FormObjVal(TvlProcState* s);

// The subject's EBE by Newton steps: 0; 31 not converged or the Hessian or
// quadrature failed; 42 the preparation or the objective failed.
int32_t GetEBES(TvlProcState* s, int64_t subject);
// f, g and H of the subject at its current EBE: 0 or 31.
int32_t Functional(TvlProcState* s, int64_t subject);
// The once-per-point preparation (G, its inverse and log determinant): 0, or
// 33 when G is not positive definite.
int32_t PrepareLapQuad(TvlProcState* s, int64_t subject);
// Inverts the subject's Hessian in hg (ridging it when it is not positive
// definite): H^-1 into hInv, the Newton step H^-1 g into step when newton
// is set; log det H^-1, or NaN.
double InvertHessian(TvlProcState* s, int32_t newton, int64_t subject);
// The ridge that makes the packed A (order n) positive definite: 0 when it
// is, else 1.05 times the sum of the increments x, 4x, 16x, ... needed,
// added to A's diagonal.
double ridgmat(double* A, int32_t n, double x);
// out = G^-1 in.
void FormInvGu(TvlProcState* s, double* out, const double* in);
// The big G (TvlMatrixCache) from the G blocks of set 2 at the point; the
// blocks are left in the form they had. The second argument is unused.
void BuildBigG(TvlProcState* s, int32_t unused);
// G block level's part of the singular-mode prior: out (the level's
// effects) = the level's root coordinates of u (q values in the subject's
// order), so that out'out = u_l'G_l^- u_l for u_l in the span of G_l.
void singGpic(TvlProcState* s, int32_t level, const double* u, double* out);
// The point's G is singular: its root, the root coordinates of the Z rows
// and of the EBEs (from the u of the last point). 0, or 33 when G has a
// negative eigenvalue (the point is not evaluated) or memory is short.
int32_t tvlLapSingularRoot(TvlProcState* s);
// Back to the coordinates of u: the EBEs (and with results the inverse
// Hessians and EBE derivatives of the subjects) from the root coordinates
// of the last singular point, and the Z rows whole.
void tvlLapLeaveRootCoords(TvlProcState* s, int32_t results);

// The observation's complete conditional log likelihood at the linear
// predictor xbeta + zgamma, the program run with derivatives up to level
// (0 none); NaN when _LOGL_ is missing.
double GetCMPlogl(double xbeta, double zgamma, TvlProcState* s, int32_t level);
// Observation obsIndex of the subject at its current EBE: its complete
// conditional log likelihood, the missing value when it cannot be loaded
// or the program leaves _LOGL_ missing; its derivatives stay for GradParmU.
double LoadDataAndCLogL(TvlProcState* s, int64_t subject);
// Adds the last loaded observation's first derivatives to subjGradient:
// the m parameters (fixed effects of the non-singular columns, the scale),
// then the q random effects. The sparse set and update arguments are unused.
void GradParmU(TvlProcState* s, void* sparse, int32_t update);
// The normalizing term of one observation that the generated _LOGL_ omits.
double tvlLapConstant(int32_t dist, double y, double trials, double freq, double weight);

// The subject's adaptive Gauss-Hermite integral at its EBE: adds -log L_i
// to negLogLik; with derivatives its gradient in gradientQ. 0, 2 or 12.
int32_t QuadAccum(TvlProcState* s, int64_t subject, int32_t derivatives);
// FASTQUAD: the same sum level by level when the subject's effects split
// into outer effects and nested groups; -1 when they do not split (the
// whole grid is summed then).
int32_t QuadAccumF(TvlProcState* s, int64_t subject, int32_t derivatives);
// dG / d theta of one covariance parameter (packed q); 1 when it has none.
struct TvlCovParm;
int32_t GetGdot(TvlProcState* s, TvlCovParm* parm, double* out);
// dL of the packed Cholesky factor L of A (order n) for the change dA.
void CholDer(int64_t n, const double* L, const double* dA, double* out, double* work);

// The sum over the points of exp(logValues - M), a point more than
// 708.3964185 below M counting 0 (no exp taken); with derivs (m per point)
// sums receives the weighted sums of the points' derivatives.
double tvlQuadSum(const double* logValues, int64_t points, double M, const double* derivs, int64_t m, double* sums);
// out (packed m x m) = S[idx_i, idx_j] of the packed symmetric S.
void submatSym(const double* S, double* out, const int64_t* idx, int64_t m);
// out[i] = in[idx[i]] for the q random effects of a subject.
void Sortvec(const TvlProcState* s, const double* in, double* out, const int64_t* idx);
// out[i] = in[idx[i]] for i below m.
void subvec(const double* in, double* out, const int64_t* idx, int64_t m);

// The generalized-logit probability of category index among k with the
// linear predictors eta: exp(eta_index) / sum_j exp(eta_j), terms below
// exp(-708.3964185) counted 0; the missing value when a predictor exceeds
// 709.782712893384 or the sum is below tol. With probs every category's
// probability is stored.
double tvlGlogitProb(const double* eta, int32_t k, int32_t index, double tol, double* probs);
// nodeScale = sqrt(2) times the Cholesky factor of H^-1 (hInv).
void QuadScale(TvlProcState* s);

// After the run: C, the sandwich, the covariance parameters' block, the
// solution in the full layout and the prediction variances. 0; 1 when the
// bridge's covariance operation fails; 1016 when memory is short.
int32_t tvllpaf(TvlProcState* s);
// The packed matrix over the estimated fixed-effect columns into the packed
// p x p out (full column layout, cleared by the caller); with estimates the
// point's fixed effects into fixedSolution. The column mask into *mask.
void Unpack(TvlProcState* s, const double* packed, double* out, const int8_t** mask, int32_t withEstimates);
// The optimizer run of the Laplace and quadrature methods through the
// bridge: 0 converged, -32 converged at the failure objective, otherwise
// the bridge's code.
int32_t tvllpdr(TvlProcState* s);

// The Gauss-Hermite rule of n points (weight exp(-z^2)): n nodes ascending
// and their log weights. forceEigen takes the Golub-Welsch path even where
// the tables hold the rule. 0, or 1 for n below 1.
int32_t tvlGaussHermite(int32_t n, double* nodes, double* logWeights, int32_t forceEigen);
// Whether a grid of the cells fits for m parameters and q random effects
// (bytes (m + 1 + q) 8 cells below 0.98 x 2^53 and the host's free memory).
bool tvlQuadGridFits(double cells, int64_t m, int64_t q);
// n points per dimension: the rule and the grid work areas. 0, or 35 when
// the grid does not fit (or memory is short).
int32_t GetKnotsandMem(TvlProcState* s, int32_t n);
// The number of quadrature points: for PARMS (forParms 1) one point; for the
// fit the requested count, or the adaptive rule at the starting values (the
// parameter block's point). 0; 35 a grid that does not fit; 41 no
// quadrature, or no agreement up to the maximum (762); or the evaluation's
// failure code.
int32_t SetQuadPoints(TvlProcState* s, int32_t forParms);
// QCHECK at the converged point: the "QuadCheck" table of the objective at
// more points. The points in use are restored.
void tvlQuadCheck(TvlProcState* s);
// -2 log L of the data given the random effects at their modes and the
// conditional Pearson chi-square (missing for a distribution with a scale);
// 1 when the observations cannot be evaluated.
int32_t tvlLapConditionalFit(TvlProcState* s, double* minus2LogL, double* pearson);

// Where the Laplace gradient pass writes subject i's m gradient values when
// SUBGRADIENT= is requested; null otherwise. The OUTPUT pass (outdata/) owns
// the slots and defines it.
double* tvlOutSubjectGradient(TvlProcState* s, int64_t subject, int64_t m, int64_t subjects);
