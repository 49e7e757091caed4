#!/usr/bin/env bash
# scripts/build-package.sh refuses, before it builds or creates anything, every argument
# list that would not give the package asked for: a missing OUTDIR, settings that are not
# -DNAME=VALUE, unknown names (a typo would otherwise build the defaults in silence),
# values that would change meaning in a C string, a CMake file or the control file, and a
# maintainer that is not "Name <user@host>"; the same in pins.local, the local settings
# file, named with its line. And the stamp that lets scripts/run.sh reuse a package: the
# same for the same files and settings, in a checkout or a copy without git, whatever the
# files' times; another for any change of a file, an executable bit or a setting.
# Usage: check-build-package-args.sh SOURCE_DIR
set -uo pipefail

script=$1/scripts/build-package.sh
failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-args-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# Each case: the expected part of the message, then the arguments after OUTDIR (a leading
# "-" case gives the whole argument list instead).
cases=(
  "usage: build-package.sh OUTDIR"                         "-"
  "usage: build-package.sh OUTDIR"                         "- -DORLAVEX_BUN_INSTALLER_SHA256=00"
  "usage: build-package.sh OUTDIR"                         "- --stamp"
  "usage: build-package.sh OUTDIR"                         "- --stamp -DORLAVEX_LOG_FILE=/x"
  "ORLAVEX_LOG_FILE: the value may not hold"               '-DORLAVEX_LOG_FILE=/var/log/$(id).log'
  "ORLAVEX_STATE_DIR: the value may not hold"              '-DORLAVEX_STATE_DIR=/var/lib/a;b'
  "not a -DNAME=VALUE setting: 'ORLAVEX_BUN_INSTALLER_SHA256=00'" "ORLAVEX_BUN_INSTALLER_SHA256=00"
  "not a -DNAME=VALUE setting: '-DORLAVEX_BUN_INSTALLER_SHA256'"  "-DORLAVEX_BUN_INSTALLER_SHA256"
  "unknown setting 'ORLAVEX_BUN_INSTALER_SHA256'"          "-DORLAVEX_BUN_INSTALER_SHA256=00"
  "unknown setting 'CMAKE_CXX_FLAGS'"                      "-DCMAKE_CXX_FLAGS=-O0"
  "ORLAVEX_DENO_INSTALLER_ENDPOINT: the value may not hold" '-DORLAVEX_DENO_INSTALLER_ENDPOINT=https://x"; rm -rf /'
  "ORLAVEX_DENO_INSTALLER_ENDPOINT: the value may not hold" '-DORLAVEX_DENO_INSTALLER_ENDPOINT=https://${HOME}'
  "ORLAVEX_CADDY_REPO_ENDPOINT: the value may not hold"     '-DORLAVEX_CADDY_REPO_ENDPOINT=a;b'
  "ORLAVEX_BUN_INSTALLER_SHA256: the value may not hold"    $'-DORLAVEX_BUN_INSTALLER_SHA256=00\nset(X 1)'
  "ORLAVEX_OHMYZSH_INSTALLER_SHA256: the value may not hold" '-DORLAVEX_OHMYZSH_INSTALLER_SHA256=a\b'
  "ORLAVEX_PACKAGE_MAINTAINER must be 'Name <user@host>'"  "-DORLAVEX_PACKAGE_MAINTAINER=someone@example.org"
  "ORLAVEX_PACKAGE_MAINTAINER must be 'Name <user@host>'"  "-DORLAVEX_PACKAGE_MAINTAINER=Some One <someone>"
  "ORLAVEX_PACKAGE_MAINTAINER must be 'Name <user@host>'"  "-DORLAVEX_PACKAGE_MAINTAINER=Some One <a@b> <c@d>"
  "ORLAVEX_PACKAGE_MAINTAINER: the value may not hold"      $'-DORLAVEX_PACKAGE_MAINTAINER=Some One <a@b>\nDepends: evil'
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  want=${cases[i]}
  out=$scratch/out$i
  if [[ ${cases[i + 1]} == - ]]; then
    args=()
  elif [[ ${cases[i + 1]} == "- "* ]]; then
    args=("${cases[i + 1]#- }")
  else
    args=("$out" "${cases[i + 1]}")
  fi
  msg=$(bash "$script" "${args[@]}" 2>&1)
  status=$?
  shown=$(printf '%q ' "${args[@]}")
  if [[ $status -ne 1 ]]; then
    echo "FAIL: exit status $status for: $shown"; failures=$((failures + 1))
  elif [[ $msg != *"$want"* ]]; then
    echo "FAIL: for: $shown"; echo "  expected: $want"; echo "  got:      $msg"; failures=$((failures + 1))
  elif [[ -e $out ]]; then
    echo "FAIL: $out was created for: $shown"; failures=$((failures + 1))
  fi
done
# The same refusals for pins.local, named with its line; -D cannot make up for a bad line.
tree=$scratch/tree
mkdir -p "$tree/scripts"
cp "$script" "$tree/scripts/"
local_cases=(
  "pins.local:2: not a NAME=VALUE line: 'ORLAVEX_BUN_INSTALLER_SHA256 = 00'" $'# comment\nORLAVEX_BUN_INSTALLER_SHA256 = 00'
  "pins.local:1: unknown setting 'ORLAVEX_BUN_SHA256'"     'ORLAVEX_BUN_SHA256=00'
  "pins.local:3: ORLAVEX_DENO_INSTALLER_ENDPOINT: the value may not hold" $'\n\nORLAVEX_DENO_INSTALLER_ENDPOINT=https://x";'
  "pins.local:1: ORLAVEX_PACKAGE_MAINTAINER must be"        'ORLAVEX_PACKAGE_MAINTAINER=nobody'
)
for ((i = 0; i < ${#local_cases[@]}; i += 2)); do
  printf '%s\n' "${local_cases[i + 1]}" >"$tree/pins.local"
  for mode in "$scratch/local-out$i" "--stamp $scratch/local-out$i" "--settings"; do
    # shellcheck disable=SC2086 # the mode is words
    msg=$(bash "$tree/scripts/build-package.sh" $mode -DORLAVEX_BUN_INSTALLER_SHA256=00 2>&1)
    status=$?
    if [[ $status -ne 1 || $msg != *"${local_cases[i]}"* ]]; then
      echo "FAIL: $mode with pins.local '${local_cases[i + 1]}': status $status: $msg"; failures=$((failures + 1))
    fi
  done
  [[ ! -e $scratch/local-out$i ]] || { echo "FAIL: OUTDIR created despite a bad pins.local"; failures=$((failures + 1)); }
done
rm -f "$tree/pins.local"

# The stamp, in a checkout of git (when git is there) and in a copy without it.
stamp_of() { bash "$1/scripts/build-package.sh" --stamp "$1/build/package" "${@:2}"; }
expect() {  # expect same|differs WHAT STAMP: compared with $base
  if [[ ($1 == same && $3 != "$base") || ($1 == differs && $3 == "$base") ]]; then
    echo "FAIL: stamp: $2: expected the $1 stamp"; failures=$((failures + 1))
  fi
}
st=$scratch/stamp-tree
mkdir -p "$st/scripts" "$st/debian"
cp "$script" "$st/scripts/"
printf 'project(orlavex)\n' >"$st/CMakeLists.txt"
printf '#!/usr/bin/make -f\n' >"$st/debian/rules"
printf 'build/\n' >"$st/.gitignore"
chmod 755 "$st/debian/rules"
base=$(stamp_of "$st")
[[ $base =~ ^[0-9a-f]{64}$ ]] || { echo "FAIL: stamp: not a digest: '$base'"; failures=$((failures + 1)); }
expect same "taken again" "$(stamp_of "$st")"
touch -d @1000000000 "$st/CMakeLists.txt"
expect same "a file's time changed" "$(stamp_of "$st")"
mkdir -p "$st/build/package" && echo built >"$st/build/package/orlavex_0.1.0_amd64.deb"
expect same "build/ holds a package" "$(stamp_of "$st")"
expect differs "a setting given" "$(stamp_of "$st" -DORLAVEX_STATE_DIR=/srv/orlavex)"
echo 'ORLAVEX_STATE_DIR=/srv/orlavex' >"$st/pins.local"
expect differs "a setting in pins.local" "$(stamp_of "$st")"
[[ $(stamp_of "$st") == "$(stamp_of "$st" -DORLAVEX_STATE_DIR=/srv/orlavex)" ]] ||
  { echo "FAIL: stamp: pins.local and -D of the same setting differ"; failures=$((failures + 1)); }
rm "$st/pins.local"
chmod 644 "$st/debian/rules"
expect differs "an executable bit dropped" "$(stamp_of "$st")"
chmod 755 "$st/debian/rules"
echo '# more' >>"$st/CMakeLists.txt"
expect differs "a file's content changed" "$(stamp_of "$st")"
base=$(stamp_of "$st")
echo new >"$st/debian/new-file"
expect differs "a file added" "$(stamp_of "$st")"
rm "$st/debian/new-file"
if command -v git >/dev/null; then
  git -C "$st" init -q && git -C "$st" add -A . &&
    expect same "the same files as a checkout" "$(stamp_of "$st")"
  echo scratch >"$st/ignored.swp" && echo '*.swp' >"$st/.git/info/exclude"
  expect same "a file git ignores" "$(stamp_of "$st")"
fi

[[ $failures -eq 0 ]] && echo "build-package.sh: $(( ${#cases[@]} / 2 )) refused argument lists, $(( ${#local_cases[@]} / 2 )) refused local settings files, the stamp"
exit $((failures > 0))
