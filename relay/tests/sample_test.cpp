// The bundled sample source (examples/source) works end to end.
#include <gtest/gtest.h>

#include "relay_fixture.h"

using namespace relaytest;

// The steps build on each other: listing reads the source, the copy fills the empty repository,
// and the export takes its component from there.
TEST(RelaySample, ListsCopiesAndExtractsTheSampleSource) {
  TempDir repo, out;
  Context context(repo.path());
  const std::wstring url = W(std::string("file://") + RELAY_SAMPLE_SOURCE);
  VURRELAY_Source sources[] = {Source(url)};
  VURRELAY_Product requests[] = {Request(Entity(1, 256)), Request(Entity(1, 512))};
  Information listed;
  ASSERT_GT(VURRELAY_GetInformation(context.get(), requests, 2, sources, 1, listed.out()), 0);
  ASSERT_EQ(2u, listed->productCount);
  EXPECT_EQ(4u, listed->products[0].componentCount);
  EXPECT_EQ(3u, listed->products[1].componentCount);

  EventLog log;
  // Subscribed after the listing, so the log holds events of the copy only.
  log.SubscribeAll(context.get());
  Information copied;
  ASSERT_GT(VURRELAY_Duplicate(context.get(), requests, 2, sources, 1, copied.out()), 0);
  // The products have 4 and 3 components, and 7 files mean that no two share a package.
  EXPECT_EQ(7u, List(repo / "packages").size());
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOAD, log.events.back().type);
  // The last event must count all seven packages as finished.
  EXPECT_EQ(7u, log.events.back().finished);

  ASSERT_GT(VURRELAY_ExportComponent(context.get(), W(out.path()).c_str(), Entity(22, 2213)), 0);
  EXPECT_EQ("component=kxru\nversion=1.0.3\n", ReadFile(out / "kxru/manifest.txt"));
}
