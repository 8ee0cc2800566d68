# rilko: a Go net/rpc client measures a plugin program (KeepAlive calls per
# second with 1 and 8 callers, start-to-ready time, idle RSS) and the same for
# a Go net/rpc reference server behind the same handshake. Run with
#   cmake --build <dir> --target bench_rpc_run
find_program(GO_PROGRAM go)
if(GO_PROGRAM)
  set(BENCH_RPC ${CMAKE_CURRENT_BINARY_DIR}/bin/bench_rpc)
  add_custom_command(
    OUTPUT ${BENCH_RPC}
    COMMAND ${CMAKE_COMMAND} -E env
      GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOPATH=${CMAKE_CURRENT_BINARY_DIR}/gopath
      GOFLAGS=-mod=mod GOPROXY=off GO111MODULE=on
      ${GO_PROGRAM} build -o ${BENCH_RPC} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/bench_rpc_go
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bench_rpc_go/main.go ${CMAKE_CURRENT_LIST_DIR}/bench_rpc_go/go.mod
    COMMENT "Building the Go RPC bench driver")
  add_custom_target(bench_rpc DEPENDS ${BENCH_RPC})
  add_custom_target(bench_rpc_run
    COMMAND ${BENCH_RPC} -plugin $<TARGET_FILE:pomerin>
    COMMAND ${BENCH_RPC} -plugin ${BENCH_RPC} -args -fixture
    DEPENDS bench_rpc pomerin
    USES_TERMINAL)
endif()
