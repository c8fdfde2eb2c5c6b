# The tools' test scripts' check: `expect WHAT CONDITION...` runs CONDITION
# and, when it fails, names WHAT and marks the script failed ($fail).
fail=0
expect() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    fail=1
  fi
}
