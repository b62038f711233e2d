// Entities: products and components as the relay library describes them.
//
// An entity is written as an id string
//   c[-]<klass>t[-]<type>[v<major>[.<minor>[.<build>[.<revision>]]]]{l|p|r|o[-]<digits>}
// with at most four fields. Klass, type and fields are kept in 32 bits and
// negated after "-". The minor part is a fraction of four decimal places
// ("5" is 5000, "05" is 500); a fifth digit is accepted and adds nothing, a
// sixth is an error. Unset fields are -1, an unset version 0.0.0.0.
//
// Three string forms are pushed onto the Lua stack:
//   component id  "c%dt%dl%dp%dr%do%d"           (no version)
//   extract id    "c%dt%dv%u.%s.%ul%dp%dr%do%d" (minor as four digits, or "0")
//   product id    "c%dt%dv<display version>l%dp%dr%do%d"
// Version numbers are printed as their low 32 bits. Each form parses back to
// the same klass, type and fields; the extract id and the product id also to
// the same minor (below 10000) and the same low 32 bits of major and build.
#pragma once

#include <cstddef>

#include "vurrelay.h"

struct lua_State;

namespace update {

// Parses `len` bytes at `id` into `entity`. Returns null, or the error message
// ("invalid product class", "invalid product type", "minor version too large",
// "invalid field", "too many fields"). Never touches Lua.
const char* ParseEntityId(const char* id, size_t len, VURRELAY_EntityItem* entity);

// Parses the Lua string or number at `index` ("expected product id string" for
// anything else). Returns null or a message; never raises for bad input.
const char* StringToComponent(lua_State* L, int index, VURRELAY_EntityItem* entity);

// The same into a product's entity; the product gets no component list, which
// stands for all its components.
const char* StringToProduct(lua_State* L, int index, VURRELAY_Product* product);

// Push the three string forms.
void ComponentToString(lua_State* L, const VURRELAY_EntityItem* entity);
void EntityToString(lua_State* L, const VURRELAY_EntityItem* entity);
void ProductToString(lua_State* L, const VURRELAY_EntityItem* entity);

// The friendly name of a known component ("morl_english", "kxru", ...), or null.
const char* EntityFriendlyName(const VURRELAY_EntityItem* entity);

// Pushes the entity table: klass, type, language, platform, region, oem,
// version (display form), name (product id or component id), extract and, for
// known components, friendly. Pushes nil when any of the four fields is -10.
void EntityToLua(lua_State* L, const VURRELAY_EntityItem* entity, bool isProduct);
void ProductToLua(lua_State* L, const VURRELAY_EntityItem* entity);
void ComponentToLua(lua_State* L, const VURRELAY_EntityItem* entity);

// tocomponent(id): the component table (or nil by the -10 rule).
int l_tocomponent(lua_State* L);
// toproduct(id): the product id string.
int l_toproduct(lua_State* L);

}  // namespace update
