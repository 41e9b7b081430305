# zlib, static (its own configure: the Debian tarball has no win32 makefile).
SOURCE=zlib
build() {
  CHOST="$HOST" ./configure --prefix="$PREFIX" --static
  make -j"$JOBS" libz.a
  make install
}
