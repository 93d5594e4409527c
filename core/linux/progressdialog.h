// The small progress window the host shows while it works without a skin
// window (staging an update, for instance): a title, one line of text and a
// bar. Texts arrive localised. Main thread; without a display there is no
// dialog (NULL).
#pragma once

#include <cstdint>

class ProgressDialog {
public:
  virtual ~ProgressDialog();
  // fraction from 0 to 1; shown in thousandths.
  virtual void SetProgress(double fraction);

  const char *instance_id() const { return instance_id_; }
  // The thousandths last shown (of 1000).
  int32_t reported() const { return reported_; }
  // The toolkit window (a GtkWindow), for captures and tests.
  void *window() const { return window_; }

private:
  friend ProgressDialog *ProgressDialog_Create(const char *title, const char *text);
  ProgressDialog() = default;
  char instance_id_[33] = {};
  void *window_ = nullptr;
  void *bar_ = nullptr;
  int32_t reported_ = 0;
};

// Shows a new dialog; NULL when it cannot be shown.
ProgressDialog *ProgressDialog_Create(const char *title, const char *text);
// Creates a dialog into *holder, deleting the one it held.
bool ProgressDialog_Open(ProgressDialog **holder, const char *title, const char *text);
void ProgressDialog_SetProgress(ProgressDialog *dialog, double fraction);
