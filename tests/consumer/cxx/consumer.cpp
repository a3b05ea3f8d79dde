// A C++ caller of the installed library: a request record with its
// defaults, and an object packed and unpacked.
#include <zul.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Checks that a freshly initialised request has seven parameters, Firmware among them, then sends
// a short string through packing and unpacking. Exit status 1 means the defaults were wrong, 2
// that packing failed, 3 that unpacking failed or gave other bytes.
int main() {
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "GetUpdates", "2.0");
  const char* firmware = ZUL_get_param(&request.params, "Firmware");
  if (request.params.count != 7 || firmware == nullptr) return 1;

  const std::string content = "signature pack body";
  unsigned char* object = nullptr;
  uint32_t object_len = 0;
  if (ZUL_pack_obj(content.data(), int32_t(content.size()), "DFSA", ZUL_get_object_desc("DFSA"),
                   "00000000002412221200", &object, &object_len) != 0)
    return 2;
  unsigned char* plain = nullptr;
  uint32_t plain_len = 0;
  int rc = ZUL_unpack_obj(object, object_len, &plain, &plain_len, nullptr);
  // Testing rc first keeps memcmp from a failed result. The 19 content bytes are compared, not
  // plain_len, which includes the padding.
  bool same = rc == 0 && std::memcmp(plain, content.data(), content.size()) == 0;
  std::free(object);
  std::free(plain);
  ZUL_clear_request(&request);
  if (!same) return 3;
  std::printf("consumer (C++): request with %s, round trip ok\n", firmware);
  return 0;
}
