// The application program, started by the executable (launcher.c) with the
// dictation signals (SIGUSR1, SIGUSR2) already blocked. It loads the
// application library beside it and runs it; the application lets the
// signals through once its handlers are in place. Linked with the C library
// alone: the desktop libraries the application needs are some hundred shared
// objects that take a quarter of a second and more to load and initialise.
// Started directly (not through the executable), it holds the signals itself
// as early as a dynamically linked program can.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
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
  // Process lists and signal tools (pkill -x, killall) know the program by
  // the executable's name.
  prctl(PR_SET_NAME, "vellacor", 0, 0, 0);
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
