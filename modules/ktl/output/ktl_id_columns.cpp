/*
 * Describes the ID variables, sizes a buffer for each and attaches that buffer to a read group, so
 * the caller finds the values in numbers or texts by variable type.
 */
#include "output/ktl_id_columns.h"

#include <algorithm>

#include "driver/ktl_driver.h"
#include "qor/status.h"
#include "state/ktl_context.h"

void readIds(KtlContext* ctx, IdColumns* ids) {
  const OptionSlot* slot = qorStatementSlot(ktlFirstStatement(), 7);
  const int32_t count = slot && slot->present && slot->isList ? slot->list.count : 0;
  if (count == 0) return;
  const int32_t* vars = static_cast<const int32_t*>(slot->items);
  QorDataSet* ds = ctx->pass.dataSet;
  // Sized in full before xvgetd takes element addresses; growing the arrays later would move the
  // elements.
  ids->desc.resize((size_t)count);
  ids->numbers.assign((size_t)count, qorMissing());
  ids->texts.resize((size_t)count);
  if (xvgeti(ds, count, &ids->group) != 0 || !ids->group) {
    ids->desc.clear();
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    QorVarDesc& d = ids->desc[(size_t)i];
    xvnamei(&d);
    xvname(ds, vars[i], &d);
    if (d.type == QOR_VAR_CHARACTER) {
      // Blank-filled with a closing zero byte: length 8 gives 9 bytes.
      ids->texts[(size_t)i].assign((size_t)std::max<int64_t>(d.length, 1) + 1, ' ');
      ids->texts[(size_t)i].back() = 0;
      xvgetd(ids->group, vars[i], 0, ids->texts[(size_t)i].data(), 8, d.length, 0, 0);
    } else {
      xvgetd(ids->group, vars[i], 0, &ids->numbers[(size_t)i], 8, 8, 0, 0);
    }
  }
  xvgete(ids->group);
}
