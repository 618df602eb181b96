#!/usr/bin/env bash
# scripts/run against a refused build setting: after CMake refuses a -D value, a plain run and a run
# with the last good value both configure and build. The script runs as it is, with real CMake and
# Ninja, in a copy of its own beside a small project that checks one setting as the program's build
# does (a FATAL_ERROR for a bad value) and builds a program that prints it.
#   run_settings_test.sh <scripts/run>
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zeva-run-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src/app"
cp "$script" "$work/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$work/scripts/setup"
chmod +x "$work/scripts/run" "$work/scripts/setup"
cat > "$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(run_settings_check C)
set(ZEVA_PRODUCTION_ORIGIN "https://crm.zeva.invalid" CACHE STRING "origin")
if(NOT ZEVA_PRODUCTION_ORIGIN MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?/?$")
  message(FATAL_ERROR "ZEVA_PRODUCTION_ORIGIN must be http(s)://host[:port] (got \"${ZEVA_PRODUCTION_ORIGIN}\")")
endif()
option(ZEVA_BUILD_TESTS "" ON)
option(ZEVA_BUILD_BENCH "" ON)
add_subdirectory(src/app)
CMAKE
cat > "$work/src/app/CMakeLists.txt" <<'CMAKE'
add_executable(zeva-crm-desktop main.c)
target_compile_definitions(zeva-crm-desktop PRIVATE ORIGIN="${ZEVA_PRODUCTION_ORIGIN}")
CMAKE
printf '#include <stdio.h>\nint main(void) { puts(ORIGIN); return 0; }\n' > "$work/src/app/main.c"

failed=0
# CASE EXPECTED_STATUS EXPECTED_OUTPUT ARGS...: the program's output is its last line.
step() {
  local name=$1 want_status=$2 want=$3 got status=0
  shift 3
  got=$(cd "$work" && ./scripts/run "$@" 2>&1) || status=$?
  if [ "$status" -ne "$want_status" ] || { [ -n "$want" ] && [ "$(printf '%s\n' "$got" | tail -1)" != "$want" ]; }; then
    echo "FAILED: $name: status $status (wanted $want_status), output:"
    printf '%s\n' "$got" | sed 's/^/  /'
    failed=1
  else
    echo "ok: $name"
  fi
}
good=-DZEVA_PRODUCTION_ORIGIN=https://crm.example.com
bad=-DZEVA_PRODUCTION_ORIGIN=https://crm.example.com/app

step "a refused setting on a build folder never configured" 1 "" "$bad"
step "then a plain run builds with the defaults" 0 "https://crm.zeva.invalid"
step "a good setting" 0 "https://crm.example.com" "$good"
step "a refused setting" 1 "" "$bad"
step "then a plain run builds with the last good setting" 0 "https://crm.example.com"
step "a refused setting again" 1 "" "$bad"
step "then the last good setting again" 0 "https://crm.example.com" "$good"
step "another good setting" 0 "http://127.0.0.1:8080" -DZEVA_PRODUCTION_ORIGIN=http://127.0.0.1:8080
exit "$failed"
