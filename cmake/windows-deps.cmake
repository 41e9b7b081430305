# Dependencies of the Windows build (ORVANE_BACKEND=windows with cmake/mingw-w64.cmake), under the
# target names that the Linux build gets from find_package/pkg-config, so the module lists stay
# the same for both backends.
#   - static libraries cross-built by scripts/windows/deps into ${ORVANE_WINDEPS_PREFIX};
#   - Debian's header-only libraries through a folder of links in the build tree (-isystem), so
#     that /usr/include itself never reaches the mingw compiler;
#   - GoogleTest built from /usr/src/googletest.
if(NOT EXISTS ${ORVANE_WINDEPS_PREFIX}/lib/libcrypto.a)
  message(FATAL_ERROR "Windows dependencies missing in ${ORVANE_WINDEPS_PREFIX}: run scripts/windows/deps")
endif()

add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

set(ORVANE_ISYSTEM ${PROJECT_BINARY_DIR}/isystem)
file(MAKE_DIRECTORY ${ORVANE_ISYSTEM})
foreach(entry nlohmann boost fmt spdlog xxhash.h xxh3.h)
  if(NOT EXISTS ${ORVANE_ISYSTEM}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${ORVANE_ISYSTEM}/${entry} SYMBOLIC)
  endif()
endforeach()

function(orvane_header_target name)
  cmake_parse_arguments(H "" "" "DEFINES;LIBS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ORVANE_ISYSTEM}
                        INTERFACE_COMPILE_DEFINITIONS "${H_DEFINES}" INTERFACE_LINK_LIBRARIES "${H_LIBS}")
endfunction()

function(orvane_static_target name lib)
  cmake_parse_arguments(S "" "" "LIBS" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${ORVANE_WINDEPS_PREFIX}/lib/${lib}
                        INTERFACE_INCLUDE_DIRECTORIES ${ORVANE_WINDEPS_PREFIX}/include
                        INTERFACE_LINK_LIBRARIES "${S_LIBS}")
endfunction()

# Every Windows system library the backends call into (user32, kernel32, advapi32 come by default).
set(ORVANE_WIN32_LIBS user32 advapi32 gdi32 ole32 oleaut32 uuid shell32 shlwapi d3d11 dxgi mfplat
    mfuuid mf strmiids ws2_32 mswsock iphlpapi wtsapi32 psapi userenv crypt32 winhttp secur32 bcrypt ntdll)

# System libraries that are not KnownDLLs are looked for in the program's own folder first: a
# dxgi.dll left beside the program in Downloads would run inside it. They are linked for delay
# loading (the first call loads them), and the programs restrict the search to the system
# folder before anything else runs (platform/loader.h). A folder of delay-load import libraries
# under the standard names comes before the system's, so that every -lNAME takes it.
set(ORVANE_DELAYLOAD crypt32 dnsapi iphlpapi mfplat mf winhttp wtsapi32 bcrypt d3d11 dxgi userenv
    secur32 mswsock)
set(ORVANE_DELAYLOAD_DIR ${PROJECT_BINARY_DIR}/delayload)
execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/windows-delayload.sh ${ORVANE_DELAYLOAD_DIR}
                        /usr/${ORVANE_MINGW}/lib ${ORVANE_DELAYLOAD}
                RESULT_VARIABLE delay_rc)
if(NOT delay_rc EQUAL 0)
  message(FATAL_ERROR "delay-load import libraries could not be made (${delay_rc})")
endif()
add_link_options(-L${ORVANE_DELAYLOAD_DIR})

orvane_header_target(nlohmann_json::nlohmann_json)
orvane_header_target(fmt::fmt DEFINES FMT_HEADER_ONLY=1)
orvane_header_target(spdlog::spdlog DEFINES SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL LIBS fmt::fmt)
orvane_header_target(Boost::headers DEFINES BOOST_ALL_NO_LIB LIBS ws2_32 mswsock)
orvane_header_target(PkgConfig::XXHASH DEFINES XXH_INLINE_ALL)

orvane_static_target(OpenSSL::Crypto libcrypto.a LIBS ws2_32 crypt32 bcrypt)
orvane_static_target(OpenSSL::SSL libssl.a LIBS OpenSSL::Crypto)
orvane_static_target(PkgConfig::OPENH264 libopenh264.a)
orvane_static_target(PkgConfig::TURBOJPEG libturbojpeg.a)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
