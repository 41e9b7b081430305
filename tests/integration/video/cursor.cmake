# The pointer read through XFixes on a private X server, and sent over the loopback channel.
orvane_test(test_video_cursor_x integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_x11_test.cpp
            LIBS orvane_video orvane_rtc PkgConfig::X11)
