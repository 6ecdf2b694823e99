// Statement texts as they are kept for item stores and shown: the tokens as
// written, spaced evenly, ending in ";", with passwords masked.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qor::host::parser {

// The text of [begin, end) of the step text. Tokens at the offsets in
// `secrets`, and the values of READ=, PROTECT=, PW=, ALTER= and WRITE=, are
// replaced by "XXXXXXXX".
std::string statementText(std::string_view step, int begin, int end, const std::vector<int>& secrets);

// The same masking inside data-set options, spacing kept as written.
std::string maskPasswords(const std::string& options);

// True when the token at offset is the value of READ=, PROTECT=, PW=, ALTER= or
// WRITE= (messages must not show it).
bool isPasswordValue(std::string_view text, int offset);

}  // namespace qor::host::parser
