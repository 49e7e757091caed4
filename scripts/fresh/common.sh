# shellcheck shell=bash
# Shared by scripts/fresh-debian.sh and the checks it sources: the cached bootstraps,
# throwaway copies of them, and running commands inside such a copy.
#
# A copy is run in a PID and mount namespace of its own (unshare), with its own /proc, a
# device folder of its own and the release's package cache bound in; all of that vanishes
# with the namespace, and so does every process started inside, when the command ends.
# policy-rc.d keeps services from starting. Nothing of the host is visible in the copy
# but its network, which reaches the Debian mirror and the loopback address.

die() { echo "fresh-debian: $*" >&2; exit 1; }
started=$SECONDS
phase_start=$SECONDS
phase() {
  echo "== [$((SECONDS - started))s] $*"
  phase_start=$SECONDS
}
phase_done() { echo "   done in $((SECONDS - phase_start))s"; }

# The mirror this machine installs from: the first enabled "deb" source of its own
# release, in one-line or deb822 form. Security and update suites live elsewhere.
find_mirror() {
  local f host_codename
  host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v want="$host_codename" '
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # One stanza per paragraph; field names are case-insensitive.
    awk -v want="$host_codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " want " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = uris = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        line = $0; name = tolower(line); sub(/:.*/, "", name)
        value = line; sub(/^[^:]*:[ \t]*/, "", value)
        if (name == "types") types = value
        else if (name == "suites") suites = value
        else if (name == "uris") uris = value
        else if (name == "enabled") enabled = tolower(value)
      }
      END { if (!found) flush() }' "$f"
  done
}

# Unmounts everything below a folder, deepest first, and only then removes it, never
# crossing into another file system: a mount left in place would take host files with it.
remove_tree() {
  local dir=$1 m
  [[ -e "$dir" ]] || return 0
  for m in $(findmnt -rn -o TARGET | grep -F "$dir/" | sort -r); do
    umount -l "$m" || true
  done
  if [[ -n $(findmnt -rn -o TARGET | grep -F "$dir/") ]]; then
    echo "fresh-debian: mounts left under $dir; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# The cached system of a release, bootstrapped with debootstrap's default variant (what
# an installer's base system holds) unless a matching one is there.
bootstrap() {
  local release=$1 base=${cache:?}/$1 stamp=$cache/$1.stamp
  local want="release=$release variant=default mirror=${mirror:?}"
  if [[ ${refresh:?} -eq 0 && -d $base && -f $stamp && $(cat "$stamp") == "$want" ]]; then
    echo "   cached: $base ($(du -sh "$base" | cut -f1))"
    return 0
  fi
  remove_tree "$base" && remove_tree "$base.new" && rm -f "$stamp" || die "could not remove the old $base"
  if ! debootstrap "$release" "$base.new" "$mirror" >"$cache/$release.debootstrap.log" 2>&1; then
    tail -n 30 "$cache/$release.debootstrap.log" >&2
    [[ -f $base.new/debootstrap/debootstrap.log ]] && tail -n 30 "$base.new/debootstrap/debootstrap.log" >&2
    remove_tree "$base.new" || true
    die "debootstrap of $release from $mirror failed (log: $cache/$release.debootstrap.log)"
  fi
  mv "$base.new" "$base"
  echo "$want" >"$stamp"
  echo "   bootstrapped: $base ($(du -sh "$base" | cut -f1))"
}

# A throwaway copy of a release's cached system, in a new folder left in $copy; every
# copy is removed by remove_copies.
copies=()
copy=""
new_copy() {
  local release=$1 dir
  dir=$(mktemp -d "$cache/work.$release.XXXXXX")
  copies+=("$dir")
  # shellcheck disable=SC2034  # the result, read by the checks that source this file
  copy=$dir
  cp -a "$cache/$release/." "$dir/"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  printf '#!/bin/sh\n# No service starts in this throwaway system.\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  # apt deletes what it downloaded once installed; the bound-in cache is meant to last.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$dir/etc/apt/apt.conf.d/99keep-downloads"
  mkdir -p "$cache/$release.archives/partial"
}
remove_copies() {
  local dir
  for dir in "${copies[@]}"; do remove_tree "$dir" || true; done
  copies=()
}

# The repository as git sees it (tracked files and untracked ones it does not ignore, as
# they are in the working tree) copied to /root/orlavex of a copy: copy_repository ROOT.
copy_repository() {
  mkdir -p "$1/root/orlavex"
  (cd "${src:?the script that sources this sets src, the top of the tree}" &&
    git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$1/root/orlavex" ||
    die "could not copy the repository into the system"
}

# Prints each check that passed and each that failed, and dies when one failed:
# report_checks WHAT (the arrays ok and failures of the caller hold the names).
# shellcheck disable=SC2154  # ok and failures are the caller's
report_checks() {
  local name
  for name in "${ok[@]}"; do echo "   ok: $name"; done
  for name in "${failures[@]}"; do echo "   FAILED: $name"; done
  [[ ${#failures[@]} -eq 0 ]] || die "$1 failed ${#failures[@]} check(s): $(printf '%s; ' "${failures[@]}")"
}

# What a root login on the system has in its environment.
login_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
           USER=root LOGNAME=root SHELL=/bin/bash TERM=xterm-256color)

# The mounts of a system in a namespace of its own: its own /proc, a device folder of its
# own and the release's package cache bound in. Run inside that namespace, as the first
# lines of its script: mount_system ROOT ARCHIVES (passed in as text by declare -f).
mount_system() {
  local root=$1 archives=$2
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=755,size=1m devtmp "$root/dev"
  mknod -m 666 "$root/dev/null" c 1 3
  mknod -m 666 "$root/dev/zero" c 1 5
  mknod -m 666 "$root/dev/full" c 1 7
  mknod -m 666 "$root/dev/random" c 1 8
  mknod -m 666 "$root/dev/urandom" c 1 9
  mknod -m 666 "$root/dev/tty" c 5 0
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,size=64m shm "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount --bind "$archives" "$root/var/cache/apt/archives"
}

# Runs a command inside a copy: in_system ROOT RELEASE [--userspec=U:G] PROGRAM [ARG...].
# The program starts from chroot with whatever environment it was given (use env -i); its
# exit status is in_system's.
in_system() {
  local root=$1 release=$2
  shift 2
  local chroot_opts=()
  if [[ ${1:-} == --userspec=* ]]; then chroot_opts=("$1"); shift; fi
  # A hung command ends the whole namespace after in_system_timeout seconds.
  timeout -k 30 "${in_system_timeout:-900}" \
    unshare --kill-child --pid --fork --mount --propagation "$propagation" \
    bash -euc "$(declare -f mount_system)"'
      root=$1 archives=$2 opts=$3
      shift 3
      mount_system "$root" "$archives"
      # This shell stays the namespace'"'"'s first process, which adopts and reaps orphans:
      # script(1) in that place mistakes their ends for its child'"'"'s and stops copying.
      # (Not the last command, so that bash does not exec it in its own place.)
      chroot $opts "$root" "$@"
      exit 0' \
    in-system "$root" "$cache/$release.archives" "${chroot_opts[*]}" "$@"
}

# The namespace's mounts are private, so that none of them reaches the host. Inside a
# chroot, where "/" is no mount point, its propagation cannot be changed: there the
# mounts keep that of the enclosing namespace (private where a tool like this one made it).
propagation=private
if ! unshare --mount --propagation private true 2>/dev/null; then
  propagation=unchanged
  echo "fresh-debian: '/' is no mount point here (a chroot?): the copies' mounts keep the enclosing namespace's propagation" >&2
fi

# in_system as root with a login's environment.
as_root() {
  local root=$1 release=$2
  shift 2
  in_system "$root" "$release" /usr/bin/env -i "${login_env[@]}" "$@"
}

# Runs a command whose standard input stays open and silent until it ends: script(1)
# stops copying the program's output once its own input reaches end-of-file.
with_open_stdin() {
  local fifo hold status=0
  fifo=$(mktemp -u "$cache/stdin.XXXXXX")
  mkfifo -m 600 "$fifo"
  exec {hold}<>"$fifo"
  "$@" <"$fifo" {hold}>&- || status=$?
  exec {hold}>&-
  rm -f "$fifo"
  return "$status"
}

# The screen a terminal shows at the end, from the bytes a program wrote to it, colours
# dropped and trailing blanks trimmed. The painter writes whole lines from the first column,
# each ended by erase-to-end, and moves between lines only up, down and back to column 1,
# which is all this follows; text before it (ended by CR LF) stands above it.
final_screen() {
  perl -0777 -ne '
    my @line;
    my ($cur, $row, $max) = ("", 0, 0);
    while (/\G(?:\e\[([0-9;?]*)([A-Za-z])|(\r)|(\n)|([^\e\r\n]+)|\e)/gc) {
      my ($param, $final, $cr, $lf, $text) = ($1, $2, $3, $4, $5);
      if (defined $final) {
        my $n = $param =~ /^\d+$/ ? $param : 1;
        if ($final eq "K") { $line[$row] = $param eq "2" ? "" : $cur }
        elsif ($final eq "A") { $row = $row > $n ? $row - $n : 0; $cur = "" }
        elsif ($final eq "B") { $row += $n; $cur = "" }
        elsif ($final eq "D") { $cur = "" }
      } elsif (defined $cr) { $line[$row] = $cur if length $cur; $cur = "" }
      elsif (defined $lf) { $line[$row] = $cur if length $cur; $row++; $cur = "" }
      elsif (defined $text) { $cur .= $text }
      $max = $row if $row > $max;
    }
    $line[$row] = $cur if length $cur;
    my @out = map { my $s = $line[$_] // ""; $s =~ s/\s+$//; $s } 0 .. $max;
    pop @out while @out && $out[-1] eq "";
    print "$_\n" for @out;' "$1"
}

# The success screen of a complete run at 80 columns.
success_screen() {
  local bar
  bar=$(printf '█%.0s' {1..35})
  printf '%s\n' "⚡ Orlavex" "" \
    "  ✓ Configuring needrestart" "  ✓ Setting timezone to US Pacific" \
    "  ✓ Updating and upgrading packages" "  ✓ Installing packages (eza, unzip)" \
    "  ✓ Installing Caddy" "  ✓ Installing zsh/ohmyzsh" "  ✓ Installing Deno" \
    "  ✓ Installing Bun" "  ✓ Cleaning up packages" "" "  $bar 100%  9/9" "" \
    "  Setup complete! You should reboot now."
}
