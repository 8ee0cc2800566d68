# Plugin core: library plugin_core (PluginObject contract and the per-plugin
# Protocol interface, configuration intake, event-code table, notices, pending
# table, the shared program entry).
add_library(plugin_core
  ${CMAKE_CURRENT_LIST_DIR}/config_intake.cc
  ${CMAKE_CURRENT_LIST_DIR}/event_code_handler.cc
  ${CMAKE_CURRENT_LIST_DIR}/message_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/notices.cc
  ${CMAKE_CURRENT_LIST_DIR}/pending_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_object.cc
  ${CMAKE_CURRENT_LIST_DIR}/printable.cc
  ${CMAKE_CURRENT_LIST_DIR}/program.cc
  ${CMAKE_CURRENT_LIST_DIR}/printable_table.cc
)
target_include_directories(plugin_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(plugin_core PUBLIC plugin_links types rpc common nlohmann_json::nlohmann_json
  Threads::Threads)
