// A small GTK program whose windows the window-query tests look for and ask
// to close: another program on the display, as the real targets are.
//
//   x_window_child [--class NAME] [--instance NAME] [--title TEXT] [--hidden]
//                  [--ignore-close] [--churn]
//
// It prints "ready <xid>" once its window is on the display (mapped, or only
// realised with --hidden), "close-request" each time the window is asked to
// close, and "closing" just before it leaves with exit code 0 through its
// own close handler. With --ignore-close it refuses every close request.
// With --churn, once its window is shown, it also creates and destroys
// short-lived windows of the same class without end, so that queries meet
// windows that vanish under them.
// Any signal ends it the default way, so a test can tell a close from a kill.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The toolkit keeps caches until exit; this program's exit code must say
// how it ended, not what a leak check thinks of them.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

struct Options {
  const char *class_name = "KVTChildWindow";
  const char *instance = "kvt-child";
  const char *title = "Child";
  bool hidden = false;
  bool ignore_close = false;
  bool churn = false;
};

Options g_options;

void Say(const std::string &line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

void SayReady(GtkWidget *window) {
  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  Say("ready " + std::to_string(static_cast<unsigned long>(xid)));
}

gboolean Churn(gpointer);

gboolean OnMapped(GtkWidget *window, GdkEvent *, gpointer) {
  static bool said = false;
  if (said) return FALSE;
  said = true;
  SayReady(window);
  // The churn begins once the main window is up, so that it is not held
  // back behind a flood of others.
  if (g_options.churn) g_timeout_add(10, Churn, nullptr);
  return FALSE;
}

gboolean OnDelete(GtkWidget *, GdkEvent *, gpointer) {
  Say("close-request");
  if (g_options.ignore_close) return TRUE;
  Say("closing");
  gtk_main_quit();
  return FALSE;
}

gboolean Churn(gpointer) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "churn");
  gtk_widget_show(window);
  // Gone a moment later, while others come.
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return FALSE;
      },
      window);
  return TRUE;
}

bool ParseOptions(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--class" && has_value) g_options.class_name = argv[++i];
    else if (arg == "--instance" && has_value) g_options.instance = argv[++i];
    else if (arg == "--title" && has_value) g_options.title = argv[++i];
    else if (arg == "--hidden") g_options.hidden = true;
    else if (arg == "--ignore-close") g_options.ignore_close = true;
    else if (arg == "--churn") g_options.churn = true;
    else return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // A test that dies leaves no window program behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!ParseOptions(argc, argv)) {
    fprintf(stderr, "usage: x_window_child [--class NAME] [--instance NAME] [--title TEXT] "
                    "[--hidden] [--ignore-close] [--churn]\n");
    return 2;
  }
  // WM_CLASS is the program's name and class. The toolkit reads no options
  // of its own from the command line ("--class" is one of them).
  g_set_prgname(g_options.instance);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "x_window_child: no display\n");
    return 3;
  }
  gdk_set_program_class(g_options.class_name);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), g_options.title);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 60);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);
  if (g_options.hidden) {
    gtk_widget_realize(window);
    SayReady(window);
  } else {
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}
