# Colour conversion against libyuv, and OpenH264 encode cost per 1080p frame.
find_library(LIBYUV_LIB yuv)
if(LIBYUV_LIB)
  add_executable(bench_video ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp)
  target_link_libraries(bench_video PRIVATE orvane_video benchmark::benchmark ${LIBYUV_LIB})
  target_include_directories(bench_video PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
