// The executable. It takes the dictation signals (SIGUSR1, SIGUSR2) before
// anything else is loaded, then loads the application library beside it and
// runs it. Linked with the C library alone: the desktop libraries the
// application needs are some hundred shared objects that take a quarter of a
// second and more to load and initialise, and a dictation signal sent in that
// time would end the process. Held here, such a signal stays pending until
// the application's handlers are in place and lets it through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kLibrary[] = "libvellacor_app.so";

// Runs before the C library's own initialisers hand over to main.
static void hold_dictation_signals(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGUSR2);
  sigprocmask(SIG_BLOCK, &held, NULL);
}
__attribute__((section(".preinit_array"), used)) static void (*const hold_early)(int, char**, char**) =
    hold_dictation_signals;

int main(int argc, char** argv) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    fprintf(stderr, "Failed to start: cannot find the executable's directory\n");
    return 1;
  }
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash || (size_t)(slash - path) + 1 + sizeof kLibrary > sizeof path) {
    fprintf(stderr, "Failed to start: executable path too long\n");
    return 1;
  }
  memcpy(slash + 1, kLibrary, sizeof kLibrary);
  // Global: the application looks up optional symbols of its libraries.
  void* library = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (!library) {
    fprintf(stderr, "Failed to start: %s\n", dlerror());
    return 1;
  }
  int (*entry)(int, char**) = (int (*)(int, char**))dlsym(library, "vellacor_main");
  if (!entry) {
    fprintf(stderr, "Failed to start: %s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
