orvane_test(test_video_capture_x integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
            LIBS orvane_video orvane_platform PkgConfig::X11)
