#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/gtk_box.h"

namespace png2jpg {
namespace {

// The few GTK 3 calls the box needs, declared here rather than taken from
// GTK's headers, so that GTK is neither a build nor a link dependency.
// Enumeration values are those of GTK 3's public headers.
using Widget = void;
constexpr int kDialogModal = 1;     // GTK_DIALOG_MODAL
constexpr int kMessageWarning = 1;  // GTK_MESSAGE_WARNING
constexpr int kButtonsOk = 1;       // GTK_BUTTONS_OK
constexpr int kIconSizeDialog = 6;  // GTK_ICON_SIZE_DIALOG

// How long GTK may take to put the window up before the text box is drawn.
constexpr std::chrono::seconds kTimeToShow{5};

struct Gtk {
  int (*init_check)(int*, char***);
  Widget* (*message_dialog_new)(void*, int, int, int, const char*, ...);
  void (*window_set_title)(Widget*, const char*);
  Widget* (*image_new_from_icon_name)(const char*, int);
  void (*message_dialog_set_image)(Widget*, Widget*);
  void (*widget_show_all)(Widget*);
  int (*dialog_run)(Widget*);
  void (*widget_destroy)(Widget*);
};

template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

bool Load(Gtk& gtk) {
  // Never closed: GTK cannot be unloaded once initialised.
  void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  return library != nullptr &&
         Bind(library, "gtk_init_check", gtk.init_check) &&
         Bind(library, "gtk_message_dialog_new", gtk.message_dialog_new) &&
         Bind(library, "gtk_window_set_title", gtk.window_set_title) &&
         Bind(library, "gtk_image_new_from_icon_name",
              gtk.image_new_from_icon_name) &&
         Bind(library, "gtk_message_dialog_set_image",
              gtk.message_dialog_set_image) &&
         Bind(library, "gtk_widget_show_all", gtk.widget_show_all) &&
         Bind(library, "gtk_dialog_run", gtk.dialog_run) &&
         Bind(library, "gtk_widget_destroy", gtk.widget_destroy);
}

// In the child: shows the dialog, says so through `shown` once the window
// is up, and waits for OK. Returns false where GTK or a display is missing.
bool RunDialog(const char* title, const char* text, int shown) {
  Gtk gtk{};
  if (!Load(gtk) || !gtk.init_check(nullptr, nullptr)) return false;
  // The prompt goes in as an argument, never as the format.
  Widget* dialog = gtk.message_dialog_new(
      nullptr, kDialogModal, kMessageWarning, kButtonsOk, "%s", text);
  if (dialog == nullptr) return false;
  gtk.window_set_title(dialog, title);
  // GTK 3.24 draws no icon for a warning by itself.
  gtk.message_dialog_set_image(
      dialog, gtk.image_new_from_icon_name("dialog-warning", kIconSizeDialog));
  gtk.widget_show_all(dialog);
  const char up = 1;
  if (::write(shown, &up, 1) != 1) return false;
  ::close(shown);
  gtk.dialog_run(dialog);
  gtk.widget_destroy(dialog);
  return true;
}

// Whether the child said the window is up within the limit. It writes one
// byte then; ended without a window, it writes none.
bool ShownInTime(int shown) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeToShow;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{shown, POLLIN, 0};
    const int polled = ::poll(
        &ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;  // the display never answered
    char up = 0;
    return ::read(shown, &up, 1) == 1;
  }
}

}  // namespace

bool ShowGtkWarningBox(const char* caption, const char* prompt) noexcept {
  int pipe[2];
  if (::pipe(pipe) != 0) return false;
  // GTK runs in a child, so that a display that accepts the connection and
  // never answers cannot hold this process: after the time limit the child
  // is ended and the box drawn as text instead.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    ::_exit(RunDialog(caption, prompt, pipe[1]) ? 0 : 1);
  }
  ::close(pipe[1]);
  const bool shown = child > 0 && ShownInTime(pipe[0]);
  ::close(pipe[0]);
  if (child < 0) return false;
  if (!shown) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return shown && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace png2jpg
