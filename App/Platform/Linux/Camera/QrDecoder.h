#pragma once
// QR codes in one camera frame, read by ZXing-cpp; other kinds of codes are not looked for.
#include <vector>

#include "Camera.h"

namespace qm {

// Every QR code found in `frame`, in ZXing's order, each with its text; none for a frame
// that is empty or malformed.
std::vector<MetadataObject> readQrCodes(const VideoFrame& frame);

} // namespace qm
