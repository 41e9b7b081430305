# GLib with its Windows networking (GIO on Winsock), static. Never with prefer_static: the
# libintl lookup then fails (libintl has no .pc file).
SOURCE=glib2.0
DEPENDS=(zlib libffi pcre2 libintl)
build() {
  meson_install -Dtests=false -Dinstalled_tests=false -Dman=false -Dgtk_doc=false \
    -Dnls=disabled -Dlibmount=disabled -Dselinux=disabled -Dlibelf=disabled -Dsysprof=disabled \
    -Dxattr=false -Ddtrace=false -Dsystemtap=false
}
