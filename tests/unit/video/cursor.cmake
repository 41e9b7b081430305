# The remote pointer: its messages, the send rule and the mask conversions.
orvane_test(test_video_cursor unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_test.cpp
            LIBS orvane_video)
