// Stands in for zul-pac-helper and dies the way a helper whose script engine
// crashed would: after taking part of the request, by a signal.
#include <signal.h>
#include <unistd.h>

int main() {
  char byte;
  (void)read(3, &byte, 1);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 0;
}
