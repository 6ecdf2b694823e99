// File references of a step and the routing of print lines to them: the
// scoring programs of the CODE statement. Each physical path has one pending
// ReplacingFile for the step: text goes to a temporary file beside the target
// and xxrfin puts it into place or removes it, so a program appears whole or
// not at all and a failed statement leaves an existing file as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "core/host_messages.h"
#include "core/host_services.h"
#include "core/replacing_file.h"
#include "core/session_impl.h"
#include "data/libraries.h"

namespace qor::host {

struct FileReferences {
  std::map<std::string, std::string> names;                       // file reference -> path
  std::map<std::string, std::unique_ptr<ReplacingFile>> pending;  // path -> its file
  ReplacingFile* routed = nullptr;
  int counter = 0;
};

namespace {

FileReferences* referencesOf(StepState* step, bool create) {
  if (!step) return nullptr;
  if (!step->fileReferences && create) step->fileReferences = new FileReferences;
  return step->fileReferences;
}

std::string trimmed(const char* text, size_t n) {
  std::string s(text, strnlen(text, n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The directory of path must exist (no file is ever created for a path
// whose directory is missing).
bool directoryExists(const std::string& path, std::string* reason) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *reason = std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

}  // namespace

void closeStepFileReferences(StepState* step) {
  delete step->fileReferences;  // pending files are discarded by their destructors
  step->fileReferences = nullptr;
}

bool routePrintLine(StepState* step, const std::string& line) {
  FileReferences* refs = referencesOf(step, false);
  if (!refs || !refs->routed) return false;
  refs->routed->write(line);
  refs->routed->write("\n", 1);
  return true;
}

}  // namespace qor::host

using namespace qor::host;

int32_t qorh_xnquery(void*, int64_t, char** name, int32_t* identifier) {
  if (name) *name = nullptr;
  if (identifier) *identifier = -99;
  return 0;
}

int32_t qorh_xnprint(void*, const char* name, int64_t, int64_t status, const char*) {
  StepState* step = currentStep();
  FileReferences* refs = referencesOf(step, true);
  if (!refs) return -1;
  const std::string ref = name ? trimmed(name, 8) : std::string();
  if (ref.empty()) {
    refs->routed = nullptr;
    return 0;
  }
  auto it = refs->names.find(ref);
  if (it == refs->names.end()) return -1;
  const std::string& path = it->second;
  std::unique_ptr<ReplacingFile>& file = refs->pending[path];
  if (!file || status == 1) {
    // A new destination of the run starts fresh: a new temporary file.
    file = std::make_unique<ReplacingFile>();
    std::string reason;
    if (!directoryExists(path, &reason) || !file->open(path, &reason)) {
      if (reason.empty()) reason = "unknown reason";
      logHostMessage(130, path.c_str(), reason.c_str());
      refs->pending.erase(path);
      refs->routed = nullptr;
      return -2;
    }
  }
  refs->routed = file.get();
  return 0;
}

int32_t qorh_xxrexsl(const char* name, void*) {
  FileReferences* refs = referencesOf(currentStep(), false);
  return refs && name && refs->names.count(trimmed(name, 8)) ? 1 : 0;
}

int32_t qorh_xxname(const char** path, int64_t* length, const char* name, int64_t nameLength, const char*, int64_t,
                    int64_t) {
  FileReferences* refs = referencesOf(currentStep(), false);
  if (!refs || !name) return 1;
  auto it = refs->names.find(trimmed(name, (size_t)(nameLength > 0 ? nameLength : 8)));
  if (it == refs->names.end()) return 1;
  if (path) *path = it->second.c_str();
  if (length) *length = (int64_t)it->second.size();
  return 0;
}

int32_t qorh_xxrasgn(char* nameField, void*, const char*, const char* path, int64_t length, int64_t) {
  FileReferences* refs = referencesOf(currentStep(), true);
  if (!refs || !nameField || !path || length <= 0) return -1;
  const std::string p(path, (size_t)length);
  std::string reason;
  if (!directoryExists(p, &reason)) {
    logHostMessage(130, p.c_str(), reason.c_str());
    return -2;
  }
  char ref[16];
  std::snprintf(ref, sizeof ref, "#LN%05d", ++refs->counter % 100000);
  refs->names[ref] = p;
  std::memset(nameField, ' ', 8);
  std::memcpy(nameField, ref, std::strlen(ref));
  return 0;
}

int32_t qorh_xxrdasg(const char* name, void*) {
  FileReferences* refs = referencesOf(currentStep(), false);
  if (!refs || !name) return 0;
  refs->names.erase(trimmed(name, 8));
  return 0;
}

int32_t qorh_xxrfin(const char* path, int64_t length, int64_t keep) {
  FileReferences* refs = referencesOf(currentStep(), false);
  if (!refs || !path) return 0;
  auto it = refs->pending.find(std::string(path, (size_t)length));
  if (it == refs->pending.end()) return 0;
  std::unique_ptr<ReplacingFile> file = std::move(it->second);
  refs->pending.erase(it);
  if (refs->routed == file.get()) refs->routed = nullptr;
  if (!keep) {
    file->discard();
    return 0;
  }
  std::string reason;
  if (!file->commit(&reason)) {
    logHostMessage(131, file->displayName().c_str(), reason.c_str());
    return -3;
  }
  return 0;
}

int32_t qorh_xxlibdr(const char* name, int64_t length, char* directory, int64_t capacity) {
  std::string dir;
  if (!name || length <= 0 || !libraryDirectory(std::string(name, (size_t)length), &dir)) return -1;
  if (!directory || capacity <= (int64_t)dir.size()) return -1;
  std::memcpy(directory, dir.c_str(), dir.size() + 1);
  return (int32_t)dir.size();
}
