/*
 * Turns the inspected "image" and "signature" fields into byte ranges, giving nothing for a broken
 * layout or a missing field.
 */
#include "diagnosis.h"

namespace tool {

std::optional<SignedParts> signedParts(const LayoutInspection& layout) {
    if (layout.fit == LayoutFit::BROKEN) return std::nullopt;
    const PackageField* image = fieldNamed(layout, "image");
    const PackageField* signature = fieldNamed(layout, "signature");
    if (image == nullptr || signature == nullptr) return std::nullopt;
    SignedParts p;
    // The end is exclusive: offset 8 and size 100 give 108.
    p.coveredEnd = image->offset + image->size;
    p.signatureOffset = signature->offset;
    p.signatureSize = signature->size;
    return p;
}

}  // namespace tool
