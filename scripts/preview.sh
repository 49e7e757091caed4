#!/usr/bin/env bash
# Shows the tool's real screen on any machine, changing nothing on it: it runs the test
# variant of the real program (orlavex_e2e: the same code, its downloads pointing into the
# build tree) in a throwaway folder, with PATH holding nothing but the stand-in programs of
# the end-to-end tests, which only record what they were asked to run. Not run as root, it
# runs the tool in a user namespace of its own (unshare --user --map-root-user), where it
# is root to itself, so the root check passes without real root.
#
# Usage: bash scripts/preview.sh [options]
#   --fail STEP      make a stand-in fail step STEP (1-9), to see the failure screen
#   --status N       the exit status of that failing command (default 100, as apt's)
#   --tampered NAME  use a variant whose NAME installer (ohmyzsh or bun) was altered after
#                    its digest was taken: the step fails with "installer digest mismatch"
#   --delay SECONDS  how long each stand-in takes (default 0.4; 0 for no wait)
#   --commands       afterwards, list every command the stand-ins were asked to run
#   --preset NAME    the build preset to take the binary from (default dev)
#   --no-build       use the binary already built
# Keys work as in a real run: q or ctrl+c quits.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

die() { echo "preview: $*" >&2; exit 1; }
usage() { sed -n '/^# Usage:/,/^# Keys/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

fail_step="" fail_status=100 tampered="" delay=0.4 commands=0 preset=dev build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --fail) [[ $# -ge 2 ]] || usage; fail_step=$2; shift 2 ;;
    --status) [[ $# -ge 2 ]] || usage; fail_status=$2; shift 2 ;;
    --tampered) [[ $# -ge 2 ]] || usage; tampered=$2; shift 2 ;;
    --delay) [[ $# -ge 2 ]] || usage; delay=$2; shift 2 ;;
    --commands) commands=1; shift ;;
    --preset) [[ $# -ge 2 ]] || usage; preset=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "preview: unknown option '$1'" >&2; usage ;;
  esac
done
[[ "$fail_status" =~ ^[0-9]+$ && $fail_status -ge 1 && $fail_status -le 255 ]] ||
  die "--status takes 1 to 255"
[[ "$delay" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--delay takes a number of seconds"

# One command of each step, as the stand-ins see it: the program and its arguments joined
# by blanks, matched as a shell pattern. Steps 7 and 8 hand their installer to a shell
# without arguments.
fail_match=""
case $fail_step in
  "") ;;
  1) fail_match='sed -i s/*kernelhints*' ;;
  2) fail_match='dpkg-reconfigure *' ;;
  3) fail_match='sh -c apt update && apt upgrade -y' ;;
  4) fail_match='apt install eza unzip -y' ;;
  5) fail_match='apt update -y' ;;
  6) fail_match='apt install zsh -y' ;;
  7) fail_match='sh' ;;
  8) fail_match='bash' ;;
  9) fail_match='apt autoremove -y' ;;
  *) die "--fail takes a step number from 1 to 9" ;;
esac

target=orlavex_e2e
tamper_env=()
case $tampered in
  "") ;;
  ohmyzsh|bun) tamper_env=("ORLAVEX_TEST_ENDPOINT=file://$src/build/$preset/tests/e2e/e2e/www-tampered-$tampered") ;;
  *) die "--tampered takes ohmyzsh or bun" ;;
esac

if [[ $build -eq 1 ]]; then
  bash scripts/setup.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "$target" >/dev/null ||
    die "could not build $target (cmake --build --preset $preset --target $target)"
fi
binary=$src/build/$preset/tests/e2e/$target
standins=$src/build/$preset/tests/e2e/e2e/bin
[[ -x $binary ]] || die "$binary is not built (run without --no-build)"
[[ -d $standins ]] || die "no stand-ins in $standins"

[[ -t 0 || -t 1 ]] || echo "preview: no terminal here; the tool will say so" >&2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-preview-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Programs the tool starts get its whole environment: give it only what a screen needs and
# what the stand-ins read.
env=(PATH="$standins" TERM="${TERM:-xterm-256color}" TMPDIR="$scratch" HOME="$scratch"
     USER=root E2E_LOG="$scratch/log")
for name in COLORTERM TERM_PROGRAM NO_COLOR CLICOLOR CLICOLOR_FORCE GOOGLE_CLOUD_SHELL CI; do
  if [[ -n "${!name+set}" ]]; then env+=("$name=${!name}"); fi
done
if [[ "$delay" != 0 ]]; then
  env+=(E2E_SLEEP_MATCH='*' E2E_SLEEP_SECONDS="$delay")
fi
if [[ -n "$fail_match" ]]; then
  env+=(E2E_FAIL_MATCH="$fail_match" E2E_FAIL_STATUS="$fail_status")
fi

env+=("${tamper_env[@]}")
run=(env -i "${env[@]}" "$binary")
if [[ $(id -u) -ne 0 ]]; then
  unshare --user --map-root-user true 2>/dev/null ||
    die "this system does not let an unprivileged user make a user namespace (unshare --user); run the preview with sudo instead"
  run=(unshare --user --map-root-user "${run[@]}")
  echo "preview: not root, so the tool runs as root of a user namespace of its own" >&2
fi

status=0
(cd "$scratch" && "${run[@]}") || status=$?
echo "preview: the tool exited with status $status"

if [[ $commands -eq 1 && -f $scratch/log ]]; then
  echo "preview: what the stand-ins were asked to run, in order:"
  # Each record: a field count, then that many fields, every one NUL-ended.
  exec 8<"$scratch/log"
  while IFS= read -r -d '' count <&8; do
    line=""
    for ((i = 0; i < count; i++)); do
      IFS= read -r -d '' field <&8
      if [[ ${#field} -gt 200 || "$field" == *$'\n'* ]]; then
        field="<${#field} bytes>"
      elif [[ -z "$field" || "$field" =~ [^A-Za-z0-9_./:=+-] ]]; then
        field="'${field//\'/\'\\\'\'}'"
      fi
      line+="${line:+ }$field"
    done
    echo "  $line"
  done
  exec 8<&-
fi
exit "$status"
