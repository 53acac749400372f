// QR decoding with ZXing-cpp 1.4, texts as UTF-8. Leaves out every other symbology and the
// positions of the codes in the frame, which nothing here uses.
#define ZX_USE_UTF8 1
#include "QrDecoder.h"

#include <ZXing/ReadBarcode.h>

namespace qm {

std::vector<MetadataObject> readQrCodes(const VideoFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 ||
        frame.pixels.size() < static_cast<size_t>(frame.stride) * frame.height)
        return {};
    ZXing::ImageView image(frame.pixels.data(), frame.width, frame.height, ZXing::ImageFormat::RGBX,
                           frame.stride);
    auto hints = ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode);
    std::vector<MetadataObject> objects;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(image, hints))
        if (result.isValid())
            objects.push_back({true, result.text()});
    return objects;
}

} // namespace qm
