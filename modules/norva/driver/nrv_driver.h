// The Norva step: statement read-back, bindings, the BY-group loop and the
// release of what the step holds.
#pragma once
#include <cstdint>

struct NrvContext;
struct OskKRSatInfo;

// Runs one step; returns to the host only through xexit.
[[noreturn]] void nrvmain(void* hostArguments);
// The end-of-task handler: releases the running step's context once.
extern "C" void NrvEndofTask(void);
// Releases the step's resources; does nothing the second time.
void Purge(NrvContext* ctx);
// Prepares the post-fit bridge after the read-back.
void nrvBindService(NrvContext* ctx);
// The post-fit exchange of one BY group after its tests: the fit's objects
// to the service (copied when copies, else kr must outlive the commit; true
// when a KR/Satterthwaite record went with them), then the store and the
// post-fit statements, with the posterior sample when the sampler kept one.
void nrvServiceExchange(NrvContext* ctx);
bool nrvServiceRegister(NrvContext* ctx, OskKRSatInfo* kr, bool copies);
void nrvServiceCommit(NrvContext* ctx, bool krSat);
// One BY group, from the service reset to the release of its LA environment.
void nrvRunGroup(NrvContext* ctx);
