orvane_test(test_video_capture unit
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_loop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tiles_test.cpp
            LIBS orvane_video PkgConfig::TURBOJPEG)
