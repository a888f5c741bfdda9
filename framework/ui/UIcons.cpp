/*
 * Decodes the PNG anew on each call; a failed lookup and a failed decode both end in a null
 * pixmap, which Icon answers with a null icon.
 */
#include "framework/ui/UIcons.h"

#include "framework/URez.h"

namespace UIcons {

QPixmap Pixmap(int16_t id) {
    QPixmap pixmap;
    if (std::optional<std::string_view> bytes = URez::Find("ICON", id))
        pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), uint(bytes->size()),
                            "PNG");
    return pixmap;
}

QIcon Icon(int16_t id) {
    QPixmap pixmap = Pixmap(id);
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

}  // namespace UIcons
