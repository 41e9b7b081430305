orvane_test(test_video_capture_x integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
            LIBS orvane_video orvane_platform PkgConfig::X11)
orvane_test(test_video_tiles_loopback integration
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiles_loopback_test.cpp LIBS orvane_video orvane_rtc)
