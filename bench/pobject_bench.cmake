tarv_add_benchmark(pobject_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pobject_bench.cpp DEPS tarv_protocol)
