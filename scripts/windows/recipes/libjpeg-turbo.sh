# shellcheck shell=bash disable=SC2034
# libjpeg-turbo with the TurboJPEG API and its nasm SIMD code, static.
SOURCE=libjpeg-turbo
build() {
  cmake_install -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON \
    -DCMAKE_ASM_NASM_COMPILER=nasm
}
