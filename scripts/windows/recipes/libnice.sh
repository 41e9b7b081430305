# libnice (ICE) with its GStreamer elements, on OpenSSL, static.
SOURCE=libnice
DEPENDS=(glib openssl gst-plugins-base)
build() {
  meson_install -Dcrypto-library=openssl -Dgstreamer=enabled -Dgupnp=disabled \
    -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dprefer_static=true
}
