// The window on GTK 3 and WebKitGTK 4.1. Everything GTK is touched on the
// main thread, which runs the event loop; request threads reach it only
// through MainLoopCalls.
#include "app/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/timer.hpp"
#include "connectors/browser.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/runlock.hpp"

namespace corvane::app {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("app.window");
    return logger;
}

// Starts GTK once per process; false when no display can be opened.
bool gtk_ready() {
    static const bool ready = [] {
        if (!display_named(core::process_env))
            return false;
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Work handed from a request thread to the GTK main loop. One per window:
// once the window has closed nothing handed over runs any more, and callers
// still waiting, or calling later, get nothing.
class MainLoopCalls : public std::enable_shared_from_this<MainLoopCalls> {
public:
    // Runs `work` on the main loop and waits for its answer; none once
    // closed. Never call it on the main thread (it would wait on itself).
    template <typename T>
    std::optional<T> run(std::function<T()> work) {
        auto answer = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        if (!hand_over([this, answer, done, work = std::move(work)] {
                *answer = work();
                core::MutexLock lock(m_mutex);
                *done = true;
                m_changed.notify_all();
            }))
            return std::nullopt;
        core::MutexLock lock(m_mutex);
        while (!*done && !m_closed)
            lock.wait(m_changed);
        return *done ? std::move(*answer) : std::nullopt;
    }

    // Runs `work` on the main loop later, without waiting.
    void post(std::function<void()> work) { hand_over(std::move(work)); }

    // Called on the main thread once the loop has ended.
    void close() {
        core::MutexLock lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

private:
    struct Call {
        std::shared_ptr<MainLoopCalls> calls;
        std::function<void()> work;
    };

    bool hand_over(std::function<void()> work) {
        {
            core::MutexLock lock(m_mutex);
            if (m_closed)
                return false;
        }
        auto* call = new Call{shared_from_this(), std::move(work)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &MainLoopCalls::dispatch, call,
                                   [](gpointer data) { delete static_cast<Call*>(data); });
        return true;
    }

    // On the main thread, where close() is also called: a call still
    // pending when the window closed is dropped.
    static gboolean dispatch(gpointer data) {
        auto* call = static_cast<Call*>(data);
        {
            core::MutexLock lock(call->calls->m_mutex);
            if (call->calls->m_closed)
                return G_SOURCE_REMOVE;
        }
        call->work();
        return G_SOURCE_REMOVE;
    }

    core::Mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed GUARDED_BY(m_mutex) = false;
};

struct Filter {
    const char* name;
    std::vector<const char*> patterns;
};

const Filter PDF_FILTER{"PDF files (*.pdf)", {"*.[pP][dD][fF]"}};
const Filter CSV_FILTER{"CSV files (*.csv)", {"*.[cC][sS][vV]"}};
const Filter KEY_FILTER{"Register key files (*.key)", {"*.[kK][eE][yY]"}};
const Filter ALL_FILTER{"All files (*.*)", {"*"}};

#ifdef CORVANE_TEST_SEAMS
// Tests of the web view's rules serve pages of their own.
std::optional<std::filesystem::path> pages_folder() {
    if (const std::optional<std::string> folder = core::process_env("CORVANE_TEST_PAGES"))
        return std::filesystem::path(*folder);
    return std::nullopt;
}
// Tests of an engine that does not start end its web process at once.
bool engine_ended_by_test() {
    return core::process_env("CORVANE_TEST_END_ENGINE").has_value();
}
// The end-to-end tests drive the window's own view through WebKit's
// WebDriver, which only a web context that allows automation accepts.
bool automation_by_test() {
    return core::process_env("CORVANE_TEST_AUTOMATION").has_value();
}
// The end-to-end tests answer the file choosers with the paths listed in
// this file, one a line (taken once; nothing chosen while it is absent).
std::optional<std::vector<std::filesystem::path>> chosen_by_test() {
    const std::optional<std::string> list = core::process_env("CORVANE_TEST_CHOSEN");
    if (!list)
        return std::nullopt;
    std::vector<std::filesystem::path> chosen;
    std::ifstream in(*list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            chosen.emplace_back(line);
    in.close();
    std::error_code ignored;
    std::filesystem::remove(*list, ignored);
    return chosen;
}
// The test of developer tools asks for them (the inspector shown from
// here, as a page's shortcut or menu would) and reads back what the
// context menu offers.
bool inspect_by_test() {
    return core::process_env("CORVANE_TEST_INSPECT").has_value();
}
#else
std::optional<std::filesystem::path> pages_folder() {
    return std::nullopt;
}
bool engine_ended_by_test() {
    return false;
}
bool automation_by_test() {
    return false;
}
std::optional<std::vector<std::filesystem::path>> chosen_by_test() {
    return std::nullopt;
}
bool inspect_by_test() {
    return false;
}
#endif

// WebKit ends the whole program, without a word to the person, when it
// cannot start its web or network process: without them the window is not
// opened.
bool web_view_installed() {
#ifdef CORVANE_WEBKIT_HELPERS
    for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
        if (::access((std::filesystem::path(CORVANE_WEBKIT_HELPERS) / helper).c_str(), X_OK) != 0)
            return false;
    }
#endif
    return true;
}

// The window of one launch and its web view. Lives on the main thread.
class Window {
public:
    Window(std::string origin, const std::string& title, const std::string& theme)
        : m_origin(std::move(origin)) {
        m_context = webkit_web_context_new_ephemeral();
        const char* languages[] = {"en-GB", nullptr};
        webkit_web_context_set_preferred_languages(m_context, languages);
        webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        g_signal_connect(m_context, "download-started", G_CALLBACK(on_download), this);

        const bool automation = automation_by_test();
        if (automation) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(on_automation_started),
                             this);
        }
        // A view driven by automation must be made as one.
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                              "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(m_view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
        if (inspect_by_test()) {
            g_signal_connect_after(m_view, "context-menu", G_CALLBACK(on_context_menu_shown), this);
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_view);
            g_signal_connect(inspector, "open-window", G_CALLBACK(on_inspector_opened), this);
            g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_opened), this);
        }
        g_signal_connect(m_view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         this);

        GdkRGBA colour;
        gdk_rgba_parse(&colour, std::string(background(theme)).c_str());
        webkit_web_view_set_background_color(m_view, &colour);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), SIZE.width, SIZE.height);
        GdkGeometry least{};
        least.min_width = MIN_SIZE.width;
        least.min_height = MIN_SIZE.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &least, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

        // WebKit's own drop handling would run before anything given to the
        // view, and would let a page see the drop: the view is no drop site,
        // the window is, for URI lists only.
        gtk_drag_dest_unset(GTK_WIDGET(m_view));
        static const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_dest_set(m_window, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
        g_signal_connect(m_window, "drag-data-received", G_CALLBACK(on_drag_data), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    }

    ~Window() {
        if (m_window != nullptr)
            gtk_widget_destroy(m_window);
        g_object_unref(m_context);
    }

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Paths dropped on the window, on the main thread.
    void on_drop(std::function<void(const std::vector<std::filesystem::path>&)> handler) {
        m_drop = std::move(handler);
    }

    // Shows the window on `address` and runs the event loop until it is
    // closed. False when the engine could not start.
    bool run(const std::string& address) {
        gtk_widget_show_all(m_window);
        webkit_web_view_load_uri(m_view, address.c_str());
        if (engine_ended_by_test())
            g_idle_add(
                [](gpointer view) {
                    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                    return G_SOURCE_REMOVE;
                },
                m_view);
        const guint term = g_unix_signal_add(SIGTERM, &Window::on_terminate, this);
        gtk_main();
        g_source_remove(term);
        return !m_engine_failed;
    }

    void set_title(const std::string& title) {
        if (m_window != nullptr)
            gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    }

    GtkWindow* gtk_window() const { return m_window != nullptr ? GTK_WINDOW(m_window) : nullptr; }

private:
    void close() {
        if (m_window != nullptr)
            gtk_widget_destroy(m_window);
    }

    static gboolean on_terminate(gpointer self) {
        static_cast<Window*>(self)->close();
        return G_SOURCE_CONTINUE;
    }

    static gboolean close_later(gpointer self) {
        static_cast<Window*>(self)->close();
        return G_SOURCE_REMOVE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        static_cast<Window*>(self)->m_window = nullptr;
        gtk_main_quit();
    }

    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
        log().info("A download the page asked for was refused");
        webkit_download_cancel(download);
    }

    // The driver's session is given the window's own view, once.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
        log().info("An automation session started");
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (self->m_view_given)
            return nullptr;
        self->m_view_given = true;
        return self->m_view;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Window*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                const std::string target = uri != nullptr ? uri : "";
                if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                    same_origin(target, self->m_origin)) {
                    webkit_policy_decision_use(decision);
                    return TRUE;
                }
                // A person's own click on a link to another site opens it in
                // their browser; the window stays on its page.
                if (webkit_navigation_action_is_user_gesture(action) != FALSE &&
                    webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    !same_origin(target, self->m_origin)) {
                    if (!connectors::open_in_browser(target))
                        log().info("A link could not be handed to the web browser");
                }
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (webkit_response_policy_decision_is_mime_type_supported(response) == FALSE) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            default:
                webkit_policy_decision_ignore(decision);
                return TRUE;
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        GList* items = webkit_context_menu_get_items(menu);
        std::vector<WebKitContextMenuItem*> inspect;
        for (GList* item = items; item != nullptr; item = item->next) {
            auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
            if (webkit_context_menu_item_get_stock_action(entry) ==
                WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
                inspect.push_back(entry);
        }
        for (WebKitContextMenuItem* entry : inspect)
            webkit_context_menu_remove(menu, entry);
        return FALSE;
    }

    // What a person is offered, by the names of the menu's stock actions.
    static gboolean on_context_menu_shown(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                          WebKitHitTestResult*, gpointer) {
        std::string offered;
        GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
        for (GList* item = webkit_context_menu_get_items(menu); item != nullptr;
             item = item->next) {
            const GEnumValue* action =
                g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(
                                              static_cast<WebKitContextMenuItem*>(item->data)));
            offered += std::string(offered.empty() ? "" : " ") +
                       (action != nullptr ? action->value_nick : "?");
        }
        g_type_class_unref(actions);
        log().info("The context menu offers: {}", offered);
        return FALSE;
    }

    static gboolean on_inspector_opened(WebKitWebInspector*, gpointer) {
        log().info("The developer tools opened");
        return FALSE;
    }

    static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                        gpointer) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (event != WEBKIT_LOAD_FINISHED)
            return;
        if (!self->m_loaded) {
            log().info("The window's first page was drawn");
            if (inspect_by_test()) {
                log().info("The developer tools were asked for; developer extras are {}",
                           webkit_settings_get_enable_developer_extras(
                               webkit_web_view_get_settings(view)) != FALSE
                               ? "on"
                               : "off");
                webkit_web_inspector_show(webkit_web_view_get_inspector(view));
            }
        }
        self->m_loaded = true;
        // The path only: the start address's query holds the launch's key.
        const char* uri = webkit_web_view_get_uri(view);
        std::string_view path = uri != nullptr ? uri : "";
        if (same_origin(path, self->m_origin))
            path.remove_prefix(self->m_origin.size());
        log().info("The window drew {}", path.substr(0, path.find_first_of("?#")));
    }

    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (!self->m_loaded) {
            log().error("{}: its web process ended before the first page was drawn ({})",
                        ENGINE_FAILED, static_cast<int>(reason));
            self->m_engine_failed = true;
            // Not from inside the view's own signal.
            g_idle_add(&Window::close_later, self);
            return;
        }
        log().warning("The window's web process ended ({}); the page is drawn again",
                      static_cast<int>(reason));
        webkit_web_view_load_uri(view, (self->m_origin + "/").c_str());
    }

    static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
        auto* self = static_cast<Window*>(data);
        std::vector<std::string> uris;
        if (gchar** list = gtk_selection_data_get_uris(selection); list != nullptr) {
            for (gchar** uri = list; *uri != nullptr; ++uri)
                uris.emplace_back(*uri);
            g_strfreev(list);
        }
        std::vector<std::filesystem::path> paths = dropped_paths(uris);
        gtk_drag_finish(drag, paths.empty() ? FALSE : TRUE, FALSE, time);
        if (!paths.empty() && self->m_drop)
            self->m_drop(paths);
    }

    std::string m_origin;
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    std::function<void(const std::vector<std::filesystem::path>&)> m_drop;
    bool m_loaded = false;
    bool m_engine_failed = false;
    bool m_view_given = false;
};

// The system's own file dialog over `parent`; the chosen paths, empty when
// cancelled. Main thread only.
std::vector<std::filesystem::path> run_chooser(GtkWindow* parent, GtkFileChooserAction action,
                                               const char* title,
                                               const std::vector<Filter>& filters, bool several,
                                               const std::optional<std::string>& offered_name) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, several ? TRUE : FALSE);
    for (const Filter& filter : filters) {
        GtkFileFilter* made = gtk_file_filter_new();
        gtk_file_filter_set_name(made, filter.name);
        for (const char* pattern : filter.patterns)
            gtk_file_filter_add_pattern(made, pattern);
        gtk_file_chooser_add_filter(chooser, made);  // takes the floating reference
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (offered_name)
            gtk_file_chooser_set_current_name(chooser, offered_name->c_str());
    }
    std::vector<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = files; item != nullptr; item = item->next) {
            chosen.emplace_back(static_cast<const char*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    g_object_unref(dialog);
    return chosen;
}

std::optional<std::filesystem::path> first_of(
    std::optional<std::vector<std::filesystem::path>> paths) {
    if (!paths || paths->empty())
        return std::nullopt;
    return paths->front();
}

// The choosers the pages ask for, shown over the window. Called from
// request threads: each dialog runs on the main loop while the caller
// waits; once the window has closed each gives nothing.
class Choosers {
public:
    // `key_name` gives the key file name to offer, for the client in use.
    Choosers(Window& window, std::shared_ptr<MainLoopCalls> calls,
             std::function<std::string()> key_name)
        : m_window(window), m_calls(std::move(calls)), m_key_name(std::move(key_name)) {}

    std::vector<std::filesystem::path> choose(bool several) const {
        return show(GTK_FILE_CHOOSER_ACTION_OPEN,
                    several ? "Choose PDF files" : "Choose a PDF file", {PDF_FILTER}, several)
            .value_or(std::vector<std::filesystem::path>{});
    }
    std::optional<std::filesystem::path> choose_csv() const {
        return first_of(show(GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a CSV file",
                             {CSV_FILTER, ALL_FILTER}, false));
    }
    std::optional<std::filesystem::path> choose_key(bool saving) const {
        if (saving)
            return first_of(show(GTK_FILE_CHOOSER_ACTION_SAVE, "Save the register key file",
                                 {KEY_FILTER, ALL_FILTER}, false, m_key_name()));
        return first_of(show(GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a register key file",
                             {KEY_FILTER, ALL_FILTER}, false));
    }
    std::optional<std::filesystem::path> choose_folder() const {
        return first_of(show(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder", {}, false));
    }

private:
    std::optional<std::vector<std::filesystem::path>> show(
        GtkFileChooserAction action, const char* title, std::vector<Filter> filters, bool several,
        std::optional<std::string> offered_name = std::nullopt) const {
        if (std::optional<std::vector<std::filesystem::path>> chosen = chosen_by_test())
            return chosen;
        return m_calls->run<std::vector<std::filesystem::path>>(
            [this, action, title, filters = std::move(filters), several,
             offered_name = std::move(offered_name)] {
                return run_chooser(m_window.gtk_window(), action, title, filters, several,
                                   offered_name);
            });
    }

    Window& m_window;
    std::shared_ptr<MainLoopCalls> m_calls;
    std::function<std::string()> m_key_name;
};

// Runs `stop` when it goes: the steps after the event loop run however it
// ends, in the reverse order of their making.
class OnExit {
public:
    explicit OnExit(std::function<void()> stop) : m_stop(std::move(stop)) {}
    ~OnExit() { m_stop(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> m_stop;
};

}  // namespace

void open_window(const core::Home& home, const std::optional<office::Client>& client,
                 const std::optional<office::Office>& office) {
    if (!gtk_ready())
        throw AppError(NO_DESKTOP);
    if (!web_view_installed())
        throw AppError(NO_WEB_VIEW);

    const core::Home lock_home = office ? core::Home(office->root()) : home;
    std::optional<core::HeldLock> lock;
    try {
        lock.emplace(core::hold(lock_home, APP_LOCK_HOLDER, APP_LOCK_FILE_NAME));
    } catch (const core::Busy&) {
        throw AppError(ALREADY_OPEN);
    }
    const OnExit release([&lock] {
        lock.reset();
        log().info("The window lock was released");
    });

    AppContext context(home, {}, {}, client, office);
    const OnExit close_context([&context] {
        context.close();
        log().info("The window's context closed");
        cut_off_running_job(context);
    });

    Application::Parts parts;
    parts.routes = routes(context);
    parts.files = load_assets(pages_folder());
    parts.page_filter = themed_page(context);
    parts.around = around(context);
    parts.client_check = client_guard(context);
    auto application = std::make_shared<Application>(std::move(parts));
    AppServer server(application);
    server.start();
    log().info("The window's server started");
    const OnExit stop_server([&server] {
        server.stop();
        log().info("The window's server stopped");
    });

    AutoRuns timer(context);
    timer.start();
    const OnExit stop_timer([&timer] {
        timer.stop();
        log().info("The window's timer stopped");
    });

    auto calls = std::make_shared<MainLoopCalls>();
    Window window(application->origin(), window_title(context), starting_theme(context));
    // Shared with the operations: a request still holding them after the
    // window has closed gets "cancelled", since nothing reaches the loop.
    const auto choosers = std::make_shared<const Choosers>(
        window, calls, [&context] { return key_file_name(context); });
    context.replace([&](Operations& operations) {
        operations.choose = [choosers](bool several) { return choosers->choose(several); };
        operations.choose_csv = [choosers] { return choosers->choose_csv(); };
        operations.choose_key = [choosers](bool saving) { return choosers->choose_key(saving); };
        operations.choose_folder = [choosers] { return choosers->choose_folder(); };
        operations.retitle = [&window, &context, calls](const std::string&) {
            calls->post([&window, &context] { window.set_title(window_title(context)); });
        };
    });
    window.on_drop([&context](const std::vector<std::filesystem::path>& paths) {
        import_dropped(context, paths);
    });
    const bool engine_started = window.run(server.start_url());
    // Nothing handed to the window runs from here on.
    calls->close();
    context.replace([](Operations& operations) {
        operations.choose = nullptr;
        operations.choose_csv = nullptr;
        operations.choose_key = nullptr;
        operations.choose_folder = nullptr;
        operations.retitle = nullptr;
    });
    log().info("The window closed");
    if (!engine_started)
        throw AppError(std::string(no_engine(core::running_platform())));
}

bool GtkDesktop::warn(std::string_view message) {
    if (!gtk_ready())
        return false;
    const std::string text(message);
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), TITLE);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending() != FALSE)
        gtk_main_iteration();
    return true;
}

void GtkDesktop::open_window(const core::Home& home, const std::optional<office::Client>& client,
                             const std::optional<office::Office>& office) {
    app::open_window(home, client, office);
}

}  // namespace corvane::app
