// The linear-function inference record of the post-fit statements: the
// coefficient rows L over the model's parameters, the settings of the
// inference and every result a statement prints (estimate, standard error,
// t, F and chi-square tests, limits on the three scales). Result fields carry
// the names of the table columns bound to them.
#pragma once
#include <cstdint>

struct OskContext;

// Degrees-of-freedom methods of the record.
enum : int32_t { OSK_DF_GIVEN = 0, OSK_DF_KENWARD_ROGER = 1, OSK_DF_SATTERTHWAITE = 2 };

struct OskLinear {
  int32_t rowCount;        // r rows in coefRows
  int32_t parmCount;       // p columns of L
  double* coefRows;        // L, r rows of p
  double* covB;            // packed covariance of the estimates, or null
  double* beta;            // the p estimates
  int16_t tMode;           // single estimate on the t scale (F with DenDF)
  int16_t zMode;           // single estimate on the normal scale
  int16_t chiSqWanted;
  int16_t limitsWanted;
  int16_t predLimitsWanted;
  int16_t plotFlag;
  int32_t dfMethod;        // OSK_DF_*
  int32_t covParmCount;    // q
  int64_t derivLength;     // m = p(p+1)/2
  double* covParmCov;      // W, packed q(q+1)/2
  double** firstDer;       // q packed p x p derivatives of the parameter covariance
  double** secondDer;      // Kenward-Roger only
  double* krWork;          // p x p
  double* krScratch;       // 2m doubles behind the Kenward-Roger covariance
  double* dfWork;          // q doubles, or null
  double* adjCovB;         // packed covariance of the Kenward-Roger terms (m doubles)
  int32_t percentileCount;
  int32_t sidedness;       // 0 two-sided, 1 upper, -1 lower
  double dfCap;            // bound of computed df: the error df of the fit
  char* sweepStatus;       // r characters for the F test's sweep, or null
  double NumDF;
  double DenDF;            // missing: no df (chi-square or z)
  double Alpha;            // missing: no limits
  double fScale;           // Kenward-Roger multiplier of t and F; 0 none
  double tolerance;
  double scaleVar;         // residual variance of prediction limits
  double level;            // quantile probability of the last limits
  double newObsCount;      // future observations averaged by prediction limits
  double* scratch;         // statement work (sweep work, temporary vectors)
  double dermu;
  double TestValue;
  double* nominalCov;      // generalized-logit covariance of the logits
  double* hypothesis;      // r values subtracted from L beta; null means zeros
  double* estBuffer;       // r estimates
  double* varBuffer;       // variance, or packed L covB L' (r(r+1)/2)
  double Estimate;
  double linPred, residual;
  double Mu, ExpEstimate;
  double StdErr, StdErrMu, StdErrExp;
  double waldStat;
  double fStat;            // signed t before fScale, or F
  double tValue;
  double FValue;
  double ChiSq;
  double stat2;
  double pRaw;             // two-sided p before the one-sided adjustment
  double Probt;
  double ProbF;
  double prob2;
  double Adjp;
  double ProbChiSq;
  double Lower, LowerPred, LowerPredMu, AdjLower, LowerMu, AdjLowerMu, LowerExp, AdjLowerExp;
  double Upper, UpperPred, UpperPredMu, AdjUpper, UpperMu, AdjUpperMu, UpperExp, AdjUpperExp;
  double plotSlots[2];
  double offset;
  double* percentiles;     // of the estimate
  double* expPercentiles;  // of the exponentiated estimate
  double* muPercentiles;   // of the mean
  double* oddsPercentiles; // of the odds ratio
  double ziProb;
  uint8_t fKind;           // 0 none, 1 small-sample adjustment, 2 scaling
  double fFactor;
};

// Single estimates and the line of a missing, negative or zero variance.
int32_t zlmlini(OskContext* ctx, OskLinear* lin);
void zlmlinm(OskLinear* lin);
void zlmlife(OskLinear* lin, int32_t row);
void MissZOSKLine(OskLinear* lin, double* variance);

// The open end of a one-sided interval is held as the host's largest or most
// negative value; a table shows it as the infinity it stands for (.I or .M).
double zlmlinShownLimit(double v);
void zlmlinShowOpenLimits(OskLinear* lin);

// t, z, F and chi-square tests; Satterthwaite and Kenward-Roger df.
int32_t zlmlif(OskLinear* lin);
double Satterthwaite(OskLinear* lin);
double KenwardRoger(OskLinear* lin);

// The one transform a statement asks for: mean scale, exponentiated,
// generalized-logit category probabilities and zero-inflated means.
void zlmlinmu(OskContext* ctx, OskLinear* lin, int32_t doMean, int32_t doLimits);
void zlmlinexp(OskContext* ctx, OskLinear* lin, int32_t sidedness, int32_t doAdjusted);
int32_t zlmNominalMeanVar(OskContext* ctx, OskLinear* lin, double* pi, double* eta);
void zlmNominalMeanStats(OskContext* ctx, OskLinear* lin, int32_t ok, int32_t k, double* pi, double* work);
double zlmlinzi(OskContext* ctx, OskLinear* lin, const double* z, double x);
void zlmlinmuzi(OskContext* ctx, OskLinear* lin, const double* z);

// Safe exponential of estimates: the host's largest value above the upper
// bound, 0 below the lower one, missing stays missing.
double oskSafeExp(double x);
