# CMS links: library plugin_links (TCP client, primary/secondary supervisor,
# TCP server, serial link, and the Link interface over them).
add_library(plugin_links
  ${CMAKE_CURRENT_LIST_DIR}/link_result.cc
  ${CMAKE_CURRENT_LIST_DIR}/link_states.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_multi_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/serial_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/link.cc
)
target_include_directories(plugin_links PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(plugin_links PUBLIC common platform types Threads::Threads)
