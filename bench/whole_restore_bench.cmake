tarv_add_benchmark(whole_restore_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/whole_restore_bench.cpp
  DEPS recovery_daemon_test_support recovery_service testbed_nas testbed_nas_accounts testbed_tls testbed_backup_gen
    tarv_test_support GTest::gtest PkgConfig::JSONCPP)
target_compile_definitions(whole_restore_bench PRIVATE
  TARV_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}" TARV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(whole_restore_bench recovery-daemon sim-kernel StowmereKextV2 ${TARV_MAC_TOOLS})
