#include "support/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/process.hpp"

namespace corvane::test {

using namespace std::chrono_literals;

struct VirtualDisplay::State {
    std::optional<core::Child> server;
    std::string name;
    ::Display* display = nullptr;

    // One property of a window as bytes (format 8) or longs (format 32).
    std::optional<std::vector<unsigned char>> property(::Window window, const char* name, Atom type,
                                                       int& format, unsigned long& count) const {
        Atom actual = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const Atom atom = XInternAtom(display, name, False);
        if (XGetWindowProperty(display, window, atom, 0, 1 << 16, False, type, &actual, &format,
                               &count, &after, &data) != Success ||
            data == nullptr)
            return std::nullopt;
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format) / 8;
        std::vector<unsigned char> bytes(data, data + count * unit);
        XFree(data);
        return bytes;
    }
};

VirtualDisplay::VirtualDisplay() : m_state(std::make_unique<State>()) {
    const auto xvfb = core::find_on_path("Xvfb");
    if (!xvfb)
        return;
    std::random_device random;
    for (int attempt = 0; attempt < 5 && m_state->display == nullptr; ++attempt) {
        const int number = 200 + static_cast<int>(random() % 30000);
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
            continue;
        core::SpawnOptions options;
        options.argv = {xvfb->string(), ":" + std::to_string(number),
                        "-screen",      "0",
                        "1600x1200x24", "-nolisten",
                        "tcp"};
        options.discard_stdin = true;
        options.discard_stdout = true;
        options.discard_stderr = true;
        m_state->server.emplace(options);
        m_state->name = ":" + std::to_string(number);
        for (int i = 0; i < 200 && m_state->display == nullptr; ++i) {
            if (m_state->server->poll())
                break;
            std::this_thread::sleep_for(50ms);
            m_state->display = XOpenDisplay(m_state->name.c_str());
        }
        if (m_state->display == nullptr) {
            m_state->server->terminate(5s);
            m_state->server.reset();
        }
    }
}

VirtualDisplay::~VirtualDisplay() {
    if (m_state->display != nullptr)
        XCloseDisplay(m_state->display);
    if (m_state->server)
        m_state->server->terminate(5s);
}

bool VirtualDisplay::ready() const {
    return m_state->display != nullptr;
}

const std::string& VirtualDisplay::name() const {
    return m_state->name;
}

std::vector<VirtualDisplay::Shown> VirtualDisplay::windows_of(int pid) const {
    std::vector<Shown> shown;
    ::Display* d = m_state->display;
    if (d == nullptr)
        return shown;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0)
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        int format = 0;
        unsigned long items = 0;
        const auto owner =
            m_state->property(children[i], "_NET_WM_PID", XA_CARDINAL, format, items);
        if (!owner || items != 1 || format != 32)
            continue;
        long value = 0;
        std::memcpy(&value, owner->data(), sizeof value);
        if (value != pid)
            continue;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        Shown window;
        window.id = children[i];
        window.width = attributes.width;
        window.height = attributes.height;
        const auto title = m_state->property(children[i], "_NET_WM_NAME",
                                             XInternAtom(d, "UTF8_STRING", False), format, items);
        if (title)
            window.title.assign(title->begin(), title->end());
        shown.push_back(window);
    }
    if (children != nullptr)
        XFree(children);
    return shown;
}

std::optional<VirtualDisplay::Shown> VirtualDisplay::wait_for_window(
    int pid, const std::string& title, std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        for (const Shown& window : windows_of(pid))
            if (window.title == title)
                return window;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

void VirtualDisplay::click(unsigned long id, unsigned int button) const {
    ::Display* d = m_state->display;
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, id, &attributes);
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d, id, DefaultRootWindow(d), attributes.width / 2, attributes.height / 2,
                          &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

void VirtualDisplay::press_keys(unsigned long id, const std::vector<std::string>& keys) const {
    ::Display* d = m_state->display;
    XSetInputFocus(d, id, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
    std::vector<unsigned int> codes;
    for (const std::string& key : keys)
        codes.push_back(XKeysymToKeycode(d, XStringToKeysym(key.c_str())));
    for (const unsigned int code : codes) {
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(30ms);
    }
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        XTestFakeKeyEvent(d, *code, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(30ms);
    }
}

void VirtualDisplay::close(unsigned long id) const {
    ::Display* d = m_state->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &event);
    XFlush(d);
}

}  // namespace corvane::test
