# gst-plugins-good: the rtp, rtpmanager and udp plugins only.
SOURCE=gst-plugins-good1.0
DEPENDS=(gst-plugins-base)
build() {
  meson_install -Dauto_features=disabled -Drtp=enabled -Drtpmanager=enabled -Dudp=enabled \
    -Dorc=disabled -Dtests=disabled -Dexamples=disabled -Ddoc=disabled -Dnls=disabled \
    -Dprefer_static=true
}
