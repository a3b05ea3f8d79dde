/* A caller that knows only <zul.h> and -lzul: builds and parses a command
 * text, packs an object and unpacks it. */
#include <zul.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each stage feeds the next: two parameters become a text, a copy of it is parsed back, and the
   text is packed as a ZULC object and unpacked for comparison. The exit status names the stage
   that failed: 1 for building or copying, 2 for parsing, 3 for packing, 4 for unpacking. */
int main(void) {
  ZUL_params list = {0};
  char *text = NULL;
  int32_t text_len = 0;
  ZUL_add_param(&list, "Protocol", "2.0");
  ZUL_add_param(&list, "Command", "GetUpdates");
  if (ZUL_combine_params(&list, &text, &text_len) != 0) return 1;
  ZUL_clear_params(&list);

  /* Parsing gets its own zero-terminated copy, so text stays intact for the packing and the memcmp
     below. */
  char *copy = malloc((size_t)text_len + 1);
  if (copy == NULL) return 1;
  memcpy(copy, text, (size_t)text_len);
  copy[text_len] = 0;
  ZUL_params parsed = {0};
  if (ZUL_parse_params(&parsed, copy, text_len) != 0 || parsed.count != 2 ||
      strcmp(parsed.command, "GetUpdates") != 0)
    return 2;

  unsigned char *object = NULL;
  uint32_t object_len = 0;
  if (ZUL_pack_obj(text, text_len, "ZULC", ZUL_get_object_desc("ZULC"), "00000000002412221200",
                   &object, &object_len) != 0)
    return 3;
  unsigned char *content = NULL;
  uint32_t content_len = 0;
  /* content_len counts cipher padding too, so only the first text_len bytes are compared. */
  if (ZUL_unpack_obj(object, object_len, &content, &content_len, NULL) != 0 ||
      memcmp(content, text, (size_t)text_len) != 0)
    return 4;
  printf("consumer (C): %d entries, object of %u bytes, round trip ok\n", parsed.count,
         (unsigned)object_len);
  ZUL_clear_params(&parsed);
  free(copy);
  free(text);
  free(object);
  free(content);
  return 0;
}
