# libffi (GLib's closures), static.
SOURCE=libffi
build() {
  cd "$BUILDDIR"
  "$SRCDIR/configure" --host="$HOST" --prefix="$PREFIX" --enable-static --disable-shared \
    --disable-multi-os-directory --disable-docs
  make -j"$JOBS"
  make install
}
