// The subject loader of a fit without random effects: the starting values
// of every used observation from its UTDATA record, with the program run on
// the record's own data values.
#pragma once
#include <cstdint>

struct TvlProcState;

// One loaded row; an observation of frequency m fills m equal rows.
struct TvlStartRow {
  double y;                // the response as the record holds it (events with trials)
  double trials;           // 1 without
  double weight;
  double freq;
  double mu0;
  double eta0;
  double dmu;              // d mu / d eta at eta0
  double variance;
  double workingResponse;  // (y / trials - mu0) / dmu + eta0
  double scaleFixed;       // dmu / sqrt(variance) * sqrt(weight)
  double scalePl;          // sqrt(variance) / |dmu| / sqrt(weight)
};

// Gives the record's program values back to the program's symbols, which
// then keep them through the runs that follow (the data vector is unbound).
void tvlRestoreProgramValues(TvlProcState* s, const double* record);

// The starting-value load with the constant c (0.5): the rows of every used
// record into rows (capacity rows). 0 done; 1 rows too small; 2 a record whose
// values the model cannot use (839/23 with its observation number, the rows
// already filled unchanged); 6 a failed read.
int32_t tvlLoadStart(TvlProcState* s, double c, TvlStartRow* rows, int64_t capacity, int64_t* filled);
// The starting row of UTDATA record r (its program values given back, the
// program run at the start's linear predictor): 0; 2 a record whose values
// the model cannot use; 6 a failed read. The caller unbinds the data vector
// around its pass (tvlLoadPassBegin, tvlLoadPassEnd).
int32_t tvlStartRowOf(TvlProcState* s, int64_t r, double c, TvlStartRow* row);
// The design row of the UTDATA record in s->dataRecord (xColumns values).
void tvlDesignRow(TvlProcState* s, double* row);
// A design row (p entries) centered and scaled by the data pass's means and
// scales.
void tvlCenterRow(const TvlProcState* s, double* row);

// Loads, for the passes without random effects, the observation of UTDATA
// record obsIndex (those passes number their observations in file order; the
// subject argument is not used): its design row into subjX, its roles into __Y__, __T__, __W__,
// __F__ and __O__, the scale of its distribution into _PHI_, and runs the
// program at its linear predictor from curParms (derivatives of the second
// order at derivative level 3, of the first below). A multinomial observation
// fills obsMean, obsVarRoot and catSecond per category instead. 0, or 1 when
// the record cannot be read or the program cannot be run there.
int32_t tvlObsLoad(TvlProcState* s, int64_t subject);
// Around a pass of tvlObsLoad or tvlload: the program's symbols leave the data vector for
// the records' own values, and come back afterwards.
void tvlLoadPassBegin(TvlProcState* s);
void tvlLoadPassEnd(TvlProcState* s);

// The starting mean of a response y (trials missing without events/trials)
// with the constant c, by distribution and link.
double tvlStartMean(const TvlProcState* s, double y, double trials, double c);
// Loads subject (0-based; in single-observation mode the next observation,
// in sub-subject mode the current sub-subject) into the per-row arrays: the
// design rows, responses, means, pseudo-responses and -scales, variances,
// weights, trials, offsets and frequencies, a frequency f repeating its row
// f times in linearized fits. 0, or 2 when a record cannot be found or read
// (839/23 with its observation number), the program fails, or a derivative,
// variance or pseudo-scale cannot be used; the rows already filled stay.
int32_t tvlload(TvlProcState* s, int64_t subject);
// The most rows one subject's load gives, for sizing the arrays of a pass:
// the largest subject's observations, or in a linearized fit with
// frequencies (each row repeated by its frequency) the largest subject's
// frequency sum.
int64_t tvlLoadRowCapacity(const TvlProcState* s);
// Makes the sub-subject at the state's current sub-subject position current
// and loads it: its observations are counts[position] (1 without counts),
// its rows freqsums[position] truncated (the observation's frequency without
// counts), also returned through rows. 0, or 2 when the load fails.
int32_t tvlssld(TvlProcState* s, const int32_t* counts, const double* freqsums, int64_t subject, int64_t* rows);
