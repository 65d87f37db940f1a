#!/usr/bin/env bash
# scripts/check-web-imports: the checkout's web code passes; a fixture tree in which an interface
# imports the other, the shared package imports an interface, a shared module imports a view, a
# view imports the root view and modules import each other in a cycle fails and lists exactly
# those; a test that renders the root view is let through.
set -uo pipefail
source "$(dirname "$0")/script_test_support.sh"
check="$root/scripts/check-web-imports"
fixture="$root/core/tests/fixtures/web-imports/wrong"

if ! out=$("$check" 2>&1); then fail "the checkout's web code is refused" "$out"; fi

if out=$("$check" "$fixture" 2>&1); then
  fail "the fixture tree passes" "$out"
else
  listed=$(grep '^  ' <<<"$out")
  expected="  web/core/src/api/left.ts:2: the shared package imports the interface shell/web (@velkora/web/api/alpha)
  shell/web/src/api/alpha.ts:2: shell/web imports the other interface simple/web (../../../../simple/web/src/api/beta)
  shell/web/src/api/alpha.ts:3: shell/web imports the other interface simple/web (@velkora/simple-web/api/beta)
  shell/web/src/api/pages.ts:2: a shared module imports the view views/home (../views/home)
  shell/web/src/views/home/index.ts:2: the view views/home imports the root view (../root)
  import cycle: web/core/src/api/left.ts -> web/core/src/api/right.ts -> web/core/src/api/left.ts
    web/core/src/api/left.ts:3
    web/core/src/api/right.ts:1
  import cycle: shell/web/src/views/home/index.ts -> shell/web/src/views/root/index.ts -> shell/web/src/views/home/index.ts
    shell/web/src/views/home/index.ts:2
    shell/web/src/views/root/index.ts:1"
  [[ "$listed" == "$expected" ]] || fail "the faults of the fixture are not listed as expected" "$out"
fi

if out=$("$check" "$root/core/tests/fixtures/web-imports/missing" 2>&1); then
  fail "a root without the web trees passes" "$out"
else
  grep -q '^check-web-imports: no such folder: ' <<<"$out" || fail "the missing folder is not named" "$out"
fi

exit $failed
