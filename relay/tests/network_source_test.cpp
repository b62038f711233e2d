// Network sources end to end through the C interface: sources published by the
// real vurrelay-publish, served by the network lab's real servers (nginx over
// HTTP and HTTPS, tinyproxy, microsocks and the quirk server), copied into real
// repositories.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/attacker.h"
#include "testing/net_lab.h"
#include "testing/wait.h"
#include "trust_fixture.h"

namespace relaytest {
namespace {

using Clock = std::chrono::steady_clock;

// Copies and lists signed sources over real connections and checks statuses, files, events and the
// servers' own request logs. SetUp makes keys, a published source, the servers and the relay's
// configuration, in that order, since each step needs the ones before. Run makes a new context for
// each call, so what one copy leaves to the next is what lies in the repository: packages, the
// serials seen and unfinished parts. Tests interrupt or spoil a transfer through the quirk server
// or by editing the served folder, then copy again and read from the logs which bytes were asked
// for.
constexpr size_t kPackageSize = 700 * 1024 + 13;

// Every file below path (recursively), as paths.
void Files(const std::string& path, std::vector<std::string>* found) {
  DIR* dir = opendir(path.c_str());
  // A folder that does not exist yields no files, so a repository that a refused call never made
  // can be searched as well.
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is listed as a path and never walked
    // into; the search can't leave the tree or go round in circles.
    if (lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Files(child, found);
    else
      found->push_back(child);
  }
  closedir(dir);
}

// One event with the moment it came.
struct TimedEvent {
  int type;
  uint64_t total;
  uint64_t finished;
  Clock::time_point at;
};

// Records the events of a context; `answer` (when set) decides each answer.
struct Recorder {
  std::vector<TimedEvent> events;
  std::function<bool(const TimedEvent&)> answer;

  void Subscribe(VURRELAY_Context context) {
    // The context keeps this object's address for its callbacks, so a Recorder must stay where it
    // is until the context is gone. Run ensures that by taking a pointer to one its caller owns.
    for (int type = 0; type < VURRELAY_EVENT_COUNT; ++type)
      VURRELAY_SubscribeEvent(context, static_cast<VURRELAY_EventType>(type), &Recorder::Call,
                              this);
  }
  static int Call(VURRELAY_EventType type, VURRELAY_EventMessage* message, void* user) {
    auto* self = static_cast<Recorder*>(user);
    TimedEvent event{static_cast<int>(type), message ? message->total : 0,
                     message ? message->finished : 0, Clock::now()};
    // Recorded before it is answered, so the event at which a test cancels is in the list too. The
    // return value 1 lets the copy go on and 0 cancels it; without an answer function it goes on.
    self->events.push_back(event);
    return !self->answer || self->answer(event) ? 1 : 0;
  }
  std::vector<TimedEvent> OfType(int type) const {
    std::vector<TimedEvent> found;
    for (const TimedEvent& e : events)
      if (e.type == type) found.push_back(e);
    return found;
  }
};

class RelayNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_NET_LAB();
    m_root = m_scratch / "root";
    MakeDirs(m_root);
    MakeDirs(m_scratch / "keys");
    // Only the publisher's key goes into the configuration below. The stranger's key makes
    // signatures that are well formed but not accepted.
    m_publisher = MakeKeyPair(m_scratch / "keys", "publisher");
    m_stranger = MakeKeyPair(m_scratch / "keys", "stranger");
    m_package = KxaTesting::PatternBytes(kPackageSize, 7);
    AddSource("src", m_package);
    m_lab = std::make_unique<KxaTesting::NetLab>(m_root);
    m_config = m_scratch / "config";
    MakeConfig(m_config, {m_publisher});
    WriteFile(m_config + "/ca.pem", ReadFile(m_lab->CaPath()));
    chmod((m_config + "/ca.pem").c_str(), 0644);
    // Short limits keep the tests of dead and stalled servers quick. A test that needs other
    // values writes the file again before its next copy.
    SetRelayConf("connect_timeout=2\nstall_timeout=1\nretries=1\n");
    m_configDirectory = std::make_unique<ConfigDirectory>(m_config);
  }

  void SetRelayConf(const std::string& text) {
    WriteFile(m_config + "/relay.conf", text);
    chmod((m_config + "/relay.conf").c_str(), 0644);
  }

  // "<root>/<name>/": the product of SourceProduct() with one component
  // (3, 4, version 7) whose package "pkg.zip" holds bytes, published with key
  // (the publisher's when null); extra lines go into the catalogue first.
  void AddSource(const std::string& name, const std::string& bytes, const KeyPair* key = nullptr,
                 const std::string& extra = "") {
    const std::string folder = m_root + "/" + name;
    MakeDirs(folder);
    WriteFile(folder + "/pkg.zip", bytes);
    WriteFile(folder + "/catalog.txt", "# network source\n" + extra + ProductLine(SourceProduct()) +
                                           ComponentLine(Component(), "pkg.zip"));
    // Publishing comes last because the signature covers the catalogue's bytes. A test that edits
    // the catalogue afterwards must publish or sign again, unless the broken signature is what it
    // wants to show.
    Publish(folder, (key ? *key : m_publisher).privatePath);
  }

  // Signs "<root>/<name>/catalog.txt" as it is, with the openssl program.
  void AddSigned(const std::string& name) {
    const std::string folder = m_root + "/" + name;
    // Unlike Publish this adds neither size and digest nor a serial to the catalogue. It gives a
    // source with a valid signature whose packages are unlisted.
    const auto signedBy =
        RunOpenssl({"pkeyutl", "-sign", "-inkey", m_publisher.privatePath, "-rawin", "-in",
                    folder + "/catalog.txt", "-out", folder + "/catalog.txt.sig"});
    ASSERT_TRUE(signedBy.exited && signedBy.exitCode == 0) << signedBy.err;
  }

  static VURRELAY_EntityItem Component() { return Entity(3, 4, -1, -1, -1, -1, 7); }

  std::string Repo(const std::string& name) const { return m_scratch / ("repo-" + name); }

  // Copies (or lists) the product from the sources into the repository.
  VURRELAY_Status Run(const std::string& repository, const std::vector<std::wstring>& urls,
                      bool copy, VURRELAY_Proxy* proxy = nullptr, Recorder* recorder = nullptr,
                      const std::function<void(VURRELAY_Context)>& options = nullptr) {
    Context context(repository);
    if (recorder != nullptr) recorder->Subscribe(context.get());
    // Options are set on the open context before the call that they must govern, and they end with
    // it; a test passes them again for each copy.
    if (options) options(context.get());
    std::vector<VURRELAY_Source> sources;
    for (const std::wstring& url : urls) {
      sources.push_back(Source(url));
      sources.back().proxy = proxy;
    }
    VURRELAY_Product request = Request(SourceProduct());
    Information info;
    const VURRELAY_Status status =
        copy ? VURRELAY_Duplicate(context.get(), &request, 1, sources.data(), sources.size(),
                                  info.out())
             : VURRELAY_GetInformation(context.get(), &request, 1, sources.data(), sources.size(),
                                       info.out());
    if (status > 0) {
      EXPECT_EQ(1u, info->productCount);
      // EXPECT does not stop the test, so the count is checked again before the first product is
      // read.
      if (info->productCount == 1) {
        EXPECT_EQ(1u, info->products[0].componentCount);
      }
    }
    return status;
  }

  VURRELAY_Status Copy(const std::string& repository, const std::vector<std::wstring>& urls,
                       VURRELAY_Proxy* proxy = nullptr, Recorder* recorder = nullptr,
                       const std::function<void(VURRELAY_Context)>& options = nullptr) {
    return Run(repository, urls, true, proxy, recorder, options);
  }

  // The part files the repository's "partial/" holds.
  static std::vector<std::string> Parts(const std::string& repository) {
    return List(repository + "/partial");
  }
  static std::string OnlyPart(const std::string& repository) {
    const std::vector<std::string> parts = Parts(repository);
    EXPECT_EQ(1u, parts.size());
    // The count is only expected, not asserted, so a missing part gives an empty string and the
    // caller's comparison fails instead of reading past the list.
    return parts.empty() ? std::string() : ReadFile(repository + "/partial/" + parts[0]);
  }

  // The requests of a log for one path, waiting for at least atLeast.
  std::vector<KxaTesting::NetLabRequest> Requests(bool quirk, const std::string& path,
                                                  size_t atLeast = 1) const {
    std::vector<KxaTesting::NetLabRequest> found;
    // A server may write its log line after the client has its answer, hence the polling. Each
    // round starts from an empty list, or entries would be counted twice. When time runs out the
    // entries found so far are returned, so callers check the size themselves. The log covers the
    // whole test, with requests of earlier copies included.
    KxaTesting::WaitUntil(
        [&] {
          found.clear();
          for (auto& r : quirk ? m_lab->QuirkLog() : m_lab->AccessLog())
            if (r.path == path) found.push_back(r);
          return found.size() >= atLeast;
        },
        5000, 20);
    return found;
  }

  std::wstring Http(const std::string& path) const { return W(m_lab->HttpUrl(path)); }
  std::wstring Quirk(const std::string& path) const { return W(m_lab->QuirkUrl(path)); }

  // Declared first and so destroyed last: the configuration and the servers are gone before the
  // folder they work in is removed.
  TempDir m_scratch{"relay_network"};
  std::string m_root, m_config, m_package;
  KeyPair m_publisher, m_stranger;
  std::unique_ptr<KxaTesting::NetLab> m_lab;
  std::unique_ptr<ConfigDirectory> m_configDirectory;
};

// A proxy record over strings that outlive it.
struct ProxyRecord {
  std::wstring host = L"127.0.0.1", user, password;
  VURRELAY_Proxy record{};
  VURRELAY_Proxy* Make(uint32_t type, int port) {
    // The record points into the strings of this object. Set host, user and password before
    // calling Make, and keep the object alive and unchanged while the record is used. An empty
    // user or password becomes null, meaning none. The cases below use type 0 for the HTTP proxy
    // and 1 for SOCKS5.
    record = VURRELAY_Proxy{};
    record.type = type;
    record.host = const_cast<wchar_t*>(host.c_str());
    record.port = static_cast<uint16_t>(port);
    record.user = user.empty() ? nullptr : const_cast<wchar_t*>(user.c_str());
    record.password = password.empty() ? nullptr : const_cast<wchar_t*>(password.c_str());
    return &record;
  }
};

TEST_F(RelayNetwork, ListsAndCopiesOverEachTransportAndProxy) {
  struct Case {
    const char* name;
    std::wstring url;
    int proxyType;  // -1: none
    int proxyPort;
    std::string user, password;
  };
  // The source's URL is given both with and without a slash at its end; the two forms must lead to
  // the same folder.
  const Case cases[] = {
      {"http", Http("src"), -1, 0, "", ""},
      {"https", W(m_lab->HttpsUrl("src/")), -1, 0, "", ""},
      {"http-proxy-get", Http("src"), 0, m_lab->HttpProxyPort(), m_lab->HttpProxyUser(),
       m_lab->HttpProxyPassword()},
      {"http-proxy-connect", W(m_lab->HttpsUrl("src")), 0, m_lab->HttpProxyPort(),
       m_lab->HttpProxyUser(), m_lab->HttpProxyPassword()},
      {"socks5-http", Http("src"), 1, m_lab->SocksPort(), m_lab->SocksUser(),
       m_lab->SocksPassword()},
      {"socks5-https", W(m_lab->HttpsUrl("src")), 1, m_lab->SocksPort(), m_lab->SocksUser(),
       m_lab->SocksPassword()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRecord proxy;
    proxy.user = W(c.user);
    proxy.password = W(c.password);
    VURRELAY_Proxy* record = c.proxyType < 0 ? nullptr : proxy.Make(c.proxyType, c.proxyPort);
    const std::string repository = Repo(c.name);
    // The list runs first on the same repository and must not get in the way of the copy. It also
    // makes the first of the two catalogue requests compared at the end.
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Run(repository, {c.url}, false, record));
    Recorder recorder;
    ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {c.url}, record, &recorder));
    EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
    EXPECT_TRUE(Parts(repository).empty());
    EXPECT_NE(std::string::npos, ReadFile(repository + "/catalog.txt").find("pkg.zip"));
    // "downloadbegin" with the listed size, "progress" up to it, "downloadend".
    const auto begins = recorder.OfType(VURRELAY_EVENT_DOWNLOADBEGIN);
    const auto progress = recorder.OfType(VURRELAY_EVENT_PROGRESS);
    const auto ends = recorder.OfType(VURRELAY_EVENT_DOWNLOADEND);
    ASSERT_EQ(1u, begins.size());
    EXPECT_EQ(kPackageSize, begins[0].total);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(kPackageSize, progress.back().finished);
    uint64_t last = 0;
    for (const TimedEvent& e : progress) {
      // Both values are unsigned, so a count that went backwards would wrap to a huge difference
      // and fail here as well.
      EXPECT_LE(e.finished - last, 64u * 1024) << "progress at least every 64 KiB";
      last = e.finished;
    }
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(kPackageSize, ends[0].finished);
  }
  // The first copy fetched its package over the connection of its catalogue
  // (the list before it had one of its own).
  const auto direct = Requests(false, "/src/pkg.zip");
  // Later cases ask for the same paths through their proxies, so only the front of each list
  // belongs to the plain HTTP case: entry 0 is its list, entry 1 its copy. The package must share
  // the connection of entry 1.
  const auto catalogue = Requests(false, "/src/catalog.txt", 2);
  ASSERT_FALSE(direct.empty());
  ASSERT_GE(catalogue.size(), 2u);
  EXPECT_NE(catalogue[0].connection, catalogue[1].connection);
  EXPECT_EQ(catalogue[1].connection, direct.front().connection);
}

TEST_F(RelayNetwork, ProxyAndCertificateFailuresAreRefusedUnlessAllowed) {
  const std::string secret = "s3cr3t-Proxy-Pass";
  struct Case {
    const char* name;
    std::wstring url;
    int proxyType;
    int proxyPort;
    std::string user;
    int64_t httpsLevel;
    VURRELAY_Status expected;
  };
  // Level 15 has all four low bits set. Clearing bit 4 gives 11 and lets an unknown authority
  // pass, clearing bit 8 gives 7 and lets a wrong host name pass. Each certificate fault appears
  // once refused and once allowed, which shows that its own bit decides.
  const Case cases[] = {
      {"http-proxy-wrong-password", Http("src"), 0, m_lab->HttpProxyPort(), m_lab->HttpProxyUser(),
       15, VURRELAY_STATUS_PROXY_FAILED},
      {"connect-proxy-wrong-password", W(m_lab->HttpsUrl("src")), 0, m_lab->HttpProxyPort(),
       m_lab->HttpProxyUser(), 15, VURRELAY_STATUS_PROXY_FAILED},
      {"socks-wrong-password", Http("src"), 1, m_lab->SocksPort(), m_lab->SocksUser(), 15,
       VURRELAY_STATUS_PROXY_FAILED},
      {"unknown-ca", W("https://localhost:" + std::to_string(m_lab->HttpsUnknownCaPort()) + "/src"),
       -1, 0, "", 15, VURRELAY_STATUS_UNTRUSTED_CERTIFICATE},
      {"unknown-ca-allowed",
       W("https://localhost:" + std::to_string(m_lab->HttpsUnknownCaPort()) + "/src"), -1, 0, "",
       15 & ~4, VURRELAY_STATUS_SUCCESS},
      {"wrong-host", W("https://localhost:" + std::to_string(m_lab->HttpsWrongHostPort()) + "/src"),
       -1, 0, "", 15, VURRELAY_STATUS_HOST_MISMATCH},
      {"wrong-host-allowed",
       W("https://localhost:" + std::to_string(m_lab->HttpsWrongHostPort()) + "/src"), -1, 0, "",
       15 & ~8, VURRELAY_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRecord proxy;
    proxy.user = W(c.user);
    // The refused password is also the text searched for below, so the test covers the case where
    // an error message would be most likely to quote it.
    proxy.password = W(secret);
    VURRELAY_Proxy* record = c.proxyType < 0 ? nullptr : proxy.Make(c.proxyType, c.proxyPort);
    const std::string repository = Repo(c.name);
    const auto level = [&](VURRELAY_Context context) {
      VURRELAY_SetOption(context, VURRELAY_OPTION_HTTPSLEVEL, c.httpsLevel);
    };
    StderrCapture capture;
    const VURRELAY_Status listed = Run(repository, {c.url}, false, record, nullptr, level);
    const VURRELAY_Status copied = Copy(repository, {c.url}, record, nullptr, level);
    const std::string errors = capture.Stop();
    EXPECT_EQ(c.expected, listed) << StatusText(listed);
    EXPECT_EQ(c.expected, copied) << StatusText(copied);
    // Ties the package to the status in both directions: there after a success, absent after a
    // refusal.
    EXPECT_EQ(c.expected > 0, Exists(repository + "/packages/pkg.zip"));
    if (c.expected <= 0) {
      EXPECT_NE(std::string::npos, errors.find("vurrelay: ")) << errors;
    }
    EXPECT_EQ(std::string::npos, errors.find(secret)) << errors;
    // Looks through each file the repository holds, dot files and part files included, as a
    // password could end up in any of them.
    std::vector<std::string> files;
    Files(repository, &files);
    for (const std::string& file : files)
      EXPECT_EQ(std::string::npos, ReadFile(file).find(secret)) << file;
  }
}

TEST_F(RelayNetwork, CredentialsOfTheSourceUrlStayOutOfTheRepositoryAndTheLog) {
  const std::string secret = "url-Secret-9";
  const std::wstring url =
      W("http://reader:" + secret + "@127.0.0.1:" + std::to_string(m_lab->HttpPort()) + "/src");
  const std::string repository = Repo("credentials");
  StderrCapture capture;
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {url}));
  // A failure names the URL too: the missing package of another catalogue.
  AddSource("gone", m_package);
  // Removed after publishing, so the catalogue still passes its checks and the failure comes from
  // the package request, whose URL carries the password.
  unlink((m_root + "/gone/pkg.zip").c_str());
  const std::wstring gone =
      W("http://reader:" + secret + "@127.0.0.1:" + std::to_string(m_lab->HttpPort()) + "/gone");
  EXPECT_EQ(VURRELAY_STATUS_HTTP_ERROR, Copy(Repo("credentials-gone"), {gone}));
  const std::string errors = capture.Stop();
  // Proves that the message does name the source; without this, finding no password could simply
  // mean that nothing was printed.
  EXPECT_NE(std::string::npos, errors.find("127.0.0.1")) << errors;
  EXPECT_EQ(std::string::npos, errors.find(secret)) << errors;
  // Serials are kept by source, so the source's address has to be stored. The search below makes
  // sure that it was stored without the user's password.
  EXPECT_NE(std::string::npos, ReadFile(repository + "/.vurrelay.serials").find("127.0.0.1"));
  for (const std::string& repo : {repository, Repo("credentials-gone")}) {
    std::vector<std::string> files;
    Files(repo, &files);
    for (const std::string& file : files)
      EXPECT_EQ(std::string::npos, ReadFile(file).find(secret)) << file;
  }
}

TEST_F(RelayNetwork, TamperedOrUntrustedSourcesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> spoil;
    VURRELAY_Status expected;
  };
  const std::string other = KxaTesting::PatternBytes(kPackageSize, 99);
  // Each case breaks one thing and leaves the rest valid. The other package has the same length,
  // so only its digest differs; the appended line is a mere comment, yet the signature no longer
  // fits. The expired catalogue is published again after the edit, so that its date and not its
  // signature is at fault.
  const Case cases[] = {
      {"package", [&](const std::string& f) { WriteFile(f + "/pkg.zip", other); },
       VURRELAY_STATUS_PACKAGE_MISMATCH},
      {"catalogue",
       [&](const std::string& f) {
         WriteFile(f + "/catalog.txt", ReadFile(f + "/catalog.txt") + "# appended\n");
       },
       VURRELAY_STATUS_UNSIGNED_CATALOG},
      {"signature",
       [&](const std::string& f) {
         std::string sig = ReadFile(f + "/catalog.txt.sig");
         sig[10] = static_cast<char>(sig[10] ^ 1);
         WriteFile(f + "/catalog.txt.sig", sig);
       },
       VURRELAY_STATUS_UNSIGNED_CATALOG},
      {"no-signature", [&](const std::string& f) { unlink((f + "/catalog.txt.sig").c_str()); },
       VURRELAY_STATUS_UNSIGNED_CATALOG},
      {"untrusted-key", [&](const std::string& f) { Publish(f, m_stranger.privatePath); },
       VURRELAY_STATUS_UNSIGNED_CATALOG},
      {"expired",
       [&](const std::string& f) {
         WriteFile(f + "/catalog.txt", "expires 1000\n" + ReadFile(f + "/catalog.txt"));
         Publish(f, m_publisher.privatePath);
       },
       VURRELAY_STATUS_EXPIRED_CATALOG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSource(c.name, m_package);
    c.spoil(m_root + "/" + c.name);
    const std::string repository = Repo(c.name);
    EXPECT_EQ(c.expected, Copy(repository, {Http(c.name)}));
    EXPECT_FALSE(Exists(repository + "/packages/pkg.zip"));
    EXPECT_TRUE(Parts(repository).empty()) << "a part that failed its check is removed";
    // A good second source offering the same component answers instead.
    AddSource(std::string(c.name) + "-good", m_package);
    // Uses the repository that has just refused the spoilt source, so this also shows that a
    // refusal leaves nothing behind that blocks a later copy.
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              Copy(repository, {Http(c.name), Http(std::string(c.name) + "-good")}));
    EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  }
  // Unlisted packages are refused under bit 2 and taken when it is clear.
  AddSource("unlisted", m_package);
  // Replaces the published catalogue with one that has a serial but no size or digest for the
  // package. It needs a new signature, or the refusal would be for the signature instead.
  WriteFile(m_root + "/unlisted/catalog.txt",
            "serial 5\n" + ProductLine(SourceProduct()) + ComponentLine(Component(), "pkg.zip"));
  AddSigned("unlisted");
  EXPECT_EQ(VURRELAY_STATUS_PACKAGE_UNLISTED, Copy(Repo("unlisted"), {Http("unlisted")}));
  const auto unlisted = [](VURRELAY_Context c) {
    VURRELAY_SetOption(c, VURRELAY_OPTION_HTTPSLEVEL, 15 & ~2);
  };
  // A part of an unlisted package is continued only from the source it came from.
  EXPECT_EQ(VURRELAY_STATUS_TRANSFER_FAILED,
            Copy(Repo("unlisted"), {Quirk("cut/5000/unlisted")}, nullptr, nullptr, unlisted));
  // The part comes from the quirk server's URL. With no digest to check the joined file against,
  // bytes of two sources must not be mixed, so the next copy, from another URL, has to start at
  // the first byte.
  EXPECT_EQ(5000u, OnlyPart(Repo("unlisted")).size());
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
            Copy(Repo("unlisted"), {Http("unlisted")}, nullptr, nullptr, unlisted));
  EXPECT_TRUE(ReadFile(Repo("unlisted") + "/packages/pkg.zip") == m_package);
  const auto fetched = Requests(false, "/unlisted/pkg.zip");
  ASSERT_EQ(1u, fetched.size());
  // An empty range means the whole package was asked for. The single entry also covers the copy
  // refused as unlisted: it never requested the package.
  EXPECT_EQ("", fetched[0].range);
}

TEST_F(RelayNetwork, LowerSerialThanTheOneHeldIsRefused) {
  const std::string folder = m_root + "/src";
  // Catalogue and signature are saved as a pair. Put back later they still fit each other, so
  // nothing but the lower serial can cause the refusal.
  const std::string oldCatalogue = ReadFile(folder + "/catalog.txt");
  const std::string oldSignature = ReadFile(folder + "/catalog.txt.sig");
  Publish(folder, m_publisher.privatePath);  // serial 2
  const std::string repository = Repo("serial");
  // This copy makes the repository remember serial 2 for the source; without it the old catalogue
  // would be accepted as the first one seen.
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Http("src")}));
  WriteFile(folder + "/catalog.txt", oldCatalogue);
  WriteFile(folder + "/catalog.txt.sig", oldSignature);
  EXPECT_EQ(VURRELAY_STATUS_OLD_CATALOG, Run(repository, {Http("src")}, false));
  EXPECT_EQ(VURRELAY_STATUS_OLD_CATALOG, Copy(repository, {Http("src")}));
}

TEST_F(RelayNetwork, CutTransferResumesWhereItStopped) {
  // Near the start, just past a whole number of KiB, and one byte before the end: 1000, 307201 and
  // 716812 of 716813 bytes.
  const size_t offsets[] = {1000, 300 * 1024 + 1, kPackageSize - 1};
  for (const size_t offset : offsets) {
    SCOPED_TRACE(offset);
    const std::string repository = Repo("cut-" + std::to_string(offset));
    const std::string cut = "cut/" + std::to_string(offset) + "/src";
    EXPECT_EQ(VURRELAY_STATUS_TRANSFER_FAILED, Copy(repository, {Quirk(cut)}));
    EXPECT_FALSE(Exists(repository + "/packages/pkg.zip"));
    // The part must be an exact beginning of the package, since the next copy appends to it
    // without fetching those bytes again.
    EXPECT_TRUE(OnlyPart(repository) == m_package.substr(0, offset));

    Recorder recorder;
    ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Http("src")}, nullptr, &recorder));
    EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
    EXPECT_TRUE(Parts(repository).empty());
    const auto requests = Requests(false, "/src/pkg.zip", 1);
    ASSERT_FALSE(requests.empty());
    // The rounds share one log, so the newest entry is the one to read. The part came from another
    // URL, but the package is listed with its digest, so any source may continue it. For the
    // offset 1000 the server sends 715813 bytes, while "progress" still counts up to the full
    // size.
    EXPECT_EQ("bytes=" + std::to_string(offset) + "-", requests.back().range);
    EXPECT_EQ(206, requests.back().status);
    EXPECT_EQ(static_cast<long long>(kPackageSize - offset), requests.back().bytes);
    ASSERT_FALSE(recorder.OfType(VURRELAY_EVENT_PROGRESS).empty());
    EXPECT_EQ(kPackageSize, recorder.OfType(VURRELAY_EVENT_PROGRESS).back().finished);
  }
}

TEST_F(RelayNetwork, WholeAnswerToARangeRequestStartsThePartAgain) {
  const std::string repository = Repo("norange");
  EXPECT_EQ(VURRELAY_STATUS_TRANSFER_FAILED, Copy(repository, {Quirk("cut/5000/src")}));
  ASSERT_EQ(5000u, OnlyPart(repository).size());
  // This server ignores the range and answers 200 with the whole package. The 5000 bytes held must
  // be dropped first; appending would give 721813 bytes and a wrong digest.
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Quirk("norange/src")}));
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  const auto requests = Requests(true, "/norange/src/pkg.zip");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("bytes=5000-", requests[0].range);
  EXPECT_EQ(200, requests[0].status);
}

TEST_F(RelayNetwork, StalledOrDeadSourceFailsOverToTheNext) {
  AddSource("mirror", m_package);
  const std::wstring dead = W("http://127.0.0.1:" + std::to_string(m_lab->DeadPort()) + "/src");
  // Dead first source: its catalogue cannot be fetched, the second answers.
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Run(Repo("dead"), {dead, Http("mirror")}, false));
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy(Repo("dead"), {dead, Http("mirror")}));
  EXPECT_TRUE(ReadFile(Repo("dead") + "/packages/pkg.zip") == m_package);
  // Alone it is no empty success.
  EXPECT_EQ(VURRELAY_STATUS_CONNECT_FAILED, Run(Repo("dead-alone"), {dead}, false));

  // A source that sends 100000 bytes of an answer, then nothing on that
  // connection: the package's first try (on the catalogue's connection) gets
  // nothing, the second 100000 bytes; then the mirror continues the part.
  SetRelayConf("connect_timeout=1\nstall_timeout=1\nretries=2\n");
  const std::string repository = Repo("stall");
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS,
            Copy(repository, {Quirk("stallafter/100000/src"), Http("mirror")}));
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  const auto stalled = Requests(true, "/stallafter/100000/src/pkg.zip", 1);
  ASSERT_FALSE(stalled.empty());
  // The mirror's package was asked for twice in this test, first by the copy with the dead source
  // and now by this one, so the last entry is the continued part. It has 716813 - 100000 = 616813
  // bytes left to send.
  const auto mirror = Requests(false, "/mirror/pkg.zip", 2);
  ASSERT_EQ(2u, mirror.size());
  EXPECT_EQ("bytes=100000-", mirror.back().range) << "the mirror continued the stalled part";
  EXPECT_EQ(static_cast<long long>(kPackageSize - 100000), mirror.back().bytes);
}

TEST_F(RelayNetwork, BusySourceIsWaitedForOnce) {
  const std::string repository = Repo("busy");
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Quirk("busy/1/1/src")}));
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  const auto requests = Requests(true, "/busy/1/1/src/pkg.zip", 2);
  // Exactly two entries: the refusal with 429 and one more try that succeeds. Busy answers that go
  // on after that are not waited out, as the last check shows.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(429, requests[0].status);
  EXPECT_EQ(200, requests[1].status);
  // Busy beyond the one wait: the call fails over, here to nothing.
  EXPECT_EQ(VURRELAY_STATUS_SOURCE_BUSY, Copy(Repo("busy-long"), {Quirk("busy/1/5/src")}));
}

TEST_F(RelayNetwork, BandwidthLimitHoldsForNetworkCopies) {
  constexpr size_t kSize = 20 * 1024 * 1024;
  constexpr int64_t kRate = 10 * 1024 * 1024;
  AddSource("big", KxaTesting::PatternBytes(kSize, 3));
  Recorder recorder;
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS,
            Copy(Repo("big"), {Http("big")}, nullptr, &recorder, [](VURRELAY_Context c) {
              VURRELAY_SetOption(c, VURRELAY_OPTION_MAXBANDWIDTH, kRate);
            }));
  const auto progress = recorder.OfType(VURRELAY_EVENT_PROGRESS);
  ASSERT_GT(progress.size(), 10u);
  ASSERT_EQ(kSize, progress.back().finished);
  const auto start = recorder.OfType(VURRELAY_EVENT_DOWNLOADBEGIN).at(0).at;
  // Measured from "downloadbegin" to the last "progress", so connecting and fetching the catalogue
  // don't count. 20 MiB at 10 MiB a second should take about two seconds; an average between 9 and
  // 11 MiB a second passes.
  const double seconds = std::chrono::duration<double>(progress.back().at - start).count();
  const double average = static_cast<double>(kSize) / seconds;
  EXPECT_NEAR(static_cast<double>(kRate), average, 0.1 * kRate);
  // No one-second window carries more than 1.5 times the limit.
  for (size_t i = 0; i < progress.size(); ++i) {
    size_t j = i;
    while (j + 1 < progress.size() &&
           progress[j + 1].at - progress[i].at <= std::chrono::seconds(1))
      ++j;
    // The bytes reported by event i belong to its window, so the count starts from the event
    // before it, or from 0 for the first. With this rate a window may hold at most 15 MiB.
    const uint64_t before = i == 0 ? 0 : progress[i - 1].finished;
    EXPECT_LE(progress[j].finished - before, static_cast<uint64_t>(1.5 * kRate)) << i;
  }
}

TEST_F(RelayNetwork, CancelEndsTheTransferAndTheNextCopyResumes) {
  const std::string repository = Repo("cancel");
  Recorder recorder;
  Clock::time_point cancelledAt{};
  recorder.answer = [&](const TimedEvent& e) {
    if (e.type != VURRELAY_EVENT_PROGRESS || e.finished < 100000) return true;
    // Later events may still arrive after the first refusal, so only the first moment is kept; a
    // default time point means not cancelled yet.
    if (cancelledAt == Clock::time_point()) cancelledAt = e.at;
    return false;
  };
  // 200 KB/s: the whole package would take over three seconds.
  EXPECT_EQ(VURRELAY_STATUS_CANCELLED,
            Copy(repository, {Quirk("slow/200000/src")}, nullptr, &recorder));
  ASSERT_NE(Clock::time_point(), cancelledAt);
  EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(1));
  const std::string part = OnlyPart(repository);
  // The cancel comes at the first event at or above 100000 bytes, so the exact size isn't known
  // beforehand. The range expected below is therefore built from the part itself.
  EXPECT_GE(part.size(), 100000u);
  EXPECT_LT(part.size(), kPackageSize);
  EXPECT_TRUE(part == m_package.substr(0, part.size()));
  EXPECT_FALSE(Exists(repository + "/packages/pkg.zip"));

  ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Http("src")}));
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  const auto requests = Requests(false, "/src/pkg.zip");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("bytes=" + std::to_string(part.size()) + "-", requests.back().range);
}

TEST_F(RelayNetwork, WholePartIsCheckedWhenTheServerHasNothingMore) {
  // Cancelled at the very last progress event: the part holds everything.
  const std::string repository = Repo("whole");
  Recorder recorder;
  recorder.answer = [](const TimedEvent& e) {
    return !(e.type == VURRELAY_EVENT_PROGRESS && e.finished == kPackageSize);
  };
  EXPECT_EQ(VURRELAY_STATUS_CANCELLED, Copy(repository, {Http("src")}, nullptr, &recorder));
  ASSERT_EQ(kPackageSize, OnlyPart(repository).size());
  ASSERT_EQ(VURRELAY_STATUS_SUCCESS, Copy(repository, {Http("src")}));
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package);
  const auto requests = Requests(false, "/src/pkg.zip", 2);
  ASSERT_EQ(2u, requests.size());
  // The range would start at byte 716813, one past the last, so the server answers 416. That must
  // not count as a failure: the part is complete and only has to be checked and moved into place.
  EXPECT_EQ(416, requests.back().status);

  // A whole part that is not the package is removed, never installed.
  const std::string spoiled = Repo("whole-spoiled");
  EXPECT_EQ(VURRELAY_STATUS_CANCELLED, Copy(spoiled, {Http("src")}, nullptr, &recorder));
  const std::vector<std::string> parts = Parts(spoiled);
  ASSERT_EQ(1u, parts.size());
  // The new content has the package's size, so the server again has nothing to add and only the
  // digest can tell that the part is wrong. The part must then go, or each later copy would meet
  // it again.
  WriteFile(spoiled + "/partial/" + parts[0], KxaTesting::PatternBytes(kPackageSize, 5));
  EXPECT_EQ(VURRELAY_STATUS_PACKAGE_MISMATCH, Copy(spoiled, {Http("src")}));
  EXPECT_FALSE(Exists(spoiled + "/packages/pkg.zip"));
  EXPECT_TRUE(Parts(spoiled).empty());
}

TEST_F(RelayNetwork, BlacklistRefusesANetworkPackage) {
  MakeDirs(m_root + "/evil");
  // The ending is in capitals while the list below says "exe" after a blank, so the match must
  // ignore case and the blanks around list entries. The source is properly published, which leaves
  // the blacklist as the only reason to refuse it.
  MakeZip(m_root + "/evil/pkg.zip", {{"setup.EXE", "MZ"}});
  WriteFile(m_root + "/evil/catalog.txt",
            ProductLine(SourceProduct()) + ComponentLine(Component(), "pkg.zip"));
  Publish(m_root + "/evil", m_publisher.privatePath);
  MakeDirs(m_root + "/clean");
  MakeZip(m_root + "/clean/pkg.zip", {{"readme.txt", "fine"}});
  WriteFile(m_root + "/clean/catalog.txt",
            ProductLine(SourceProduct()) + ComponentLine(Component(), "pkg.zip"));
  Publish(m_root + "/clean", m_publisher.privatePath);
  const auto blacklist = [](VURRELAY_Context c) {
    VURRELAY_SetOption(c, VURRELAY_OPTION_ENABLE_CHECK_FILE_TYPE_BLACKLIST, 1);
    VURRELAY_SetStringOption(c, VURRELAY_OPTION_FILE_TYPE_BLACKLIST, L"dll; exe");
  };
  const std::string repository = Repo("blacklist");
  EXPECT_EQ(VURRELAY_STATUS_BLACKLISTED,
            Copy(repository, {Http("evil")}, nullptr, nullptr, blacklist));
  EXPECT_FALSE(Exists(repository + "/packages/pkg.zip"));
  EXPECT_TRUE(Parts(repository).empty());
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
            Copy(repository, {Http("evil"), Http("clean")}, nullptr, nullptr, blacklist));
  // Both sources call their package "pkg.zip", so the name proves nothing; the bytes show that the
  // second one was taken.
  EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == ReadFile(m_root + "/clean/pkg.zip"));
}

// A repository in a folder a local attacker (uid 65534) controls, with a
// "partial/" of the attacker's planted in it: when root opens the part there,
// the attacker swaps another file under the part's name, hoping that the
// name, not the file checked, is renamed into "packages/". Needs root.
TEST_F(RelayNetwork, PartialFolderOfAnotherUserIsNeverUsed) {
  KXA_SKIP_UNLESS_ATTACKER();
  // The part's name, from a copy cancelled at its start.
  const std::string probe = Repo("probe");
  Recorder cancel;
  cancel.answer = [](const TimedEvent& e) { return e.type != VURRELAY_EVENT_DOWNLOADBEGIN; };
  // Cancelling at "downloadbegin" already leaves a part file, and its name is all this copy is
  // for. The name has to be the same in any repository, because it is used below to plant a file
  // in another one.
  ASSERT_EQ(VURRELAY_STATUS_CANCELLED, Copy(probe, {Http("src")}, nullptr, &cancel));
  const std::vector<std::string> parts = Parts(probe);
  ASSERT_EQ(1u, parts.size());

  MakeDirs(m_scratch / "attacker");
  const std::string repository = m_scratch / "attacker/repo";
  const std::string partial = repository + "/partial";
  KxaTesting::MakeAttackerDir(repository);
  KxaTesting::MakeAttackerDir(partial);
  const std::string part = partial + "/" + parts[0];
  WriteFile(part, "");
  KxaTesting::GiveToAttacker(part);
  // The decoy has the package's size but other bytes, so a swap would not show in the length.
  WriteFile(partial + "/decoy", KxaTesting::PatternBytes(kPackageSize, 1234));
  KxaTesting::GiveToAttacker(partial + "/decoy");
  // Has to be running before the copy opens anything and is stopped before the results are read,
  // so no file changes during the checks.
  KxaTesting::Flipper flipper({"on-open", part, part, partial + "/decoy", "30"});
  const VURRELAY_Status status = Copy(repository, {Http("src")});
  flipper.Stop();
  EXPECT_EQ(VURRELAY_STATUS_NOT_A_REPOSITORY, status) << StatusText(status);
  if (Exists(repository + "/packages/pkg.zip")) {
    EXPECT_TRUE(ReadFile(repository + "/packages/pkg.zip") == m_package)
        << "a file nobody checked got the package's name";
  }

  // "partial" as the attacker's link to a folder of root's: never written into.
  const std::string victim = m_scratch / "victim";
  MakeDirs(victim);
  const std::string linked = m_scratch / "attacker/linked";
  KxaTesting::MakeAttackerDir(linked);
  ASSERT_EQ(0, symlink(victim.c_str(), (linked + "/partial").c_str()));
  KxaTesting::GiveToAttacker(linked + "/partial");
  EXPECT_EQ(VURRELAY_STATUS_NOT_A_REPOSITORY, Copy(linked, {Http("src")}));
  // The status alone would not show whether something was written through the link before the
  // refusal, so the target folder is checked as well.
  EXPECT_TRUE(List(victim).empty());
}

}  // namespace
}  // namespace relaytest
