# CMS links: exchanges per second over a long TCP client connection next to a
# raw socket ping-pong of the same bytes.
add_executable(bench_links ${CMAKE_CURRENT_LIST_DIR}/bench_links.cc)
target_link_libraries(bench_links PRIVATE cms_link benchmark::benchmark)
