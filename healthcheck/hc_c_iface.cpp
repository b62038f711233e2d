// The C entry points that the host calls; each reaches the engine through its singleton.
#include "healthcheck.h"

extern "C" int InitHCEngine(void) { return Singleton<HCEngine>::GetInstance().InitHCEngine(); }

extern "C" void FiniHCEngine(void) { Singleton<HCEngine>::GetInstance().FiniHCEngine(); }

extern "C" void DoHealthCheck(void) { Singleton<HCEngine>::GetInstance().SignalDoHCThread(); }
