/* zul.dll unloaded while a name lookup of a connect is still at work: the
 * connect gives up at its time-out and leaves the lookup on a thread of its
 * own, running code of the library (zulutil.dll, which zul.dll loads);
 * FreeLibrary must then leave that code mapped until the thread is done,
 * and unmap it after.  The lookup waits on a
 * name server that never answers: this program's own silent UDP socket on
 * 127.53.13.1:53, which the wrapper (unload-during-lookup) makes the
 * system's name server for this process alone.  Exit status 0 when every
 * check passed; a crash when the DLL went away under the thread. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <string.h>

#include <zul.h>

#define SILENT_NAME_SERVER "127.53.13.1"

typedef int(ZUL_CALL *connect_fn)(const zul_char16 *host, int32_t port, KT_conn *conn, int32_t use_proxy,
                                  const KT_limits *limits);

static int fail(const char *what) {
  fprintf(stderr, "unload: %s\n", what);
  return 1;
}

int main(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no Winsock");
  /* The name server: bound, never read, so every query waits out the
   * resolver's own time-out. */
  SOCKET silent = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = inet_addr(SILENT_NAME_SERVER);
  if (silent == INVALID_SOCKET || bind(silent, (const struct sockaddr *)&at, sizeof at) != 0)
    return fail("cannot bind the silent name server on " SILENT_NAME_SERVER ":53");

  HMODULE dll = LoadLibraryW(L"zul.dll");
  if (dll == NULL) return fail("cannot load zul.dll");
  connect_fn connect_with_limits = (connect_fn)(void (*)(void))GetProcAddress(dll, "KT_connect_with_limits");
  if (connect_with_limits == NULL) return fail("zul.dll has no KT_connect_with_limits");

  KT_conn conn;
  memset(&conn, 0, sizeof conn);
  KT_limits limits = {300, 0, 0};
  const DWORD start = GetTickCount();
  const int rc = connect_with_limits(L"never-answers.zul-test.invalid", 80, &conn, 0, &limits);
  const DWORD took = GetTickCount() - start;
  if (rc >= 0) return fail("a connect to a name that never resolves succeeded");
  if (took > 3000) return fail("the connect outlived its time-out: the lookup was not left to its thread");

  /* The lookup runs in zulutil.dll, which zul.dll loaded for its
   * connects: the lookup's thread holds it after zul.dll is gone. */
  FreeLibrary(dll);
  if (GetModuleHandleW(L"zulutil.dll") == NULL)
    return fail("zulutil.dll was unmapped while its lookup thread was still at work");
  /* Once the resolver gives up (its time-out, a few seconds), the thread
   * ends and the DLLs go. */
  int gone = 0;
  for (int i = 0; i < 300 && !gone; ++i) {
    Sleep(100);
    gone = GetModuleHandleW(L"zulutil.dll") == NULL && GetModuleHandleW(L"zul.dll") == NULL;
  }
  closesocket(silent);
  WSACleanup();
  if (!gone) return fail("the DLLs stayed mapped 30 s after the last lookup");
  return 0;
}
