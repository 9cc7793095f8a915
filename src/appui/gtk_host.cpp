#include "appui/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <thread>

#include "appui/internal/page.h"
#include "base/chan.h"
#include "base/mutex.h"

namespace yvo::appui {
namespace {

constexpr int kWidth = 460, kHeight = 820;
constexpr int kMinWidth = 400, kMinHeight = 640;

// The Host on GTK. Its operations hop to the main thread; the window and
// the web view are touched only there.
class GtkHost final : public Host {
 public:
  void Alert(const std::string& title, const std::string& text) override {
    onMain([this, title, text] {
      if (!win_) return;
      GtkWidget* dialog =
          gtk_message_dialog_new(win_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  void Eval(const std::string& js) override {
    onMain([this, js] {
      if (web_)
        webkit_web_view_evaluate_javascript(web_, js.data(), gssize(js.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }

  std::string PickFile() override {
    Chan<std::string> result(1);
    if (!onMain([this, result] { openChooser(result); })) return "";
    std::string path;
    Select(result.OnRecv([&](std::optional<std::string> v) { path = v.value_or(""); }), On(gone_));
    return path;
  }

  void Quit() override {
    onMain([this] {
      if (win_) gtk_window_close(win_);
    });
  }

  void SetTopmost(bool on) override {
    onMain([this, on] {
      if (win_) gtk_window_set_keep_above(win_, on);
    });
  }

  // Main thread: the window and web view to serve, until the window is destroyed.
  void Attach(GtkWindow* win, WebKitWebView* web) {
    win_ = win;
    web_ = web;
  }
  void Detach() {
    win_ = nullptr;
    web_ = nullptr;
  }

  // Main thread, once the loop has ended: later requests are dropped, a
  // waiting PickFile returns, and work already handed over runs (finding no
  // window) so that nothing is left behind in the main context.
  void Shutdown() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    gone_.Fire();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  struct task {
    std::function<void()> fn;
  };
  static gboolean runTask(gpointer data) {
    static_cast<task*>(data)->fn();
    return G_SOURCE_REMOVE;
  }
  static void freeTask(gpointer data) { delete static_cast<task*>(data); }

  // Hands `fn` to the main loop, after everything handed over before it.
  // False once the loop has ended.
  bool onMain(std::function<void()> fn) {
    MutexLock lock(mu_);  // so that Shutdown's drain sees every task
    if (closed_) return false;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runTask, new task{std::move(fn)}, freeTask);
    return true;
  }

  void openChooser(Chan<std::string> result) {
    if (!win_) {
      result.TrySend("");
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a file to send to Halvorn", win_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Send", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(onChosen), new Chan<std::string>(result),
        [](gpointer box, GClosure*) { delete static_cast<Chan<std::string>*>(box); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void onChosen(GtkNativeDialog* chooser, gint response, gpointer box) {
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        path = file;
        g_free(file);
      }
    }
    static_cast<Chan<std::string>*>(box)->TrySend(path);
    g_object_unref(chooser);
  }

  Mutex mu_;
  bool closed_ YVO_GUARDED_BY(mu_) = false;
  Signal gone_;
  GtkWindow* win_ = nullptr;      // main thread only
  WebKitWebView* web_ = nullptr;  // main thread only
};

// Signal handlers; `data` is the App or the host, both alive until RunGtk returns.

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer app) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // the page only ever posts JSON text
  char* text = jsc_value_to_string(value);
  static_cast<App*>(app)->Post(text);
  g_free(text);
}

void onDestroy(GtkWidget*, gpointer host) {
  static_cast<GtkHost*>(host)->Detach();
  gtk_main_quit();
}

gboolean onCtrlQ(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

GtkWindow* buildWindow(const std::string& title, App* app, GtkHost* host) {
  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win, title.c_str());
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  // Accelerators run before the page sees the key; Ctrl+C, V, X and A are
  // left to the web view, which edits with them.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(onCtrlQ), nullptr, nullptr));
  gtk_window_add_accel_group(win, keys);
  g_object_unref(keys);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::yvo", G_CALLBACK(onScriptMessage), app);
  webkit_user_content_manager_register_script_message_handler(content, "yvo");
  GtkWidget* web = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(win), web);

  host->Attach(win, WEBKIT_WEB_VIEW(web));
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), host);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(web), Page().c_str(), nullptr);
  return win;
}

}  // namespace

Result<> RunGtk(const std::string& title, std::shared_ptr<permissions::Desktop> desktop,
                std::function<void(std::shared_ptr<App>)> work, PageTrace trace) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("could not open the window: no display");
  auto host = std::make_shared<GtkHost>();
  auto app = std::make_shared<App>(host, std::move(desktop));
  if (trace) app->SetTrace(std::move(trace));

  GtkWindow* win = buildWindow(title, app.get(), host.get());
  std::thread([work = std::move(work), app]() mutable { work(std::move(app)); }).detach();
  gtk_widget_show_all(GTK_WIDGET(win));
  gtk_window_present(win);
  gtk_main();

  // The window is gone. Its end action runs here, after the loop, so the
  // window never waits for the session to notice.
  host->Shutdown();
  app->Closed();
  return Ok();
}

void FatalAlert(const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", "Varnelle");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Varnelle");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace yvo::appui
