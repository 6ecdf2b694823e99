// Libraries declared in the program with  libname lib 'directory';
#pragma once
#include <string>

namespace qor::host {

// Declares (or redeclares) library name as the directory written in the
// program. The name must be a valid library name (1-8 characters, a letter or
// underscore first, then letters, digits, underscores); the directory is a
// physical name the user wrote, so absolute paths and ".." are allowed; a
// relative directory is taken from the program's directory. Returns true, or
// false with *error set to the message text (catalog 900).
bool defineLibrary(const std::string& name, const std::string& directory, std::string* error);

// The directory of a declared library (names compare without case); false when
// the library is not declared. WORK is always declared (the output directory).
bool libraryDirectory(const std::string& name, std::string* directory);

// Forgets every declared library (a new session).
void clearLibraries();

}  // namespace qor::host
