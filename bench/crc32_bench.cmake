tarv_add_benchmark(crc32_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crc32_bench.cpp DEPS tarvsfb)
