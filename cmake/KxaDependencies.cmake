# Every dependency comes from a Debian package; scripts/deps installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL 7.88 REQUIRED)
pkg_check_modules(LUA52 REQUIRED IMPORTED_TARGET lua5.2)
pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)

# Lua headers without the library: for the C module that takes the Lua API
# from the process that loads it.
add_library(kxa_lua_headers INTERFACE)
target_include_directories(kxa_lua_headers INTERFACE ${LUA52_INCLUDE_DIRS})

# wxWidgets, base library only (no GUI), as wx-config describes it.
find_program(WX_CONFIG NAMES wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base
                OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WX_CONFIG} --libs base
                OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")
set(_wx_defs "")
set(_wx_incs "")
set(_wx_opts "")
foreach(flag IN LISTS WX_CXXFLAGS)
  if(flag MATCHES "^-D(.*)")
    list(APPEND _wx_defs ${CMAKE_MATCH_1})
  elseif(flag MATCHES "^-I(.*)")
    list(APPEND _wx_incs ${CMAKE_MATCH_1})
  else()
    list(APPEND _wx_opts ${flag})
  endif()
endforeach()
add_library(wx_base INTERFACE)
target_compile_definitions(wx_base INTERFACE ${_wx_defs})
target_include_directories(wx_base SYSTEM INTERFACE ${_wx_incs})
target_compile_options(wx_base INTERFACE ${_wx_opts})
target_link_libraries(wx_base INTERFACE ${WX_LIBS})

find_program(LUA52_INTERPRETER NAMES lua5.2 REQUIRED)
# Debian's python3 (an independent ZIP writer and digest source for tests).
find_program(PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PYTHON3 NAMES python3 REQUIRED)
find_package(GTest REQUIRED)
if(KXA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
