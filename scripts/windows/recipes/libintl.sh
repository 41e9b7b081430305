# libintl from gettext-runtime/intl only: GLib wants it even with translations off. The
# autotools regeneration that Debian's patches would trigger is switched off (the shipped
# configure and makefiles build intl as they are).
SOURCE=gettext
build() {
  local noauto=(ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true)
  cd gettext-runtime
  ./configure --host="$HOST" --prefix="$PREFIX" --enable-static --disable-shared \
    --enable-threads=windows --disable-java --disable-csharp --disable-libasprintf "${noauto[@]}"
  make -C intl -j"$JOBS" "${noauto[@]}"
  make -C intl install "${noauto[@]}"
}
