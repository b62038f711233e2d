// The library works in a host process that did not load libcrypto itself: loaded with
// dlopen and called through its exported C names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

TEST(copy_dedup_Loading, DlopenIntoHostWithoutLibcrypto) {
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the process.
  // The test stops here otherwise, since the later check would prove nothing.
  ASSERT_EQ(::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "this host must not have libcrypto loaded already";
  // RTLD_NOW resolves function symbols at once, so an unresolved one fails here with a dlerror
  // text and not at the first call.
  void* lib = ::dlopen(COPY_DEDUP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();

  using QueryFn =
      std::uint32_t (*)(const char*, const unsigned char*, const unsigned char*, std::uint64_t,
                        const char*, std::uint64_t, std::uint64_t*, char*);
  // dlsym knows no types, so QueryFn has to be kept in step with the exported signature by hand.
  auto query = reinterpret_cast<QueryFn>(::dlsym(lib, "query_copy_file"));
  auto version = static_cast<const std::uint32_t*>(::dlsym(lib, "_lib_version"));
  ASSERT_NE(query, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(*version, 1u);

  dedup_test::Key key;
  key.label = "loaded";
  // The digest is computed in a child process, which leaves the libraries loaded in this one
  // unchanged.
  const std::string expected = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);
  dedup_test::TempDir dir;
  char name[46];
  std::uint64_t size = sizeof name;
  EXPECT_EQ(query(dir.prefix().c_str(), key.hash1.data(), key.hash2.data(), key.kind,
                  key.label.c_str(), 5, &size, name),
            COPY_DEDUP_NO_COPY);
  EXPECT_EQ(std::string(name), expected);
  // A successful RTLD_NOLOAD call still takes a reference, hence the dlclose below.
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(crypto, nullptr) << "libcrypto came in with the library";
  if (crypto) ::dlclose(crypto);
  ::dlclose(lib);
}

}  // namespace
