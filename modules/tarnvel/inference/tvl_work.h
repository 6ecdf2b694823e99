// A work area of the per-step pool for the length of one call; a request
// the pool cannot meet ends the step with 1016.
#pragma once
#include <cstdint>
#include <cstring>

#include "state/tvl_exit.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"

struct TvlWork {
  double* data = nullptr;
  explicit TvlWork(int64_t doubles) {
    if (doubles <= 0) return;
    data = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * doubles, 0x3006));
    if (!data) tvlexit(1016, 0, nullptr);
    std::memset(data, 0, 8 * (size_t)doubles);
  }
  ~TvlWork() {
    if (data) vmfree_handler(qorGcb()->sessionPool, data, -1, 4);
  }
  TvlWork(const TvlWork&) = delete;
  TvlWork& operator=(const TvlWork&) = delete;
};
