// Crossproducts of the dense data pass: every used observation adds w v v'
// for its row v = [X Z y], to the group's matrix or, by subject, to the
// subject's UTRAW record; after the pass the per-subject records are
// assembled into the matrix the fit starts from.
#pragma once
#include <cstdint>

struct NrvContext;

// Adds one used observation: its UTDATA record, weight, R subject and R group
// indexes (rSubjects: one per RANDOM SUBJECT= entry, rGroups: one per GROUP=
// entry) and its storage subject key.
void nrvAccumulate(NrvContext* ctx, const double* record, double w, const int32_t* rSubjects,
                   const int32_t* rGroups, int32_t key);

// By subject: writes the current subject's record, then adds every subject's
// X'WX to mmeAssembled and, with the by-subject wish, its Z rows at the
// subject's place in the equations of order nColsMme.
void nrvAssembleBySubject(NrvContext* ctx, int32_t wish);
