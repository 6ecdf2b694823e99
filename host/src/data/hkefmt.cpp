// The format service extension "hkefmt". Formatting itself is the host's
// format routines; the formatter only ties the instances a worker gets to the
// text service it was bound to.
#include <new>

#include "core/extensions.h"
#include "core/host_services.h"

namespace qor::host {
namespace {

struct Formatter {
  void* textService = nullptr;
};

HkefmtFormatter* CreateFormatter(HkefmtExtension*) {
  return reinterpret_cast<HkefmtFormatter*>(new (std::nothrow) Formatter);
}

int32_t BindTextService(HkefmtFormatter* f, void* textService) {
  if (!f) return 1;
  reinterpret_cast<Formatter*>(f)->textService = textService;
  return 0;
}

void DestroyFormatter(HkefmtFormatter* f) { delete reinterpret_cast<Formatter*>(f); }

int32_t NewInstance(HkefmtFormatter* f, QorDataSet* ds, int32_t number, HostFormatObject** object) {
  if (!f || !object) return 1;
  return qorh_xfrfilet(ds, number, nullptr, 0, object);
}

void ReleaseExtension(HkefmtExtension* x) { delete x; }

const HkefmtExtensionOps kOps = {{nullptr, nullptr}, ReleaseExtension, CreateFormatter,
                                 BindTextService,   DestroyFormatter, NewInstance};

void* LoadFormatExtension(HKHandle*, void*) {
  HkefmtExtension* x = new (std::nothrow) HkefmtExtension;
  if (!x) return nullptr;
  x->ops = &kOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkefmt", &LoadFormatExtension);

}  // namespace
}  // namespace qor::host
