// Status texts, version, context creation and options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cwchar>
#include <set>
#include <vector>

#include "relay_fixture.h"

using namespace relaytest;

TEST(RelayStatus, EveryStatusHasItsOwnShortAsciiText) {
  // Every status from success down to the last failure the header defines.
  std::vector<VURRELAY_Status> statuses;
  for (int status = VURRELAY_STATUS_SUCCESS; status >= VURRELAY_STATUS_BLACKLISTED; --status)
    statuses.push_back(status);
  std::set<std::wstring> texts;
  for (VURRELAY_Status status : statuses) {
    wchar_t buffer[64];
    wmemset(buffer, L'#', 64);
    ASSERT_GT(VURRELAY_GetStatusMessage(buffer, status), 0);
    const size_t length = wcsnlen(buffer, 64);
    ASSERT_LT(length, 64u) << status;  // terminated inside the 64 reserved characters
    EXPECT_GT(length, 0u) << status;
    for (size_t i = 0; i < length; ++i) EXPECT_LT(buffer[i], 128) << status;
    texts.insert(buffer);
  }
  EXPECT_EQ(texts.size(), statuses.size());
  EXPECT_EQ(texts.count(L"unknown status"), 0u);
}

TEST(RelayStatus, NamedTexts) {
  const struct {
    VURRELAY_Status status;
    const wchar_t* text;
  } cases[] = {{1, L"success"},
               {-4, L"out of memory"},
               {-5, L"cancelled"},
               {-2, L"not found"},
               {-6, L"not a repository"},
               {42, L"unknown status"},
               {VURRELAY_STATUS_BLACKLISTED - 1, L"unknown status"},
               {-14, L"older than the catalogue already held"},
               {-1000, L"unknown status"}};
  for (const auto& c : cases) {
    wchar_t buffer[64] = {};
    VURRELAY_GetStatusMessage(buffer, c.status);
    EXPECT_STREQ(c.text, buffer) << c.status;
  }
  EXPECT_EQ(VURRELAY_STATUS_INVALID_ARGUMENT, VURRELAY_GetStatusMessage(nullptr, 1));
}

TEST(RelayStartup, StartShutdownAndVersion) {
  EXPECT_GT(VURRELAY_Startup(nullptr), 0);
  EXPECT_GT(VURRELAY_Startup(nullptr), 0);
  VUR_Version version{9, 9, 9, 9};
  ASSERT_GT(VURRELAY_GetVersion(&version), 0);
  EXPECT_EQ(1u, version.major);
  EXPECT_LE(VURRELAY_GetVersion(nullptr), 0);
  EXPECT_GT(VURRELAY_Shutdown(), 0);
  EXPECT_GT(VURRELAY_Shutdown(), 0);
}

TEST(RelayContext, CreatesMissingDirectoriesAndAcceptsFileUrls) {
  TempDir dir;
  const std::string cases[] = {dir.path(), dir / "new", dir / "deep/er/repo", dir / "slash/",
                               "file://" + (dir / "url repo")};
  for (const std::string& path : cases) {
    VURRELAY_Context context = nullptr;
    const std::wstring wide = W(path);
    ASSERT_GT(VURRELAY_CreateContext(&context, wide.c_str()), 0) << path;
    EXPECT_NE(nullptr, context);
    VURRELAY_DestroyContext(context);
  }
  struct stat st {};
  EXPECT_EQ(0, stat((dir / "deep/er/repo").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(Exists(dir / "url repo"));
}

TEST(RelayContext, FailsForFilesAndUnusablePaths) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  const struct {
    std::string path;
    VURRELAY_Status status;
  } cases[] = {{dir / "plain", VURRELAY_STATUS_NOT_A_REPOSITORY},
               {dir / "plain/below", VURRELAY_STATUS_NOT_A_REPOSITORY},
               {"", VURRELAY_STATUS_INVALID_ARGUMENT},
               {"http://example.invalid/repo", VURRELAY_STATUS_INVALID_ARGUMENT},
               {"file://relative/dir", VURRELAY_STATUS_INVALID_ARGUMENT},
               {"/proc/self/no_such_dir", VURRELAY_STATUS_IO_ERROR}};
  for (const auto& c : cases) {
    VURRELAY_Context context = reinterpret_cast<VURRELAY_Context>(&dir);
    const std::wstring wide = W(c.path);
    EXPECT_EQ(c.status, VURRELAY_CreateContext(&context, wide.c_str())) << c.path;
    EXPECT_EQ(nullptr, context) << c.path;
  }
  VURRELAY_Context context = nullptr;
  EXPECT_LE(VURRELAY_CreateContext(&context, nullptr), 0);
  EXPECT_LE(VURRELAY_CreateContext(nullptr, L"/tmp"), 0);
}

TEST(RelayContext, AcceptsEveryOptionAndSubscription) {
  TempDir dir;
  Context context(dir.path());
  for (int id : {0, 9, 10, 11, 12, 15, 23, 77, -3})
    EXPECT_GT(VURRELAY_SetOption(context.get(), id, 5), 0) << id;
  EXPECT_GT(VURRELAY_SetStringOption(context.get(), 22, L"exe;dll"), 0);
  EXPECT_GT(VURRELAY_SetStringOption(context.get(), 22, nullptr), 0);
  EventLog log;
  for (int type = 0; type < VURRELAY_EVENT_COUNT; ++type)
    EXPECT_GT(VURRELAY_SubscribeEvent(context.get(), static_cast<VURRELAY_EventType>(type),
                                      EventLog::Callback, &log),
              0);
  EXPECT_LE(VURRELAY_SubscribeEvent(context.get(), static_cast<VURRELAY_EventType>(6),
                                    EventLog::Callback, &log),
            0);
  EXPECT_LE(VURRELAY_SetOption(nullptr, 0, 1), 0);
  EXPECT_GT(VURRELAY_DestroyContext(nullptr), 0);
  EXPECT_GT(VURRELAY_DestroyData(nullptr), 0);
}
