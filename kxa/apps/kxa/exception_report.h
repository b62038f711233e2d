// Naming an exception that escaped the application's start-up or run.
#pragma once

#include <exception>

#include <wx/string.h>

// Describes the exception held by e:
//   std::exception (or derived)  std::exception of type "<RTTI name>", what() = "<what>"
//   const char* / char*          char * exception '<text>'
//   const wchar_t*               wchar_t * exception '<text>'
//   int, unsigned, long, unsigned long, long long, unsigned long long:
//                                "<type> exception <value>"
//   anything else (or null)      <unknown exception>
wxString DescribeException(std::exception_ptr e);
