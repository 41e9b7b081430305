# The hardware encoder and desktop duplication, driven through scripted native layers.
orvane_test(test_video_gpu unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mf_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/dda_test.cpp LIBS orvane_video)
