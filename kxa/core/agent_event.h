// An agent event: what happened to a plugin, recorded in the working
// directory's agent_events.db by CDom::AgentEventWrite.
//
// The object is reusable: each setter marks its field present; Clear() marks
// all absent. Fields left absent are stored as NULL.
#pragma once

#include <cstdint>
#include <string>

#include <wx/log.h>
#include <wx/string.h>

namespace KxaCore {

class CAgentEvent {
 public:
  void Clear() { *this = CAgentEvent(); }

  void SetNumber(int32_t number) {
    m_number = number;
    m_hasNumber = true;
  }
  void SetSeverity(int32_t severity) {
    m_severity = severity;
    m_hasSeverity = true;
  }
  void SetTimeSeconds(int64_t seconds) {
    m_timeS = seconds;
    m_hasTimeS = true;
  }
  void SetTimeMillis(int64_t millis) {
    m_timeMs = millis;
    m_hasTimeMs = true;
  }
  void SetText(const wxString& text) {
    m_text = text;
    m_hasText = true;
  }

  bool HasNumber() const { return m_hasNumber; }
  bool HasSeverity() const { return m_hasSeverity; }
  bool HasTimeSeconds() const { return m_hasTimeS; }
  bool HasTimeMillis() const { return m_hasTimeMs; }
  bool HasText() const { return m_hasText; }
  int32_t Number() const { return m_number; }
  int32_t Severity() const { return m_severity; }
  int64_t TimeSeconds() const { return m_timeS; }
  int64_t TimeMillis() const { return m_timeMs; }
  const wxString& Text() const { return m_text; }

  // wxWidgets log level to syslog severity: fatal error 2, error 3, warning 4,
  // message/status/info 6, debug/trace (and anything more verbose) 7.
  static int32_t ToSeverity(wxLogLevel level);

 private:
  int32_t m_number = 0;
  int32_t m_severity = 0;
  int64_t m_timeS = 0;
  int64_t m_timeMs = 0;
  wxString m_text;
  bool m_hasNumber = false, m_hasSeverity = false, m_hasTimeS = false, m_hasTimeMs = false,
       m_hasText = false;
};

// File name of the event database inside app.path.work.
inline constexpr const char* kAgentEventsDbName = "agent_events.db";

}  // namespace KxaCore
