# The self-test's frame rate on a private Xvfb with a full-screen animation, fast capture
# against the standard copy.
add_executable(bench_video_selftest ${CMAKE_CURRENT_LIST_DIR}/selftest_bench.cpp)
target_link_libraries(bench_video_selftest PRIVATE orvane_video orvane_testsupport PkgConfig::X11)
