// The progress window over GTK (see core/linux/progressdialog.h).
#include "core/linux/progressdialog.h"

#include <gtk/gtk.h>

#include <cmath>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"

static const char kModule[] = "core/linux/progressdialog";

ProgressDialog::~ProgressDialog() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  NativeUI_Pump();
}

void ProgressDialog::SetProgress(double fraction) {
  if (!(fraction >= 0)) fraction = 0; // NaN too
  if (fraction > 1) fraction = 1;
  reported_ = static_cast<int32_t>(fraction * 1000);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), reported_ / 1000.0);
  NativeUI_Pump();
}

ProgressDialog *ProgressDialog_Create(const char *title, const char *text) {
  if (!NativeUI_EnsureGtk()) return nullptr;
  ProgressDialog *dialog = new ProgressDialog;
  Class_GenerateInstanceId(dialog->instance_id_);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string shown_title = NativeUI_CutText(title, 512);
  gtk_window_set_title(GTK_WINDOW(window), shown_title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // No cancel: the work it shows cannot be stopped halfway.
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_set_size_request(window, 360, -1);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  std::string line = NativeUI_CutText(text, 1024);
  GtkWidget *label = gtk_label_new(line.c_str());
  // Long paths are shortened in the middle, where they matter least.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget *bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  dialog->window_ = window;
  dialog->bar_ = bar;
  NativeUI_Pump();
  return dialog;
}

bool ProgressDialog_Open(ProgressDialog **holder, const char *title, const char *text) {
  KVT_CHECK_POINTER(holder);
  delete *holder;
  *holder = ProgressDialog_Create(title, text);
  return *holder != nullptr;
}

void ProgressDialog_SetProgress(ProgressDialog *dialog, double fraction) {
  KVT_CHECK_POINTER(dialog);
  dialog->SetProgress(fraction);
}
