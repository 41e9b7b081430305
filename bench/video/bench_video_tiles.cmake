# The tile stream per pass: damage-driven against the pass that copied and hashed everything,
# a one-tile change against the full frame, and on a private Xvfb the CPU of a still screen.
add_executable(bench_video_tiles ${CMAKE_CURRENT_LIST_DIR}/tiles_bench.cpp)
target_link_libraries(bench_video_tiles PRIVATE orvane_video orvane_testsupport PkgConfig::X11
                      PkgConfig::XXHASH)
