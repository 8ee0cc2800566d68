# The plugin core: the redaction of a Config argument for its log record,
# which parses the argument before the depth-limited decoder sees it.
add_executable(fuzz_config_redaction
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_redaction.cc
  ${PROJECT_SOURCE_DIR}/src/plugin/config_intake.cc
  ${PROJECT_SOURCE_DIR}/src/types/json.cc)
target_include_directories(fuzz_config_redaction PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(fuzz_config_redaction PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_config_redaction PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz_config_redaction PRIVATE nlohmann_json::nlohmann_json common)
list(APPEND FUZZ_TARGETS fuzz_config_redaction)
