// Host-side entry points of the parser layer beyond the services.
#pragma once
#include "parser/parse_env.h"

namespace qor::host::parser {

// Replaces the data-set services the parser uses (null restores the host's).
void setDataHooks(const ParserDataHooks* hooks);
// The data-set services of the host.
ParserDataHooks hostDataHooks();
// Logs a parser message under catalog 129.
void logParserMessage(const ParserMessage& m);

}  // namespace qor::host::parser
