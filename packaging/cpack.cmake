# The Debian package: `cmake --build --preset release --target package` writes
# orlavex_<version>_<arch>.deb into the build folder. Included last, after every install rule.

set(ORLAVEX_PACKAGE_MAINTAINER "Orlavex maintainers <orlavex@localhost>" CACHE STRING
    "Maintainer field of the Debian package: a name and an e-mail address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlavex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORLAVEX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The trace of a caught fault names functions through the dynamic symbol table, which
# -rdynamic fills and stripping keeps; only the static symbol table goes.
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Run once as root from a terminal, orlavex carries out a fixed plan of nine
steps: it configures needrestart to restart services automatically, sets the
time zone to US Pacific, upgrades all packages, installs eza, unzip, the Caddy
web server from its own repository, zsh with Oh My Zsh as the login shell,
Deno and Bun, and removes packages no longer needed. The three downloaded
installers run only when their SHA-256 digests match the ones built in. A small
live screen shows each finished step, the running one and a progress bar.
See orlavex(8) before running it: it changes the system it runs on.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The binary's own needs, read from it by dpkg-shlibdeps: with libstdc++, libgcc, utf8proc
# and libcrypto linked in, that is the C library alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the plan calls that it does not install itself and that a minimal Debian lacks:
# step 1 edits needrestart's configuration, step 5 converts the Caddy key with gpg. The
# tool starts without them, so they are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "needrestart, gpg")

include(CPack)
