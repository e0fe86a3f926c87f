tarv_add_benchmark(image_reader_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_reader_bench.cpp
  DEPS tarv_recovery_pipeline testbed_nas testbed_tls tarv_nas_account_test_support PkgConfig::JSONCPP)
target_compile_definitions(image_reader_bench PRIVATE TARV_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(image_reader_bench sim-kernel StowmereKextV2)
