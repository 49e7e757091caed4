#!/usr/bin/env bash
# The pins of the three installers that the plan downloads and runs as root: the SHA-256
# that the build compiles in for what a moving URL serves. The tool runs an installer only
# when what it downloads has that digest; this checks before a run whether it still has,
# and lets the administrator read what changed and accept it.
#
#   check   fetches each installer from the URL that a build with these settings would
#           use, as the tool does (curl -fsSL), and says per installer: its name, the URL,
#           the pinned digest (and where the pin comes from), the digest served now, and
#           "current", "changed" or "not fetched" (with curl's reason).
#           Exit status: 0 all current, 1 one changed, 2 one could not be fetched.
#   review  fetches one installer, shows it (a diff -u against the copy accepted last on
#           this machine, else the whole script; through a pager on a terminal), asks for
#           a yes and records the digest in pins.local at the top of the tree, which
#           scripts/build-package.sh and scripts/run.sh take (the command line wins over
#           it); the accepted copy is kept under ${XDG_CACHE_HOME:-~/.cache}/orlavex/pins.
#           With --accept DIGEST it asks nothing and records DIGEST only when it is the
#           digest of what is served now.
#           Exit status: 0 recorded, 1 declined or refused, 2 could not be fetched.
# The settings: -DNAME=VALUE arguments as for scripts/build-package.sh, then pins.local,
# then the defaults of CMakeLists.txt. A wrong argument or setting: exit status 3.
#
# Without curl (a fresh server gets it only in the plan's step 5) the installers are
# fetched with apt's own downloader, apt-helper, and the output says so.
#
# Usage: bash scripts/pins.sh check [-DNAME=VALUE ...]
#        bash scripts/pins.sh review ohmyzsh|deno|bun [--accept DIGEST] [-DNAME=VALUE ...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd -P)
local_settings=$root/pins.local
usage="usage: pins.sh check [-DNAME=VALUE ...] | pins.sh review ohmyzsh|deno|bun [--accept DIGEST] [-DNAME=VALUE ...]"
die() { echo "pins: $*" >&2; exit 3; }

installers=(ohmyzsh deno bun)
declare -A endpoint_setting=([ohmyzsh]=ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT
                             [deno]=ORLAVEX_DENO_INSTALLER_ENDPOINT
                             [bun]=ORLAVEX_BUN_INSTALLER_ENDPOINT)
declare -A digest_setting=([ohmyzsh]=ORLAVEX_OHMYZSH_INSTALLER_SHA256
                           [deno]=ORLAVEX_DENO_INSTALLER_SHA256
                           [bun]=ORLAVEX_BUN_INSTALLER_SHA256)
# What the tool appends to each endpoint.
declare -A url_path=([ohmyzsh]=/ohmyzsh/ohmyzsh/master/tools/install.sh
                     [deno]=/install.sh
                     [bun]=/install)

command=${1:-}
shift || true
name=""
accept=""
accept_given=0
dargs=()
case $command in
  check) ;;
  review)
    name=${1:-}
    [[ -n $name && -n ${endpoint_setting[$name]+set} ]] || die "review which installer: ohmyzsh, deno or bun ($usage)"
    shift ;;
  *) die "$usage" ;;
esac
while [[ $# -gt 0 ]]; do
  case $1 in
    --accept)
      [[ $command == review && $# -ge 2 ]] || die "$usage"
      accept=$2 accept_given=1
      shift 2 ;;
    -D*) dargs+=("$1"); shift ;;
    *) die "unexpected argument '$1' ($usage)" ;;
  esac
done

# The settings as a build would take them: scripts/build-package.sh checks them and reads
# pins.local; what neither sets is CMakeLists.txt's default.
declare -A value=() origin=()
settings_of() {  # settings_of ORIGIN [-D...]: records the NAME=VALUE lines a build takes
  local out line
  out=$(bash "$root/scripts/build-package.sh" --settings "${@:2}" 2>&1) || die "${out#build-package: }"
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    value[${line%%=*}]=${line#*=}
    origin[${line%%=*}]=$1
  done <<<"$out"
}
settings_of pins.local
settings_of "the command line" "${dargs[@]}"
on_command_line() {  # on_command_line NAME: whether a -D argument sets NAME
  local arg
  for arg in "${dargs[@]}"; do
    [[ $arg == "-D$1="* || $arg == "-D$1:STRING="* ]] && return 0
  done
  return 1
}
for setting_ in "${!origin[@]}"; do
  on_command_line "$setting_" || origin[$setting_]=pins.local
done
setting() {  # setting NAME: its value, from the command line, pins.local or CMakeLists.txt
  local default
  if [[ -n ${value[$1]+set} ]]; then
    printf '%s' "${value[$1]}"
    return
  fi
  default=$(perl -0777 -ne 'BEGIN { $n = shift } print $1 if /\bset\(\s*\Q$n\E\s+"([^"]*)"\s+CACHE\b/' \
              "$1" "$root/CMakeLists.txt") || die "could not read CMakeLists.txt"
  [[ -n $default ]] || die "CMakeLists.txt sets no default for $1"
  printf '%s' "$default"
}
origin_of() { printf '%s' "${origin[$1]:-CMakeLists.txt}"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlavex-pins.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fetcher=curl
if ! command -v curl >/dev/null; then
  [[ -x /usr/lib/apt/apt-helper ]] || die "neither curl nor apt's apt-helper is installed: nothing to fetch with"
  fetcher=apt-helper
fi
# fetch URL FILE: the bytes served at URL into FILE; on a failure, the reason on stdout.
fetch() {
  local err=$scratch/fetch.err status=0
  if [[ $fetcher == curl ]]; then
    # The tool's own download: curl -fsSL URL, its standard output into a file.
    curl -fsSL "$1" >"$2" 2>"$err" || status=$?
  else
    rm -f "$2"
    /usr/lib/apt/apt-helper download-file "$1" "$2" >"$err" 2>&1 || status=$?
    [[ $status -ne 0 || -f $2 ]] || status=1
  fi
  if [[ $status -ne 0 ]]; then
    local reason
    reason=$(grep -v '^N: ' "$err" | tr -s ' \n' ' ' | sed 's/ $//') || true
    echo "${reason:-$fetcher gave no reason} ($fetcher exit status $status)"
    return 1
  fi
}
digest_of() { sha256sum <"$1" | cut -d' ' -f1; }
lower() { printf '%s' "$1" | tr 'A-F' 'a-f'; }

# review_command NAME: the command that reviews NAME from the same URL, as it can be pasted.
review_command() {
  local cmd=(bash scripts/pins.sh review "$1") arg
  [[ $PWD == "$root" ]] || cmd[1]=$root/scripts/pins.sh
  for arg in "${dargs[@]}"; do
    if [[ $arg == "-D${endpoint_setting[$1]}="* || $arg == "-D${endpoint_setting[$1]}:STRING="* ]]; then
      cmd+=("$arg")
    fi
  done
  printf '%q ' "${cmd[@]}" | sed 's/ $//'
}

if [[ $command == check ]]; then
  changed=0 unfetched=0
  [[ $fetcher == curl ]] || echo "(curl is not installed: fetched with apt-helper, apt's downloader)"
  for n in "${installers[@]}"; do
    url=$(setting "${endpoint_setting[$n]}")${url_path[$n]}
    pinned=$(setting "${digest_setting[$n]}")
    file=$scratch/$n
    if reason=$(fetch "$url" "$file"); then
      served=$(digest_of "$file")
      if [[ $(lower "$pinned") == "$served" ]]; then state=current; else state=changed; changed=$((changed + 1)); fi
    else
      served="-" state="not fetched" unfetched=$((unfetched + 1))
    fi
    echo "$n: $state"
    echo "  url:    $url"
    echo "  pinned: $pinned (${digest_setting[$n]}, from $(origin_of "${digest_setting[$n]}"))"
    echo "  served: $served"
    if [[ $state == "not fetched" ]]; then
      echo "  error:  $reason"
    elif [[ $state == changed ]]; then
      echo "  review: $(review_command "$n")"
    fi
  done
  if ((unfetched > 0)); then
    echo "pins: $unfetched installer(s) could not be fetched, $changed changed"
    exit 2
  elif ((changed > 0)); then
    echo "pins: $changed installer(s) changed: review them before a run"
    exit 1
  fi
  echo "pins: all three installers are current"
  exit 0
fi

# review
url=$(setting "${endpoint_setting[$name]}")${url_path[$name]}
pinned=$(setting "${digest_setting[$name]}")
served_file=$scratch/served
if ! reason=$(fetch "$url" "$served_file"); then
  echo "pins: $name: could not fetch $url: $reason" >&2
  exit 2
fi
served=$(digest_of "$served_file")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/orlavex/pins
accepted_copy=$cache/$name

if [[ $accept_given -eq 1 ]]; then
  if [[ $(lower "$accept") != "$served" ]]; then
    echo "pins: $name: refused: the digest given, $accept, is not the digest of what $url serves now, $served" >&2
    exit 1
  fi
else
  echo "$name: $url"
  echo "  pinned: $pinned (${digest_setting[$name]}, from $(origin_of "${digest_setting[$name]}"))"
  echo "  served: $served"
  shown=$scratch/shown
  if [[ -f $accepted_copy ]]; then
    echo "  shown: the changes since the copy accepted last on this machine ($accepted_copy)"
    diff -u --label "accepted $(digest_of "$accepted_copy")" --label "served $served" \
      "$accepted_copy" "$served_file" >"$shown" || true
    [[ -s $shown ]] || echo "(the same bytes as the copy accepted last)" >"$shown"
  else
    echo "  shown: the whole script (no copy of it was accepted on this machine before)"
    cp "$served_file" "$shown"
  fi
  if [[ -t 1 ]]; then
    pager=${PAGER:-less}
    command -v "${pager%% *}" >/dev/null || pager="more"
    command -v "$pager" >/dev/null || pager="cat"
    ${pager} <"$shown" || true
  else
    cat "$shown"
  fi
  printf 'Accept %s with digest %s for this machine? Type yes to accept: ' "$name" "$served" >&2
  reply=""
  read -r reply || true
  if [[ $reply != yes ]]; then
    echo "pins: $name: not accepted; nothing recorded" >&2
    exit 1
  fi
fi

# Recorded: the digest in pins.local (its line replaced, or appended), the copy in the cache.
setting_name=${digest_setting[$name]}
new=$local_settings.new.$$
{
  if [[ -f $local_settings ]]; then
    grep -v -E "^${setting_name}=" "$local_settings" || true
  else
    echo "# Settings of this machine's builds (scripts/build-package.sh, scripts/run.sh); untracked."
    echo "# One NAME=VALUE line per setting; -DNAME=VALUE on the command line wins."
  fi
  echo "$setting_name=$served"
} >"$new"
mv "$new" "$local_settings"
mkdir -p "$cache"
cp "$served_file" "$accepted_copy.new.$$" && mv "$accepted_copy.new.$$" "$accepted_copy"
echo "pins: $name: accepted $served; recorded as $setting_name in $local_settings"
if [[ $(origin_of "$setting_name") == "the command line" ]]; then
  echo "pins: note: -D$setting_name on the command line wins over pins.local: leave it out of the next run"
fi
