// The host module qornnmsr (naming rules of the scoring programs), loaded by
// name like a module library.
#pragma once

namespace qor::host {

// The module's entry (a NameBridgeEntry).
void* nameModuleEntry();

}  // namespace qor::host
