# manitou: Notify of 10 000 plain alarms next to a raw ping-pong with the same
# receiver, and media through the media worker (a 20 MB picture, a clip at the
# media size bound with and without an announced length): peak memory above
# idle, time from the media outcome to the acknowledgement.
if(TARGET manitou_lib)
  add_executable(bench_manitou ${CMAKE_CURRENT_LIST_DIR}/bench_manitou.cc)
  target_link_libraries(bench_manitou PRIVATE manitou_lib receiver_sim_lib benchmark::benchmark)
  target_compile_definitions(bench_manitou PRIVATE RECEIVER_SIM="$<TARGET_FILE:receiver-sim>")
  add_dependencies(bench_manitou receiver-sim)
endif()
