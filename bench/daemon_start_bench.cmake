tarv_add_benchmark(daemon_start_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_start_bench.cpp
  DEPS recovery_daemon_test_support recovery_service tarv_test_support GTest::gtest)
target_compile_definitions(daemon_start_bench PRIVATE
  TARV_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}" TARV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(daemon_start_bench recovery-daemon testbed_mac_fake_tools testbed_mac_disk_tools testbed_security)
