#!/usr/bin/env bash
# Checks the configured manual page: it renders without a single groff warning on the
# devices man(1) uses, every placeholder was filled in, and it still names what the program
# has: the nine steps, the environment variables it reads and the seven build settings.
# Usage: check-manpage.sh CONFIGURED_PAGE SOURCE_DIR
set -uo pipefail

page=$1
src=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null || { echo "FAIL: groff is not installed (scripts/setup.sh installs it)"; exit 1; }
[[ -s "$page" ]] || { echo "FAIL: no manual page at $page"; exit 1; }

# -z alone skips the output stage, where missing glyphs are reported: render for real too.
for device in "" -Tutf8 -Tascii -Tps; do
  for mode in -z ""; do
    warnings=$(groff -man -ww $device $mode "$page" 2>&1 >/dev/null)
    status=$?
    if [[ $status -ne 0 || -n "$warnings" ]]; then
      fail "groff -man -ww ${device:-(default device)} ${mode} exited $status:"
      printf '%s\n' "$warnings"
    fi
  done
done

if left=$(grep -o '@[A-Za-z_0-9]*@' "$page"); then
  fail "placeholders not filled in: $(echo $left)"
fi

# The page as a reader sees it, one blank between words, so names broken across lines
# still match.
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')
has() { [[ "$text" == *"$1"* ]] || fail "the page does not mention: $1"; }

mapfile -t names < <(grep -oP '^\s*\{"\K[A-Z][^"]*(?=",)' "$src/orlavex/plan.cc")
[[ ${#names[@]} -eq 9 ]] || fail "expected nine step names in orlavex/plan.cc, found ${#names[@]}"
for i in "${!names[@]}"; do has "$((i + 1)). ${names[$i]}"; done

mapfile -t vars < <(grep -oP '"\K[A-Z_]+(?=")' "$src/term/render/colorenv.cc" | sort -u)
[[ ${#vars[@]} -ge 8 ]] || fail "expected the colour variables in term/render/colorenv.cc, found ${#vars[@]}"
for v in "${vars[@]}" PATH TMPDIR; do has "$v"; done

mapfile -t settings < <(grep -oP '^set\(\KORLAVEX_[A-Z0-9_]+' "$src/CMakeLists.txt" |
                        grep -E '_(ENDPOINT|SHA256)$')
[[ ${#settings[@]} -eq 7 ]] || fail "expected seven build settings in CMakeLists.txt, found ${#settings[@]}"
for s in "${settings[@]}"; do has "$s"; done

for line in "This script must be run as root." "Setup complete! You should reboot now." \
            "press q to quit" "installer digest mismatch" "installer larger than 16 MiB" \
            "EXIT STATUS"; do
  has "$line"
done

if [[ $failures -eq 0 ]]; then
  echo "manual page: rendered cleanly, ${#names[@]} steps, ${#vars[@]} colour variables, ${#settings[@]} settings"
fi
exit $((failures > 0))
