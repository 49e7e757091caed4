#!/usr/bin/env bash
# Compiles the headless xterm.js terminal from the TypeScript sources that
# Debian's node-xterm ships, so that end-to-end tests can use xterm.js as one
# more terminal oracle without fetching anything at build time.
#
#   XTERM_SRC  node-xterm's tree       (default /usr/share/nodejs/xterm)
#   TSC        TypeScript compiler     (default tsc, from node-typescript)
#   NODE       node, for a load check  (default node, from nodejs)
#   OUT        output directory        (required)
#
# The result is OUT/node_modules/headless/public/Terminal.js (CommonJS).
# The sources import each other as 'common/...' and 'headless/...'; placing
# the output under OUT/node_modules lets node resolve those names from any
# file inside it, without NODE_PATH and without rewriting the emitted code.
set -euo pipefail

XTERM_SRC=${XTERM_SRC:-/usr/share/nodejs/xterm}
TSC=${TSC:-tsc}
NODE=${NODE:-node}

die() {
  printf 'xterm.js build: %s\n' "$*" >&2
  exit 1
}

[[ -n ${OUT:-} ]] || die "OUT is not set (the directory to compile into)"

entry=$XTERM_SRC/src/headless/public/Terminal.ts
typings=$XTERM_SRC/typings/xterm.d.ts
[[ -f $entry ]] || die "no headless sources at $entry (install node-xterm >= 5, Debian 13 or later)"
[[ -f $typings ]] || die "no typings at $typings (incomplete node-xterm?)"
command -v "$TSC" >/dev/null || die "TypeScript compiler '$TSC' not found (install node-typescript or set TSC)"
command -v "$NODE" >/dev/null || die "node '$NODE' not found (install nodejs or set NODE)"

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
xterm=$(cd "$XTERM_SRC" && pwd)
src=$xterm/src
gen=$OUT/tsconfig
lib=$OUT/node_modules

# Stale modules from an earlier build would still load if a source file went
# away, so only the directories this script writes are cleared.
rm -rf "$lib/headless" "$lib/common" "$gen"
mkdir -p "$gen"

# node-xterm ships the typings of the browser package only. The headless
# entry point imports its public types from 'xterm-headless', which are the
# browser ones minus rendering; its Terminal class declares that it
# implements the headless Terminal interface, whose members the browser
# typings would wrongly demand (element, textarea, ...). Mapping the module
# onto the browser typings with an empty Terminal interface keeps every other
# type checked.
cat >"$gen/xterm-headless.d.ts" <<'EOF'
declare module 'xterm-headless' {
  export * from 'xterm';
  export interface Terminal {}
}
EOF

# Only the headless entry point is listed: tsc follows its imports, so the
# browser renderer and its DOM dependencies are never compiled. baseUrl lets
# tsc resolve the 'common/...' imports; "types": [] keeps it from picking up
# whatever @types happen to be installed, so every machine compiles the same
# inputs. The decorators are the sources' dependency injection. node writes
# the file so that any path is quoted correctly in the JSON.
"$NODE" -e '
  const [src, entry, typings, shim, lib, file] = process.argv.slice(1);
  const config = {
    compilerOptions: {
      target: "es2019",
      module: "commonjs",
      lib: ["es2019"],
      types: [],
      experimentalDecorators: true,
      skipLibCheck: true,
      noEmitOnError: true,
      baseUrl: src,
      rootDir: src,
      outDir: lib,
    },
    files: [entry, typings, shim],
  };
  require("fs").writeFileSync(file, JSON.stringify(config, null, 2) + "\n");
' "$src" "$src/headless/public/Terminal.ts" "$xterm/typings/xterm.d.ts" \
  "$gen/xterm-headless.d.ts" "$lib" "$gen/tsconfig.json"

"$TSC" -p "$gen/tsconfig.json" || die "tsc failed on $XTERM_SRC (see the errors above)"

# A module that compiles can still fail to resolve its imports at run time;
# loading it here reports that at build time instead of in every test.
module=$lib/headless/public/Terminal.js
"$NODE" -e '
  const { Terminal } = require(process.argv[1]);
  new Terminal({ cols: 10, rows: 2, allowProposedApi: true }).dispose();
' "$module" || die "the compiled module $module does not load in $NODE"
