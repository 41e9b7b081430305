// The Media Foundation encoder layer's start from given candidates: ovmf_open with the hardware
// encoders MFTEnumEx lists, and tests with transforms of their own.
#pragma once

#include <windows.h>

#include <mfobjects.h>

#include <cstdint>

#include "platform/mediafoundation.h"

namespace platform {

// Opens the first candidate that takes the stream; every transform made on the way and not
// kept is shut down. The candidates stay the caller's (the kept one is referenced anew).
ovmf* ovmfOpenFrom(IMFActivate* const* acts, UINT32 count, std::int32_t w, std::int32_t h,
                   std::int32_t bitrate, std::int32_t fps, char* name, std::int32_t nameLen,
                   char* err, std::int32_t errLen);

}  // namespace platform
