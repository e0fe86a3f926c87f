if(TARGET tarvkel-qt)
  tarv_add_benchmark(scroll_area_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scroll_area_bench.cpp DEPS tarvkel-qt)
  target_compile_definitions(scroll_area_bench PRIVATE
    TARVKEL_RESOURCE_DIR="$<TARGET_PROPERTY:tarvkel-qt,TARVKEL_RESOURCE_DIR>")
  add_dependencies(scroll_area_bench tarvkel-qt-resources)
endif()
