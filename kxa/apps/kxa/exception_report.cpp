/*
 * Turns a held exception into one line of text: it is rethrown so that the handlers' types select
 * the format, and narrow texts go through one decoder on the way.
 */
#include "kxa/apps/kxa/exception_report.h"

#include <typeinfo>

namespace {

// what() texts are narrow and of unknown encoding: UTF-8 when they are
// valid, byte for byte otherwise.
wxString FromNarrow(const char* text) {
  if (!text) return wxString();
  wxString utf8 = wxString::FromUTF8(text);
  // FromUTF8 gives an empty string for invalid bytes, so an empty result means failure only if
  // text was not empty: a lone byte 0xE9 fails here and becomes U+00E9 below.
  if (!utf8.empty() || *text == '\0') return utf8;
  return wxString(text, wxConvISO8859_1);
}

}  // namespace

wxString DescribeException(std::exception_ptr e) {
  if (!e) return "<unknown exception>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return wxString::Format("std::exception of type \"%s\", what() = \"%s\"",
                            FromNarrow(typeid(ex).name()), FromNarrow(ex.what()));
  } catch (const char* text) {
    return wxString::Format("char * exception '%s'", FromNarrow(text));
  } catch (const wchar_t* text) {
    // A thrown pointer may be null; it is shown as an empty text.
    return wxString::Format("wchar_t * exception '%s'", wxString(text ? text : L""));
  } catch (int v) {
    return wxString::Format("int exception %d", v);
  } catch (unsigned int v) {
    return wxString::Format("unsigned int exception %u", v);
  } catch (long v) {
    return wxString::Format("long exception %ld", v);
  } catch (unsigned long v) {
    return wxString::Format("unsigned long exception %lu", v);
  } catch (long long v) {
    return wxString::Format("long long exception %lld", v);
  } catch (unsigned long long v) {
    return wxString::Format("unsigned long long exception %llu", v);
  } catch (...) {
  }
  return "<unknown exception>";
}
