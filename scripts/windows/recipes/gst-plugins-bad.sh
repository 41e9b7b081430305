# gst-plugins-bad: webrtc, dtls, srtp and sctp (with the SCTP stack bundled in its tarball).
# A few libraries that cannot be switched off (codecparsers, d3d11, ...) are built too.
SOURCE=gst-plugins-bad1.0
DEPENDS=(gst-plugins-base openssl libsrtp2 libnice)
build() {
  meson_install -Dauto_features=disabled -Dwebrtc=enabled -Ddtls=enabled -Dsrtp=enabled \
    -Dsctp=enabled -Dsctp-internal-usrsctp=enabled -Dorc=disabled -Dtests=disabled \
    -Dexamples=disabled -Ddoc=disabled -Dnls=disabled -Dintrospection=disabled \
    -Dprefer_static=true
}
