// Types used in the signatures of the data services.
#pragma once
#include <cstdint>
#include "qor/dataset.h"
