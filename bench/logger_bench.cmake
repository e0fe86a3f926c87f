tarv_add_benchmark(logger_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logger_bench.cpp DEPS tarv_log tarv_test_support)
