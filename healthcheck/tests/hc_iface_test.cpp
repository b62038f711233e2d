// The C entry points against the library's singleton. One case per process: the engine
// is constructed (and reads the state file) by the first entry point called here.
#include "hc_host_fixture.h"

#include <dlfcn.h>

using namespace hc_test;

class hc_iface : public TempDirTest {};

TEST_F(hc_iface, EntryPointsDriveTheLibrarysEngine) {
  WriteBytes("health_state", {2, 0, 0, 0, 2, 0, 0, 0, 0, 0});
  FiniHCEngine();  // constructs the engine, reads the file, starts nothing
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  LeaveNoStateFileAtExit();
  EXPECT_EQ(engine.GetHealthState(0), 2);
  EXPECT_EQ(CountLogs("Read health state for category[0]=0x02"), 1u);
  EXPECT_EQ(CountLogs("Create DOHCThread"), 0u);

  // The host's call reaches the object the library itself uses.
  void* self = dlsym(RTLD_DEFAULT, "_ZN9SingletonI8HCEngineE11GetInstanceEv");
  ASSERT_NE(self, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(self, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libtavd_healthcheck"), std::string::npos);

  TestService s;
  engine.InitHCSrvData(0, 4, &s.record, TestProbe, nullptr);
  engine.RegisterSrv(&s.record);
  ASSERT_EQ(InitHCEngine(), 0);
  DoHealthCheck();
  ASSERT_TRUE(WaitForLog("[HealthCheck] Send out CONNECTED event for category 0"));
  ASSERT_TRUE(
      WaitUntil([&] { return !engine.IsDoHCThreadDoing() && engine.GetHealthState(0) == 1; }));
  FiniHCEngine();
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  DoHealthCheck();  // thread stopped: wakes nobody
  EXPECT_EQ(s.runs.load(), 1);
}
