// The df pass of a model with G-side random effects.
#pragma once
#include <cstdint>

struct TvlProcState;

struct TvlSparseCrossproduct;

struct TvlRandomDfPass {
  int64_t extended;   // n = p + q S (p with fixedOnly), the order of [X Z]'[X Z]
  int64_t q;          // random columns of one subject
  int64_t subjects;   // S
  int32_t* withinFlag;  // per fixed effect, or null: varies inside some subject
  double* withinDf;     // per fixed effect, or null: the between-within candidate
  int32_t fixedOnly;    // X'X alone (no containment df wanted): n = p
  // Without fixedOnly: receives Z'X and Z'Z (X'X goes to state->xzpxz).
  TvlSparseCrossproduct* random;
};

// The rows of one subject as the df pass and the Kenward-Roger preparation
// read them from the data records: X (n x p), the subject's Z (n x q) and
// each row's weight (the WEIGHT value times the frequency; 0 adds nothing).
struct TvlSubjectRows {
  int64_t n = 0, p = 0, q = 0, capacity = 0, subjects = 0;
  // Set before the pass begins: the rows held at a time (0: a whole
  // subject). A subject then loads in parts, next being its record that the
  // next part starts from (its record count once the subject is read).
  int64_t rowLimit = 0;
  int64_t next = 0;
  // Set before the pass begins: the Z rows by their nonzeros instead of z
  // (row i's zCount[i] columns, counted over all subjects, and values at
  // i * zWidth), so that no row of q columns is formed.
  bool sparseZ = false;
  int64_t zWidth = 0;
  int64_t* zCount = nullptr;
  int64_t* zColumn = nullptr;
  double* zValue = nullptr;
  double* x = nullptr;
  double* z = nullptr;
  double* weight = nullptr;
  double* y = nullptr;       // the response of each row
  bool bySubject = false;
  int16_t savedSingle = 0;
  double* area = nullptr;
  double* blockRows = nullptr;
  double* combined = nullptr;
  void* swap = nullptr;
  TvlProcState* state = nullptr;
  // A pass the step leaves early (its end unwinds) is ended here.
  ~TvlSubjectRows();
};

// The columns of a G-side random-effect record among the q columns of one
// subject: those of [first, first + width) whose offset within a level of
// the statement's block (dim columns) falls in [lo, hi).
struct TvlRecordColumns {
  int64_t first = 0, width = 0, dim = 1, lo = 0, hi = 0;
  bool owns(int64_t c) const {
    const int64_t within = (c - first) % (dim > 0 ? dim : 1);
    return c >= first && c < first + width && within >= lo && within < hi;
  }
};

extern "C" {
TvlRecordColumns tvlRandomRecordColumns(const TvlProcState* state, int32_t record);
// Begin and end a pass of subject rows (the Z blocks point at the pass's own
// rows meanwhile); load one subject's rows: 0, 2 when a record cannot be
// read or has a negative weight.
int32_t tvlSubjectRowsBegin(TvlProcState* state, TvlSubjectRows* rows);
int32_t tvlSubjectRowsLoad(TvlProcState* state, TvlSubjectRows* rows, int64_t subject);
// The part of the subject's rows from its record first on, as many as the
// pass holds (rows->next: where the next part starts); 0 or 2 as above.
int32_t tvlSubjectRowsLoadFrom(TvlProcState* state, TvlSubjectRows* rows, int64_t subject, int64_t first);
// The subject's record count.
int64_t tvlSubjectRowsCount(const TvlProcState* state, const TvlSubjectRows* rows, int64_t subject);
void tvlSubjectRowsEnd(TvlProcState* state, TvlSubjectRows* rows);
// [X Z]'[X Z] of the extended columns, X'X into state->xzpxz (the group's
// pool) and the rest into pass->random, and the between-within bookkeeping:
// 0, 2 when a record cannot be read or has a negative weight.
int32_t tvlRandomCrossproducts(TvlProcState* state, TvlRandomDfPass* pass);
// In-place Cholesky rows of the packed matrix L of order n with the
// threshold tol times each diagonal (tol alone for a zero one); status[j]
// '1' for a column that adds rank, '0' (a zero row) for one that does not.
void tvlRankByColumn(double* L, int64_t n, double tol, char* status);
// The same statuses (p + m of them) for [X Z]'[X Z] given as X'X (packed,
// order p) and its random part: time and memory go with the nonzeros of Z'Z
// and of its factor, not with (p + m)^2.
void tvlRankByColumnSparse(const double* xpx, const TvlSparseCrossproduct* random, double tol, char* status);
}
