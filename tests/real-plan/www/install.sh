#!/bin/sh
# orlavex-real-plan-installer: stands in for the Deno installer in the real-plan proof.
# Like the real one, it needs unzip to unpack the release and puts the executable into
# ~/.deno/bin (or $DENO_INSTALL/bin); the unpacking is left out, the executable is a script.
set -eu
command -v unzip >/dev/null || { echo "Error: unzip is required to install Deno." >&2; exit 1; }
deno_install=${DENO_INSTALL:-$HOME/.deno}
mkdir -p "$deno_install/bin"
printf '%s\n' '#!/bin/sh' 'echo "deno 2.0.0 (real-plan stand-in)"' >"$deno_install/bin/deno"
chmod 755 "$deno_install/bin/deno"
echo "Deno was installed successfully to $deno_install/bin/deno"
