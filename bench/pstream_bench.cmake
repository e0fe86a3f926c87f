tarv_add_benchmark(pstream_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pstream_bench.cpp DEPS tarv_pstream)
