// The statically linked stack (the Windows programs): GStreamer finds no plugin files there, so
// every plugin the peer connection's pipeline uses is linked in and registered by hand after
// gst_init. The Linux build loads the system's plugins instead and does not compile this file.
#include <gst/gst.h>

#include "rtc/gst_common.h"

// The registration functions are C functions.
extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);  // queue, capsfilter, fakesink, ...
GST_PLUGIN_STATIC_DECLARE(app);           // appsrc: our encoded pictures
GST_PLUGIN_STATIC_DECLARE(nice);          // ICE transport
GST_PLUGIN_STATIC_DECLARE(rtp);           // rtph264pay and webrtcbin's RTP helpers
GST_PLUGIN_STATIC_DECLARE(rtpmanager);    // rtpbin, rtpsession, rtpfunnel
GST_PLUGIN_STATIC_DECLARE(udp);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);  // data channels
GST_PLUGIN_STATIC_DECLARE(webrtc);
}

namespace rtc {

void registerStaticPlugins() {
  GST_PLUGIN_STATIC_REGISTER(coreelements);
  GST_PLUGIN_STATIC_REGISTER(app);
  GST_PLUGIN_STATIC_REGISTER(nice);
  GST_PLUGIN_STATIC_REGISTER(rtp);
  GST_PLUGIN_STATIC_REGISTER(rtpmanager);
  GST_PLUGIN_STATIC_REGISTER(udp);
  GST_PLUGIN_STATIC_REGISTER(dtls);
  GST_PLUGIN_STATIC_REGISTER(srtp);
  GST_PLUGIN_STATIC_REGISTER(sctp);
  GST_PLUGIN_STATIC_REGISTER(webrtc);
}

}  // namespace rtc
