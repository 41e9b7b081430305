# shellcheck shell=bash disable=SC2034
# libjpeg-turbo with the TurboJPEG API and its nasm SIMD code, static. The library folder is
# given typed: its own GNUInstallDirs turns an untyped relative one into a path below the
# source tree.
SOURCE=libjpeg-turbo
build() {
  cmake_install -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR:PATH=lib
}
