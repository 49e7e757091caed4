find_package(GTest REQUIRED)
include(GoogleTest)

# Unit tests sit beside the code as foo_test.cc; one test binary per folder.
file(GLOB BASE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/base/*_test.cc)
if(BASE_TESTS)
  add_executable(base_tests ${BASE_TESTS})
  target_link_libraries(base_tests PRIVATE base GTest::gmock GTest::gtest_main)
  gtest_discover_tests(base_tests DISCOVERY_TIMEOUT 60)
endif()

file(GLOB TERM_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/term/*_test.cc)
if(TERM_TESTS)
  add_executable(term_tests ${TERM_TESTS})
  target_link_libraries(term_tests PRIVATE term GTest::gmock GTest::gtest_main)
  gtest_discover_tests(term_tests DISCOVERY_TIMEOUT 60)
endif()

file(GLOB ORLAVEX_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/orlavex/*_test.cc)
if(ORLAVEX_TESTS)
  add_executable(orlavex_tests ${ORLAVEX_TESTS})
  target_link_libraries(orlavex_tests PRIVATE orlavex_core
                        GTest::gmock GTest::gtest_main)
  gtest_discover_tests(orlavex_tests DISCOVERY_TIMEOUT 60)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/tests)
endif()
