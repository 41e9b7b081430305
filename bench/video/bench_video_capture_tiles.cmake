# Screen capture (fast capturer against the standard copy, on a private Xvfb) and the tile
# stream's cost per pass (full 1080p frame and a one-tile change, 1 worker against 8).
add_executable(bench_video_capture ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(bench_video_capture PRIVATE orvane_video orvane_testsupport
                      benchmark::benchmark PkgConfig::X11)
