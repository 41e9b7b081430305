# shellcheck shell=bash disable=SC2034
# OpenSSL 3 (libssl, libcrypto), static; programs link it with -lws2_32 -lcrypt32.
SOURCE=openssl
build() {
  # Configure puts the cross prefix before every tool itself.
  unset CC CXX AR RANLIB STRIP WINDRES
  ./Configure mingw64 --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix \
    --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" no-shared no-tests
  make -j"$JOBS" build_libs
  make install_dev
}
