/*
 * Formats a span; hours stay below 24 because %D precedes %H.
 */
#include "kxa/apps/kxa/run_time.h"

wxString FormatRunTime(const wxTimeSpan& span) { return span.Format("%Dd %H:%M:%S.%l"); }
