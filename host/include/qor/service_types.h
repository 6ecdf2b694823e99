// Types named in service signatures. Each family that needs types of its own
// declares them in its services/<family>_types.h.
#pragma once
#include <cstdint>
#include "qor/gcb.h"
#include "qor/hkchar.h"
#include "qor/services/strings_types.h"
#include "qor/services/threads_types.h"
#include "qor/services/linalg_types.h"
#include "qor/services/parser_types.h"
#include "qor/services/data_types.h"
#include "qor/services/output_types.h"
#include "qor/services/compiler_types.h"
#include "qor/services/store_types.h"
