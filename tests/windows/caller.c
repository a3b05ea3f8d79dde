/* A C program that uses zul.dll through its import library, as a Windows
 * integrator would.  Built once with the compiler's default convention
 * and, on i686, once more with -mrtd (__stdcall by default): both must
 * call correctly, since zul.h names the convention of every function and
 * callback.  Exit status 0 when every check passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zul.h>

static int failures = 0;
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                  \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static int last_progress = -1;
static void ZUL_CALL on_progress(int value) { last_progress = value; }

int main(void) {
  /* Parameter lists and their text. */
  ZUL_params list;
  CHECK(ZUL_init_params(&list) == 0);
  CHECK(ZUL_add_param(&list, "Command", "Update") == 0);
  CHECK(ZUL_set_param(&list, "Uid", "42") == 0);
  char *text = NULL;
  int32_t length = 0;
  CHECK(ZUL_combine_params(&list, &text, &length) == 0);
  CHECK(text != NULL && length == 25 && memcmp(text, "Command=Update|Uid=42\r\n\r\n", 25) == 0);
  free(text);
  CHECK(ZUL_clear_params(&list) == 0);

  /* Packing and unpacking, with a callback called back. */
  const char content[] = "content of an object";
  unsigned char *object = NULL;
  uint32_t object_length = 0;
  CHECK(ZUL_pack_obj(content, (int32_t)sizeof content, "DFSC", "signatures", "0100", &object,
                     &object_length) == 0);
  unsigned char *plain = NULL;
  uint32_t plain_length = 0;
  CHECK(ZUL_unpack_obj(object, object_length, &plain, &plain_length, on_progress) == 0);
  CHECK(plain != NULL && memcmp(plain, content, sizeof content) == 0);
  CHECK(last_progress == ZUL_PROGRESS_DONE);
  free(plain);

  /* Files by UTF-16 name, as L"..." texts. */
  FILE *f = fopen("caller.obj", "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    fwrite(object, 1, object_length, f);
    fclose(f);
  }
  CHECK(ZUL_get_file_size(L"caller.obj") == object_length);
  CHECK(ZUL_unpack_obj_fnfn(L"caller.obj", L"caller.out", 0, on_progress) == 0);
  CHECK(ZUL_get_file_size(L"caller.out") == (uint32_t)sizeof content);
  CHECK(ZUL_delete_file(L"caller.obj") != 0);
  CHECK(ZUL_delete_file(L"caller.out") != 0);
  CHECK(ZUL_delete_file(L"caller.obj") == 0);
  free(object);

  /* The transport starts, and an empty record is no connection. */
  CHECK(ZUL_initialize() == 0);
  KT_conn conn;
  memset(&conn, 0, sizeof conn);
  conn.sock = -1;
  CHECK(KT_connected(&conn) == 0);
  CHECK(KT_connected(NULL) == 0);
  KT_close(&conn);
  ZUL_cleanup();

  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
