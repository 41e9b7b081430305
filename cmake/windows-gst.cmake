# The WebRTC stack of the Windows build: GStreamer, its plugins and libnice, cross-built static
# by scripts/windows/deps into ${ORVANE_WINDEPS_PREFIX}. Defines the targets that the Linux build
# gets from pkg-config (PkgConfig::GST, PkgConfig::NICE), here with the static link lines
# (`pkg-config --static`), the plugin archives that gst_static_plugins.cpp registers, and
# GST_STATIC_COMPILATION (gstreamer-1.0.pc does not carry it). Sets ORVANE_GST_FOUND.
set(ORVANE_GST_FOUND OFF)
if(NOT EXISTS ${ORVANE_WINDEPS_PREFIX}/lib/gstreamer-1.0/libgstwebrtc.a)
  message(STATUS "GStreamer for Windows not in ${ORVANE_WINDEPS_PREFIX}: no WebRTC stack")
  return()
endif()

find_package(PkgConfig REQUIRED)
# Only the prefix's .pc files: the host's GStreamer must never be found here.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVANE_WINDEPS_PREFIX}/lib/pkgconfig:${ORVANE_WINDEPS_PREFIX}/lib/gstreamer-1.0/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
set(ORVANE_GST_PLUGINS gstcoreelements gstapp gstnice gstrtp gstrtpmanager gstudp gstdtls gstsrtp
    gstsctp gstwebrtc)
pkg_check_modules(WINGST REQUIRED gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0
                  gstreamer-webrtc-1.0 gstreamer-rtp-1.0 nice ${ORVANE_GST_PLUGINS})

add_library(PkgConfig::GST INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::GST PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${WINGST_STATIC_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS "GST_STATIC_COMPILATION;ORVANE_GST_STATIC_PLUGINS"
  INTERFACE_COMPILE_OPTIONS "${WINGST_STATIC_CFLAGS_OTHER}"
  # One archive group: the static libraries reference each other in both directions, and the
  # link line CMake makes from several users drops repeated -l items.
  INTERFACE_LINK_LIBRARIES "-Wl,--start-group;${WINGST_STATIC_LDFLAGS};-Wl,--end-group")
# libnice comes with the same link line.
add_library(PkgConfig::NICE INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::NICE PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GST)
set(NICE_FOUND ON)
set(ORVANE_GST_FOUND ON)
