include(GoogleTest)

# The tests' independent ZIP writer (Python's zipfile).
set(KXA_MAKE_ZIP ${PROJECT_SOURCE_DIR}/testing/make_zip.py)
# The tests' network servers on loopback (testing/netlab.py; run it with ${PYTHON3}).
set(KXA_NETLAB ${PROJECT_SOURCE_DIR}/testing/netlab.py)

# kxa_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...] [RESOURCE_LOCK locks...]
#           [TIMEOUT seconds])
# A GoogleTest executable whose cases are registered with CTest one by one.
# Label "threads" marks suites that the ThreadSanitizer build also runs.
# RESOURCE_LOCK keeps cases that share a system-wide resource (a named
# semaphore, say) from running at the same time as each other under ctest -j.
# TIMEOUT (default 120) is per case.
function(kxa_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  # A test's own code is built without optimisation: it compiles several times
  # faster, and what it tests keeps the build's flags in its libraries.
  target_compile_options(${name} PRIVATE -O0)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# kxa_luaunit_test(NAME SCRIPT [LABELS ...] [ENVIRONMENT ...])
# Runs a LuaUnit script with the stock lua5.2 interpreter.
function(kxa_luaunit_test name script)
  cmake_parse_arguments(T "" "" "LABELS;ENVIRONMENT" ${ARGN})
  add_test(NAME ${name} COMMAND ${LUA52_INTERPRETER} ${script} -v
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
                       ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
