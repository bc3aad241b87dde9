// Headless backend: windows exist only in memory; a picture of one is painted
// on demand with the same code the X11 backend shows.
#include "ui_internal.h"

#include <dwplatform/ui_testing.h>

namespace dwplatform::ui::detail {
namespace {

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend(int width, int height) : size_{width, height} {}
    SIZE ScreenSize() override { return size_; }
    void WindowChanged(HWND) override {}
    void WindowDestroyed(HWND) override {}
    int EventFd() override { return -1; }
    void ProcessEvents() override {}
    bool Headless() const override { return true; }

private:
    SIZE size_;
};

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend(int width, int height) {
    return std::make_unique<HeadlessBackend>(width, height);
}

}  // namespace dwplatform::ui::detail

namespace dwplatform::ui::testing {

bool SavePng(HWND top, const std::string& path) {
    if (!detail::IsOwnWindow(top)) return false;
    cairo_surface_t* surface = detail::Render(top);
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace dwplatform::ui::testing
