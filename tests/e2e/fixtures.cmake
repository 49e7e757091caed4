# The end-to-end fixtures (stand-in programs, installer scripts) in the build tree and
# their digests. Included from
# the tests folder, so that the end-to-end and the robustness tests share one copy.

set(E2E_SOURCE ${CMAKE_CURRENT_LIST_DIR}/fixtures)
# Beside the test variants, in the e2e folder's build directory, where the scripts look.
set(E2E_ROOT ${CMAKE_CURRENT_BINARY_DIR}/e2e/e2e)
set(E2E_OHMYZSH_SCRIPT www/ohmyzsh/ohmyzsh/master/tools/install.sh)
set(E2E_DENO_SCRIPT www/install.sh)
set(E2E_BUN_SCRIPT www/install)

# The fixtures are copied into the build tree; configure_file makes each one a configure
# dependency, so a changed script gets a new digest too.
file(GLOB_RECURSE e2e_fixtures RELATIVE ${E2E_SOURCE} CONFIGURE_DEPENDS ${E2E_SOURCE}/*)
foreach(f ${e2e_fixtures})
  if(f MATCHES "^bin/")
    set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
             WORLD_EXECUTE)
  else()
    set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  configure_file(${E2E_SOURCE}/${f} ${E2E_ROOT}/${f} COPYONLY FILE_PERMISSIONS ${mode})
endforeach()

file(SHA256 ${E2E_SOURCE}/${E2E_OHMYZSH_SCRIPT} E2E_OHMYZSH_SHA256)
file(SHA256 ${E2E_SOURCE}/${E2E_DENO_SCRIPT} E2E_DENO_SHA256)
file(SHA256 ${E2E_SOURCE}/${E2E_BUN_SCRIPT} E2E_BUN_SHA256)

