/*
 * Keeps a process-wide map from library names to directories, guarded by one mutex. defineLibrary
 * resolves and checks a directory before storing it, and libraryDirectory looks it up without
 * regard to case, falling back to the session for WORK.
 */
#include "data/libraries.h"

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/session.h"
#include "data/data_messages.h"
#include "data/table.h"

namespace qor::host {
namespace {

std::mutex gMutex;
std::map<std::string, std::string> gLibraries;  // upper-case name -> directory

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

}  // namespace

bool defineLibrary(const std::string& name, const std::string& directory, std::string* error) {
  if (!isValidName(name, 8)) {
    if (error) *error = dataMessageText(22, name.c_str());
    return false;
  }
  std::string dir = directory;
  if (dir.empty()) dir = ".";
  // Relative paths start at the session's program directory: "data" under "/p" becomes "/p/data".
  if (dir[0] != '/') {
    Session* s = Session::current();
    std::string base = s ? s->options().programDir : std::string(".");
    if (base.empty()) base = ".";
    dir = base + "/" + dir;
  }
  struct stat st;
  // The directory must already exist; it is not created here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = dataMessageText(23, directory.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  // Defining a name again replaces its directory.
  gLibraries[upper(name)] = dir;
  return true;
}

bool libraryDirectory(const std::string& name, std::string* directory) {
  std::string u = upper(name);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gLibraries.find(u);
    if (it != gLibraries.end()) {
      *directory = it->second;
      return true;
    }
  }
  // Reached after the map misses, so an explicit WORK definition wins. Without one, WORK still
  // resolves, even after clearLibraries.
  if (u == "WORK") {
    Session* s = Session::current();
    *directory = s ? s->options().outDir : std::string(".");
    if (directory->empty()) *directory = ".";
    return true;
  }
  return false;
}

void clearLibraries() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLibraries.clear();
}

}  // namespace qor::host
