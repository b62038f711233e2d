#!/bin/sh
# Runs the sample application's LuaUnit scripts the way an operator does:
# a scratch install tree <bin>/kx_agent, <bin>/kxa_core/kx_agent.kxe (the
# built archive, which carries the driver "tests.kxaunit"), optionally
# <bin>/lib/update.so, the scripts in <bin>/unittests, and
#   <bin>/kx_agent --unittest '<bin>/unittests/*.lua'
# The status is the agent's: 0 only when every test ran and passed.
#
# usage: run_unittests.sh KX_AGENT ARCHIVE UNITTESTS_DIR [UPDATE_SO]
set -eu
program=$1
archive=$2
tests=$3
update=${4:-}

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
bin=$scratch/bin
mkdir -p -- "$bin/kxa_core" "$bin/unittests"
ln -s -- "$program" "$bin/kx_agent"
cp -- "$archive" "$bin/kxa_core/kx_agent.kxe"
cp -- "$tests"/*.lua "$bin/unittests/"
if [ -n "$update" ]; then
  mkdir -- "$bin/lib"
  ln -s -- "$update" "$bin/lib/update.so"
fi

# Nothing from outside may steer where Lua looks; a sanitizer build finds
# the shared leak suppressions in LSAN_OPTIONS (set by the test).
unset LUA_INIT LUA_INIT_5_2 LUA_PATH LUA_PATH_5_2 LUA_CPATH LUA_CPATH_5_2
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0
export ASAN_OPTIONS

cd "$scratch"
status=0
"$bin/kx_agent" --unittest "$bin/unittests/*.lua" || status=$?
echo "kx_agent --unittest ended with status $status"
exit "$status"
