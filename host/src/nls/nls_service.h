// The host's national-language service: UTF-8 and Latin-1 transcoders to and
// from host characters, one-character case mapping and class tests.
#pragma once
#include "qor/hk_handle.h"

namespace qor::host {
// Gives the handle the language service and a session-encoding record (UTF-8)
// when it has none.
void installNlsService(HKHandle* h);
// The service itself, for host code without a handle.
HKNlsService* nlsService();
}  // namespace qor::host
