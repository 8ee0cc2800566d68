# rilko: the gob stream decoder and the header block parser. The sources are
# compiled into each target so that the fuzzer's coverage reaches them.
set(rpc_fuzz_dir ${PROJECT_SOURCE_DIR}/src/rpc)
set(rpc_fuzz_sources_fuzz_gob_decoder
  ${rpc_fuzz_dir}/gob_decoder.cc ${rpc_fuzz_dir}/gob_types.cc ${rpc_fuzz_dir}/gob_wire.cc)
set(rpc_fuzz_sources_fuzz_header_block
  ${rpc_fuzz_dir}/header_block.cc ${rpc_fuzz_dir}/buffered_reader.cc)
foreach(target fuzz_gob_decoder fuzz_header_block)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cc ${rpc_fuzz_sources_${target}})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
  list(APPEND FUZZ_TARGETS ${target})
endforeach()
