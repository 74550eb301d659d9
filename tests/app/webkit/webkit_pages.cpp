// Opens one address in a WebKitGTK view, in a private (ephemeral) context
// as the window does. After every page load that finishes, one line
// "loaded <status> <address>" goes to standard output, so a test can see
// where a navigation ended. (Debian's WebKitGTK sends the pages' console
// messages to the system journal, so the pages report what they saw to
// the server themselves.) It ends once a page whose address begins with STOP has
// loaded (the engine's processes then end in order, their output written
// out), at SIGTERM, or after SECONDS.
//
//   corvane_webkit_pages ADDRESS STOP SECONDS

#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::string stop_prefix;

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response =
        resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
    const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
    const char* uri = webkit_web_view_get_uri(view);
    std::printf("loaded %u %s\n", status, uri);
    std::fflush(stdout);
    if (uri != nullptr && std::string(uri).rfind(stop_prefix, 0) == 0)
        gtk_main_quit();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    std::printf("web process ended (%d)\n", static_cast<int>(reason));
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS STOP SECONDS\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    stop_prefix = argv[2];
    const int seconds = std::atoi(argv[3]);
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    gtk_widget_show_all(window);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    g_timeout_add_seconds(static_cast<guint>(seconds > 0 ? seconds : 60), quit, nullptr);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    gtk_main();
    return 0;
}
