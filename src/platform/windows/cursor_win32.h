// The picture of a cursor handle, for the cursor reader and its tests.
#pragma once

#include <windows.h>

#include "platform/cursor.h"

namespace platform {

// Null: no cursor, one clear pixel.
util::Result<CursorImage> cursorPicture(HCURSOR cursor);

}  // namespace platform
