# shellcheck shell=bash
# Sourced by scripts/fresh-debian.sh, after common.sh: the resize tests, built on the fresh system by its
# own compiler against its own libraries and run there. Each release has emulators the
# other lacks: Debian 13's libvterm (0.3) can re-wrap its lines and its node-xterm ships
# the sources of the headless xterm.js terminal; Debian 12 has neither, so the host's
# Debian 12 build cannot run those rows.

# The rows a release's emulators must have run: libvterm cutting its lines everywhere (the
# tool told so by a variable, by xterm's name, or never answered), tmux everywhere, the
# others where the release ships them.
screens_rows() {  # screens_rows ROOT
  echo LibvtermCutsAnswered LibvtermCutsNeverAnswered LibvtermCutsNamedXterm TmuxAnswered
  local vterm xterm
  vterm=$(chroot "$1" dpkg-query -W -f='${Version}' libvterm-dev 2>/dev/null || true)
  [[ -n $vterm ]] && dpkg --compare-versions "$vterm" ge 0.3 && echo LibvtermReflowsAnswered
  xterm=$(chroot "$1" dpkg-query -W -f='${Version}' node-xterm 2>/dev/null || true)
  [[ -n $xterm ]] && dpkg --compare-versions "$xterm" ge 5 && echo XtermjsAnswered
  return 0
}

check_screens() {
  local release=$1 work
  local log=${cache:?}/$release.screens.log
  local failures=() ok=()
  phase "$release: the resize tests, built and run there"
  new_copy "$release"
  work=${copy:?new_copy sets copy}
  copy_repository "$work"
  # The tests' own packages, as the README's test command installs them; the benchmarks
  # are left out of this build, as nothing here measures.
  if ! as_root "$work" "$release" bash -c 'cd /root/orlavex && bash scripts/setup.sh &&
      cmake --preset dev -DORLAVEX_BUILD_BENCHMARKS=OFF >/dev/null &&
      cmake --build build/dev --target e2e_tests orlavex_e2e &&
      ctest --test-dir build/dev -R "^e2e\.Sizes/" --output-on-failure' >"$log" 2>&1; then
    tail -n 60 "$log"
    failures+=("the resize tests build and pass (log: $log)")
  else
    ok+=("the resize tests build and pass")
  fi
  # A row that was never built would pass unseen: each emulator's rows must be in the log.
  local row emulators
  emulators=$(screens_rows "$work")
  for row in $emulators; do
    if grep -qE "e2e\.Sizes/ResizeInAnEmulator\.[^ ]*/StormOfFifty$row .* Passed " "$log"; then
      ok+=("$row: every resize, the storm included")
    else
      failures+=("$row: its rows did not run (log: $log)")
    fi
  done
  echo "   $(grep -cE 'e2e\.Sizes/.* Passed ' "$log" || true) resize tests passed; emulators: ${emulators//$'\n'/ }"
  report_checks "$release: the resize tests"
  phase_done
  remove_copies
}
