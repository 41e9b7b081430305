// Hardware H.264 encoding goes through Media Foundation on Windows; this backend has no
// hardware encoder, so the software encoder is always used.
#include "video/encoder.h"

namespace video {

util::Result<encoderPtr> newHWEncoder(int, int, int, float) {
  return util::fail("hardware encoder: no hardware H.264 encoder on this platform");
}

}  // namespace video
