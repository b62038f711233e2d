// What GetInformation selects from catalog.txt sources and from the repository.
#include <gtest/gtest.h>

#include "relay_fixture.h"

using namespace relaytest;

namespace {

// Writes small catalogues by hand, lists them through VURRELAY_GetInformation and checks which
// products and components come back, in which order, or which status a bad source or argument
// gives. The entity constants serve twice: they are printed into the catalogue lines and later
// compared with the answer. Tests that expect success go through the fixture's List helper, which
// makes a new context on m_repo for each call. The tests of failures call the C function directly,
// because the helper asserts a positive status.
const VURRELAY_EntityItem kScanner = Entity(1, 256, 1, -1, -1, -1, 11, 0, 2580, 0);
// Differs from kScanner in the language alone, 4 against 1, so a request that leaves the language
// at -1 stops at kScanner and only one naming language 4 reaches this entry.
const VURRELAY_EntityItem kScannerJapan = Entity(1, 256, 4, -1, -1, -1, 11, 0, 2580, 0);
const VURRELAY_EntityItem kLists = Entity(1, 512, 1, 2, 3, 4, 1, 2, 3, 4);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 5000, 1034, 0);
const VURRELAY_EntityItem kKxru = Entity(22, 2213, 1, -1, -1, -1, 1, 0, 3, 0);
const VURRELAY_EntityItem kEngine = Entity(2, 16, 1, -1, -1, -1, 11, 0, 2580, 1);
const VURRELAY_EntityItem kQuor = Entity(3, 536870913, 1, 2, 3, 4, 4, 2500, 9, 0);

class RelayInformation : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(m_source / "p");
    // A component line belongs to the product line before it: three to kScanner, one to
    // kScannerJapan, one to kLists. The comment, the empty line and the line of blanks must not
    // end a product, since kKxru after the blanks is still expected under kScanner. "engine
    // file.zip" has a space in it, so a package name can't be cut at the first blank.
    WriteFile(m_source / "catalog.txt",
              "# sample\n\n" + ProductLine(kScanner) + ComponentLine(kMorl, "p/morl.zip") +
                  "   \t\n" + ComponentLine(kKxru, "p/kxru.zip") +
                  ComponentLine(kEngine, "p/engine file.zip") + ProductLine(kScannerJapan) +
                  ComponentLine(kMorl, "p/morl_jp.zip") + ProductLine(kLists) +
                  ComponentLine(kQuor, "p/quor.zip"));
    m_sourceUrl = W(m_source.path());
  }

  // GetInformation of the requests against the sources; asserts success.
  void List(std::vector<VURRELAY_Product> requests, std::vector<VURRELAY_Source> sources,
            Information* info) {
    // The context goes out of scope when List returns, but callers read info afterwards, so these
    // tests also rely on an answer that stays readable without its context.
    Context context(m_repo.path());
    // A fatal assertion returns from the function it stands in, so List is void and hands its
    // answer out through info. An empty source list is passed as null with the count 0, the form
    // that makes the repository itself answer.
    ASSERT_GT(VURRELAY_GetInformation(context.get(), requests.data(), requests.size(),
                                      sources.empty() ? nullptr : sources.data(), sources.size(),
                                      info->out()),
              0);
    ASSERT_NE(nullptr, info->get());
  }

  TempDir m_source, m_repo;
  std::wstring m_sourceUrl;
};

// Fields stored as -1 must come back as -1, not filled in from the request. EXPECT rather than
// ASSERT reports each field that differs in one run.
void ExpectEntity(const VURRELAY_EntityItem& want, const VURRELAY_EntityItem& got) {
  EXPECT_EQ(want.klass, got.klass);
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.language, got.language);
  EXPECT_EQ(want.platform, got.platform);
  EXPECT_EQ(want.region, got.region);
  EXPECT_EQ(want.oem, got.oem);
  EXPECT_EQ(want.version.major, got.version.major);
  EXPECT_EQ(want.version.minor, got.version.minor);
  EXPECT_EQ(want.version.build, got.version.build);
  EXPECT_EQ(want.version.revision, got.version.revision);
}

}  // namespace

TEST_F(RelayInformation, ProductAnswersWithItsCatalogueEntryAndAllComponents) {
  Information info;
  List({Request(Entity(1, 256, 1))}, {Source(m_sourceUrl)}, &info);
  ASSERT_EQ(1u, info->productCount);
  const VURRELAY_Product& product = info->products[0];
  ExpectEntity(kScanner, product.entity);  // the catalogue's entry, with its version
  // The request names no components, which means all of them. kMorl's second line,
  // "p/morl_jp.zip", stands under the Japanese product and must not be counted here.
  ASSERT_EQ(3u, product.componentCount);
  ExpectEntity(kMorl, product.components[0]);
  ExpectEntity(kKxru, product.components[1]);
  ExpectEntity(kEngine, product.components[2]);
}

TEST_F(RelayInformation, MatchesKlassTypeAndTheFieldsNotMinusOne) {
  // A request field of -1 matches anything and other values must be equal: oem 5 against the 4 of
  // kLists offers nothing, although the remaining fields are open. No entry has type 0, so 0 is
  // free to mark the cases without an answer.
  const struct {
    VURRELAY_EntityItem request;
    int expectedType;  // 0: nothing offered
    int expectedLanguage;
  } cases[] = {
      {Entity(1, 256), 256, 1},     // -1 everywhere: the first entry
      {Entity(1, 256, 4), 256, 4},  // language picks the Japanese entry
      {Entity(1, 256, 2), 0, 0},    // no such language
      {Entity(1, 512, 1, 2, 3, 4), 512, 1},
      {Entity(1, 512, -1, -1, -1, 5), 0, 0},  // oem differs
      {Entity(1, 512, -1, 3), 0, 0},          // platform differs
      {Entity(2, 256), 0, 0},                 // klass differs
      {Entity(1, 257), 0, 0},                 // type differs
  };
  for (const auto& c : cases) {
    Information info;
    List({Request(c.request)}, {Source(m_sourceUrl)}, &info);
    // A product nobody offers is still a success with an empty list; List has already asserted the
    // positive status.
    if (c.expectedType == 0) {
      EXPECT_EQ(0u, info->productCount) << c.request.type << "/" << c.request.language;
      continue;
    }
    ASSERT_EQ(1u, info->productCount);
    EXPECT_EQ(c.expectedType, info->products[0].entity.type);
    EXPECT_EQ(c.expectedLanguage, info->products[0].entity.language);
  }
}

TEST_F(RelayInformation, ComponentListSelectsByKlassAndTypeOnly) {
  // The sevens and the 9 differ from the language, platform, region and oem in the catalogue, yet
  // both components are found. Those fields count when a product is matched, but not in a
  // component list. kMorl is left out because it isn't named.
  VURRELAY_EntityItem wanted[] = {Entity(22, 2213, 7, 7, 7, 7), Entity(2, 16, 9)};
  VURRELAY_Product request{Entity(1, 256, 1), wanted, 2};
  Information info;
  List({request}, {Source(m_sourceUrl)}, &info);
  ASSERT_EQ(1u, info->productCount);
  ASSERT_EQ(2u, info->products[0].componentCount);
  ExpectEntity(kKxru, info->products[0].components[0]);  // catalogue order kept
  ExpectEntity(kEngine, info->products[0].components[1]);
}

TEST_F(RelayInformation, FirstSourceOfferingAProductAnswers) {
  TempDir second;
  const VURRELAY_EntityItem newer = Entity(1, 256, 1, -1, -1, -1, 12, 0, 0, 0);
  const VURRELAY_EntityItem other = Entity(1, 999, 1);
  WriteFile(second / "catalog.txt",
            ProductLine(other) + ProductLine(newer) + ComponentLine(kEngine, "e.zip"));
  const std::wstring secondUrl = W("file://" + second.path());
  Information info;
  // Answers follow the order of the requests, not of the catalogue, where type 999 comes first.
  // Type 256 is taken whole from the first source: version 12 with one component, not the 11 and
  // three components of the second source.
  List({Request(Entity(1, 256, 1)), Request(Entity(1, 999)), Request(Entity(5, 5))},
       {Source(secondUrl), Source(m_sourceUrl)}, &info);
  ASSERT_EQ(2u, info->productCount);  // c5t5 is offered by nobody: left out
  EXPECT_EQ(12u, info->products[0].entity.version.major);
  EXPECT_EQ(1u, info->products[0].componentCount);
  EXPECT_EQ(999, info->products[1].entity.type);
  EXPECT_EQ(0u, info->products[1].componentCount);
}

TEST_F(RelayInformation, SameEntryRequestedTwiceIsListedOnce) {
  Information info;
  // The two requests differ in their language, -1 and 1, but both end at kScanner. Duplicates are
  // judged by the catalogue entry found, not by the request.
  List({Request(Entity(1, 256)), Request(Entity(1, 256, 1))}, {Source(m_sourceUrl)}, &info);
  EXPECT_EQ(1u, info->productCount);
}

TEST_F(RelayInformation, SameEntryRequestedTwiceGetsEveryComponentWanted) {
  VURRELAY_EntityItem engineOnly[] = {Entity(2, 16)};
  VURRELAY_EntityItem kxruOnly[] = {Entity(22, 2213)};
  // Wanted components of requests that meet in one entry are united. Asking for 16 and then 2213
  // gives {2213, 16}, and a request without a list asks for everything, so it gives {4, 2213, 16}
  // whether it comes first or last. The requests point into the two arrays above, which must live
  // until the call is done.
  const struct {
    std::vector<VURRELAY_Product> requests;
    std::vector<int> types;  // the components listed, in catalogue order
  } cases[] = {
      {{{Entity(1, 256), engineOnly, 1}, {Entity(1, 256, 1), kxruOnly, 1}}, {2213, 16}},
      {{{Entity(1, 256), kxruOnly, 1}, Request(Entity(1, 256))}, {4, 2213, 16}},
      {{Request(Entity(1, 256)), {Entity(1, 256), kxruOnly, 1}}, {4, 2213, 16}},
  };
  for (const auto& c : cases) {
    Information info;
    List(c.requests, {Source(m_sourceUrl)}, &info);
    ASSERT_EQ(1u, info->productCount);
    std::vector<int> types;
    for (uint64_t i = 0; i < info->products[0].componentCount; ++i)
      types.push_back(info->products[0].components[i].type);
    EXPECT_EQ(c.types, types);
  }
}

TEST_F(RelayInformation, EmptyRequestAndNullSourcesSkipped) {
  Information info;
  List({}, {Source(m_sourceUrl)}, &info);
  EXPECT_EQ(0u, info->productCount);
  VURRELAY_Source none{};
  Information info2;
  List({Request(Entity(1, 256))}, {none, Source(m_sourceUrl)}, &info2);
  EXPECT_EQ(1u, info2->productCount);
}

TEST_F(RelayInformation, WithoutSourcesTheRepositoryAnswers) {
  Information empty;
  // A repository without a catalogue gives an empty success, whereas a source folder without one
  // is VURRELAY_STATUS_NOT_FOUND in UnusableSourcesFail.
  List({Request(Entity(1, 256))}, {}, &empty);  // no catalogue yet: nothing held
  EXPECT_EQ(0u, empty->productCount);

  MakeDirs(m_repo / "packages");
  // Three letters that are no zip archive are enough here: the listing asks whether the package
  // file is present and does not open it as an archive.
  WriteFile(m_repo / "packages/morl.zip", "zip");
  WriteFile(m_repo / "catalog.txt", ProductLine(kScanner) +
                                        ComponentLine(kMorl, "packages/morl.zip") +
                                        ComponentLine(kKxru, "packages/gone.zip"));
  Information info;
  List({Request(Entity(1, 256))}, {}, &info);
  ASSERT_EQ(1u, info->productCount);
  ASSERT_EQ(1u, info->products[0].componentCount);  // gone.zip is not held any more
  ExpectEntity(kMorl, info->products[0].components[0]);
}

TEST_F(RelayInformation, UnusableSourcesFail) {
  TempDir noCatalogue;
  // The third URL names the catalogue file itself. A source is a folder, so the catalogue is
  // looked for below that file and not found. The last three are refused for their form: a scheme
  // not supported, an empty host and a query.
  const struct {
    std::wstring url;
    VURRELAY_Status status;
  } cases[] = {
      {W(m_source / "missing"), VURRELAY_STATUS_NOT_FOUND},
      {W(noCatalogue.path()), VURRELAY_STATUS_NOT_FOUND},
      {W("file:///" + m_source.path().substr(1) + "/catalog.txt"), VURRELAY_STATUS_NOT_FOUND},
      {L"ftp://updates.example.invalid/", VURRELAY_STATUS_INVALID_ARGUMENT},
      {L"https:///no-host", VURRELAY_STATUS_INVALID_ARGUMENT},
      {L"http://host/with?query", VURRELAY_STATUS_INVALID_ARGUMENT}};
  Context context(m_repo.path());
  for (const auto& c : cases) {
    VURRELAY_Product request = Request(Entity(1, 256));
    // The good source stands first and could answer the request alone, yet the unusable second one
    // fails the whole call.
    VURRELAY_Source sources[] = {Source(m_sourceUrl), Source(c.url)};
    // Any address that is not null will do, and it is never followed. It lets the check below
    // prove that a failed call sets the result to null instead of leaving it as it was.
    VURRELAY_Information* info = reinterpret_cast<VURRELAY_Information*>(&context);
    EXPECT_EQ(c.status, VURRELAY_GetInformation(context.get(), &request, 1, sources, 2, &info))
        << A(c.url.c_str());
    EXPECT_EQ(nullptr, info);
  }
}

TEST_F(RelayInformation, MalformedCataloguesFail) {
  const std::string product = ProductLine(kScanner);
  // Cases that begin with the good product line put the fault in the component line alone. The NUL
  // case gives its length, 8 letters, the NUL and the x making 10, because a plain literal would
  // end at the NUL and become a valid name.
  const std::string cases[] = {
      ComponentLine(kMorl, "m.zip") + product,               // component before any product
      "product 1 2 3\n",                                     // too few numbers
      "product 1 256 1 -1 -1 -1 11 0 2580 0 extra\n",        // text after a product
      "product 1 256 1 -1 -1 -1 11 0 -5 0\n",                // negative version
      "product 1 x 1 -1 -1 -1 11 0 2580 0\n",                // not a number
      "product 99999999999 256 1 -1 -1 -1 11 0 2580 0\n",    // out of 32-bit range
      product + "component 3 4 1 -1 -1 -1 1 0 0 0\n",        // no package file
      product + ComponentLine(kMorl, "/etc/passwd"),         // absolute package path
      product + ComponentLine(kMorl, "p/.."),                // not a file name
      product + ComponentLine(kMorl, "../outside.zip"),      // above the source directory
      product + ComponentLine(kMorl, "p/../../etc/passwd"),  // the same, further in
      "thing 1 2\n",                                         // unknown keyword
      // A NUL ends the name as a path: two such names would share one file.
      product + ComponentLine(kMorl, std::string("morl.zip\0x", 10)),
      "product 1 256 1 -1 -1 -1 11 \v-1 2580 0\n",  // white space and a sign
      "product 1 256 \f1 -1 -1 -1 11 0 2580 0\n",   // white space before a field
  };
  Context context(m_repo.path());
  for (const std::string& text : cases) {
    // One context serves all cases while the file changes under it, so each call has to read the
    // catalogue anew.
    WriteFile(m_source / "catalog.txt", text);
    VURRELAY_Product request = Request(Entity(1, 256));
    VURRELAY_Source sources[] = {Source(m_sourceUrl)};
    VURRELAY_Information* info = nullptr;
    EXPECT_EQ(VURRELAY_STATUS_BAD_CATALOG,
              VURRELAY_GetInformation(context.get(), &request, 1, sources, 1, &info))
        << text;
    EXPECT_EQ(nullptr, info);
  }
}

TEST_F(RelayInformation, BadArguments) {
  Context context(m_repo.path());
  VURRELAY_Information* info = nullptr;
  VURRELAY_Source sources[] = {Source(m_sourceUrl)};
  EXPECT_LE(VURRELAY_GetInformation(context.get(), nullptr, 2, sources, 1, &info), 0);
  VURRELAY_Product broken{Entity(1, 256), nullptr, 3};
  EXPECT_LE(VURRELAY_GetInformation(context.get(), &broken, 1, sources, 1, &info), 0);
  // From here on the request count is 0, which is valid by itself, so the refusal must come from
  // the other argument: null sources with the count 1, a null context, or nowhere to put the
  // result. Just the sign of the status is checked, not its value.
  EXPECT_LE(VURRELAY_GetInformation(context.get(), &broken, 0, nullptr, 1, &info), 0);
  EXPECT_LE(VURRELAY_GetInformation(nullptr, &broken, 0, sources, 1, &info), 0);
  EXPECT_LE(VURRELAY_GetInformation(context.get(), &broken, 0, sources, 1, nullptr), 0);
  EXPECT_EQ(nullptr, info);
}
