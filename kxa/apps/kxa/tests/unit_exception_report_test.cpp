// Descriptions of exceptions that escape the application's start-up or run.
#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/exception_report.h"

namespace {

// Checks the text DescribeException gives for an exception held in a std::exception_ptr. Most
// tests throw a real value through Thrown, turn the answer into UTF-8 bytes with Describe, and
// compare it with a literal or with the sentence StdDescription composes. Together they fix one
// wording for classes derived from std::exception, one for narrow and one for wide text pointers,
// one for int, long and long long with their unsigned forms, and a fallback for other kinds.
std::string Describe(std::exception_ptr e) { return std::string(DescribeException(e).utf8_str()); }

// The exception as the framework's catch handler sees it: thrown for real
// and taken as the current exception.
template <typename T>
std::exception_ptr Thrown(T value) {
  try {
    // The exception object gets the static type T. A string literal passed by value has already
    // decayed to a pointer, so const char* is thrown, not an array.
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

// The spelling type.name() returns differs between compilers, so the expected sentence is built
// from typeid instead of being written out.
std::string StdDescription(const std::type_info& type, const std::string& what) {
  return std::string("std::exception of type \"") + type.name() + "\", what() = \"" + what + "\"";
}

class OwnError : public std::exception {
 public:
  const char* what() const noexcept override { return "own what text"; }
};

// Gives its base one text and returns another from what(), so a description that bypassed the
// virtual call would show "base text".
class DerivedRuntime : public std::runtime_error {
 public:
  DerivedRuntime() : std::runtime_error("base text") {}
  const char* what() const noexcept override { return "override text"; }
};

struct NotAnException {
  int code = 5;
};

TEST(agent_unit_describe_exception, StandardExceptionsNameTheDynamicType) {
  EXPECT_EQ(Describe(std::make_exception_ptr(std::runtime_error("disk on fire"))),
            StdDescription(typeid(std::runtime_error), "disk on fire"));
  EXPECT_EQ(Describe(Thrown(std::out_of_range("index 9"))),
            StdDescription(typeid(std::out_of_range), "index 9"));
  EXPECT_EQ(Describe(Thrown(OwnError())), StdDescription(typeid(OwnError), "own what text"));
  // The override's text, and the most derived type even though a base
  // (std::runtime_error, std::exception) would match the handler.
  EXPECT_EQ(Describe(Thrown(DerivedRuntime())),
            StdDescription(typeid(DerivedRuntime), "override text"));
  // The text of bad_alloc is up to the standard library, so the expectation asks a fresh object
  // for it.
  EXPECT_EQ(Describe(std::make_exception_ptr(std::bad_alloc())),
            StdDescription(typeid(std::bad_alloc), std::bad_alloc().what()));
}

TEST(agent_unit_describe_exception, WhatTextIsNotAFormat) {
  // If the text were used as a format, these conversions would read arguments nobody passed, and
  // %n would even write through one.
  EXPECT_EQ(Describe(Thrown(std::runtime_error("100% %s %d %n"))),
            StdDescription(typeid(std::runtime_error), "100% %s %d %n"));
  EXPECT_EQ(Describe(Thrown(static_cast<const char*>("50% %s"))), "char * exception '50% %s'");
}

TEST(agent_unit_describe_exception, Utf8WhatTextComesThrough) {
  EXPECT_EQ(Describe(Thrown(std::runtime_error("caf\xc3\xa9"))),
            StdDescription(typeid(std::runtime_error), "caf\xc3\xa9"));
}

TEST(agent_unit_describe_exception, NonUtf8WhatTextIsNotLost) {
  // Bytes that are no UTF-8 must not make the text vanish.
  const std::string got = Describe(Thrown(std::runtime_error("bad \xff byte")));
  // Only the ASCII text around the byte 0xff is checked; how that byte itself comes out is left
  // open. The closing quote in the second search shows that the text was not cut short after it.
  EXPECT_NE(got.find("bad "), std::string::npos) << got;
  EXPECT_NE(got.find(" byte\""), std::string::npos) << got;
}

TEST(agent_unit_describe_exception, CharPointers) {
  EXPECT_EQ(Describe(Thrown("a string literal")), "char * exception 'a string literal'");
  char buffer[] = "not constant";
  // T becomes char* here, not const char*, and the wording must be the same for both.
  char* mutableText = buffer;
  EXPECT_EQ(Describe(Thrown(mutableText)), "char * exception 'not constant'");
  EXPECT_EQ(Describe(Thrown(static_cast<const char*>(""))), "char * exception ''");
}

TEST(agent_unit_describe_exception, NullTextPointersDoNotCrash) {
  // Searching backwards from position 0 can match only at the start, so 0 means the answer begins
  // with this prefix. What it shows in place of the null text is left open.
  EXPECT_EQ(Describe(Thrown(static_cast<const char*>(nullptr))).rfind("char * exception '", 0), 0u);
  EXPECT_EQ(
      Describe(Thrown(static_cast<const wchar_t*>(nullptr))).rfind("wchar_t * exception '", 0), 0u);
}

TEST(agent_unit_describe_exception, WideCharPointers) {
  EXPECT_EQ(Describe(Thrown(L"wide text")), "wchar_t * exception 'wide text'");
  wchar_t buffer[] = L"caf\u00e9";
  wchar_t* mutableText = buffer;
  EXPECT_EQ(Describe(Thrown(mutableText)), "wchar_t * exception 'caf\xc3\xa9'");
}

TEST(agent_unit_describe_exception, IntegerKindsAreDistinct) {
  // The first six rows hold the same value, so only the thrown type tells them apart. The LONG_MIN
  // and ULONG_MAX rows expect a 64-bit long.
  struct Case {
    std::exception_ptr e;
    const char* expected;
  } cases[] = {
      {Thrown(42), "int exception 42"},
      {Thrown(42L), "long exception 42"},
      {Thrown(42U), "unsigned int exception 42"},
      {Thrown(42UL), "unsigned long exception 42"},
      {Thrown(42LL), "long long exception 42"},
      {Thrown(42ULL), "unsigned long long exception 42"},
      {Thrown(-7), "int exception -7"},
      {Thrown(INT_MIN), "int exception -2147483648"},
      {Thrown(UINT_MAX), "unsigned int exception 4294967295"},
      {Thrown(LONG_MIN), "long exception -9223372036854775808"},
      {Thrown(ULONG_MAX), "unsigned long exception 18446744073709551615"},
      {Thrown(LLONG_MIN), "long long exception -9223372036854775808"},
      {Thrown(ULLONG_MAX), "unsigned long long exception 18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.e), c.expected);
}

TEST(agent_unit_describe_exception, OtherKindsAreUnknown) {
  // A handler matches the thrown type without numeric promotion, so a short, char or bool is not
  // caught as an int. The empty exception_ptr holds nothing that could be rethrown, yet must get
  // the same answer.
  struct Case {
    const char* what;
    std::exception_ptr e;
  } cases[] = {
      {"double", Thrown(42.0)},
      {"float", Thrown(1.5f)},
      {"short", Thrown(static_cast<short>(42))},
      {"unsigned short", Thrown(static_cast<unsigned short>(42))},
      {"char", Thrown('x')},
      {"bool", Thrown(true)},
      {"std::string", Thrown(std::string("a std::string"))},
      {"class not derived from std::exception", Thrown(NotAnException())},
      {"pointer to a class", Thrown(static_cast<NotAnException*>(nullptr))},
      {"null exception_ptr", std::exception_ptr()},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.e), "<unknown exception>") << c.what;
}

}  // namespace
