# tavisk: Notify of 10 000 alarms through the whole forwarding path in TCP
# server and TCP client mode to a loopback ACK-ing Sur-Gard CMS, next to a raw
# ping-pong of the same line with the same CMS.
if(TARGET tavisk_lib)
  add_executable(bench_tavisk ${CMAKE_CURRENT_LIST_DIR}/bench_tavisk.cc)
  target_link_libraries(bench_tavisk PRIVATE tavisk_lib receiver_sim_lib benchmark::benchmark)
endif()
