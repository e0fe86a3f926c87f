tarv_add_benchmark(connection_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connection_bench.cpp
  DEPS tarv_test_support tarv_connection testbed_nas_accounts testbed_tls)
