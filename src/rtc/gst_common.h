// GStreamer set-up and small helpers shared by the stack's files (peer connection, data
// channels, video track). GStreamer is initialised once per process, on first use.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace rtc {

void ensureGstreamer();

#ifdef ORVANE_GST_STATIC_PLUGINS
// Registers the plugins linked into the program (gst_static_plugins.cpp).
void registerStaticPlugins();
#endif

// Connects a signal whose user data is a weak reference; the handler locks it for each
// emission (fromBox), so a connection never keeps its object alive.
template <class T>
gulong connectWeak(gpointer obj, const char* signal, GCallback cb, const std::shared_ptr<T>& t) {
  auto* box = new std::weak_ptr<T>(t);
  return g_signal_connect_data(
      obj, signal, cb, box,
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> fromBox(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

inline bool hasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

inline bool hasSignal(gpointer obj, const char* name) {
  return g_signal_lookup(name, G_OBJECT_TYPE(obj)) != 0;
}

}  // namespace rtc
