#!/usr/bin/env bash
# The pieces of scripts/run.sh that decide what happens to this machine's packages, run
# against stand-ins of dpkg-query, apt-get, apt-mark and apt-cache that act on a small
# world of files (nothing of the machine's own apt or dpkg is asked or changed):
#   - the build packages are those installed after the build that dpkg had no trace of
#     before (configuration files left count as a trace);
#   - the purge removes exactly them, but keeps those that a package outside them needs
#     and those the run asked for by name, and says why;
#   - the hook inside apt's lock stops a purge that would remove anything else (the state
#     changed after apt was asked), and nothing is removed then;
#   - the exit status is the tool's whatever the purge does, but 1 for a success whose
#     purge failed;
#   - the line of progress: plain lines a tenth apart off a terminal, one line rewritten in
#     place and cut to the terminal's width on one.
# Usage: check-run.sh SOURCE_DIR
# shellcheck disable=SC2034 # the variables set here are the state that run.sh's functions read
set -uo pipefail

src=$1
failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-run-test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- The stand-ins ----------------------------------------------------------------------
# $W/status: "ii NAME" or "rc NAME" lines; $W/deps: "PACKAGE DEPENDENCY" lines; $W/manual:
# names; $W/deps.late, when there: dependencies that appear only once the purge runs.
bin=$scratch/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
awk '{ print $1 "  " $2 }' "$W/status"
EOF
cat >"$bin/dpkg" <<'EOF'
#!/bin/bash
[[ $1 == --print-architecture ]] && echo amd64
EOF
cat >"$bin/apt-mark" <<'EOF'
#!/bin/bash
[[ $1 == showmanual ]] && cat "$W/manual"
EOF
cat >"$bin/world.sh" <<'EOF'
# installed: the installed names, the architecture qualifier dropped.
installed() { awk '$1 == "ii" { sub(/:amd64$/, "", $2); print $2 }' "$W/status"; }
# removed_with DEPS NAME...: NAME and every installed package that needs one of them.
removed_with() {
  local deps=$1 changed=1
  shift
  local -A gone=() live=()
  local p d
  for p in "$@"; do gone[$p]=1; done
  for p in $(installed); do live[$p]=1; done
  while ((changed)); do
    changed=0
    while read -r p d; do
      [[ -n ${live[$p]:-} && -z ${gone[$p]:-} && -n ${gone[$d]:-} ]] && { gone[$p]=1; changed=1; }
    done <"$deps"
  done
  printf '%s\n' "${!gone[@]}" | sort
}
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
source "$(dirname "$0")/world.sh"
sim=0 guard="" cmd="" pkgs=()
while [[ $# -gt 0 ]]; do
  case $1 in
    -o) [[ $2 == DPkg::Pre-Install-Pkgs::=* ]] && guard=${2#*=}; shift 2 ;;
    -s) sim=1; shift ;;
    -*) shift ;;
    check|purge|install) cmd=$1; shift ;;
    *) pkgs+=("$1"); shift ;;
  esac
done
if ((sim)); then echo "$cmd sim=1 ${pkgs[*]}"; else echo "$cmd ${pkgs[*]}"; fi >>"$W/calls"
case $cmd in
  check) exit 0 ;;
  purge)
    deps=$W/deps
    if ((sim)); then
      for p in $(removed_with "$deps" "${pkgs[@]}"); do echo "Purg $p [1.0]"; done
      exit 0
    fi
    if [[ -f $W/deps.late ]]; then cat "$W/deps" "$W/deps.late" >"$W/deps.now"; deps=$W/deps.now; fi
    gone=$(removed_with "$deps" "${pkgs[@]}")
    if [[ -n $guard ]]; then
      { echo "VERSION 3"; echo "APT::Architecture=amd64"; echo
        for p in $gone; do echo "$p 1.0 amd64 same > - - none **REMOVE**"; done; } | "$guard" ||
        { echo "E: Failure running script $guard"; exit 100; }
    fi
    [[ -e $W/purge-fails ]] && { echo "E: Sub-process /usr/bin/dpkg returned an error code (1)"; exit 100; }
    { echo "pmstatus:dpkg-exec:0.0000:Running dpkg" >&3; } 2>/dev/null
    for p in $gone; do
      { echo "pmstatus:$p:50.0000:Removing $p (amd64)" >&3; } 2>/dev/null
      sed -i -E "/^ii $p(:amd64)?\$/d" "$W/status"
    done
    exit 0 ;;
esac
EOF
cat >"$bin/apt-cache" <<'EOF'
#!/bin/bash
# depends --recurse --installed ... PACKAGE: PACKAGE and all it needs, in apt-cache's form.
source "$(dirname "$0")/world.sh"
p=${*: -1}
todo=("$p") seen=" "
while [[ ${#todo[@]} -gt 0 ]]; do
  q=${todo[0]}; todo=("${todo[@]:1}")
  [[ $seen == *" $q "* ]] && continue
  seen+="$q "
  echo "$q"
  while read -r a d; do
    [[ $a == "$q" ]] || continue
    echo "  Depends: $d"
    todo+=("$d")
  done <"$W/deps"
  echo "  Depends: <virtual-thing>"
done
EOF
chmod +x "$bin"/*
export PATH=$bin:$PATH

# A world: world NAME, then the status lines, deps and manual names are written to it.
world() {
  W=$scratch/$1
  export W
  mkdir -p "$W/tree/build/package"
  : >"$W/status"; : >"$W/deps"; : >"$W/manual"; : >"$W/calls"
}
# run.sh's functions and the state main() would set up, in the world's tree.
# shellcheck source=../scripts/run.sh
source "$src/scripts/run.sh"
set +e
setup_run_state() {
  out=$W/tree/build/package
  pending_list=$out/build-packages.txt
  apt_get=(apt-get -q -o DPkg::Lock::Timeout=600)
  manual_before_tool=""
  on_tty=0 columns=80 shown_key=""
  native_arch=amd64
  tmp=$W/tmp
  rm -rf "$tmp"; mkdir -p "$tmp"
  log=$tmp/apt.log
  : >"$log"
  build_set=() build_set_taken=1 caught=0
}
purge_call() { grep '^purge ' "$W/calls" | grep -v 'sim=1' | sed 's/^purge //' | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }
still_installed() { awk '$1 == "ii" { print $2 }' "$W/status" | sort | tr '\n' ' '; }

# --- The build packages ----------------------------------------------------------------------
world take
setup_run_state
printf '%s\n' "ii libc6:amd64" "ii bash" "rc oldtool" "un gcc" >"$W/status"
present_before=$(dpkg_packages present)
build_set_taken=0
sed -i '/^un gcc$/d' "$W/status"
printf '%s\n' "ii gcc" "ii libgcc-s1:amd64" "ii oldtool" >>"$W/status"
msg=$(take_build_set 2>&1; printf '%s\n' "${build_set[@]}" >"$W/set")
[[ $(tr '\n' ' ' <"$W/set") == "gcc libgcc-s1 " ]] ||
  fail "the build packages: '$(tr '\n' ' ' <"$W/set")', not 'gcc libgcc-s1 ' (oldtool left its configuration before, gcc was only known)"
[[ $(tr '\n' ' ' <"$pending_list") == "gcc libgcc-s1 " ]] || fail "the list on disk: $(cat "$pending_list")"
[[ $msg == *"installed 2 build packages"* ]] || fail "take_build_set said: $msg"

# --- The purge ----------------------------------------------------------------------------------
# A base, the build's packages (make, gcc and what they need), and what the plan installed
# after them: curl needs libcurl, which the build brought, and libcurl needs libssl.
base_world() {
  world "$1"
  setup_run_state
  printf '%s\n' "ii libc6:amd64" "ii bash" "ii make" "ii gcc" "ii libgcc-s1:amd64" "ii libcurl" \
    "ii libssl:amd64" "ii curl" "ii unzip" >"$W/status"
  printf '%s\n' "gcc libgcc-s1" "gcc libc6" "libcurl libssl" "curl libcurl" "curl libc6" >"$W/deps"
  build_set=(make gcc libgcc-s1)
  printf '%s\n' "${build_set[@]}" >"$pending_list"
}

base_world all
msg=$(purge_build_packages 2>&1)
status=$?
[[ $status -eq 0 && $(purge_call) == "gcc libgcc-s1 make " ]] ||
  fail "purge of build packages nothing else needs: status $status, purged '$(purge_call)': $msg"
[[ $(still_installed) == "bash curl libc6:amd64 libcurl libssl:amd64 unzip " ]] || fail "left installed: $(still_installed)"
[[ $(tr '\n' ' ' <"$out/purged.txt") == "gcc libgcc-s1 make " && ! -e $pending_list && ! -s $out/kept.txt ]] ||
  fail "after a full purge: purged.txt '$(cat "$out/purged.txt")', kept.txt '$(cat "$out/kept.txt")', pending list there: $([[ -e $pending_list ]] && echo yes)"
[[ $msg == *"run: purged 3 build packages"* ]] || fail "the purge said: $msg"
grep -q '^check ' "$W/calls" || fail "the purge did not wait for apt's lock (apt-get check)"

base_world needed
build_set+=(libcurl libssl)
msg=$(purge_build_packages 2>&1)
status=$?
[[ $status -eq 0 && $(purge_call) == "gcc libgcc-s1 make " ]] ||
  fail "purge with curl needing libcurl and libssl: status $status, purged '$(purge_call)': $msg"
[[ $(still_installed) == *"libcurl libssl:amd64"* && $(still_installed) == *curl* ]] || fail "curl's libraries gone: $(still_installed)"
grep -qx 'libcurl: needed by curl' "$out/kept.txt" && grep -qx 'libssl: needed by curl' "$out/kept.txt" ||
  fail "kept.txt: $(cat "$out/kept.txt")"
[[ $msg == *"kept 2 build packages"*"libcurl libssl"* ]] || fail "the purge did not say what it kept: $msg"

# A package of the set that the run asked for by name (manual now, not before the tool).
base_world asked
build_set+=(unzip)
manual_before_tool=$(printf '%s\n' bash make)
printf '%s\n' bash make unzip >"$W/manual"
msg=$(purge_build_packages 2>&1)
[[ $(purge_call) == "gcc libgcc-s1 make " && $(still_installed) == *unzip* ]] ||
  fail "unzip, asked for by the run, was purged: '$(purge_call)'"
grep -qx 'unzip: the run installed it by name' "$out/kept.txt" || fail "kept.txt: $(cat "$out/kept.txt")"

# Packages no longer installed are not asked for.
base_world gone
build_set+=(ninja-build)
msg=$(purge_build_packages 2>&1)
[[ $(purge_call) == "gcc libgcc-s1 make " ]] || fail "purged what is no longer there: '$(purge_call)'"

# The state changed after the simulation: a package outside the set now needs make. The
# hook inside apt's lock stops the purge; nothing is removed, the list stays for next time.
base_world late
echo "late-tool make" >"$W/deps.late"
echo "ii late-tool" >>"$W/status"
before=$(still_installed)
msg=$(purge_build_packages 2>&1)
status=$?
[[ $status -ne 0 && $(still_installed) == "$before" && -s $pending_list && ! -s $out/purged.txt ]] ||
  fail "a purge that would take late-tool along: status $status, left: $(still_installed): $msg"
[[ $msg == *"would also change late-tool"* ]] || fail "the hook did not name what it refused: $msg"

# --- The exit status ------------------------------------------------------------------------
# on_exit STATUS with the purge failing or not: the status the run ends with.
for row in "0 ok 0" "1 ok 1" "130 ok 130" "143 ok 143" "0 fails 1" "1 fails 1" "130 fails 130" "143 fails 143"; do
  read -r tool purge want <<<"$row"
  base_world "exit-$tool-$purge"
  [[ $purge == fails ]] && touch "$W/purge-fails"
  msg=$( (exit "$tool"); on_exit 2>&1 )
  status=$?
  [[ $status -eq $want ]] || fail "tool status $tool, purge $purge: run.sh would exit $status, not $want: $msg"
  if [[ $purge == fails ]]; then
    [[ $msg == *"still installed"* && -s $pending_list ]] || fail "a failed purge was not reported or its list not kept: $msg"
  fi
done
# A run that ends during the build (build_set not taken yet): what it installed is purged.
base_world during-build
build_set=()
rm -f "$pending_list"
present_before=$(printf '%s\n' bash curl libc6 libcurl libssl unzip)
build_set_taken=0
msg=$( (exit 1); on_exit 2>&1 )
[[ $(purge_call) == "gcc libgcc-s1 make " ]] || fail "a run ended during the build purged '$(purge_call)': $msg"

# --- The line of progress ---------------------------------------------------------------------
world progress
setup_run_state
for ((i = 0; i < 100; i += 3)); do echo "pmstatus:pkg$i:$i.5000:Unpacking pkg$i (amd64)"; done >"$W/status-lines"
plain=$(show_apt_status "installing" <"$W/status-lines" 2>&1)
n=$(grep -c . <<<"$plain")
[[ $n -eq 10 && $(head -n 1 <<<"$plain") == "run: installing: 0% (Unpacking pkg0 (amd64))" &&
   $(tail -n 1 <<<"$plain") == "run: installing: 90% (Unpacking pkg90 (amd64))" && $plain != *$'\r'* ]] ||
  fail "off a terminal, one plain line a tenth, got $n:"$'\n'"$plain"
on_tty=1 columns=30
shown=$(show_apt_status "installing" <"$W/status-lines" 2>&1; end_progress 2>&1)
[[ $(grep -o $'\r\e\\[K' <<<"$shown" | wc -l) -eq 35 && $shown == *$'\r\e[K'"run: installing: 99% (Unpacki"$'\r\e[K' ]] ||
  fail "on a terminal, each status rewrites the line, cut to 29 columns, and the line is erased at the end: $(printf '%q' "$shown")"

[[ $failures -eq 0 ]] && echo "run.sh: the build packages, the purge, the exit status and the progress line behave"
exit $((failures > 0))
