# libsrtp2 on OpenSSL's ciphers, static.
SOURCE=libsrtp2
DEPENDS=(openssl)
build() {
  meson_install -Dcrypto-library=openssl -Dtests=disabled -Dpcap-tests=disabled -Ddoc=disabled \
    -Dprefer_static=true
}
