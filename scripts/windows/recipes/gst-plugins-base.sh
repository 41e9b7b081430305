# gst-plugins-base: the base libraries (app, rtp, sdp, video, ...) and the app plugin.
SOURCE=gst-plugins-base1.0
DEPENDS=(gstreamer)
build() {
  meson_install -Dauto_features=disabled -Dapp=enabled -Dgl=disabled -Dorc=disabled \
    -Dtools=disabled -Dtests=disabled -Dexamples=disabled -Dintrospection=disabled \
    -Ddoc=disabled -Dnls=disabled
}
