// Filtered copies.
#include "filters.h"

#include <cstdlib>

namespace update {

// Narrows a relay copy to the components a predicate accepts. The operation wrappers pass a
// predicate to FilterAndDownload, which lists what the sources offer, packs the accepted
// components into temporary arrays and hands these to VURRELAY_Duplicate. The arrays hold their
// own component records, so the listing can be released before the copy starts.
bool OnlyPatterns(const VURRELAY_EntityItem& c, const VURRELAY_Product*, size_t) {
  return c.klass == 3 || (c.klass == 22 && c.type == 2213);
}

bool OnlyPatternsNoMorl(const VURRELAY_EntityItem& c, const VURRELAY_Product*, size_t) {
  return (c.klass == 3 && c.type != 4) || (c.klass == 22 && c.type == 2213);
}

bool OnlyNamedComponents(const VURRELAY_EntityItem& c, const VURRELAY_Product* selection,
                         size_t selectionCount) {
  // Version, language and the other entity fields are not compared, so one entry matches every
  // variant of its klass and type.
  for (size_t i = 0; i < selectionCount; ++i) {
    if (selection[i].entity.klass == c.klass && selection[i].entity.type == c.type) return true;
  }
  return false;
}

VURRELAY_Status FilterAndDownload(ComponentFilter filter, VURRELAY_Context context,
                                  VURRELAY_Product* products, size_t productCount,
                                  VURRELAY_Source* sources, size_t sourceCount,
                                  VURRELAY_Information** information,
                                  const VURRELAY_Product* selection, size_t selectionCount) {
  VURRELAY_Information* listing = nullptr;
  VURRELAY_Status status =
      VURRELAY_GetInformation(context, products, productCount, sources, sourceCount, &listing);
  // Zero ends the operation too, not just negative values; *information is not written here on
  // this path.
  if (status <= 0) {
    if (listing != nullptr) VURRELAY_DestroyData(listing);
    return status;
  }

  // A successful call without a listing counts as an empty one.
  const size_t listed = listing != nullptr ? listing->productCount : 0;
  size_t componentTotal = 0;
  for (size_t i = 0; i < listed; ++i) componentTotal += listing->products[i].componentCount;

  VURRELAY_EntityItem* room = nullptr;
  VURRELAY_Product* chosen = nullptr;
  // Skipped at zero because calloc may return null for an empty request, which would look like
  // exhausted memory. Both pointers then stay null, and no product passes, so neither is
  // dereferenced.
  if (componentTotal > 0) {
    room = static_cast<VURRELAY_EntityItem*>(calloc(componentTotal, sizeof(VURRELAY_EntityItem)));
    chosen = static_cast<VURRELAY_Product*>(calloc(listed, sizeof(VURRELAY_Product)));
    if (room == nullptr || chosen == nullptr) {
      free(room);
      free(chosen);
      VURRELAY_DestroyData(listing);
      return VURRELAY_STATUS_OUT_OF_MEMORY;
    }
  }

  size_t chosenCount = 0;
  size_t used = 0;
  for (size_t i = 0; i < listed; ++i) {
    const VURRELAY_Product& product = listing->products[i];
    // Accepted components lie back to back. If products list 3 and 2 components and 1 and 2 pass,
    // their runs start at room + 0 and room + 1, and used ends at 3 of 5.
    VURRELAY_EntityItem* first = room + used;
    size_t passing = 0;
    for (size_t j = 0; j < product.componentCount; ++j) {
      if (filter(product.components[j], selection, selectionCount))
        first[passing++] = product.components[j];
    }
    if (passing == 0) continue;
    chosen[chosenCount].entity = product.entity;
    chosen[chosenCount].components = first;
    chosen[chosenCount].componentCount = passing;
    ++chosenCount;
    used += passing;
  }
  if (listing != nullptr) VURRELAY_DestroyData(listing);

  // chosen points into room, so both are freed only after this call returns.
  status = VURRELAY_Duplicate(context, chosen, chosenCount, sources, sourceCount, information);
  free(chosen);
  free(room);
  return status;
}

VURRELAY_Status PatternOnly(VURRELAY_Context context, VURRELAY_Product* products,
                            size_t productCount, VURRELAY_Source* sources, size_t sourceCount,
                            VURRELAY_Information** information) {
  return FilterAndDownload(OnlyPatterns, context, products, productCount, sources, sourceCount,
                           information, nullptr, 0);
}

VURRELAY_Status PatternOnlyNoMorl(VURRELAY_Context context, VURRELAY_Product* products,
                                  size_t productCount, VURRELAY_Source* sources, size_t sourceCount,
                                  VURRELAY_Information** information) {
  return FilterAndDownload(OnlyPatternsNoMorl, context, products, productCount, sources,
                           sourceCount, information, nullptr, 0);
}

}  // namespace update
