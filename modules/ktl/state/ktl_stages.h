// The stages of a run group, and the stages of the procedure that are not
// built yet (their stand-ins report the first one reached and do nothing).
#pragma once
#include <cstdint>

#include "qor/parsed_statement.h"

struct KtlContext;
struct LevelizeHandle;

// Processes the statements from `from` on in mode 0 interactive, 1 set-up,
// 2 BY-group levelization, 3 analysis of a pattern; returns the last one
// processed, or null when the list ended early.
ParsedStatement* ktlpars(ParsedStatement* from, int32_t mode);
// The procedure and MODEL options into the state record, with their checks.
void ktlinit(KtlContext* ctx);
// The PERFORMANCE settings, the PerfSettings and ScalableTiming tables.
void ktlReadPerformance(KtlContext* ctx, ParsedStatement* first);
void ktlperfprint(KtlContext* ctx);
void ktltimesprint(KtlContext* ctx);
// The memory limit of levelization and accumulation from what the host
// reports available (kilobytes).
int64_t ktlMemoryLimit(int64_t availableKb);
// A requested type that was not computed becomes the default type.
void chktyp(KtlContext* ctx, double* type);

// Stages of the later parts. Each stand-in logs 1/200 the first time one is
// reached in a step, raises the return code to 1012 and returns.
int32_t ktlestl();
int32_t ktlss(int32_t mode);
int32_t ktlcon(ParsedStatement* statement);
// The model export to the post-fit service: mode 0 or -1 the model handle,
// mode 1 the fit of every dependent and the service's statements.
int32_t ktlconv(int32_t mode);
// Fills a handle of the pattern's model: mode -1 (with the continuous
// variables' ranges) or -2 (with formatted-value buffers) for all dependents
// of the pattern, or the index of one of them. Returns 0.
int32_t ktlMakeZLEV(LevelizeHandle* handle, int32_t mode);
// The ParameterEstimates table of one dependent of the pattern.
void ktlsol(int32_t dependent, double sse);
// OUTSTAT=: mode -1 defines the data set once; 0 writes the error and the
// recorded sources, 1 the recorded sources alone.
void ktlsout(int32_t mode);
void* ktlmean(ParsedStatement* statement);
void ktlpmn(void* means);
void ktllsm(ParsedStatement* statement);
void ktlout(ParsedStatement* statement);
void ktlplst(int32_t dependent, double sse);
void ktldiag(int32_t dependent, double sse);
void CovByClass(int32_t dependent);
void ktlman(ParsedStatement* statement);
void ktlrep(ParsedStatement* statement);
void ktlrand(ParsedStatement* statement);
// The report of a stage that is not built: once per step.
void ktlStageNotAvailable(const char* stage);
