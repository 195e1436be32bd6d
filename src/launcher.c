// The executable. Its first instructions block the dictation signals
// (SIGUSR1, SIGUSR2); then it starts the application program beside it,
// vellacor-app, which inherits the blocked mask across the exec. A signal
// sent in between stays pending until the application's handlers are in
// place and lets it through.
//
// Built without the C library and linked statically: there is no dynamic
// loader to map and no library code to run before the block, so what is left
// of the window is the kernel's own exec. (A dynamically linked program's
// earliest code runs after the loader has mapped the C library, and a
// dictation signal in that time ended the process.)
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>

typedef unsigned long word;

// The block, as the first instructions of the process.
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  push $((1 << (10 - 1)) | (1 << (12 - 1)))\n"  // SIGUSR1 | SIGUSR2
    "  mov $14, %eax\n"                               // rt_sigprocmask
    "  xor %edi, %edi\n"                              // SIG_BLOCK
    "  mov %rsp, %rsi\n"
    "  xor %edx, %edx\n"
    "  mov $8, %r10d\n"
    "  syscall\n"
    "  pop %rax\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call launch\n"
    "  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".global _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov x9, #((1 << (10 - 1)) | (1 << (12 - 1)))\n"  // SIGUSR1 | SIGUSR2
    "  str x9, [sp, #-16]!\n"
    "  mov x0, #0\n"                                    // SIG_BLOCK
    "  mov x1, sp\n"
    "  mov x2, #0\n"
    "  mov x3, #8\n"
    "  mov x8, #135\n"                                  // rt_sigprocmask
    "  svc #0\n"
    "  add sp, sp, #16\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl launch\n"
    "  brk #0\n");
#else
#error "the launcher's entry is written for x86_64 and aarch64"
#endif

_Static_assert(SIGUSR1 == 10 && SIGUSR2 == 12, "the entry's mask names SIGUSR1 and SIGUSR2 by number");

static long sys3(long n, long a, long b, long c) {
  long r;
#if defined(__x86_64__)
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
#else
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  r = x0;
#endif
  return r;
}

static long sys4(long n, long a, long b, long c, long d) {
  long r;
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
#else
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  r = x0;
#endif
  return r;
}

static word length(const char* s) {
  word n = 0;
  while (s[n]) ++n;
  return n;
}

static void say(const char* s) { sys3(__NR_write, 2, (long)s, (long)length(s)); }

static __attribute__((noreturn)) void fail(const char* what, const char* path, long err) {
  // errno values, as the C library is not here to name them.
  char number[24];
  int i = sizeof number - 1;
  number[i] = '\0';
  word e = (word)(err < 0 ? -err : err);
  do {
    number[--i] = (char)('0' + e % 10);
    e /= 10;
  } while (e && i > 0);
  say("Failed to start: ");
  say(what);
  if (path) {
    say(" ");
    say(path);
  }
  say(" (error ");
  say(number + i);
  say(")\n");
  sys3(__NR_exit_group, 1, 0, 0);
  __builtin_unreachable();
}

static const char kApplication[] = "vellacor-app";
enum { kPathMax = 4096 };

// `stack` points at argc, then argv and its null, then the environment.
__attribute__((used, noreturn)) void launch(word* stack) {
  long argc = (long)stack[0];
  char** argv = (char**)(stack + 1);
  char** envp = argv + argc + 1;

  char path[kPathMax];
  long n = sys4(__NR_readlinkat, AT_FDCWD, (long)"/proc/self/exe", (long)path, sizeof path - 1);
  if (n <= 0) fail("cannot find the executable's directory", 0, n);
  long slash = n - 1;
  while (slash >= 0 && path[slash] != '/') --slash;
  if (slash < 0 || (word)slash + sizeof kApplication >= sizeof path) fail("executable path too long", 0, 0);
  for (word i = 0; i < sizeof kApplication; ++i) path[slash + 1 + i] = kApplication[i];
  long err = sys3(__NR_execve, (long)path, (long)argv, (long)envp);
  fail("cannot run", path, err);
}
