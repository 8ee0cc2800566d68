# Plugin core: Notify of 10 000 events that the plugin refuses at once
# (stopped) and of 10 000 events its class filter stops, through the DC-09
# protocol without a receiver.
if(TARGET pomerin_lib)
  add_executable(bench_core ${CMAKE_CURRENT_LIST_DIR}/bench_core.cc)
  target_link_libraries(bench_core PRIVATE pomerin_lib plugin_core benchmark::benchmark_main)
endif()
