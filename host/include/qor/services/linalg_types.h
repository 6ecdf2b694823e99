// Types used in the signatures of the linalg services.
#pragma once
#include <cstdint>
