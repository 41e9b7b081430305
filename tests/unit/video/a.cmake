# Frames, monitors, colour conversion and the H.264 encoders.
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
orvane_test(test_video_frame unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/workerpool_test.cpp LIBS orvane_video)
orvane_test(test_video_yuv unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/yuv_test.cpp LIBS orvane_video)
orvane_test(test_video_enc unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/enc_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/h264_decode.cpp LIBS orvane_video PkgConfig::AVCODEC)
orvane_test(test_video_selftest unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_test.cpp
            LIBS orvane_video)
orvane_test(test_video_loop unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/videoloop_test.cpp
            LIBS orvane_video)
