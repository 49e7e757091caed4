find_package(GTest REQUIRED)
include(GoogleTest)

# Unit tests sit beside the code as foo_test.cc; one test binary per folder.
function(orlavex_unit_tests folder target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*_test.cc)
  if(sources)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
orlavex_unit_tests(base base_tests base)
orlavex_unit_tests(term term_tests term_render)
orlavex_unit_tests(term/render term_render_tests term_render)
orlavex_unit_tests(term/loop term_loop_tests term)
# The installer tests take their expected digests from the system's sha256sum (test_support).
orlavex_unit_tests(orlavex orlavex_tests orlavex_core test_support)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/tests)
endif()
