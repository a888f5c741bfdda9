// Icons of the resource file: type "ICON", a PNG picture each.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <cstdint>

namespace UIcons {

// The picture of icon id, or an empty pixmap when the resource file has none
// (or it is not a picture): a window then shows its label alone.
QPixmap Pixmap(int16_t id);
QIcon Icon(int16_t id);

}  // namespace UIcons
