find_package(benchmark REQUIRED)

# One benchmark executable per bench/*_bench.cc; those named orlavex_* measure the
# program's own code and need its library too.
file(GLOB ORLAVEX_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cc)
foreach(bench_source ${ORLAVEX_BENCHES})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_executable(${bench_name} ${bench_source})
  if(bench_name MATCHES "^orlavex_")
    target_link_libraries(${bench_name} PRIVATE orlavex_core)
  endif()
  target_link_libraries(${bench_name} PRIVATE term benchmark::benchmark_main)
endforeach()
