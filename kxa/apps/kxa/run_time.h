// The run-time text of the agent's exit line.
#pragma once

#include <wx/datetime.h>  // wxTimeSpan
#include <wx/string.h>

// "<days>d HH:MM:SS.mmm", for example 0d 01:02:03.004.
wxString FormatRunTime(const wxTimeSpan& span);
