// The Tarnvel statement parser: the step's statements into the state record,
// with their defaults and the checks between them.
#pragma once
#include <cstdint>

struct TvlProcState;
struct ParsedStatement;
struct QorToken;

// Parses the step and reads every statement into the state. Returns 0; every
// failure ends the step.
int32_t tvlprs(TvlProcState* s, void* hostArguments);

// The host parse of the step's statements with the callbacks below; the
// statement list stays with the step.
ParsedStatement* tvlParseStatements(TvlProcState* s);
// The procedure statement's options (once, after the procedure statement).
void* tvlgeto(TvlProcState* s, const ParsedStatement* proc);
// The start of every statement; 0.
int32_t tvlstps(TvlProcState* s, const QorToken* token);
// Marks _LOGL_, _MU_ and _VARIANCE_ when the statements read so far assign them.
void tvlNoteAssignedBuiltins(TvlProcState* s);
// The end-of-task handler: the state is purged unless it already is.
void TVLEndofTask();
// The state of the running step (the end-of-task handler's).
void tvlSetStepState(TvlProcState* s);
TvlProcState* tvlStepState();

// Parts of the read-back, in their order of work.
void tvlReadModel(TvlProcState* s, ParsedStatement* model);
void tvlReadFamily(TvlProcState* s, ParsedStatement* model);
void CheckModelType(TvlProcState* s, void* unused1, void* unused2);
void tvlChecksAfterModel(TvlProcState* s);
// The effect-list check of one LSMEANS option list (member 0 SLICE=, 1
// PLOT=MEANPLOT(PLOTBY=), 2 PLOT=MEANPLOT(SLICEBY=), 3 SLICEDIFF=): 1 when
// an effect refers to a constructed effect.
int32_t tvlConstructedInList(const ParsedStatement* lsmeans, int32_t member);
