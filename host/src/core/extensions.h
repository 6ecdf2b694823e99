// Host extensions loaded by name through the host-kernel handle.
#pragma once
#include <cstdint>
#include <string>
#include "qor/hk_handle.h"

namespace qor::host {

// Returns the extension object (its first word is its operation table), or null.
// The loader does not touch handleWord: hkExtensionLoad stores the host-kernel
// handle there after a successful load.
typedef void* (*ExtensionLoader)(HKHandle* h, void* handleWord);

// Registers an extension under an ASCII name ("hkepdl"); names compare exactly.
void registerExtension(const char* name, ExtensionLoader loader);

// Looks an extension up by name; null when none is registered.
ExtensionLoader findExtension(const std::string& name);

// The thread-puddle extensions ("hkepdl") and their puddles not yet released
// or destroyed: a step that ended, however it ended, leaves this as it found it.
int64_t livePuddleObjects();

// Static registration from the extension's own file:
//   static qor::host::ExtensionRegistrar reg("hkepdl", &loadPuddleExtension);
struct ExtensionRegistrar {
  ExtensionRegistrar(const char* name, ExtensionLoader loader) { registerExtension(name, loader); }
};

}  // namespace qor::host
