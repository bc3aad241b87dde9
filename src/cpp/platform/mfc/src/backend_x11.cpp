// X11 backend: each visible top-level window is an X window the size of its
// client area (no frame is drawn; the caption goes to _NET_WM_NAME). The
// picture comes from the same painter as the headless backend and is put into
// the window as an image, so both show the same pixels. A window without a
// caption that covers the screen (the device lock) asks for full screen, above
// the others and without decorations. Registered window messages also arrive
// as client messages of type _DW_WINDOW_MESSAGE; posting between processes
// otherwise goes through the platform root (ipc.cpp), display or not.
#include "ui_internal.h"

#include <dwplatform/paths.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>
#include <map>
#include <set>

#include <unistd.h>

namespace dwplatform::ui::detail {
namespace {

struct XWindowState {
    ::Window id = 0;
    RECT rect{};
    bool mapped = false;
    std::wstring title;
};

class X11Backend final : public Backend {
public:
    explicit X11Backend(Display* display) : display_(display) {
        screen_ = DefaultScreen(display_);
        wmDelete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        wmProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        netWmName_ = XInternAtom(display_, "_NET_WM_NAME", False);
        netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
        netWmState_ = XInternAtom(display_, "_NET_WM_STATE", False);
        stateFullscreen_ = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
        stateAbove_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
        motifHints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        windowMessage_ = XInternAtom(display_, "_DW_WINDOW_MESSAGE", False);
    }
    ~X11Backend() override {
        for (auto& [hwnd, w] : windows_) XDestroyWindow(display_, w.id);
        XCloseDisplay(display_);
    }

    SIZE ScreenSize() override {
        return SIZE{DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
    }
    void WindowChanged(HWND top) override { dirty_.insert(top); }
    void WindowDestroyed(HWND top) override {
        dirty_.erase(top);
        auto it = windows_.find(top);
        if (it == windows_.end()) return;
        XDestroyWindow(display_, it->second.id);
        XFlush(display_);
        windows_.erase(it);
    }
    int EventFd() override { return ConnectionNumber(display_); }
    // Xlib may have read events off the connection while it painted: they wait
    // in its queue and the descriptor shows nothing.
    bool HasQueuedEvents() override { return XEventsQueued(display_, QueuedAlready) > 0; }
    bool Headless() const override { return false; }

    void ProcessEvents() override {
        Sync();
        while (XPending(display_) || (Sync(), XPending(display_))) {
            XEvent event;
            XNextEvent(display_, &event);
            HWND hwnd = HwndOf(event.xany.window);
            if (!hwnd) continue;
            switch (event.type) {
                case Expose:
                    if (event.xexpose.count == 0) dirty_.insert(hwnd);
                    break;
                case MapNotify:
                    windows_[hwnd].mapped = true;
                    XSetInputFocus(display_, event.xmap.window, RevertToParent, CurrentTime);
                    dirty_.insert(hwnd);
                    break;
                case UnmapNotify:
                    windows_[hwnd].mapped = false;
                    break;
                case FocusIn:
                    ActivateApp(true);
                    break;
                case FocusOut:
                    if (event.xfocus.mode == NotifyNormal) ActivateApp(false);
                    break;
                case ButtonPress:
                case ButtonRelease:
                    if (event.xbutton.button == Button1) {
                        int x = event.xbutton.x, y = event.xbutton.y;
                        PostToQueue(MSG{hwnd,
                                        event.type == ButtonPress ? static_cast<UINT>(WM_LBUTTONDOWN)
                                                                  : static_cast<UINT>(WM_LBUTTONUP),
                                        0, MAKELONG(x, y), 0, POINT{x, y}});
                    }
                    break;
                case KeyPress:
                    Key(hwnd, event.xkey);
                    break;
                case ConfigureNotify:
                    Moved(hwnd, event.xconfigure);
                    break;
                case ClientMessage:
                    if (event.xclient.message_type == wmProtocols_ &&
                        static_cast<Atom>(event.xclient.data.l[0]) == wmDelete_) {
                        PostToQueue(MSG{hwnd, WM_CLOSE, 0, 0, 0, {}});
                    } else if (event.xclient.message_type == windowMessage_ && event.xclient.format == 32) {
                        // A registered window message (0xC000-0xFFFF) as a client message:
                        // message, wParam, lParam. Nothing else may be posted this way.
                        auto message = static_cast<UINT>(event.xclient.data.l[0]);
                        if (message >= 0xC000 && message <= 0xFFFF)
                            PostToQueue(MSG{hwnd,
                                            message,
                                            static_cast<WPARAM>(event.xclient.data.l[1]),
                                            static_cast<LPARAM>(event.xclient.data.l[2]),
                                            0,
                                            {}});
                    }
                    break;
                default:
                    break;
            }
        }
        Sync();
    }

private:
    HWND HwndOf(::Window id) const {
        for (const auto& [hwnd, w] : windows_)
            if (w.id == id) return hwnd;
        return nullptr;
    }

    void Key(HWND top, XKeyEvent& key) {
        KeySym sym = XLookupKeysym(&key, 0);
        UINT vk = 0;
        switch (sym) {
            case XK_Return:
            case XK_KP_Enter:
                vk = VK_RETURN;
                break;
            case XK_Escape:
                vk = VK_ESCAPE;
                break;
            case XK_Tab:
            case XK_ISO_Left_Tab:
                vk = VK_TAB;
                break;
            case XK_space:
                vk = VK_SPACE;
                break;
            case XK_F4:
                vk = VK_F4;
                break;
            default:
                return;
        }
        bool alt = (key.state & Mod1Mask) != 0;
        HWND target = top;
        {
            std::lock_guard lock(TableMutex());
            if (Window* w = Find(top); w && w->focus) target = w->focus;
        }
        PostToQueue(MSG{
            target, alt ? static_cast<UINT>(WM_SYSKEYDOWN) : static_cast<UINT>(WM_KEYDOWN), vk, 0, 0, {}});
    }

    // A window manager moved the window: the window decides (WM_WINDOWPOSCHANGING),
    // and the X window follows the result.
    void Moved(HWND hwnd, const XConfigureEvent& configure) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end() || configure.send_event == False) return;
        RECT r = ScreenRect(hwnd);
        if (configure.x == r.left && configure.y == r.top) return;
        SetWindowPos(hwnd, nullptr, configure.x, configure.y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        dirty_.insert(hwnd);
        it->second.rect = RECT{-1, -1, -1, -1};
    }

    void SetState(::Window id, const std::vector<Atom>& states) {
        XChangeProperty(display_, id, netWmState_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()),
                        static_cast<int>(states.size()));
    }

    void Create(HWND hwnd, const Window& w, XWindowState& state) {
        RECT r = w.rect;
        int width = std::max<LONG>(1, r.right - r.left), height = std::max<LONG>(1, r.bottom - r.top);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0xF0F0F0;
        attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                                StructureNotifyMask | FocusChangeMask;
        state.id =
            XCreateWindow(display_, RootWindow(display_, screen_), r.left, r.top,
                          static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        state.rect = r;
        Atom protocols[] = {wmDelete_};
        XSetWMProtocols(display_, state.id, protocols, 1);
        long pid = static_cast<long>(::getpid());
        XChangeProperty(display_, state.id, netWmPid_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        std::string program = "DwMsg";
        char exe[4096] = {};
        if (ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
            program = exe;
            program = program.substr(program.find_last_of('/') + 1);
        }
        std::string klass = dwplatform::WideToUtf8(w.className);
        XClassHint hint{program.data(), klass.data()};
        XSetClassHint(display_, state.id, &hint);
        XSizeHints size{};
        size.flags = PPosition | PSize | PMinSize | PMaxSize;
        size.x = r.left;
        size.y = r.top;
        size.width = size.min_width = size.max_width = width;
        size.height = size.min_height = size.max_height = height;
        XSetWMNormalHints(display_, state.id, &size);
        SIZE screen = ScreenSize();
        bool lock = !(w.style & WS_CAPTION) && r.left <= 0 && r.top <= 0 && r.right >= screen.cx &&
                    r.bottom >= screen.cy;
        std::vector<Atom> states;
        if (lock) states.push_back(stateFullscreen_);
        if (w.topmost || lock) states.push_back(stateAbove_);
        if (!states.empty()) SetState(state.id, states);
        if (!(w.style & WS_CAPTION)) {
            long hints[5] = {2, 0, 0, 0, 0};  // decorations: none
            XChangeProperty(display_, state.id, motifHints_, motifHints_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(hints), 5);
        }
        windows_[hwnd] = state;
    }

    void Sync() {
        if (dirty_.empty()) return;
        std::set<HWND> dirty;
        dirty.swap(dirty_);
        for (HWND hwnd : dirty) {
            Window copy;
            bool exists = false, visible = false;
            {
                std::lock_guard lock(TableMutex());
                if (Window* w = Find(hwnd)) {
                    exists = true;
                    copy.className = w->className;
                    copy.text = w->text;
                    copy.style = w->style;
                    copy.rect = w->rect;
                    copy.topmost = w->topmost;
                    visible = w->Visible();
                }
            }
            if (!exists) continue;
            auto it = windows_.find(hwnd);
            if (it == windows_.end()) {
                if (!visible) continue;
                XWindowState state;
                Create(hwnd, copy, state);
                it = windows_.find(hwnd);
            }
            XWindowState& state = it->second;
            if (copy.text != state.title || state.title.empty()) {
                std::string title = dwplatform::WideToUtf8(copy.text);
                XChangeProperty(display_, state.id, netWmName_, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(title.data()),
                                static_cast<int>(title.size()));
                XStoreName(display_, state.id, title.c_str());
                state.title = copy.text;
            }
            if (std::memcmp(&copy.rect, &state.rect, sizeof(RECT)) != 0) {
                XMoveResizeWindow(display_, state.id, copy.rect.left, copy.rect.top,
                                  static_cast<unsigned>(std::max<LONG>(1, copy.rect.right - copy.rect.left)),
                                  static_cast<unsigned>(std::max<LONG>(1, copy.rect.bottom - copy.rect.top)));
                state.rect = copy.rect;
            }
            if (visible && !state.mapped) {
                XMapRaised(display_, state.id);
            } else if (!visible && state.mapped) {
                XUnmapWindow(display_, state.id);
                state.mapped = false;
            }
            if (visible && state.mapped) Paint(hwnd, state);
        }
        XFlush(display_);
    }

    void Paint(HWND hwnd, const XWindowState& state) {
        cairo_surface_t* surface = Render(hwnd);
        int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        Visual* visual = DefaultVisual(display_, screen_);
        XImage* image = XCreateImage(display_, visual, 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                     cairo_image_surface_get_stride(surface));
        if (image) {
            GC gc = XCreateGC(display_, state.id, 0, nullptr);
            XPutImage(display_, state.id, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
            XFreeGC(display_, gc);
            image->data = nullptr;  // the surface owns the pixels
            XDestroyImage(image);
        }
        cairo_surface_destroy(surface);
    }

    Display* display_;
    int screen_;
    Atom wmDelete_, wmProtocols_, netWmName_, netWmPid_, netWmState_, stateFullscreen_, stateAbove_,
        motifHints_, utf8_, windowMessage_;
    std::map<HWND, XWindowState> windows_;
    std::set<HWND> dirty_;
};

}  // namespace

std::unique_ptr<Backend> MakeX11Backend(std::string& problem) {
    const char* name = XDisplayName(nullptr);
    if (!name || !*name) {
        problem = "DISPLAY is not set";
        return nullptr;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        problem = std::string("display ") + name + " cannot be opened";
        return nullptr;
    }
    if (DefaultDepth(display, DefaultScreen(display)) < 24) {
        XCloseDisplay(display);
        problem = std::string("display ") + name + " has fewer than 24 bits per pixel";
        return nullptr;
    }
    return std::make_unique<X11Backend>(display);
}

}  // namespace dwplatform::ui::detail
