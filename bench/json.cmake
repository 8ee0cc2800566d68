# JSON codec: decode and re-encode of a Notify array.
add_executable(bench_json ${CMAKE_CURRENT_LIST_DIR}/bench_json.cc)
target_link_libraries(bench_json PRIVATE types benchmark::benchmark_main)
