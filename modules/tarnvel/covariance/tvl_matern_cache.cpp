// The Matern correlation of SP(MAT) blocks with its derivatives in the range
// and the smoothness. Values of the Matern function are cached per block by
// the exact key (nu, x) in a tree of double keys, within a byte budget of
// about a quarter of the available memory.
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "qor/distributions/bessel_k_matern.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// A cached value: the key (nu, x), the value and, by order, the derivatives
// in nu and x as the Matern function returned them.
struct MaternNode {
  AvlNode header;
  const double* key;
  int32_t order;
  int32_t pad;
  double cells[8];  // nu, x, value, dNu, dX, dNuNu, dNuX, dXX
};
static_assert(offsetof(MaternNode, key) == (size_t)kTvlAvlKeyOffset, "the key address follows the node header");
static_assert(offsetof(MaternNode, cells) == 40, "the cells follow the 40 bytes of links, key address and order");

int64_t nodeSize(int32_t order) { return 40 + 8 * (order == 0 ? 3 : order == 1 ? 5 : 8); }

void rebuild(MaternCache* c) {
  int64_t kilobytes = 0;
  wmrlmem(&kilobytes, 0, 0);
  c->bytesUsed = 0;
  c->byteBudget = 256 * kilobytes - 104;
  c->treeDefinition = TvlAvlControl{nullptr, kTvlAvlKeyOffset, 2, nullptr};
  if (c->nodePool) xmpoold(c->nodePool);
  c->nodePool = xmpoolc(0, 1024, 0x5004);
  c->tree = &c->treeDefinition;
  c->resetPending = 0;
}

void store(MaternRecord* r, double* cells, int32_t order) {
  cells[2] = r->value;
  if (order >= 1) {
    cells[3] = r->dNu;
    cells[4] = r->dX;
  }
  if (order >= 2) {
    cells[5] = r->dNuNu;
    cells[6] = r->dNuX;
    cells[7] = r->dXX;
  }
}

void load(MaternRecord* r, const double* cells, int32_t order) {
  r->value = cells[2];
  if (order >= 1) {
    r->dNu = cells[3];
    r->dX = cells[4];
  }
  if (order >= 2) {
    r->dNuNu = cells[5];
    r->dNuX = cells[6];
    r->dXX = cells[7];
  }
}

int32_t compute(MaternCache* c, int32_t order, double nu, double x) {
  MaternRecord* r = c->request;
  r->order = order;
  r->nu = nu;
  r->x = x;
  r->asNeeded = 0;
  c->besselCalls++;
  return zkbessMatern(r) != 0 ? 1 : 0;
}

}  // namespace

int32_t MaternClass(TvlProcState*, MaternCache* c, int32_t order, double d, double rho, double nu) {
  const double x = std::fmax(2 * d * std::sqrt(nu) / rho, 1e-7);
  MaternRecord* r = c->request;
  if (!c->cacheOn) {
    if (compute(c, order, nu, x)) return 1;
  } else {
    if (c->resetPending || !c->tree) rebuild(c);
    c->keyBuffer[0] = nu;
    c->keyBuffer[1] = x;
    const double* key = c->keyBuffer;
    MaternNode* found = static_cast<MaternNode*>(tvlAvld2.finder(c->tree, &key));
    if (found && found->order >= order) {
      r->order = order;
      load(r, found->cells, order);
    } else {
      if (found) {
        tvlAvld2.killer(c->tree, &key);
        const int64_t size = nodeSize(found->order);
        c->bytesUsed -= size;
        vmfree_handler(c->nodePool, found, size, 0);
      }
      if (compute(c, order, nu, x)) return 1;
      if (c->bytesUsed < c->byteBudget && c->nodePool) {
        const int64_t size = nodeSize(order);
        MaternNode* n = static_cast<MaternNode*>(vmalcp_handler(c->nodePool, size, 0x3006));
        if (n) {
          n->order = order;
          n->cells[0] = nu;
          n->cells[1] = x;
          n->key = n->cells;
          store(r, n->cells, order);
          tvlAvld2.adder(c->tree, n);
          c->bytesUsed += size;
          c->lastNodeSize = size;
        }
      }
    }
  }
  if (order == 0) return 0;
  // From derivatives in x to derivatives in rho and nu.
  const double sn = std::sqrt(nu);
  const double t = d / (rho * sn);
  const double o = -2 * d * sn / (rho * rho);
  const double mx = r->dX;
  if (order == 2) {
    const double mxx = r->dXX, mnux = r->dNuX, mnunu = r->dNuNu;
    r->dXX = o * o * mxx + mx * 4 * d * sn / (rho * rho * rho);
    r->dNuX = (mnux + t * mxx) * o - mx * d / (rho * rho * sn);
    r->dNuNu = mnunu + (2 * mnux + t * mxx) * t - 0.5 * mx * d / (rho * nu * sn);
  }
  r->dNu += t * mx;
  r->dX = o * mx;
  return 0;
}

void tvlMaternRefresh(TvlProcState* s, TvlRandomEffect* b) {
  MaternCache* c = b->matern;
  if (!c) return;
  c->resetPending = 0;
  const int32_t h = b->hasVariance ? 1 : 0;
  for (int32_t g = 0; g < (b->groupLevels > 0 ? b->groupLevels : 1); g++) {
    const double* theta = tvlBlockTheta(s, b, g);
    for (int32_t k = 0; k < 2; k++) {
      const double v = theta[h + k];
      // A comparison with a value that is not a number counts as a change.
      if (!(c->lastParms[2 * g + k] == v) || !c->tree) c->resetPending = 1;
      c->lastParms[2 * g + k] = v;
    }
  }
}

void tvlMaternRelease(MaternCache* c) {
  if (!c) return;
  if (c->nodePool) xmpoold(c->nodePool);
  c->nodePool = nullptr;
  c->tree = nullptr;
  c->treeDefinition.root = nullptr;
  c->bytesUsed = 0;
}
