// The memory layout of the records shared with the relay library. Offsets and
// sizes are part of its interface; a header that disagrees fails the build.
// vurrelay.h checks the record sizes and the offsets it names; these are the
// offsets it leaves unchecked, here on every target.
#pragma once

#include <cstddef>

#include "vurrelay.h"

namespace update {
namespace layout {

static_assert(offsetof(VUR_Version, major) == 0, "VUR_Version.major");
static_assert(offsetof(VUR_Version, minor) == 8, "VUR_Version.minor");
static_assert(offsetof(VUR_Version, build) == 16, "VUR_Version.build");
static_assert(offsetof(VUR_Version, revision) == 24, "VUR_Version.revision");

static_assert(offsetof(VURRELAY_EntityItem, klass) == 0, "EntityItem.klass");
static_assert(offsetof(VURRELAY_EntityItem, type) == 4, "EntityItem.type");
static_assert(offsetof(VURRELAY_EntityItem, language) == 8, "EntityItem.language");
static_assert(offsetof(VURRELAY_EntityItem, platform) == 12, "EntityItem.platform");
static_assert(offsetof(VURRELAY_EntityItem, region) == 16, "EntityItem.region");
static_assert(offsetof(VURRELAY_EntityItem, oem) == 20, "EntityItem.oem");

static_assert(offsetof(VURRELAY_Product, entity) == 0, "Product.entity");

static_assert(offsetof(VURRELAY_Information, products) == 0, "Information.products");
static_assert(offsetof(VURRELAY_Information, productCount) == 8, "Information.productCount");

static_assert(offsetof(VURRELAY_Source, url) == 0, "Source.url");

static_assert(offsetof(VURRELAY_Proxy, type) == 0, "Proxy.type");

static_assert(offsetof(VURRELAY_EventMessage, information) == 0, "EventMessage.information");

}  // namespace layout
}  // namespace update
