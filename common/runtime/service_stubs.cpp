// Module-side stubs of the host services: one indirect call through the vectors
// of the control block that mcn_main stored.
#include "qor/services.h"

static inline const QorServiceTable* vectors() { return qorGcb()->services; }

namespace {
struct VaEnd {
  va_list& ap;
  ~VaEnd() { va_end(ap); }
};
}  // namespace

extern "C" {
#define QOR_SERVICE(ret, name, params, args) \
  ret name params { return vectors()->name args; }
#define QOR_SERVICE_V(ret, name, params, args, last) \
  ret name(QOR_UNPAREN params, ...) {                \
    va_list ap;                                      \
    va_start(ap, last);                              \
    VaEnd end{ap};                                   \
    return vectors()->name(QOR_UNPAREN args, ap);    \
  }
#define QOR_SERVICE_NORETURN(name, params, args) \
  void name params {                             \
    vectors()->name args;                        \
    __builtin_trap();                            \
  }
#include "qor/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_V
#undef QOR_SERVICE_NORETURN
}
