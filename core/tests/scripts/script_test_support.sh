# What the tests of the scripts share: the checkout's root, and `fail` (a message and the output
# that shows it), which marks the test failed; the test ends with `exit $failed`.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
failed=0

fail() {
  echo "FAIL: $1" >&2
  [[ $# -gt 1 ]] && printf '%s\n' "$2" >&2
  failed=1
}
