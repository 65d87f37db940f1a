#!/usr/bin/env bash
# scripts/check-include-direction: the core's own tree passes; a tree with includes that do not
# point down the stack fails and lists exactly those; a folder the stack does not name fails.
set -uo pipefail
source "$(dirname "$0")/script_test_support.sh"
check="$root/scripts/check-include-direction"
fixtures="$root/core/tests/fixtures/include-direction"

if ! out=$("$check" 2>&1); then fail "the core's tree is refused" "$out"; fi

if out=$("$check" "$fixtures/upward" 2>&1); then
  fail "a tree with an upward include passes" "$out"
else
  listed=$(grep '^  ' <<<"$out")
  expected="  manager/probe.cpp:6: manager -> server (server/event_broadcaster.hpp)
  resource/watcher.cpp:1: resource -> manager (manager/probe.hpp)"
  [[ "$listed" == "$expected" ]] || fail "the upward includes are not listed as expected" "$out"
fi

if out=$("$check" "$fixtures/unplaced" 2>&1); then
  fail "a tree with an unplaced folder passes" "$out"
else
  grep -q 'without a place in the stack: gadgets$' <<<"$out" || fail "the unplaced folder is not named" "$out"
fi

exit $failed
