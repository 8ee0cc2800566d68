# JSON codec: arbitrary bytes decoded as the main records and the Notify array,
# each also through the earlier parser-library decoder as an oracle. The codec
# sources are compiled into the target so that they carry the fuzzer's
# coverage instrumentation.
add_executable(fuzz_json
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_json.cc
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_json_oracle.cc
  ${PROJECT_SOURCE_DIR}/src/types/json.cc
  ${PROJECT_SOURCE_DIR}/src/types/json_lex.cc
  ${PROJECT_SOURCE_DIR}/src/types/protocol_config.cc)
target_include_directories(fuzz_json PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(fuzz_json PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_json PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz_json PRIVATE nlohmann_json::nlohmann_json common)
list(APPEND FUZZ_TARGETS fuzz_json)
