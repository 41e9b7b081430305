/*
 * Registers a GStreamer RTP header extension type at run time and makes instances that write a
 * zero playout delay range into packets. The base class reaches the callbacks through the table
 * classInit fills; they share no state, so instances differ only in their id.
 */
#include "rtc/gst_playout_delay.h"

#include <gst/rtp/gstrtphdrext.h>

#include <string>

#include "rtc/sdp.h"

namespace rtc {
namespace {

// Three bytes: the minimum and the maximum delay, 12 bits each, in units of 10 ms.
constexpr gsize kSize = 3;

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // A negative result tells the base class that writing failed; nothing has been written by then.
  if (size < kSize) return -1;
  data[0] = data[1] = data[2] = 0;  // minimum 0, maximum 0
  return static_cast<gssize>(kSize);
}

// We only send; a received value is accepted and ignored.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
  return TRUE;
}

void classInit(gpointer klass, gpointer) {
  auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
  ext->get_supported_flags = supportedFlags;
  ext->get_max_size = maxSize;
  ext->write = write;
  ext->read = read;
  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "Playout delay (none)", "Network/Extension/RTPHeader",
      "Asks the receiver to show pictures without delay", "Orvane Support");
  // Static because the class metadata keeps the pointer, not a copy of the text.
  static const std::string uri(sdp::kPlayoutDelayUri);
  gst_rtp_header_extension_class_set_uri(ext, uri.c_str());
}

// A type name can be registered only once per process; the static local makes concurrent first
// callers wait for that one registration.
GType playoutDelayType() {
  static const GType type = [] {
    // The subclass adds no fields, so it takes the parent's sizes as they are.
    GTypeQuery q{};
    g_type_query(GST_TYPE_RTP_HEADER_EXTENSION, &q);
    return g_type_register_static_simple(GST_TYPE_RTP_HEADER_EXTENSION,
                                         "OrvanePlayoutDelayExtension", q.class_size, classInit,
                                         q.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

}  // namespace

GstElement* newPlayoutDelayExtension(unsigned id) {
  // In the one-byte header form 0 means padding and 15 is reserved, so 1 and 14 pass while 0 and
  // 15 give null.
  if (id < 1 || id > 14) return nullptr;
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(playoutDelayType(), nullptr));
  if (!ext) return nullptr;
  // Turns the floating reference into a full one, which the caller must release.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, id);
  return GST_ELEMENT(ext);
}

}  // namespace rtc
