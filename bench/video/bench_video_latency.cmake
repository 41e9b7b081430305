# Capture-to-sample latency per 1080p frame on a private Xvfb: grab, encode (with its colour
# conversion) and writeSample on a loopback track, fast capturer against the standard copy.
add_executable(bench_video_latency ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
target_link_libraries(bench_video_latency PRIVATE orvane_video orvane_testsupport
                      benchmark::benchmark PkgConfig::X11)
