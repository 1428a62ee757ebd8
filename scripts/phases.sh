# Sourced by scripts/test and scripts/run-tests: runs a test run's phases one
# after another, each to its end whether or not an earlier one failed, and
# prints at the end a table of every phase with its result and time.
#
# The results go to the file named by VARN_PHASE_LOG, one "name<TAB>result<TAB>
# seconds" line per phase. The outermost script sources this file first: it
# makes the file, and its phases_end prints the table and gives the exit
# status; a script started by it (scripts/run-tests under scripts/test) adds
# its phases to the same file and leaves the table to its caller.

if [ -z "${VARN_PHASE_LOG:-}" ]; then
  VARN_PHASE_LOG=$(mktemp /tmp/varn-phases.XXXXXX)
  export VARN_PHASE_LOG
  phases_owner=true
  trap 'rm -f "$VARN_PHASE_LOG"' EXIT
else
  phases_owner=false
fi

# Ctrl-C or a TERM stops the whole run, not only the phase under way.
trap 'echo "interrupted" >&2; exit 130' INT TERM

# phase NAME [--after PHASE]... CMD...: runs CMD (a command or a function)
# with errexit and pipefail in a shell of its own, and records whether it
# passed and how long it took. A phase that comes --after another that was
# recorded without passing (a tree that did not build) is recorded as not
# run, which fails the run as a failure does. Never fails itself: the next
# phase runs either way.
phase() {
  local name=$1 status=0 started ended prerequisite result
  shift
  while [ "${1:-}" = --after ]; do
    prerequisite=$2
    shift 2
    result=$(awk -F '\t' -v want="$prerequisite" '$1 == want { r = $2 } END { print r }' "$VARN_PHASE_LOG")
    if [ -n "$result" ] && [ "$result" != pass ]; then
      echo "== $name: not run ($prerequisite: $result)" >&2
      phase_record "$name" "not run" 0 0
      return 0
    fi
  done
  echo "== $name"
  started=$(date +%s.%N)
  # In a shell of its own: a subshell run as `( ... ) || ...` would ignore
  # errexit in everything it calls. A function it runs is exported to it,
  # with the variables that function uses (the caller exports those).
  if declare -F "$1" >/dev/null; then export -f "$1"; fi
  bash -c 'set -euo pipefail; "$@"' phase "$@" || status=$?
  ended=$(date +%s.%N)
  if [ $status -eq 0 ]; then
    phase_record "$name" pass "$started" "$ended"
  else
    echo "== $name: FAILED (exit status $status)" >&2
    phase_record "$name" FAIL "$started" "$ended"
  fi
}

phase_record() {
  printf '%s\t%s\t%s\n' "$1" "$2" "$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.0f", b - a }')" >>"$VARN_PHASE_LOG"
}

# phases_end [STATUS]: in the outermost script, prints the table and exits
# non-zero if a phase did not pass or STATUS (a nested script's exit status)
# is not 0; in a nested script, exits with the status its own phases earned.
phases_end() {
  local extra=${1:-0} failed
  failed=$(awk -F '\t' '$2 != "pass"' "$VARN_PHASE_LOG" | wc -l)
  if [ "$phases_owner" = true ]; then
    echo
    echo "== phases"
    awk -F '\t' '{ printf "  %-8s %4dm%02ds  %s\n", $2, $3 / 60, $3 % 60, $1; total += $3 }
                 END { printf "  %-8s %4dm%02ds  %s\n", "", total / 60, total % 60, "all phases" }' "$VARN_PHASE_LOG"
    if [ "$extra" -ne 0 ] && [ "$failed" -eq 0 ]; then
      echo "the tests exited with status $extra" >&2
    fi
  fi
  if [ "$failed" -ne 0 ]; then
    [ "$phases_owner" = true ] && echo "$failed phase(s) did not pass" >&2
    exit 1
  fi
  [ "$extra" -eq 0 ] || exit "$extra"
  exit 0
}
