#!/usr/bin/env bash
# scripts/build-package.sh refuses, before it builds or creates anything, every argument
# list that would not give the package asked for: a missing OUTDIR, settings that are not
# -DNAME=VALUE, unknown names (a typo would otherwise build the defaults in silence),
# values that would change meaning in a C string, a CMake file or the control file, and a
# maintainer that is not "Name <user@host>".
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
[[ $failures -eq 0 ]] && echo "build-package.sh: $(( ${#cases[@]} / 2 )) refused argument lists"
exit $((failures > 0))
