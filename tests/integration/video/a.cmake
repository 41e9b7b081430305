# The self-test against a private X server: through SelfTest directly, and through the program.
orvane_test(test_video_selftest_x integration
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_x_test.cpp LIBS orvane_video)
if(TARGET orvane-support)
  add_dependencies(test_video_selftest_x orvane-support)
  target_compile_definitions(test_video_selftest_x
                             PRIVATE ORVANE_SUPPORT_BIN="$<TARGET_FILE:orvane-support>")
endif()
