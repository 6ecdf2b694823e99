// The estimate machinery the ESTIMATE and LSMESTIMATE statements share: the
// row labels, divisors, tails, test values and adjustment of the rows, the
// table of their estimates and their joint test.
#pragma once
#include <cstdint>

struct OptionSlot;
struct OskContext;
struct OskLsmStatement;
struct ParsedStatement;

// List slot k of a statement when it is present, else null; its count (0
// when absent); its element i as a number (codes too; missing when absent).
const OptionSlot* zlmestList(const ParsedStatement* s, int32_t k);
int32_t zlmestListCount(const ParsedStatement* s, int32_t k);
double zlmestListNumber(const ParsedStatement* s, int32_t k, int32_t i);

// Row labels from list `labelSlot`, counted per row by the running counts of
// list `countSlot`; rows without one get the catalog's "Row".
void zlmestMakeLabels(OskContext* b, OskLsmStatement* st, int32_t labelSlot, int32_t countSlot);
// The divisors of the rows (DIVISOR= list 20, row divisors list 17 by list 18).
// False, after the message, on a divisor that is zero.
bool zlmestDivisors(OskContext* b, OskLsmStatement* st);
// Tails, TESTVALUE= values and the ADJUST= request.
void zlmestParseMulti(OskContext* b, OskLsmStatement* st);
// A posterior sample has no joint test: JOINT (or CHISQ alone) is said to be
// ignored and the joint test, its chi-square and JOINT(NOEST) are turned off.
// Call once JOINT and CHISQ are read; chiSqGiven is the statement's CHISQ.
void zlmestJointInSample(OskContext* b, OskLsmStatement* st, bool chiSqGiven);
// The bounds of the constrained (chi-bar-square) joint test: JOINT(BOUNDS=),
// a one-sided statement or JOINT(NSAMP=) ask for it; JOINT(ACC= EPS= NSAMP=)
// its simulation. Call after the tails are read and JOINT is known.
void zlmestParseBounds(OskContext* b, OskLsmStatement* st);
// Every row's inference, the family's adjustment, the estimates table and,
// with JOINT, the joint test. The rows are st->lsmL, st->nLsm of them.
void zlmestComputeTable(OskContext* b, OskLsmStatement* st);
// The joint test of the estimable rows in the "Contrasts" table.
void zlmlsmeFTest(OskContext* b, OskLsmStatement* st);
