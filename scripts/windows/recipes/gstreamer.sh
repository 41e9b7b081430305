# GStreamer core (with the coreelements plugin), static; no tools, tests or docs.
SOURCE=gstreamer1.0
DEPENDS=(glib)
build() {
  meson_install -Dtools=disabled -Dtests=disabled -Dexamples=disabled -Dbenchmarks=disabled \
    -Dintrospection=disabled -Ddoc=disabled -Dnls=disabled -Dcheck=disabled \
    -Dlibunwind=disabled -Dlibdw=disabled -Ddbghelp=disabled -Dbash-completion=disabled \
    -Dgst_debug=true
}
