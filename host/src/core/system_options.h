// The system options a program sets with OPTIONS NAME=VALUE NAME NONAME ...;
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace qor::host {

// Checks every item of an OPTIONS statement (the text after its keyword)
// against the known options and their values, and sets them only when all are
// valid. An unknown name, a missing or bad value is an error naming the
// option: returns QOR_RC_SYNTAX with the message logged, else 0.
int64_t runOptionsStatement(const std::string& items, std::map<std::string, std::string>* options);

}  // namespace qor::host
