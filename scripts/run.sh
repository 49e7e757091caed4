#!/usr/bin/env bash
# Builds the tool's Debian package, installs it with apt and runs the installed
# /usr/sbin/orlavex. WARNING: the tool provisions the machine it runs on (packages, time
# zone, login shell, installers). Run it only on the server you mean to set up, as root.
#
# In order:
#  1. scripts/pins.sh check: each installer as served now against its pin. A changed or
#     unreachable one stops the run here, before anything on the machine has changed.
#  2. Unless build/package holds a package built from this very source and these settings
#     (its stamp, build/package/orlavex.stamp, matches): what building needs is installed
#     (scripts/setup.sh --build) and the package is built (scripts/build-package.sh, log in
#     build/package/build.log). The packages that were not on the machine before are
#     listed in build/package/build-packages.txt until they are purged.
#  3. The package is installed with apt, which brings its Recommends (needrestart, gpg).
#  4. The tool runs. Whatever its end (success, failure, q, ctrl+c, a signal), the build
#     packages are then purged (build/package/purged.txt), except one whose purge would
#     take along a package that is not one of them, or that the run itself asked apt for
#     (build/package/kept.txt says why). A purge waits up to 10 minutes for apt's lock: a
#     step left running after q may still hold it.
# One line of progress is shown while apt and the build work (rewritten in place on a
# terminal), and erased before the tool's screen starts; apt's output goes to a log shown
# only when apt fails.
#
# Usage: bash scripts/run.sh [-DNAME=VALUE ...]
#   The -D arguments are settings of the release build, as for scripts/build-package.sh
#   (which also takes them from pins.local; the command line wins).
# Exit status: the tool's, with these exceptions: 1 when the run stops before the tool
# starts (a pin changed or could not be checked, a setting is wrong, the build or the
# install failed), and 1 when the tool succeeded but the purge failed (the purge's failure
# is reported on standard error in any case); 129, 130 or 143 when SIGHUP, SIGINT or
# SIGTERM ended the run before the tool started.
set -euo pipefail

# --- The line of progress ---------------------------------------------------------------
# On a terminal, one line rewritten in place (CR, erase to the end), never wider than the
# terminal so that it never wraps; elsewhere, a plain line whenever the phase changes or
# gets a tenth further.
progress() {  # progress TEXT [KEY]: KEY (default TEXT) tells when a plain line is due
  local text="run: $1" key=${2:-$1}
  if ((on_tty)); then
    printf '\r\e[K%s' "${text:0:columns-1}" >&2 || true
  elif [[ $key != "$shown_key" ]]; then
    printf '%s\n' "$text" >&2 || true
  fi
  shown_key=$key
}
end_progress() {  # the line of progress erased: what follows starts on a clean line
  ((on_tty)) && printf '\r\e[K' >&2 || true
  shown_key=""
}
say() {
  end_progress
  printf 'run: %s\n' "$*" >&2 || true
}

# apt's own account of its work (APT::Status-Fd), as the line of progress.
show_apt_status() {  # show_apt_status WHAT < status lines
  local line kind pct desc whole
  while IFS= read -r line; do
    kind=${line%%:*}
    line=${line#*:}
    line=${line#*:}  # the package or the item number
    pct=${line%%:*}
    desc=${line#*:}
    whole=${pct%%.*}
    [[ $whole =~ ^[0-9]+$ ]] || continue
    case $kind in
      dlstatus) progress "$1: downloading, $whole% (${desc})" "$1 downloading $((whole / 10))" ;;
      pmstatus) progress "$1: $whole% (${desc})" "$1 $((whole / 10))" ;;
    esac
  done
}

# --- The end of every run ---------------------------------------------------------
stop_if_caught() {
  ((caught == 0)) || { say "interrupted"; exit "$caught"; }
}
on_exit() {
  local status=$? purge_status=0
  set +e
  trap '' EXIT
  end_progress
  # A run that ends during the setup or the build: what it installed until then.
  ((build_set_taken)) || take_build_set
  if [[ ${#build_set[@]} -gt 0 ]]; then
    purge_build_packages || purge_status=$?
    if ((purge_status != 0)); then
      # The tool's status stays what it was, so that a failed step is not hidden; a success
      # becomes 1: the run did not leave the machine as it should.
      say "the build packages are still installed (the list: $pending_list; the next run purges them)"
      ((status == 0)) && status=1
    fi
  fi
  rm -rf "$tmp"
  exit "$status"
}

die() { say "$*"; exit 1; }
# What the setup and the build installed (the packages present now that dpkg had no trace of
# before them) joins build_set, and the list on disk, in case the run never gets to purge.
take_build_set() {
  local new
  build_set_taken=1
  mapfile -t new < <(minus "$(dpkg_packages installed)" "$present_before")
  mapfile -t build_set < <(printf '%s\n' "${build_set[@]}" "${new[@]}" | sed '/^$/d' | LC_ALL=C sort -u)
  printf '%s\n' "${build_set[@]}" | sed '/^$/d' >"$pending_list"
  if [[ ${#new[@]} -gt 0 ]]; then
    say "installed ${#new[@]} build packages (to be purged after the run; the list: $pending_list)"
  fi
}
# quiet WHAT COMMAND...: apt's work, output to the log (shown on a failure), progress shown.
quiet() {
  local what=$1 status=0 reader conf=$tmp/apt-status.conf
  shift
  # The status lines reach fd 3 of every apt-get the command runs, also those of
  # scripts/setup.sh, through a configuration file of apt's own.
  {
    [[ -z ${APT_CONFIG:-} ]] || printf '#include "%s";\n' "$APT_CONFIG"
    echo 'APT::Status-Fd "3";'
  } >"$conf"
  progress "$what"
  rm -f "$tmp/status"
  mkfifo -m 600 "$tmp/status"
  show_apt_status "$what" <"$tmp/status" &
  reader=$!
  APT_CONFIG=$conf DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$log" 2>&1 3>"$tmp/status" ||
    status=$?
  wait "$reader" 2>/dev/null || true
  end_progress
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    say "'$*' failed (status $status)"
  fi
  return "$status"
}

# --- What dpkg knows of ----------------------------------------------------------------
# The packages dpkg has a trace of (installed, half-installed or configuration files left),
# one name a line, sorted, the native architecture's qualifier dropped. With PRESENT, the
# installed ones only.
dpkg_packages() {  # dpkg_packages present|installed
  local want='$1 !~ /^.n/'
  [[ $1 == installed ]] && want='$1 !~ /^.[nc]/'
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk "$want { print \$2 }" |
    sed "s/:$native_arch\$//" | LC_ALL=C sort -u
}
# The lines of the first list that are not in the second (both sorted).
minus() { LC_ALL=C comm -23 <(printf '%s\n' "$1" | sed '/^$/d') <(printf '%s\n' "$2" | sed '/^$/d'); }

# What a purge of the given packages would remove (one name a line) and install ("Inst:").
simulated_purge() {
  local sim
  sim=$(apt-get -s -q purge "$@" 2>>"$log") || return 1
  awk -v arch=":$native_arch" '
    $1 == "Purg" || $1 == "Remv" { n = $2; sub(arch "$", "", n); print n }
    $1 == "Inst" { print "Inst:" $2 }' <<<"$sim" | LC_ALL=C sort -u
}

# Purges build_set, less what must stay: a package that the run asked apt for by name
# (manual now, not before the tool), and one that a package outside the set needs. The
# apt-get that purges checks again, inside apt's lock, that it removes nothing else: apt
# hands the hook below each change it is about to make, and a failing hook stops it
# before dpkg starts.
purge_build_packages() {
  local set kept="" outside p need status=0 dep line
  local -A why=()  # a kept package: why it stays
  set=$(LC_ALL=C comm -12 <(printf '%s\n' "${build_set[@]}" | LC_ALL=C sort -u) <(dpkg_packages installed))
  : >"$out/kept.txt"
  : >"$out/purged.txt"
  if [[ -z $set ]]; then
    rm -f "$pending_list"
    build_set=()
    return 0
  fi
  progress "purging the build packages: waiting for apt's lock (up to 10 minutes)"
  "${apt_get[@]}" check </dev/null >>"$log" 2>&1 || {
    end_progress; tail -n 20 "$log" >&2; say "apt-get check failed: apt's lock not free or the package state broken"; return 1; }

  if [[ -n $manual_before_tool ]]; then
    local asked
    asked=$(LC_ALL=C comm -12 <(printf '%s\n' "$set") \
      <(minus "$(apt-mark showmanual | sed "s/:$native_arch\$//" | LC_ALL=C sort -u)" "$manual_before_tool"))
    for p in $asked; do
      why[$p]="the run installed it by name"
      kept+="$p"$'\n'
    done
  fi

  progress "purging the build packages: asking apt what a purge would remove"
  local rest tries
  for tries in 1 2 3; do
    rest=$(minus "$set" "$(printf '%s' "$kept" | LC_ALL=C sort -u)")
    [[ -n $rest ]] || break
    # shellcheck disable=SC2086 # package names: no blanks, no patterns
    line=$(simulated_purge $rest) || { end_progress; say "apt-get -s purge failed"; return 1; }
    outside=$(minus "$line" "$rest")
    [[ -n $outside ]] || break
    if [[ $tries -eq 3 ]]; then
      kept+=$rest$'\n'
      for p in $rest; do why[$p]="a purge of what is left would still remove $(tr '\n' ' ' <<<"$outside")"; done
      rest=""
      break
    fi
    # What a package outside the set needs, over all its dependencies, stays.
    for p in $outside; do
      [[ $p == Inst:* ]] && continue
      need=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
               --no-breaks --no-replaces --no-enhances "$p" 2>>"$log" |
             awk '/^[^ <]/ { print $1 } /^ / && $NF !~ /^</ { print $NF }' |
             sed -E "s/:($native_arch|any)\$//" | LC_ALL=C sort -u)
      need=$(LC_ALL=C comm -12 <(printf '%s\n' "$rest") <(printf '%s\n' "$need"))
      [[ -n $need ]] || continue
      for dep in $need; do why[$dep]="${why[$dep]:-needed by}${why[$dep]:+,} $p"; done
      kept+=$need$'\n'
    done
    if [[ $outside == *Inst:* ]]; then
      # apt would install something in their place: keep them all rather than guess.
      kept+=$rest$'\n'
      for p in $rest; do why[$p]="apt would install $(grep '^Inst:' <<<"$outside" | cut -d: -f2- | tr '\n' ' ')in their place"; done
    fi
  done

  local guard=$tmp/purge-guard allowed=$tmp/purge-allowed n
  printf '%s\n' "$rest" >"$allowed"
  cat >"$guard" <<GUARD
#!/bin/sh
# apt's account of the changes it is about to make (VERSION 3: after a blank line, one
# line a package, its action last). Anything but the removal of a listed package stops it.
awk 'NR == FNR { ok[\$1] = 1; next }
     body && NF { if (!(\$1 in ok) || \$NF != "**REMOVE**") { print "run: apt would also change " \$1 > "/dev/stderr"; bad = 1 } }
     !NF { body = 1 }
     END { exit bad }' "$allowed" -
GUARD
  chmod 700 "$guard"
  n=$(grep -c . <<<"$rest" || true)
  if ((n > 0)); then
    # shellcheck disable=SC2086 # package names: no blanks, no patterns
    quiet "purging $n build packages" "${apt_get[@]}" -o "DPkg::Pre-Install-Pkgs::=$guard" \
      -o "DPkg::Tools::Options::$guard::Version=3" purge -y $rest || status=$?
  fi
  if ((status == 0)); then
    printf '%s\n' "$rest" | sed '/^$/d' >"$out/purged.txt"
    rm -f "$pending_list"
    build_set=()
    say "purged $n build packages (the list: $out/purged.txt)"
  else
    say "purging the build packages failed (apt's log above)"
  fi
  if [[ ${#why[@]} -gt 0 ]]; then
    for p in "${!why[@]}"; do printf '%s: %s\n' "$p" "${why[$p]}"; done | LC_ALL=C sort >"$out/kept.txt"
    say "kept ${#why[@]} build packages that packages outside the build need (or that the run asked for by name): $(cut -d: -f1 "$out/kept.txt" | tr '\n' ' ')(why: $out/kept.txt)"
  fi
  return "$status"
}

# --- The run ----------------------------------------------------------------------------
main() {
  caller_dir=$PWD
  cd "$(dirname "$0")/.."
  root=$PWD
  out=build/package
  pending_list=$out/build-packages.txt
  apt_get=(apt-get -q -o DPkg::Lock::Timeout=600)
  manual_before_tool=""
  on_tty=0
  columns=80
  if [[ -t 2 ]]; then
    on_tty=1
    size=$(stty size <&2 2>/dev/null) || size=""
    [[ ${size#* } =~ ^[0-9]+$ && ${size#* } -gt 10 ]] && columns=${size#* }
  fi
  shown_key=""
  [[ $(id -u) -eq 0 ]] || die "run it as root: it installs packages and the tool provisions this machine (sudo bash scripts/run.sh, where sudo exists)"
  native_arch=$(dpkg --print-architecture)
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-run.XXXXXX")
  log=$tmp/apt.log
  : >"$log"
  build_set=()       # installed for the build and still to be purged
  build_set_taken=1  # 0 from the setup of the build until take_build_set
  caught=0
  trap 'caught=129' HUP
  trap 'caught=130' INT
  trap 'caught=143' TERM
  trap on_exit EXIT

  # 1. The pins, before anything changes here.
  progress "checking the installer pins (scripts/pins.sh check)"
  pins_status=0
  pins_out=$(cd "$caller_dir" && bash "$root/scripts/pins.sh" check "$@" 2>&1) || pins_status=$?
  end_progress
  stop_if_caught
  if ((pins_status != 0)); then
    while IFS= read -r line; do say "$line"; done <<<"$pins_out"
    case $pins_status in
      1) die "stopped before changing anything: an installer changed upstream; review it with the command above, or pin it with -D" ;;
      2) die "stopped before changing anything: an installer could not be fetched; the tool would fail there" ;;
      *) die "stopped before changing anything: the installer pins could not be checked" ;;
    esac
  fi
  say "installer pins current: ohmyzsh, deno, bun"

  # 2. The package: reused when its stamp matches, else built.
  mkdir -p "$out"
  stamp=$(bash scripts/build-package.sh --stamp "$out" "$@") || die "could not take the stamp of the source"
  debs=("$out"/orlavex_*.deb)
  if [[ -f $pending_list ]]; then
    # A run that ended before its purge left these.
    mapfile -t build_set < <(sed '/^$/d' "$pending_list")
  fi
  if [[ ${#debs[@]} -eq 1 && -f ${debs[0]} && -f $out/orlavex.stamp && $(cat "$out/orlavex.stamp") == "$stamp" ]]; then
    say "reusing ${debs[0]}: built from this source with these settings"
  else
    present_before=$(dpkg_packages present)
    build_set_taken=0
    quiet "installing the build packages" bash scripts/setup.sh --build || { stop_if_caught; exit 1; }
    stop_if_caught
    started=$SECONDS
    progress "building the package"
    (
      # The build's own progress from its log: the debhelper command running, and ninja's
      # step counter.
      while kill -0 "$$" 2>/dev/null; do
        step=$(tail -c 262144 "$out/build.log" 2>/dev/null |
               grep -aoE '^\[[0-9]+/[0-9]+\]|^ +(dh_[a-z_]+|dpkg-[a-z]+|debian/rules [a-z-]+)' | tail -n 1 | sed 's/^ *//') || step=""
        if [[ $step =~ ^\[([0-9]+)/([0-9]+)\]$ ]]; then
          progress "building the package: compiling $step" "build $((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))"
        elif [[ -n $step ]]; then
          progress "building the package: $step" "build $step"
        fi
        sleep 0.3
      done
    ) &
    poller=$!
    build_status=0
    bash scripts/build-package.sh "$out" "$@" >/dev/null 2>"$tmp/build.err" || build_status=$?
    kill "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
    end_progress
    take_build_set
    stop_if_caught
    if ((build_status != 0)); then
      cat "$tmp/build.err" >&2
      die "the package did not build (the whole log: $out/build.log)"
    fi
    debs=("$out"/orlavex_*.deb)
    say "built ${debs[0]} in $((SECONDS - started)) s"
  fi
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one $out/orlavex_*.deb"

  # 3. The package installed; --reinstall: a rebuilt package of the same version replaces it.
  quiet "installing $(basename "${debs[0]}")" "${apt_get[@]}" install -y --reinstall "$root/${debs[0]}" ||
    { stop_if_caught; exit 1; }
  stop_if_caught
  say "installed $(basename "${debs[0]}")"

  # 4. The tool, on a clean line. Its end, whatever it is, leads to the purge (on_exit).
  end_progress
  manual_before_tool=$(apt-mark showmanual | sed "s/:$native_arch\$//" | LC_ALL=C sort -u)
  tool_status=0
  /usr/sbin/orlavex || tool_status=$?
  exit "$tool_status"
}

# Sourced (by its test), it only defines its functions.
[[ ${BASH_SOURCE[0]} != "$0" ]] || main "$@"
