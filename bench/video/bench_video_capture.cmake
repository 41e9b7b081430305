# Screen capture (fast capturer against the standard copy, on a private Xvfb).
add_executable(bench_video_capture ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(bench_video_capture PRIVATE orvane_video orvane_testsupport
                      benchmark::benchmark PkgConfig::X11)
