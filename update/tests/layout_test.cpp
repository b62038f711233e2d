// The records shared with the relay library: the compile-time checks of
// relay_layout.h, and the same offsets and sizes seen at run time as a table.
#include <gtest/gtest.h>

#include <cstddef>

#include "relay_layout.h"

namespace {

struct Field {
  const char* name;
  size_t actual;
  size_t expected;
};

TEST(update_layout, RecordsMatchTheRelayInterface) {
  const Field fields[] = {
      {"sizeof VUR_Version", sizeof(VUR_Version), 32},
      {"VUR_Version.revision", offsetof(VUR_Version, revision), 24},
      {"sizeof VURRELAY_EntityItem", sizeof(VURRELAY_EntityItem), 56},
      {"EntityItem.oem", offsetof(VURRELAY_EntityItem, oem), 20},
      {"EntityItem.version", offsetof(VURRELAY_EntityItem, version), 24},
      {"sizeof VURRELAY_Product", sizeof(VURRELAY_Product), 72},
      {"Product.components", offsetof(VURRELAY_Product, components), 56},
      {"Product.componentCount", offsetof(VURRELAY_Product, componentCount), 64},
      {"sizeof VURRELAY_Information", sizeof(VURRELAY_Information), 16},
      {"Information.productCount", offsetof(VURRELAY_Information, productCount), 8},
      {"sizeof VURRELAY_Source", sizeof(VURRELAY_Source), 32},
      {"Source.proxy", offsetof(VURRELAY_Source, proxy), 24},
      {"sizeof VURRELAY_Proxy", sizeof(VURRELAY_Proxy), 40},
      {"Proxy.host", offsetof(VURRELAY_Proxy, host), 8},
      {"Proxy.port", offsetof(VURRELAY_Proxy, port), 16},
      {"Proxy.user", offsetof(VURRELAY_Proxy, user), 24},
      {"Proxy.password", offsetof(VURRELAY_Proxy, password), 32},
      {"sizeof VURRELAY_EventMessage", sizeof(VURRELAY_EventMessage), 24},
      {"EventMessage.total", offsetof(VURRELAY_EventMessage, total), 8},
      {"EventMessage.finished", offsetof(VURRELAY_EventMessage, finished), 16},
      {"sizeof wchar_t", sizeof(wchar_t), 4},
  };
  for (const Field& f : fields) EXPECT_EQ(f.expected, f.actual) << f.name;
}

// A source list from a Lua array is one block: n sources, then n proxies, 72
// bytes per source in all.
TEST(update_layout, SourceBlockStride) {
  EXPECT_EQ(72u, sizeof(VURRELAY_Source) + sizeof(VURRELAY_Proxy));
  EXPECT_EQ(0u, (3 * sizeof(VURRELAY_Source)) % alignof(VURRELAY_Proxy));
}

}  // namespace
