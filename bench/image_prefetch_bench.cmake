tarv_add_benchmark(image_prefetch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_prefetch_bench.cpp
  DEPS tarv_recovery_pipeline testbed_nas testbed_tls tarv_nas_account_test_support PkgConfig::JSONCPP)
target_compile_definitions(image_prefetch_bench PRIVATE TARV_BUILD_DIR="${PROJECT_BINARY_DIR}"
  TARV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(image_prefetch_bench ${TARV_MAC_TOOLS})
