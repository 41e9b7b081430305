# shellcheck shell=bash disable=SC2034
# OpenH264 (the software H.264 encoder), static, with its nasm code.
SOURCE=openh264
build() {
  local args=(OS=mingw_nt ARCH=x86_64 CC="$CC" CXX="$CXX" AR="$AR" PREFIX="$PREFIX")
  make -j"$JOBS" "${args[@]}" libopenh264.a
  make "${args[@]}" install-static
}
