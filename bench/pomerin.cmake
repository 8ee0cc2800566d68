# pomerin: Notify of 10 000 plain events through the whole forwarding path to a
# loopback ACK-ing receiver, next to a raw ping-pong with the same receiver.
if(TARGET pomerin_lib)
  add_executable(bench_pomerin ${CMAKE_CURRENT_LIST_DIR}/bench_pomerin.cc)
  target_link_libraries(bench_pomerin PRIVATE pomerin_lib receiver_sim_lib benchmark::benchmark)
endif()
