// The memory layout of the records shared with the relay library. Offsets and
// sizes are part of its interface; a header that disagrees fails the build.
#pragma once

#include <cstddef>
#include <cwchar>

#include "vurrelay.h"

namespace update {
namespace layout {

// Text crosses the interface as wchar_t strings, such as the string options LocaleToW builds, so a
// build with 2-byte wchar_t has to stop here even if every record size below still matched.
static_assert(sizeof(wchar_t) == 4, "wide strings have 4-byte characters");

// The size check catches a member added at the end, and the offset checks catch a reorder that
// leaves the size unchanged.
static_assert(sizeof(VUR_Version) == 32, "VUR_Version");
static_assert(offsetof(VUR_Version, major) == 0, "VUR_Version.major");
static_assert(offsetof(VUR_Version, minor) == 8, "VUR_Version.minor");
static_assert(offsetof(VUR_Version, build) == 16, "VUR_Version.build");
static_assert(offsetof(VUR_Version, revision) == 24, "VUR_Version.revision");

// Six 4-byte slots end at 24, already a multiple of 8, so the 32-byte version follows without
// padding: 24 + 32 = 56.
static_assert(sizeof(VURRELAY_EntityItem) == 56, "VURRELAY_EntityItem");
static_assert(offsetof(VURRELAY_EntityItem, klass) == 0, "EntityItem.klass");
static_assert(offsetof(VURRELAY_EntityItem, type) == 4, "EntityItem.type");
static_assert(offsetof(VURRELAY_EntityItem, language) == 8, "EntityItem.language");
static_assert(offsetof(VURRELAY_EntityItem, platform) == 12, "EntityItem.platform");
static_assert(offsetof(VURRELAY_EntityItem, region) == 16, "EntityItem.region");
static_assert(offsetof(VURRELAY_EntityItem, oem) == 20, "EntityItem.oem");
static_assert(offsetof(VURRELAY_EntityItem, version) == 24, "EntityItem.version");

// The entity is embedded by value, so components starts at its size, 56. Arrays of products step
// by 72 bytes.
static_assert(sizeof(VURRELAY_Product) == 72, "VURRELAY_Product");
static_assert(offsetof(VURRELAY_Product, entity) == 0, "Product.entity");
static_assert(offsetof(VURRELAY_Product, components) == 56, "Product.components");
static_assert(offsetof(VURRELAY_Product, componentCount) == 64, "Product.componentCount");

static_assert(sizeof(VURRELAY_Information) == 16, "VURRELAY_Information");
static_assert(offsetof(VURRELAY_Information, products) == 0, "Information.products");
static_assert(offsetof(VURRELAY_Information, productCount) == 8, "Information.productCount");

// Only 8 bytes remain from proxy to the end, too few for a 40-byte VURRELAY_Proxy, so the proxy is
// not embedded here.
static_assert(sizeof(VURRELAY_Source) == 32, "VURRELAY_Source");
static_assert(offsetof(VURRELAY_Source, url) == 0, "Source.url");
static_assert(offsetof(VURRELAY_Source, proxy) == 24, "Source.proxy");

static_assert(sizeof(VURRELAY_Proxy) == 40, "VURRELAY_Proxy");
static_assert(offsetof(VURRELAY_Proxy, type) == 0, "Proxy.type");
static_assert(offsetof(VURRELAY_Proxy, host) == 8, "Proxy.host");
static_assert(offsetof(VURRELAY_Proxy, port) == 16, "Proxy.port");
// Exchanging user and password would keep the size at 40; only these two offsets reveal it.
static_assert(offsetof(VURRELAY_Proxy, user) == 24, "Proxy.user");
static_assert(offsetof(VURRELAY_Proxy, password) == 32, "Proxy.password");

static_assert(sizeof(VURRELAY_EventMessage) == 24, "VURRELAY_EventMessage");
static_assert(offsetof(VURRELAY_EventMessage, information) == 0, "EventMessage.information");
// CallHandler reads total and finished by name, so a swap would silently exchange the progress
// numbers handlers receive.
static_assert(offsetof(VURRELAY_EventMessage, total) == 8, "EventMessage.total");
static_assert(offsetof(VURRELAY_EventMessage, finished) == 16, "EventMessage.finished");

}  // namespace layout
}  // namespace update
