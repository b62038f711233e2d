// libtavd_healthcheck: health checks of the anti-malware daemon's cloud services.
//
// The daemon (the host) loads this library into its own process. It describes each
// service it depends on as a record with a probe routine, grouped into numbered
// categories, and asks the library from time to time to check them. The library runs
// the probes of a category in parallel on threads of its own, keeps one health state per
// category, sends connected / disconnected events through the host's event functions,
// tracks fail-open mode for services that keep failing, and keeps the states in the file
// "health_state" in the host's current directory.
//
// Typical host sequence:
//   HCEngine &e = Singleton<HCEngine>::GetInstance();
//   e.InitHCSrvData(0, 3, &rec, probe, nullptr);   // for every service
//   e.RegisterSrv(&rec);
//   InitHCEngine();                                 // once, after registration
//   DoHealthCheck();                                // whenever a check is due
//   FiniHCEngine();                                 // before unloading the library
//
// The host must define, with C linkage, the functions and the variable declared under
// "Host contract" below; the library leaves them undefined and they resolve from the host
// when it is loaded (link the host with -rdynamic / ENABLE_EXPORTS).
//
// The names in this header are the C interface its callers link against:
// they keep their spelling whatever the house style says.
#ifndef TAVD_HEALTHCHECK_H
#define TAVD_HEALTHCHECK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One service, owned by the host and filled through HCEngine::InitHCSrvData. The library
// keeps its address, so it must stay in place while the engine exists.
typedef struct hc_srv_data {
  // Probe routine. Runs once per check of the category, on a thread of its own, and
  // receives the address of the `service` field. It reports through `healthy` and
  // `errorString`; its return value is ignored.
  void* (*thread_start)(void*);
  uint32_t service;  // service number; bit (service % 32) in the category and fail-open masks
  uint32_t type;     // category number
  bool healthy;      // result of the last probe
  // Why the service is unhealthy: malloc'd text or null. The probe replaces it (freeing
  // the old one); the library frees it and sets null when it puts it into an event.
  char* errorString;
  // Optional veto: while it returns false the category is neither signalled nor checked.
  bool (*should_run)(void);
} hc_srv_data_t;

// Payload of a category event (16 bytes), calloc'd by the library, freed by the host
// through tavd_event_free_hc_cat_common.
typedef struct tavd_hc_cat_common_event {
  int32_t status;  // 1 connected, 2 disconnected
  char* message;   // strdup'd text, or null if the copy failed
} tavd_hc_cat_common_event;

// Fields the library writes into the host's event record (at least 32 bytes); the rest
// of the record is left as the host made it.
enum {
  HC_EVENT_OFFSET_HEADER = 0,    // 64-bit HC_EVENT_HEADER
  HC_EVENT_OFFSET_KIND = 8,      // 32-bit HC_EVENT_KIND_CAT_COMMON
  HC_EVENT_OFFSET_FREE_FN = 16,  // address of tavd_event_free_hc_cat_common
  HC_EVENT_OFFSET_PAYLOAD = 24,  // address of the tavd_hc_cat_common_event
  HC_EVENT_MIN_SIZE = 32
};
#define HC_EVENT_HEADER UINT64_C(0x0000200000040000)
#define HC_EVENT_KIND_CAT_COMMON UINT32_C(0x0004000B)  // TAVD_EVENT_MGMT_HC_CAT_COMMON

// Host health states of a category.
enum { HC_STATE_UNKNOWN = 0, HC_STATE_CONNECTED = 1, HC_STATE_DISCONNECTED = 2 };

// ---- Host contract: defined by the loading process ----
// A new event record (at least HC_EVENT_MIN_SIZE bytes) or null; called with 0.
void* tavd_event_alloc(int kind);
// 0 if the event was accepted for (later) delivery, otherwise an error number. Once the
// record is filled the host owns the payload, whatever the result.
int send_tavd_event_async(void* event);
// Drops the library's hold on a record; called exactly once after every send.
void tavd_event_release(void* event);
// Frees a tavd_hc_cat_common_event and its message; never called by the library.
void tavd_event_free_hc_cat_common(void* payload);
// Log line of level n is written (as a GLib message) only while bit n of the low byte is set.
extern unsigned int tavd_log_mask;

// ---- Entry points ----
// Obtains the engine (constructing it on first use, which reads the state file) and starts
// its health-check thread. 0, or the error number thread creation returned. A call while
// the thread already runs does nothing and returns 0.
int InitHCEngine(void);
// Stops the health-check thread if it runs; waits for a running pass to end first.
void FiniHCEngine(void);
// Asks for one check pass, carried out later on the health-check thread. Dropped when a
// pass is running or no category may be checked.
void DoHealthCheck(void);

// Library version, 1.
extern const uint32_t _lib_version;

#ifdef __cplusplus
}  // extern "C"

// Process-wide object. Only Singleton<HCEngine> exists; its GetInstance is defined and
// exported by the library alone, so host code calling it reaches the library's engine.
// The first call constructs it (other callers wait; a construction that throws is tried
// again by the next call); it is destroyed when the library is unloaded or the process ends.
template <class T>
class Singleton {
 public:
  static T& GetInstance();
};

// A category: the services judged together. Keeps the registered records (not owned), runs
// their probes in parallel and turns the results into the category's health state.
class HCCategoryBase {
 public:
  HCCategoryBase();
  virtual ~HCCategoryBase();
  HCCategoryBase(const HCCategoryBase&) = delete;
  HCCategoryBase& operator=(const HCCategoryBase&) = delete;

  // May the category be checked now.
  virtual bool ShouldRunHC() const = 0;
  // Judges the probe results of the last check (all probes have ended) and moves the
  // state: all healthy -> 1 (event only from 2), otherwise -> 2 (event only from 0 or 1).
  virtual void JudgeHealthState();
  // Hooks called by JudgeHealthState on a change; the base versions do nothing.
  virtual void GenHCEventConnected();
  virtual void GenHCEventDisconnected();

  // One check: refused (level-4 line) while another thread checks this category;
  // otherwise runs every probe on its own thread, joins them all and judges. A probe
  // whose thread cannot be created counts as unhealthy for this check.
  void DoHealthCheck();
  // Adds a record; false for null or when a service with the same bit (service % 32)
  // is registered already. Registration must be complete before checks run.
  bool RegisterSrv(hc_srv_data_t* record);
  // Level-7 debug line with the record's fields.
  void DumpSrv(const hc_srv_data_t* record) const;

  uint8_t GetHealthState() const { return m_state.load(std::memory_order_relaxed); }
  void SetHealthState(uint8_t state) { m_state.store(state, std::memory_order_relaxed); }
  uint32_t GetCategory() const { return m_category; }
  void SetCategory(uint32_t category) { m_category = category; }
  uint32_t GetRegistered() const { return m_registered; }

 protected:
  std::mutex m_lock;             // held for the whole of a check
  std::atomic<uint8_t> m_state;  // health state (HC_STATE_*)
  uint32_t m_category;
  uint32_t m_registered;                   // bit (service % 32) per registered service
  std::vector<hc_srv_data_t*> m_services;  // registration order, not owned
};

// Category 0, the only category object: decides when a check may run and sends the
// connected / disconnected events through the host.
class HCCategoryCommon : public HCCategoryBase {
 public:
  HCCategoryCommon();
  ~HCCategoryCommon() override;

  // False (with a level-7 line) when nothing is registered, or as soon as a record's
  // should_run routine returns false (later routines are not called).
  bool ShouldRunHC() const override;
  void GenHCEventConnected() override;
  // Consumes the error texts of the unhealthy services, even if sending fails.
  void GenHCEventDisconnected() override;

  // Appends the error texts of the unhealthy services, "|"-separated, to text; frees
  // each taken text and sets the record's field to null.
  void BuildErrorMessage(std::string& text);
  // Wraps the payload in a host event and sends it; from the call on the payload is no
  // longer the caller's. 0 if the host accepted it; the host's error number if it
  // refused it; -1 if the host gave no event record (the payload is then freed here).
  int SendHealthCheckEvent(tavd_hc_cat_common_event* payload);
};

// The engine: registry, health-check thread, state of categories 0 and 1, fail-open word.
// Hosts reach it through Singleton<HCEngine>::GetInstance(); a separately constructed
// engine (as tests use) shares only the state file with it. Construction reads the state
// file; destruction writes it and stops the thread.
class HCEngine {
 public:
  HCEngine();
  virtual ~HCEngine();
  HCEngine(const HCEngine&) = delete;
  HCEngine& operator=(const HCEngine&) = delete;

  // Exported for the host (3); the library never reads it.
  static int MaxRetryCount;

  // Fills a record (null is ignored): probe, numbers, healthy false, no error text, veto.
  void InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t* record,
                     void* (*thread_start)(void*), bool (*should_run)(void));
  // Logs the record through its category's DumpSrv and adds it there; records of a
  // category without an object (anything but 0) are ignored silently.
  void RegisterSrv(hc_srv_data_t* record);

  // Starts / stops the health-check thread. Call them from one host thread at a time.
  // A stop waits for a running pass to end; it never interrupts one.
  int InitHCEngine();
  void FiniHCEngine();
  // Request for one pass: dropped while a pass runs or when no category may run;
  // otherwise the thread is woken (a request made just before it sleeps is kept).
  void SignalDoHCThread();
  // One check pass on the calling thread; writes the state file when a state changed.
  void DoHealthCheck();
  // Sleeps until a request (true) or a stop (false).
  bool WaitDoHCThread();
  void SetDoHCThreadDoing(bool doing);
  bool IsDoHCThreadDoing();
  // Thread routine; the argument is the engine, or null for the singleton.
  static void* DoHealthThreadFunc(void* arg);

  // Sets or clears bit (service % 32) of the fail-open word; writes the state file when
  // the word changed.
  void UpdateServiceFailOpenState(uint32_t service, bool on);
  // State file "health_state" in the current directory, 10 bytes little-endian: count 2
  // (int32), the states of categories 0 and 1, the fail-open word (uint32). Reading
  // takes the states only from a complete record and never the word; writing replaces
  // the file atomically (temporary file, rename), one writer at a time. Neither reports
  // a problem with the file.
  void ReadPersistantStates();
  void WritePersistantStates();

  // Copies of the states, taken under the state lock.
  uint8_t GetHealthState(uint32_t category) const;
  uint32_t GetFailOpenStates() const;

 private:
  pthread_t m_thread;
  std::mutex m_doingLock;  // guards m_doing
  std::mutex m_waitLock;   // guards m_wakeRequested, m_stopRequested
  std::condition_variable m_waitCond;
  bool m_threadStarted;
  bool m_doing;
  uint8_t m_states[2];
  uint32_t m_failOpenStates;
  std::map<uint32_t, HCCategoryBase*> m_categories;  // not owned
  mutable std::mutex m_stateLock;                    // guards m_states, m_failOpenStates
  HCCategoryCommon m_common;
  bool m_wakeRequested;
  bool m_stopRequested;
  std::mutex m_fileLock;  // one state-file writer at a time
};

template <>
HCEngine& Singleton<HCEngine>::GetInstance();

// Fail-open tracking of one service, owned by the host. After TriggerFailOpenCount
// failures the service enters fail-open mode; it leaves it only when a recovery check
// (m_check, run on the object's own thread on SendSignal) returns true. Each change sets
// or clears the service's bit in the engine's fail-open word.
class HCMonitorThread {
 public:
  HCMonitorThread();
  virtual ~HCMonitorThread();  // stops the thread first
  HCMonitorThread(const HCMonitorThread&) = delete;
  HCMonitorThread& operator=(const HCMonitorThread&) = delete;

  // Failures needed to enter fail-open mode (3); read afresh at every failure.
  static int TriggerFailOpenCount;

  // Start / stop the monitor thread; call from one host thread at a time. A stop during
  // a recovery check waits for the check to end.
  bool ThreadStart();
  void ThreadStop();
  // Ask for one recovery check; dropped while one runs.
  void SendSignal();
  // One failure of the service; not counted in fail-open mode.
  void IncreaseFailureCount();
  bool IsFailOpened();
  // Result of a recovery check: true leaves fail-open mode and resets the count.
  void UpdateMonitorStatus(bool ok);
  void SetChecking(bool checking);
  bool IsChecking();
  // Sleeps until a request (true) or a stop (false).
  bool WaitSignal();
  static void* ThreadMonitorEntryFunc(void* object);

  int32_t GetFailureCount();

 protected:
  bool m_started;
  bool m_failOpened;
  int32_t m_failureCount;
  bool m_checking;

 public:
  // Set by the host before ThreadStart.
  uint32_t m_service;
  std::string m_name;
  bool (*m_check)(void);

 protected:
  pthread_t m_thread;
  std::mutex m_stateLock;  // guards m_failOpened, m_failureCount, m_checking
  std::mutex m_waitLock;   // guards m_wakeRequested, m_stopRequested
  std::condition_variable m_waitCond;
  bool m_wakeRequested;
  bool m_stopRequested;
};

#endif  // __cplusplus
#endif  // TAVD_HEALTHCHECK_H
