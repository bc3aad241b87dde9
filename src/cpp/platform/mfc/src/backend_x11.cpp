// X11 backend (filled in below when a display is available).
#include "ui_internal.h"

namespace dwplatform::ui::detail {

std::unique_ptr<Backend> MakeX11Backend() {
    return nullptr;
}

}  // namespace dwplatform::ui::detail
