// Filtered copies: list what the sources offer, keep the components a predicate
// passes, and copy only those.
#pragma once

#include <cstddef>

#include "vurrelay.h"

namespace update {

// A predicate on one listed component; `selection` is the components
// operation's list of wanted entities (null and 0 for the others).
using ComponentFilter = bool (*)(const VURRELAY_EntityItem& component,
                                 const VURRELAY_Product* selection, size_t selectionCount);

// klass 3, or the kxru component (klass 22, type 2213).
bool OnlyPatterns(const VURRELAY_EntityItem& c, const VURRELAY_Product*, size_t);
// The same without the Morl pattern (klass 3, type 4).
bool OnlyPatternsNoMorl(const VURRELAY_EntityItem& c, const VURRELAY_Product*, size_t);
// Some selected entity has the same klass and type; an empty selection passes nothing.
bool OnlyNamedComponents(const VURRELAY_EntityItem& c, const VURRELAY_Product* selection,
                         size_t selectionCount);

// Lists with VURRELAY_GetInformation (a failure is returned unchanged), builds
// a product list of the passing components (a product with none is left out),
// releases the listing and returns VURRELAY_Duplicate of that list (possibly
// empty) with its information record. VURRELAY_STATUS_OUT_OF_MEMORY when
// memory for the list runs out.
VURRELAY_Status FilterAndDownload(ComponentFilter filter, VURRELAY_Context context,
                                  VURRELAY_Product* products, size_t productCount,
                                  VURRELAY_Source* sources, size_t sourceCount,
                                  VURRELAY_Information** information,
                                  const VURRELAY_Product* selection, size_t selectionCount);

// filterAndDownload with onlyPatterns / onlyPatternsNoMorl and no selection,
// in the form of a relay operation.
VURRELAY_Status PatternOnly(VURRELAY_Context context, VURRELAY_Product* products,
                            size_t productCount, VURRELAY_Source* sources, size_t sourceCount,
                            VURRELAY_Information** information);
VURRELAY_Status PatternOnlyNoMorl(VURRELAY_Context context, VURRELAY_Product* products,
                                  size_t productCount, VURRELAY_Source* sources, size_t sourceCount,
                                  VURRELAY_Information** information);

}  // namespace update
