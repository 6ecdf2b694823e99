/*
 * Keeps a process-wide table from extension name to loader under one mutex; registering a name
 * again replaces its loader.
 */
#include "core/extensions.h"

#include <map>
#include <mutex>

namespace qor::host {

namespace {
std::map<std::string, ExtensionLoader>& registry() {
  // Built on first use, so registrars that run during static initialization find it ready whatever
  // the order of the files.
  static std::map<std::string, ExtensionLoader> r;
  return r;
}
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
}  // namespace

void registerExtension(const char* name, ExtensionLoader loader) {
  std::lock_guard<std::mutex> g(registryLock());
  registry()[name] = loader;
}

ExtensionLoader findExtension(const std::string& name) {
  std::lock_guard<std::mutex> g(registryLock());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace qor::host
