/* zul: the protocol engine of the update client.
 *
 * A request or a response travels as a package: a 64-byte package header,
 * then objects, each a 128-byte object header and a payload.  The first
 * object is the command object, whose payload is the package's parameter
 * list in text form.  Payloads are enciphered with single DES in CBC mode
 * and may be zlib-compressed; both headers carry a CRC-32 continued over a
 * check word shared by all peers.  Packages travel as the bodies of HTTP/1.1
 * requests and responses.
 *
 * Conventions of this interface:
 *  - every record is allocated by the caller; the library fills and empties
 *    it.  Arrays and buffers hung on a record belong to the record and are
 *    released by its clear function;
 *  - buffers handed out by the library are malloc() blocks that the caller
 *    releases with free(); blocks that callers hang on records must come
 *    from malloc() too, since the library frees them;
 *  - results are integers: 0 (or a count, or 1 where stated) for success,
 *    a negative ZUL_E_* value for failure.  Missing pointer arguments are
 *    checked first.  Functions without a result do nothing for a missing
 *    record;
 *  - 8-bit text is UTF-8 (the ANSI code page on Windows); file names and
 *    host names are UTF-16 code units (zul_char16), zero-terminated;
 *  - no function throws, and no function keeps a pointer to a record after
 *    it returns.
 */
#ifndef ZUL_H
#define ZUL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#elif !defined(_WIN32)
#include <uchar.h>
#endif

/* ZUL_API marks the offered functions.  On Windows they are exported by
 * zul.dll (ZUL_BUILDING is defined while the library itself is compiled)
 * and imported by callers; define ZUL_STATIC to link the library's objects
 * into a program directly. */
#if defined(_WIN32)
#if defined(ZUL_BUILDING)
#define ZUL_API __declspec(dllexport)
#elif defined(ZUL_STATIC)
#define ZUL_API
#else
#define ZUL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZUL_API __attribute__((visibility("default")))
#else
#define ZUL_API
#endif

/* ZUL_CALL is the calling convention of every function of this interface
 * and of every callback the library calls: __stdcall on 32-bit Windows on
 * x86 (exported under plain, undecorated names), the platform's only
 * convention elsewhere.  It is written into each declaration, so callers
 * built with any default convention (-mrtd, /Gz) call correctly; callbacks
 * that a caller hands to the library must be declared ZUL_CALL as well. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define ZUL_CALL __stdcall
#else
#define ZUL_CALL
#endif

/* A UTF-16 code unit of file names and host names: wchar_t on Windows, so
 * that callers pass L"..." texts, and zul_char16 elsewhere (u"..." texts).
 * Both are 16 bits there and hold the same UTF-16 units. */
#ifndef ZUL_CHAR16_DEFINED
#define ZUL_CHAR16_DEFINED
#if defined(_WIN32)
typedef wchar_t zul_char16;
#else
typedef char16_t zul_char16;
#endif
#endif

/* ------------------------------------------------------------------ */
/* Version                                                             */

/* The version of this header.  The library built from it gives the same
 * numbers through ZUL_version(); a program can compare the two to see
 * that it runs with the library it was built for.  A library with the
 * same major version keeps every function and record of an older minor. */
#define ZUL_VERSION_MAJOR 1
#define ZUL_VERSION_MINOR 1
#define ZUL_VERSION_PATCH 0

/* The version of the library that is running, as "MAJOR.MINOR.PATCH".  A
 * constant of the library; never NULL. */
ZUL_API const char *ZUL_CALL ZUL_version(void);

/* ------------------------------------------------------------------ */
/* Result codes                                                        */

#define ZUL_OK 0
/* Generic failure: a missing argument, no memory, an I/O failure. */
#define ZUL_E_FAIL (-1)
/* conn_read: the peer closed the connection. */
#define ZUL_E_CLOSED (-4)
/* Loading a package failed: refused HTTP head, short stream, bad header
 * checksum, impossible sizes, object file that could not be written. */
#define ZUL_E_LOAD (-5)
/* ZUL_load_package: reader, connection or package missing. */
#define ZUL_E_ARGS (-6)
/* Receiving: unknown object type, or not exactly one command object of the
 * expected kind. */
#define ZUL_E_TYPES (-100)
/* Proxy discovery (reported on the diagnostic line of KT_connect). */
#define ZUL_E_DISCOVERY_ARGS (-101)
#define ZUL_E_DISCOVERY_UNAVAILABLE (-102)
#define ZUL_E_DISCOVERY_LOGIN (-111)
#define ZUL_E_DISCOVERY_LOOKUP (-112)

/* Failure reasons.  A failing call keeps its result as documented and also
 * records, for the calling thread, one of these codes with a short text
 * (ZUL_last_error).  They share one number space with the results above,
 * so ZUL_strerror describes either. */
#define ZUL_E_RESOLVE (-20)          /* the host name did not resolve */
#define ZUL_E_REFUSED (-21)          /* the peer refused the connection */
#define ZUL_E_CONNECT_TIMEOUT (-22)  /* no address answered within the connect time-out */
#define ZUL_E_CONNECT (-23)          /* connecting failed otherwise (unreachable, bad port) */
#define ZUL_E_STALLED (-24)          /* no byte moved within the stall time-out */
#define ZUL_E_DEADLINE (-25)         /* the whole-exchange deadline passed */
#define ZUL_E_TLS_HANDSHAKE (-30)    /* the TLS handshake failed */
#define ZUL_E_TLS_VERIFY (-31)       /* the peer's certificate did not verify */
#define ZUL_E_TLS_HOSTNAME (-32)     /* the certificate does not name the host */
#define ZUL_E_TLS_CREDENTIALS (-33)  /* a server credential file is missing or wrong (the text names it) */
#define ZUL_E_HTTP_STATUS (-40)      /* the response status was not 2xx (the text names it) */
#define ZUL_E_HTTP_HEAD (-41)        /* no readable HTTP response head */
#define ZUL_E_PROXY_AUTH (-45)       /* the proxy asked for authentication (407) */
#define ZUL_E_PROXY_CONFIG (-46)     /* the proxy settings are malformed (the text names file and line) */
#define ZUL_E_PACKAGE (-50)          /* a package or object was refused (the text names the check) */
#define ZUL_E_DISK_FULL (-60)        /* a file found no room: no space, the quota, a size limit */
#define ZUL_E_NO_MEMORY (-61)        /* memory ran out */
#define ZUL_E_DISCOVERY_HELPER (-70) /* the proxy-script helper overran, crashed or was killed */

/* ------------------------------------------------------------------ */
/* Constants                                                           */

#define ZUL_PACKAGE_HEADER_SIZE 64
#define ZUL_OBJ_HEADER_SIZE 128
#define ZUL_SMALL_OBJECT_SIZE 10240
#define ZUL_PROTOCOL_VERSION "02050000"

/* flags of an object header */
#define ZUL_OBJ_COMPRESSED 0x1u     /* the payload is a zlib stream */
#define ZUL_OBJ_ENCIPHERED 0x10000u /* the payload is enciphered and padded */

/* receive states of a ZUL_package */
#define ZUL_STATE_PACKAGE_HEADER 100
#define ZUL_STATE_OBJECT_HEADER 200
#define ZUL_STATE_PAYLOAD 300
#define ZUL_STATE_DONE 900

/* progress values run from 0 to this; it means done */
#define ZUL_PROGRESS_DONE 500

/* the road a connection from KT_connect took (KT_conn.road) */
#define ZUL_ROAD_NONE 0       /* empty record, or an accepted connection */
#define ZUL_ROAD_DIRECT 1     /* direct TCP to the target */
#define ZUL_ROAD_PROXY 2      /* through the configured proxy */
#define ZUL_ROAD_DISCOVERED 3 /* through a proxy found by discovery */

/* ------------------------------------------------------------------ */
/* Records                                                             */

/* Ordered list of key/value texts.  The list owns the two pointer arrays,
 * never the texts.  An all-zero record is a valid empty list. */
typedef struct ZUL_params {
  char *protocol;      /* value of the last "Protocol" entry (parse only) */
  char *command;       /* value of the last "Command" entry (parse only) */
  char *firmware;      /* value of the last "Firmware" entry (parse only) */
  char *serial_number; /* value of the last "SerialNumber" entry */
  char **keys;         /* capacity slots, count in use */
  char **values;       /* parallel to keys */
  int32_t count;
  int32_t capacity;
} ZUL_params;

/* The 64-byte header in front of every package.  Integers are
 * little-endian on the wire; text fields are fixed width and need not be
 * terminated. */
typedef struct ZUL_package_header {
  char magic[4];           /*  0: "RZMQ" */
  char version[8];         /*  4: protocol version text */
  uint32_t object_count;   /* 12: objects, command object included */
  uint32_t package_len;    /* 16: bytes after the package header */
  uint32_t header_len;     /* 20: 64 */
  char created[12];        /* 24: UTC "%Y%m%d%H%M", no terminator */
  uint8_t reserved[24];    /* 36: zero */
  uint32_t header_crc;     /* 60: checksum */
} ZUL_package_header;

/* The 128-byte header in front of every object payload, on the wire and in
 * object files. */
typedef struct ZUL_obj_header {
  char type[4];             /*   0: type code */
  char description[20];     /*   4: description text */
  char version[20];         /*  24: version text */
  uint32_t flags;           /*  44: ZUL_OBJ_COMPRESSED | ZUL_OBJ_ENCIPHERED */
  uint32_t payload_len;     /*  48: payload bytes that follow */
  uint32_t header_len;      /*  52: 128 */
  char package_version[8];  /*  56: version of the carrying package */
  uint8_t reserved1[8];     /*  64 */
  uint32_t piece_offset;    /*  72: offset of this piece in the payload */
  uint8_t reserved2[28];    /*  76 */
  uint32_t version_number;  /* 104: major << 16 | minor, 0: read the text */
  uint8_t reserved3[4];     /* 108 */
  uint32_t total_len;       /* 112: whole payload (partial-object files) */
  uint8_t reserved4[4];     /* 116 */
  uint32_t payload_crc;     /* 120: CRC-32 of the plain content */
  uint32_t header_crc;      /* 124: checksum */
} ZUL_obj_header;

typedef struct ZUL_object_storage ZUL_object_storage;

/* Called by ZUL_clear_object_storage before anything is released; it may
 * take data or packed for itself by setting the pointer to NULL. */
typedef void (ZUL_CALL *ZUL_clear_callback)(ZUL_object_storage *slot);
/* Called by ZUL_send_object with phase 1 before and 0 after the object is
 * written. */
typedef void (ZUL_CALL *ZUL_send_callback)(ZUL_object_storage *slot, int phase);
/* Progress on a scale on which 500 means done. */
typedef void (ZUL_CALL *ZUL_progress_callback)(int value);
/* Notification with the header bytes (64 or 128) and an integer. */
typedef void (ZUL_CALL *ZUL_header_callback)(const void *header, int value);

/* One object slot. */
struct ZUL_object_storage {
  ZUL_obj_header header;     /* payload_len 0: header still to be obtained */
  zul_char16 file_name[256];   /* file holding the object as it travels */
  unsigned char *data;       /* plain content; owned when data_len != 0 */
  uint32_t data_len;
  unsigned char *packed;     /* the object as it travels; owned when
                                packed_len != 0 */
  uint32_t packed_len;
  ZUL_clear_callback on_clear;
  ZUL_send_callback on_send;
};

/* The receiving side's working record. */
typedef struct ZUL_package {
  ZUL_package_header header;  /* as received */
  int32_t object_count;       /* announced objects = slots in objects */
  int32_t state;              /* ZUL_STATE_* */
  int32_t remaining;          /* bytes still expected for the piece */
  unsigned char small_object[ZUL_SMALL_OBJECT_SIZE];
  ZUL_object_storage *objects;
  /* Notification slots for the moment the package header (64 bytes, 0)
   * and each object header (128 bytes, 0) pass their checks.  The library
   * never calls them: ZUL_load_package empties them at its start.  They
   * are kept for callers that keep their own state on the record. */
  ZUL_header_callback on_package_header;
  ZUL_header_callback on_object_header;
} ZUL_package;

typedef struct ZUL_request {
  ZUL_params params;
  ZUL_object_storage *objects; /* malloc() array, or NULL */
  int32_t object_count;
} ZUL_request;

typedef struct ZUL_response {
  ZUL_params params;
  ZUL_object_storage *objects; /* malloc() array, or NULL */
  int32_t object_count;
  void *owned_buffer; /* the caller's; released by ZUL_clear_response */
} ZUL_response;

struct ssl_ctx_st;
struct ssl_st;

/* One connection.  Empty: both TLS handles NULL and sock -1.  536 bytes
 * on 64-bit ABIs, 528 on 32-bit x86: road lies in what would otherwise be
 * the padding after port, so callers that allocate the record by that
 * layout are never overrun. */
typedef struct KT_conn {
  struct ssl_ctx_st *tls_context; /* accepted and outbound TLS connections */
  struct ssl_st *tls_connection;  /* accepted and outbound TLS connections */
  int32_t sock;
  zul_char16 host[256]; /* target asked of KT_connect (255 units kept) */
  uint16_t port;      /* target port asked of KT_connect */
  uint16_t road;      /* ZUL_ROAD_*: how KT_connect reached the target */
} KT_conn;

/* Reads at most MAX bytes into DEST; gives the count (> 0), or 0 or a
 * negative number when nothing could be read. */
typedef int (ZUL_CALL *ZUL_reader)(KT_conn *conn, void *dest, int max);

/* ------------------------------------------------------------------ */
/* Parameter lists                                                     */

/* Makes LIST empty without releasing anything.  0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_init_params(ZUL_params *list);
/* Appends KEY=VALUE; the pointers are stored as given, not copied.
 * 0, or -1 for a missing list, a NULL KEY or VALUE (nothing is added), or
 * when the list cannot grow (the list then keeps its entries). */
ZUL_API int ZUL_CALL ZUL_add_param(ZUL_params *list, const char *key, const char *value);
/* Gives the first entry with KEY the new VALUE, or appends one.  0 / -1 as
 * ZUL_add_param (a NULL KEY or VALUE changes nothing). */
ZUL_API int ZUL_CALL ZUL_set_param(ZUL_params *list, const char *key, const char *value);
/* The value of the first entry whose key equals KEY, or NULL. */
ZUL_API char *ZUL_CALL ZUL_get_param(const ZUL_params *list, const char *key);
/* Removes the entry at INDEX, keeping the order of the others.  0, or -1
 * for a missing list or an index outside 0..count-1. */
ZUL_API int ZUL_CALL ZUL_del_param(ZUL_params *list, int index);
/* Releases both arrays and leaves the list empty.  0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_clear_params(ZUL_params *list);
/* Splits ITEM in place at every '*'.  Gives the number of items and stores
 * a malloc() array of that many pointers into ITEM in *OUT_ITEMS (the
 * caller frees the array).  Gives 0 and leaves *OUT_ITEMS alone for a NULL
 * or empty ITEM or one that begins with '*'; gives 0 with *OUT_ITEMS NULL
 * when memory runs out. */
ZUL_API int ZUL_CALL ZUL_breakup_data_item(char *item, char ***out_items);

/* Writes the command text of LIST: key=value entries joined by '|', then
 * CR LF CR LF.  On success *OUT_TEXT is a malloc() block of exactly
 * *OUT_LENGTH bytes (no terminator).  -1 for a missing list (outputs not
 * written), for a text that would be longer than INT32_MAX bytes, or when
 * memory runs out (*OUT_TEXT NULL, *OUT_LENGTH 0). */
ZUL_API int ZUL_CALL ZUL_combine_params(const ZUL_params *list, char **out_text,
                                        int32_t *out_length);
/* Parses the command text TEXT of LENGTH bytes into LIST, cutting TEXT in
 * place; the entries point into TEXT.  LIST is emptied first without
 * releasing anything, so pass an empty list.  Never reads or writes
 * outside TEXT[0..LENGTH-1].  The text ends at its first CR LF or NUL
 * within LENGTH.  A value must be ended by '|', CR LF or NUL inside LENGTH:
 * a last entry whose value runs to LENGTH unterminated is not taken (its
 * bytes stay as they were).  0 (also for a text without entries); -1 for a
 * missing list or text, or when the list cannot grow (the entries found so
 * far stay).  A LENGTH of 0 or less finds no entry. */
ZUL_API int ZUL_CALL ZUL_parse_params(ZUL_params *list, char *text, int32_t length);

/* ------------------------------------------------------------------ */
/* Headers and the object-type table                                   */

/* Fills HEADER: "RZMQ", VERSION (8 characters as a text field), the two
 * counts, header_len 64, the UTC creation time and the checksum.  0, or -1
 * for a missing header. */
ZUL_API int ZUL_CALL ZUL_create_package_hdr(ZUL_package_header *header, const char *version,
                                            uint32_t package_len, uint32_t object_count);
/* 0 when the stored checksum is right, -1 otherwise (also for NULL). */
ZUL_API int ZUL_CALL ZUL_verify_package_hdr(const ZUL_package_header *header);
/* 0 when the stored checksum is right, -1 otherwise (also for NULL). */
ZUL_API int ZUL_CALL ZUL_verify_object_hdr(const ZUL_obj_header *header);
/* The checksum that belongs in HEADER's header_crc (0 for NULL). */
ZUL_API uint32_t ZUL_CALL ZUL_calculate_obj_head_chksum(const ZUL_obj_header *header);
/* Writes the 17-character identity and a NUL into IDENTITY when it is given
 * and SIZE is exactly 18, and the major and minor versions into those that
 * are given.  0, or -1 for a missing header. */
ZUL_API int ZUL_CALL ZUL_break_obj_header(const ZUL_obj_header *header, char *identity,
                                          int size, int *major, int *minor);
/* Decodes the 128-byte object header at BYTES (LENGTH bytes at least)
 * into HEADER, every field as the record holds it; the checksum is not
 * checked (ZUL_verify_object_hdr does).  0, or -1 for a missing argument
 * or a LENGTH under 128; then HEADER is not written. */
ZUL_API int ZUL_CALL ZUL_decode_obj_header(const void *bytes, uint32_t length,
                                           ZUL_obj_header *header);
/* Writes HEADER as the 128 bytes of an object header into BYTES (LENGTH
 * bytes at least), as it stands: seal it first with
 * ZUL_calculate_obj_head_chksum where a field changed.  0, or -1 for a
 * missing argument or a LENGTH under 128; then BYTES is not written. */
ZUL_API int ZUL_CALL ZUL_encode_obj_header(const ZUL_obj_header *header, void *bytes,
                                           uint32_t length);
/* Decodes the 64-byte package header at BYTES (LENGTH bytes at least) into
 * HEADER, as ZUL_decode_obj_header does.  0, or -1 for a missing argument
 * or a LENGTH under 64; then HEADER is not written. */
ZUL_API int ZUL_CALL ZUL_decode_package_hdr(const void *bytes, uint32_t length,
                                            ZUL_package_header *header);
/* The description of a type code (first 4 characters), or "Description".
 * A constant of the library; never NULL. */
ZUL_API const char *ZUL_CALL ZUL_get_object_desc(const char *type);

/* ------------------------------------------------------------------ */
/* Packing and unpacking                                               */
/* These functions need no ZUL_initialize: they touch neither the network
 * nor the transport's state, and may be called from any thread.
 * Single DES comes from OpenSSL's legacy provider, loaded on first use into
 * a library context of the library's own (the application's default
 * context is left alone).  When the cipher cannot be set up (the provider
 * module cannot be found or loaded, or memory runs out), each function
 * below that enciphers or deciphers a payload returns -1, with its outputs
 * as on any other failure of it; the next call tries to set it up again. */

/* Packs LENGTH plain bytes into one object: header, then the padded,
 * enciphered payload (padded by a whole block when LENGTH is a multiple of
 * 8).  On success *OUT_OBJECT is a malloc() block of *OUT_LENGTH =
 * 128 + padded length bytes.  -1 for a missing argument (DATA may be NULL
 * only when LENGTH is 0), a negative length or no memory; then *OUT_OBJECT
 * is NULL and *OUT_LENGTH 0 where given. */
ZUL_API int ZUL_CALL ZUL_pack_obj(const void *data, int32_t length, const char *type,
                                  const char *description, const char *version,
                                  unsigned char **out_object, uint32_t *out_length);
/* Packs the plain bytes of INPUT, from its current position to its end,
 * into one object written to OUTPUT at its current position, as
 * ZUL_pack_obj packs them, in 262144-byte pieces through four buffers
 * (1 MiB, whatever the input's size).  The reading, the CRC and the
 * writing run on a thread of the library's own that ends before the call
 * returns (on the caller's thread when no thread can be made), so that
 * they overlap the cipher; PROGRESS is called on the caller's thread.  The
 * header (with the content's CRC-32) is written last by seeking back on
 * OUTPUT; when OUTPUT cannot seek (a pipe, a terminal), INPUT is read
 * twice instead, once for the CRC and once for the cipher, and must not
 * change in between.  One of the two must be able to seek.  On success
 * OUTPUT is left after the object, *OUT_HEADER (when given) holds the
 * header written and *OUT_CONTENT_LENGTH (when given) the number of plain
 * bytes; PROGRESS, when given and the input's size is known, gets values
 * below 500 as the input is read and 500 at the end.  -1 for a missing
 * argument, a negative descriptor, a read or write that fails, an input
 * of more than 4294967159 bytes, neither descriptor able to seek, or an
 * input that changed between two reads; output written before a failure
 * stays, *OUT_HEADER is not written and *OUT_CONTENT_LENGTH is 0.
 * Neither descriptor is closed. */
ZUL_API int ZUL_CALL ZUL_pack_obj_ff(int input, int output, const char *type,
                                     const char *description, const char *version,
                                     ZUL_obj_header *out_header,
                                     uint32_t *out_content_length,
                                     ZUL_progress_callback progress);
/* Unpacks the object of LENGTH bytes at OBJECT.  On success *OUT_CONTENT
 * is a malloc() block of payload_len bytes whose start holds the content
 * and whose rest is zero; *OUT_LENGTH is payload_len (not the content
 * size); PROGRESS, if given, is called with 500.  -1 for a missing
 * argument, a short object, a wrong header checksum, a header_len beyond
 * LENGTH, no memory, a bad stream or a content CRC mismatch; then
 * *OUT_CONTENT is NULL and *OUT_LENGTH 0 where given.  OBJECT is not
 * changed. */
ZUL_API int ZUL_CALL ZUL_unpack_obj(const void *object, uint32_t length,
                                    unsigned char **out_content, uint32_t *out_length,
                                    ZUL_progress_callback progress);
/* As ZUL_unpack_obj, and *OUT_CONTENT_LENGTH receives the exact number of
 * content bytes at the start of the block (padding and any zero bytes
 * after the content are not counted, zero bytes that belong to the
 * content are).  -1 as ZUL_unpack_obj, and for a missing
 * OUT_CONTENT_LENGTH; then *OUT_CONTENT is NULL and both lengths are 0
 * where given. */
ZUL_API int ZUL_CALL ZUL_unpack_obj_content(const void *object, uint32_t length,
                                            unsigned char **out_content, uint32_t *out_length,
                                            uint32_t *out_content_length,
                                            ZUL_progress_callback progress);
/* Unpacks the object file open on INPUT (at its start) into OUTPUT, in
 * 65536-byte chunks with bounded memory.  With chunks counted from 0 over
 * the whole file (header included), PROGRESS gets 500 * k / chunks after
 * chunks k = 0, 8, 16, ... (the 1st, 9th, 17th ...) and 500 on success.
 * 0, or -1; output written before a failure stays.  Neither descriptor is
 * closed. */
ZUL_API int ZUL_CALL ZUL_unpack_obj_ff(int input, int output, int ignored,
                                       ZUL_progress_callback progress);
/* As ZUL_unpack_obj_ff by file names.  The output is created with mode
 * 0700 (less the process's umask) when missing, and written from its
 * start without being emptied.  An input that is missing or gives no
 * whole 128-byte header (a directory, a short file) creates and changes
 * nothing.  0, or -1. */
ZUL_API int ZUL_CALL ZUL_unpack_obj_fnfn(const zul_char16 *input, const zul_char16 *output,
                                         int ignored, ZUL_progress_callback progress);
/* Loads the object file named by SLOT->file_name and unpacks it into
 * SLOT->data and SLOT->data_len (an empty content leaves data NULL and
 * data_len 0).  -1 for a missing slot, a slot whose data is already set
 * (left as it was), or any failure (data NULL, data_len 0). */
ZUL_API int ZUL_CALL ZUL_load_object(ZUL_object_storage *slot);
/* The exact number of content bytes at the start of SLOT->data (the block
 * is payload_len bytes long, and the zero bytes after the content cannot
 * be told from zero bytes that end it).  The library notes the length when
 * it fills data: receiving, for an object held in memory, and
 * ZUL_load_object, for a file name of at most 249 code units; the note
 * lies in the unused end of file_name, so a slot copied whole keeps it.
 * 0 with *OUT_LENGTH set (0 for an empty content, data NULL then); -1 for
 * a missing argument or a slot without such a note: data the caller set,
 * or data, data_len or header changed or released since (*OUT_LENGTH is
 * 0 then).  Changes to the bytes of the block itself are not seen. */
ZUL_API int ZUL_CALL ZUL_get_content_length(const ZUL_object_storage *slot,
                                            uint32_t *out_length);

/* ------------------------------------------------------------------ */
/* Records                                                             */

/* Zeroes every field of SLOT.  0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_init_object_storage(ZUL_object_storage *slot);
/* Calls on_clear, releases data (when data_len != 0) and packed (when
 * packed_len != 0) and empties file_name; the file stays on disk.
 * 0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_clear_object_storage(ZUL_object_storage *slot);
/* Zeroes everything but small_object.  0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_init_package(ZUL_package *package);
/* Releases the slot array, clearing each slot first when CLEAR_SLOTS is
 * not 0.  0, or -1 for NULL. */
ZUL_API int ZUL_CALL ZUL_clear_package(ZUL_package *package, int clear_slots);
ZUL_API void ZUL_CALL ZUL_init_request(ZUL_request *request);
/* ZUL_init_request, then the seven request defaults: Protocol=PROTOCOL,
 * Command=COMMAND, Firmware, SerialNumber, Persistent, AcceptDelta, Uid.
 * COMMAND and PROTOCOL are stored as given and must outlive the record; a
 * NULL COMMAND or PROTOCOL leaves that entry out (the others are added). */
ZUL_API void ZUL_CALL ZUL_init_request_for_sending(ZUL_request *request, const char *command,
                                                   const char *protocol);
/* Clears every slot, releases the array and the parameter list. */
ZUL_API void ZUL_CALL ZUL_clear_request(ZUL_request *request);
ZUL_API void ZUL_CALL ZUL_init_response(ZUL_response *response);
/* ZUL_init_response, then the seven response defaults with
 * Response=RESPONSE, stored as given; a NULL RESPONSE leaves that entry
 * out. */
ZUL_API void ZUL_CALL ZUL_init_response_for_sending(ZUL_response *response,
                                                    const char *response_text);
/* Clears every slot, releases the array, owned_buffer and the list. */
ZUL_API void ZUL_CALL ZUL_clear_response(ZUL_response *response);

/* ------------------------------------------------------------------ */
/* Sending and receiving                                               */

/* Sends REQUEST as one package: the POST /muvupdate head (the proxy form
 * only on a connection that KT_connect made through a proxy), the package
 * header ("02050000", package_len, object_count + 1), the "ZULC" command
 * object packed afresh from the parameter list, then the attached slots in
 * order.  Each slot's header is obtained first, by the first case that
 * applies: as it stands (payload_len != 0); from packed (packed_len > 128,
 * header checksum checked); by packing data into the slot's packed (a
 * packed block of 128 bytes or fewer that the slot owned is released
 * first); from the first 128 bytes of the named file.  What a slot sends
 * (packed when packed_len != 0, else its file) must be exactly 128 +
 * payload_len bytes, and the whole body must fit a signed 32-bit
 * Content-Length; otherwise the send fails before any byte is written.
 * A file that changes size during the send fails it rather than break the
 * announced framing.  Slots keep what was put into them, also on failure.
 * 0, or -1 (a missing connection, list or request, or any failure; a
 * failure after the head leaves a partly written package for the caller to
 * close). */
ZUL_API int ZUL_CALL ZUL_send_request(KT_conn *conn, ZUL_request *request);
/* Server side: as ZUL_send_request with a "ZULR" command object, the
 * package following an "HTTP/1.1 200 OK" response head with
 * Content-Length (not a request head), so that HTTP clients accept it.
 * 0, or -1. */
ZUL_API int ZUL_CALL ZUL_send_response(KT_conn *conn, ZUL_response *response);
/* Writes one object: packed when packed_len != 0, else the named file to
 * its end in 16384-byte pieces.  Calls on_send with 1 before and 0 after
 * (also on failure).  The length written for packed, the length of the
 * last file piece written, 0 for an empty file, or -1 (a missing argument,
 * a file that cannot be opened, a failed write). */
ZUL_API int ZUL_CALL ZUL_send_object(KT_conn *conn, ZUL_object_storage *slot);

/* Reads one package from CONN through READER into PACKAGE, after an HTTP
 * response head with a 2xx status when EXPECT_HTTP is not 0 (read with
 * KT_read, so also inside TLS).  Objects of the types "ZULC", "ZULR",
 * "QAPS" and "JOBQ" with at most 10111 payload bytes are unpacked in
 * memory into the slot's data (one that does not unpack goes to a file
 * instead; an empty content leaves data NULL); every other object goes, as
 * it travelled, to a new file "obj_<index>_XXXXXX" in the current
 * directory, created exclusively (owner read and write) under a fresh
 * name.  A slot's header copy gets the package's version in
 * package_version when that field was empty.  No read asks for more than
 * the current piece needs, so the bytes after the package stay unread.
 * PROGRESS, if given, gets received * 5 / (package_len / 100) after each
 * read once the package header is in (when package_len > 100), 500 after
 * each object unpacked in memory, and 500 at the end.  The slot
 * notifications of PACKAGE are emptied at the start and never called.
 * 0; -6 for a missing reader, connection or package (nothing touched);
 * -5 for every other failure: a refused head, a read giving 0 or less (or
 * more than asked), a bad header checksum, a package header announcing
 * fewer than 1 or more than 65536 objects (refused before any allocation),
 * an object with a payload_len of 2^31 or more, no memory, an object file
 * that cannot be made or written.  After a failure the package keeps what
 * was read; release it with ZUL_clear_package(p, 1).  Object files are
 * never deleted; a file cut short holds its header and the whole 16384-byte
 * blocks that had arrived; each block is written before the next read.
 * (The receive functions below write blocks in runs of up to 256 KiB, and
 * all that arrived before each read that would wait for the peer.) */
ZUL_API int ZUL_CALL ZUL_load_package(ZUL_reader reader, KT_conn *conn, ZUL_package *package,
                                      ZUL_progress_callback progress, int expect_http);
/* Server side: reads an HTTP request head (POST to /muvupdate in origin or
 * absolute form, at most 2047 bytes) and the package after it into
 * REQUEST, which is emptied first without releasing anything.  The
 * command text is parsed into the record's params, which point into the
 * command slot's data, and every slot, the command slot included, is
 * handed to the record, which owns them.
 * 0; -1 for a missing or unconnected CONN or a missing record (the record
 * is not touched), or no memory; -5 for any other head or a bad package;
 * -100 for an unknown object type (reported on standard output, with
 * bytes outside 0x20..0x7E shown as \xNN), or when there is not exactly
 * one command object or it is not "ZULC".  On failure the record is empty,
 * every slot buffer is released, and the object files stay on disk.
 * When the command object has no content in memory (it was too large, or
 * did not unpack) or its text does not parse, the result is 0, the record
 * holds no params and no objects, the slot buffers are released and the
 * object files stay on disk. */
ZUL_API int ZUL_CALL ZUL_recv_request(KT_conn *conn, ZUL_request *request,
                                      ZUL_progress_callback progress);
/* Client side: as ZUL_recv_request for a response after an HTTP response
 * head with a 2xx status, with a "ZULR" command object. */
ZUL_API int ZUL_CALL ZUL_recv_response(KT_conn *conn, ZUL_response *response,
                                       ZUL_progress_callback progress);
/* Sends REQUEST as ZUL_send_request does, then receives RESPONSE on the
 * same connection.  RESPONSE is emptied first (nothing it held is
 * released), so it is empty after any failure.  -1 when an argument is
 * missing or the send fails (nothing is read then); otherwise the result
 * of ZUL_recv_response. */
ZUL_API int ZUL_CALL ZUL_send_n_recv(KT_conn *conn, ZUL_request *request, ZUL_response *response);

/* ------------------------------------------------------------------ */
/* Partial objects and file helpers                                    */

/* Adds the piece in PIECE_FILE to the partial-object file PARTIAL_FILE,
 * starting it when it does not exist.  Sets *COMPLETE to 1 (never to
 * anything else) when the partial-object file has become complete.
 * 0, or -1. */
ZUL_API int ZUL_CALL ZUL_append_objdata_ff(const zul_char16 *piece_file,
                                           const zul_char16 *partial_file,
                                           int reserved, int *complete);
/* Gathers the incomplete object files of the resumable types that match
 * DIR followed by PATTERN into partial-object files in the current
 * directory, deleting each piece gathered.  DIR (optional) is put in front
 * of PATTERN as it stands, so it ends with '/'; each match is opened and
 * deleted in the directory that was searched.  A search path of more than
 * 260 units is refused with -1 (not cut, which could widen the pattern).
 * A piece whose identity holds a byte other than a letter, a digit, '-',
 * '_' or '.' makes no file and counts as a failed append (-1, the piece is
 * deleted).  -1 for a missing pattern, a search path too long or a match
 * shorter than 128 bytes; otherwise the result of the last append made,
 * or 0. */
ZUL_API int ZUL_CALL ZUL_chk_partial_obj_files(const zul_char16 *dir, const zul_char16 *pattern);
/* Looks for the partial-object file of IDENTITY (17 characters count) in
 * the current directory.  1 when found (the out-parameters that are given
 * are filled: VERSION_TEXT gets 10 bytes, PARTIAL_NAME up to 260 units),
 * 0 when none exists, -1 for a missing identity.  MAJOR and MINOR are
 * written for every partial-object file whose header passes. */
ZUL_API int ZUL_CALL ZUL_get_obj_resume_info(const char *identity, int *major, int *minor,
                                             char *version_text, int *stored_len,
                                             zul_char16 *partial_name);
/* Writes into NAME (SIZE units, the terminating NUL included) the name of
 * the partial-object file that gathers HEADER's object in the current
 * directory: "part_obj_", the identity (ZUL_break_obj_header), then the
 * major and minor versions in five digits each.  0; -1 for a missing
 * argument, an identity holding a byte other than a letter, a digit, '-',
 * '_' or '.', or a name that does not fit SIZE; then NAME is empty when
 * SIZE is 1 or more. */
ZUL_API int ZUL_CALL ZUL_partial_obj_file_name(const ZUL_obj_header *header, zul_char16 *name,
                                               int size);
/* Deletes the file, read-only or not.  Non-zero when deleted, 0 otherwise. */
ZUL_API int ZUL_CALL ZUL_delete_file(const zul_char16 *name);
/* The file's size when it fits 32 bits, otherwise (or when missing) 0. */
ZUL_API uint32_t ZUL_CALL ZUL_get_file_size(const zul_char16 *name);
/* Writes to PIECE_FILE the piece of the whole object in OBJECT_FILE that
 * runs from payload offset OFFSET to its end: the object's header with
 * piece_offset OFFSET, payload_len reduced by OFFSET, total_len the whole
 * payload_len and the checksum recomputed, then the payload bytes from
 * OFFSET on.  It is what ZUL_append_objdata_ff completes a partial-object
 * file holding OFFSET bytes with.  PIECE_FILE is replaced when it exists
 * and is created owner read and write.  0, or -1 for a missing name, the
 * same name twice, an object file that cannot be read, fails the header
 * check, is itself a piece or is not exactly 128 + payload_len bytes, an
 * OFFSET beyond payload_len (PIECE_FILE is then not touched), or a failed
 * write (no piece file is then left). */
ZUL_API int ZUL_CALL ZUL_make_piece_fnfn(const zul_char16 *object_file, const zul_char16 *piece_file,
                                         uint32_t offset);

/* ------------------------------------------------------------------ */
/* Start-up, connections and TLS                                       */

/* Starts the transport once per process; always 0. */
ZUL_API int ZUL_CALL ZUL_initialize(void);
ZUL_API void ZUL_CALL ZUL_cleanup(void);
/* Writes "Initializing...\n" to standard error on the first call; 0. */
ZUL_API int ZUL_CALL KT_initialize(void);
ZUL_API void ZUL_CALL KT_cleanup(void);
/* Releases the calling thread's TLS state; call before a thread ends.  A
 * state of its own (KT_thread_own_tls_state) is freed too: every TLS
 * connection the thread accepted or made since must be closed by then. */
ZUL_API void ZUL_CALL KT_thread_cleanup(void);
/* Gives the calling thread a TLS library state of its own (an OpenSSL
 * library context that becomes the thread's default), for a thread that
 * accepts many TLS connections beside others that do the same: what is
 * decoded during their handshakes (client certificates in session
 * tickets) then no longer contends for one shared state's locks.
 * Contexts and connections made before keep working on every thread.
 * Lasts until KT_thread_cleanup.  0 (also when the thread has one
 * already), or -1 when none could be made (the shared state stays). */
ZUL_API int ZUL_CALL KT_thread_own_tls_state(void);
/* Makes the TLS server end on SOCKET, already accepted by the caller, with
 * "server.crt", "server.key" and "cacert.pem" and a required client
 * certificate.  1, or -1; the socket is taken over either way (closed on
 * failure). */
ZUL_API int ZUL_CALL KT_accept(int32_t socket, KT_conn *conn);
/* A server TLS context made once and shared by every accept: the
 * certificate (a PEM chain), the private key, the CA certificates that
 * client certificates must chain to, a required client certificate, TLS
 * 1.2 and 1.3 with ephemeral key exchange and AEAD suites only, and
 * session tickets, so that clients resume.  A NULL file name is looked for
 * as KT_accept looks for "server.crt", "server.key" and "cacert.pem".
 * PASSPHRASE deciphers an enciphered key; NULL takes the environment
 * variable ZUL_SERVER_KEY_PASSPHRASE; it is used while the key is read and
 * never kept.  Checks that every file loads, that the pass phrase
 * deciphers the key, that the key belongs to the certificate and that the
 * CA file holds a certificate.  0 with *OUT_CONTEXT holding one reference;
 * -1 for a missing OUT_CONTEXT or any of those failures, with *OUT_CONTEXT
 * NULL and the reason (which file, what is wrong) recorded for the calling
 * thread.  The context is reference-counted: every connection accepted
 * with it holds a reference until KT_close, so the caller may drop its own
 * (KT_server_context_free) and make a new one while connections made with
 * the old one go on. */
ZUL_API int ZUL_CALL KT_server_context_new(const zul_char16 *cert_file, const zul_char16 *key_file,
                                           const zul_char16 *ca_file, const char *passphrase,
                                           struct ssl_ctx_st **out_context);
/* Drops one reference to CONTEXT; the last one frees it.  NULL is ignored. */
ZUL_API void ZUL_CALL KT_server_context_free(struct ssl_ctx_st *context);
/* For a reload of the credentials: when FRESH (new from
 * KT_server_context_new) has the same private key and the same CA
 * certificates as RUNNING, FRESH takes RUNNING's session ticket keys, so
 * that clients holding tickets from RUNNING resume with FRESH, and 1 is
 * returned.  When the key or the CA certificates differ FRESH keeps keys
 * of its own and 0 is returned: a session whose client certificate was
 * checked against other CA certificates, or made under another key, does
 * not resume.  -1 for a missing context or when the keys could not be
 * carried over (FRESH then keeps its own; the reason is recorded for the
 * calling thread). */
ZUL_API int ZUL_CALL KT_server_context_keep_tickets(struct ssl_ctx_st *fresh,
                                                    struct ssl_ctx_st *running);
/* As KT_accept, but with CONTEXT (which gains a reference held by CONN)
 * instead of a context of its own, and without writing the TLS error queue:
 * the reason for a failure is recorded for the calling thread.  Blocks
 * until the handshake ends.  1, or -1 (also for a missing CONTEXT or CONN);
 * the socket is taken over either way (closed on failure, CONN empty). */
ZUL_API int ZUL_CALL KT_accept_with_context(struct ssl_ctx_st *context, int32_t socket,
                                            KT_conn *conn);

/* Results of KT_accept_step besides failure */
#define KT_HANDSHAKE_DONE 1
#define KT_HANDSHAKE_WANT_READ 2  /* call again when sock is readable */
#define KT_HANDSHAKE_WANT_WRITE 3 /* call again when sock is writable */

/* Starts the server end of a TLS connection on SOCKET with CONTEXT for a
 * caller that drives the handshake itself with KT_accept_step, typically
 * from an event loop on a non-blocking socket.  No byte is read or written
 * here.  1 with CONN holding the socket, the TLS object and a reference to
 * CONTEXT; -1 for a missing argument or no memory, with the socket closed
 * and CONN empty.  Release CONN with KT_close in every case. */
ZUL_API int ZUL_CALL KT_accept_start(struct ssl_ctx_st *context, int32_t socket, KT_conn *conn);
/* Runs the handshake of CONN (from KT_accept_start) as far as the socket
 * allows.  KT_HANDSHAKE_DONE when it is complete (KT_read and KT_write then
 * work as on a KT_accept connection), KT_HANDSHAKE_WANT_READ or
 * KT_HANDSHAKE_WANT_WRITE when it waits for the socket, -1 when it failed
 * (a protocol error, a refused or missing client certificate, the peer
 * gone; the reason is recorded for the calling thread).  After -1 only
 * KT_close is useful; the socket is still in CONN. */
ZUL_API int ZUL_CALL KT_accept_step(KT_conn *conn);
/* 1 when the TLS connection of CONN resumed an earlier session, 0 when it
 * made a full handshake or CONN has no TLS connection. */
ZUL_API int ZUL_CALL KT_session_reused(const KT_conn *conn);
/* Tells the peer of a TLS connection that nothing more will be sent: the
 * close notification goes out (the peer's own is not waited for), so that
 * a peer reading to the end sees a clean end rather than a cut stream and
 * keeps its session for resumption.  The socket stays open: the caller may
 * shut its write side, read what still arrives, then KT_close.  1 when the
 * notification was sent, 0 for a connection without TLS, -1 for a missing
 * CONN or when it could not be sent (the reason is recorded for the
 * calling thread).  Only on a non-blocking socket: KT_IO_WANT_WRITE (or
 * KT_IO_WANT_READ) when the socket cannot take it yet; call again once it
 * is writable (readable). */
ZUL_API int ZUL_CALL KT_send_close_notify(KT_conn *conn);

/* Results of KT_read_nowait and KT_write_nowait besides failure (-1) */
#define KT_IO_CLOSED 0     /* the peer ended its side cleanly */
#define KT_IO_DONE 1       /* bytes moved: *OUT_COUNT of them, at least one */
#define KT_IO_WANT_READ 2  /* nothing moved: call again when sock is readable */
#define KT_IO_WANT_WRITE 3 /* nothing moved: call again when sock is writable */

/* One receive of at most SIZE bytes on CONN, whose socket the caller has
 * made non-blocking and waits on itself (an event loop); through TLS on
 * accepted connections.  Never waits.  KT_IO_DONE with *OUT_COUNT (1 to
 * SIZE) bytes in BUFFER; KT_IO_CLOSED when the peer ended its side cleanly
 * (through TLS: its close notification came); KT_IO_WANT_READ or
 * KT_IO_WANT_WRITE when nothing can be read until the socket is readable,
 * or writable (TLS may have to send first, as when answering a key
 * update); -1 for a missing CONN, BUFFER or OUT_COUNT, a SIZE below 1, or a
 * failure: a TLS stream cut without the close notification, a TLS
 * protocol error, a socket error (the reason is recorded for the calling
 * thread).  *OUT_COUNT is 0 unless KT_IO_DONE.  The caller keeps time: the
 * stall time-out and deadline of KT_set_limits do not apply.  Bytes that
 * the TLS object has already decrypted (KT_pending) do not make the socket
 * readable: read them before waiting. */
ZUL_API int ZUL_CALL KT_read_nowait(KT_conn *conn, void *buffer, int32_t size, int32_t *out_count);
/* One send of LENGTH bytes on CONN, as KT_read_nowait reads.  KT_IO_DONE
 * with *OUT_COUNT (1 to LENGTH; through TLS always LENGTH) bytes taken;
 * KT_IO_WANT_WRITE or KT_IO_WANT_READ when none could be taken yet: call
 * again with the same BYTES and LENGTH once the socket is ready (TLS has
 * kept part of them and requires it); -1 for a missing CONN, BYTES or
 * OUT_COUNT, a LENGTH below 1, or a failure (the peer gone, a TLS error;
 * the reason is recorded for the calling thread).  *OUT_COUNT is 0 unless
 * KT_IO_DONE. */
ZUL_API int ZUL_CALL KT_write_nowait(KT_conn *conn, const void *bytes, int32_t length,
                                     int32_t *out_count);
/* One receive of at most SIZE bytes: the count, 0 when the peer closed,
 * negative on failure.  Through TLS on accepted connections. */
ZUL_API int ZUL_CALL KT_read(KT_conn *conn, void *buffer, int32_t size);
/* One send: the bytes taken (possibly fewer), negative on failure. */
ZUL_API int ZUL_CALL KT_write(KT_conn *conn, const void *bytes, int32_t length);
/* Bytes the TLS object holds decrypted; 0 without one. */
ZUL_API int ZUL_CALL KT_pending(KT_conn *conn);
/* Shuts TLS down, frees the TLS objects, closes the socket; the record is
 * left empty.  Safe on an empty record. */
ZUL_API void ZUL_CALL KT_close(KT_conn *conn);
/* 1 when CONN is given and holds a socket, else 0. */
ZUL_API int ZUL_CALL KT_connected(const KT_conn *conn);
/* 1 when the socket's local address can be had, else -1. */
ZUL_API int ZUL_CALL KT_get_local_addr(KT_conn *conn);
/* Opens the client end to HOST:PORT: directly, through the configured
 * proxy (USE_PROXY != 0) or through a proxy found by discovery, falling
 * back to direct when discovery fails.  OPTION_A is the connect time-out in
 * seconds for all addresses of the name together (0 or less: 30 s);
 * OPTION_B is reserved.  The socket gets the default stall time-out of
 * 60 s on reads and writes (KT_set_limits changes it).  1, or -1 with the
 * record empty and the reason recorded (see KT_connect_with_limits). */
ZUL_API int ZUL_CALL KT_connect(const zul_char16 *host, int32_t port, KT_conn *conn,
                                int32_t option_a,
                                int32_t use_proxy, int32_t option_b);

/* Time limits of one outbound connection, in milliseconds; 0 takes the
 * default.  Kept beside the record (KT_conn keeps its published layout),
 * for as long as the connection is open. */
typedef struct KT_limits {
  /* The whole connect, the name lookup and every address of the name
   * together: default 30000.  A lookup that has not answered by then is
   * abandoned (it finishes on a thread of its own, at most 32 such at
   * once; past that a lookup fails at once as ZUL_E_RESOLVE).  On Windows
   * that thread holds the library's code loaded until it ends, so the DLL
   * may be unloaded (FreeLibrary) while a lookup is still at work: it is
   * unmapped once the last one ends. */
  int32_t connect_timeout_ms;
  /* Longest wait for a read or a write to move any byte: default 60000. */
  int32_t stall_timeout_ms;
  /* The whole exchange, counted from the start of the connect call: proxy
   * discovery (the script's fetch and run are cut to what is left) and the
   * connect count against it, and every read and write on the connection
   * fails once it has passed.  0: none. */
  int32_t deadline_ms;
} KT_limits;

/* KT_connect with time limits: LIMITS NULL, or any field 0, takes the
 * default.  A negative field is refused (-1, record empty).  A connect
 * that fails records ZUL_E_RESOLVE, ZUL_E_REFUSED, ZUL_E_CONNECT_TIMEOUT
 * (also for a name lookup that did not answer within the connect
 * time-out), ZUL_E_DEADLINE (the deadline came first, discovery
 * included) or ZUL_E_CONNECT (ZUL_last_error).  1, or -1 with the record
 * empty. */
ZUL_API int ZUL_CALL KT_connect_with_limits(const zul_char16 *host, int32_t port, KT_conn *conn,
                                            int32_t use_proxy, const KT_limits *limits);
/* Changes the limits of an open connection: STALL_TIMEOUT_MS (0: 60000)
 * and a deadline DEADLINE_MS from now (0: none), which every later read
 * and write honours -- so ZUL_send_n_recv on it ends by then.  A read or
 * write that runs out of time fails (-1, as any failed read or write) and
 * records ZUL_E_STALLED or ZUL_E_DEADLINE; package loading then gives -5
 * and leaves its object files as for a cut stream.  Returns 0, or -1 for
 * a missing or closed connection or a negative value. */
ZUL_API int ZUL_CALL KT_set_limits(KT_conn *conn, int32_t stall_timeout_ms, int32_t deadline_ms);

/* Options of an outbound TLS connection (KT_connect_tls).  An all-zero
 * record, like a NULL pointer, asks for the safe defaults: the server's
 * certificate chain checked against the system's trust store, the host
 * name (or IP address) checked against the certificate and sent as SNI,
 * no client certificate, the proxy settings in force.  Paths are UTF-8. */
typedef struct KT_tls_options {
  const char *ca_file;     /* PEM file of trusted CA certificates */
  const char *ca_dir;      /* directory of hashed CA certificates; with
                              ca_file NULL too: the system trust store */
  const char *cert_file;   /* client certificate (PEM, may hold its chain),
                              for servers that require one; NULL: none */
  const char *key_file;    /* its private key (PEM); NULL: in cert_file.  An
                              enciphered key's pass phrase is read from the
                              environment variable ZUL_CLIENT_KEY_PASSPHRASE */
  const KT_limits *limits; /* time limits, as for KT_connect_with_limits;
                              NULL: the defaults */
  uint32_t flags;          /* KT_TLS_* */
} KT_tls_options;

/* flags of KT_tls_options */
#define KT_TLS_INSECURE 0x1u          /* check neither chain nor name */
#define KT_TLS_NO_HOSTNAME_CHECK 0x2u /* check the chain, not the name */
#define KT_TLS_NO_PROXY 0x4u          /* connect directly, as USE_PROXY 0 */

/* Opens a TLS connection to HOST:PORT into CONN: the road of
 * KT_connect_with_limits (directly, or through the configured or
 * discovered proxy, where the
 * connection becomes a tunnel by "CONNECT host:port" and the proxy
 * credentials go in that head only), then the client handshake: TLS 1.2
 * or higher (1.3 preferred), forward-secret AEAD suites only.  A session
 * that the server offered on an earlier connection to the same HOST:PORT
 * with the same options is resumed.  On success CONN holds the socket, the
 * TLS objects (tls_context holds a reference to a context that the library
 * shares among connections with the same options), host, port and road;
 * KT_read, KT_write, KT_pending, KT_close and the package functions work
 * through TLS, and the request heads take the origin form also when the
 * road goes through a proxy.  OPTIONS may be NULL; the record is not kept.
 * The limits hold for the tunnel and the handshake too.
 * 1, or -1 with CONN empty; the calling thread's last error then says why:
 * the reasons of KT_connect_with_limits (ZUL_E_STALLED and ZUL_E_DEADLINE
 * also in the tunnel or the handshake), ZUL_E_PROXY_AUTH (the proxy
 * answered CONNECT with 407, or 401), ZUL_E_HTTP_STATUS (another refusal
 * of CONNECT), ZUL_E_HTTP_HEAD (no readable answer to CONNECT),
 * ZUL_E_TLS_VERIFY (the chain does not hold; the text gives the verify
 * reason), ZUL_E_TLS_HOSTNAME (the certificate is for another name),
 * ZUL_E_TLS_HANDSHAKE (any other handshake failure, and credential files
 * that cannot be loaded, which fail before anything is sent). */
ZUL_API int ZUL_CALL KT_connect_tls(const zul_char16 *host, int32_t port, KT_conn *conn,
                                    const KT_tls_options *options);

/* ------------------------------------------------------------------ */
/* HTTP heads                                                          */

/* Writes the POST /muvupdate head for CONTENT_LENGTH body bytes on SOCKET
 * in one send: the origin form, or the absolute form with proxy
 * credentials when the proxy settings enable a proxy.  The send's result,
 * or -1 (nothing sent) for a missing host, a negative socket, a host that
 * holds a control character, space or DEL, or no memory. */
ZUL_API int ZUL_CALL BeginHttpRequest(int32_t socket, const zul_char16 *host,
                                      int32_t content_length);
/* Consumes a response head one byte per receive (at most 2047 bytes).
 * 1 when the status begins with '2', else -1. */
ZUL_API int ZUL_CALL BeginHttpResponse(int32_t socket);

/* ------------------------------------------------------------------ */
/* Failure reasons and the log                                         */

/* The calling thread's last failure reason: a ZUL_E_* code, or 0 when no
 * failure was recorded since the thread began or last called
 * ZUL_clear_last_error.  Successful calls do not clear it; like errno it
 * is meaningful right after a call that failed.  When TEXT is given and
 * SIZE is above 0, TEXT receives the reason's short text (the empty text
 * for 0), cut to SIZE - 1 bytes at a character boundary and terminated.
 * The text never holds a password, a pass phrase or the bytes of a
 * configuration line. */
ZUL_API int ZUL_CALL ZUL_last_error(char *text, size_t size);
/* Forgets the calling thread's last failure reason. */
ZUL_API void ZUL_CALL ZUL_clear_last_error(void);
/* A static English text for any result or reason code of this interface
 * ("success" for 0, "unknown error" for a code it does not know).  Never
 * NULL; the caller does not free it. */
ZUL_API const char *ZUL_CALL ZUL_strerror(int code);

/* Levels of the log: a line is passed on when its level is at or below the
 * level set with ZUL_set_log_level (default ZUL_LOG_INFO). */
#define ZUL_LOG_ERROR 1
#define ZUL_LOG_WARNING 2
#define ZUL_LOG_INFO 3
#define ZUL_LOG_DEBUG 4

/* Receives every line the library writes, with its level.  LINE is the
 * text exactly as the default handler would write it (the library's
 * fixed messages keep their own line ends; debug lines end with "\n"); it
 * is valid only during the call.  The handler may be called from any
 * thread that uses the library, and from several at once. */
typedef void (ZUL_CALL *ZUL_log_handler)(int level, const char *line, void *context);
/* Sends every later line to HANDLER with CONTEXT; NULL restores the
 * default, which writes each line unchanged to standard error (never to
 * standard output).  Safe to call from any thread: once it returns, no
 * thread calls the previous handler any more.  A handler must not call
 * ZUL_set_log_handler itself; lines that a handler causes the library to
 * write while it runs go to standard error. */
ZUL_API void ZUL_CALL ZUL_set_log_handler(ZUL_log_handler handler, void *context);
/* Sets the most detailed level passed on: ZUL_LOG_ERROR (1) to
 * ZUL_LOG_DEBUG (4); 0 or less silences the log, values above 4 act as 4.
 * At ZUL_LOG_DEBUG the library also reports its network decisions: the
 * proxy source, the script URL and its answer, the road, each address
 * tried and its outcome, the TLS session and the HTTP status. */
ZUL_API void ZUL_CALL ZUL_set_log_level(int level);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus) && defined(_WIN32)
/* C++ on Windows: the functions that take UTF-16 names take char16_t
 * texts (u"...") as well, which hold the same units as wchar_t.  A call
 * with wchar_t texts or NULL goes to the function itself. */
struct zul_text16 {
  const wchar_t *units;
  zul_text16(const wchar_t *text) : units(text) {}
  zul_text16(const char16_t *text) : units(reinterpret_cast<const wchar_t *>(text)) {}
  zul_text16(decltype(nullptr)) : units(nullptr) {}
};
inline int ZUL_unpack_obj_fnfn(zul_text16 input, zul_text16 output, int ignored,
                               ZUL_progress_callback progress) {
  return ZUL_unpack_obj_fnfn(input.units, output.units, ignored, progress);
}
inline int ZUL_append_objdata_ff(zul_text16 piece_file, zul_text16 partial_file, int reserved,
                                 int *complete) {
  return ZUL_append_objdata_ff(piece_file.units, partial_file.units, reserved, complete);
}
inline int ZUL_chk_partial_obj_files(zul_text16 dir, zul_text16 pattern) {
  return ZUL_chk_partial_obj_files(dir.units, pattern.units);
}
struct zul_buffer16 {
  wchar_t *units;
  zul_buffer16(wchar_t *buffer) : units(buffer) {}
  zul_buffer16(char16_t *buffer) : units(reinterpret_cast<wchar_t *>(buffer)) {}
  zul_buffer16(decltype(nullptr)) : units(nullptr) {}
};
inline int ZUL_get_obj_resume_info(const char *identity, int *major, int *minor,
                                   char *version_text, int *stored_len,
                                   zul_buffer16 partial_name) {
  return ZUL_get_obj_resume_info(identity, major, minor, version_text, stored_len,
                                 partial_name.units);
}
inline int ZUL_partial_obj_file_name(const ZUL_obj_header *header, zul_buffer16 name, int size) {
  return ZUL_partial_obj_file_name(header, name.units, size);
}
inline int ZUL_delete_file(zul_text16 name) { return ZUL_delete_file(name.units); }
inline uint32_t ZUL_get_file_size(zul_text16 name) { return ZUL_get_file_size(name.units); }
inline int KT_connect(zul_text16 host, int32_t port, KT_conn *conn, int32_t option_a,
                      int32_t use_proxy, int32_t option_b) {
  return KT_connect(host.units, port, conn, option_a, use_proxy, option_b);
}
inline int BeginHttpRequest(int32_t socket, zul_text16 host, int32_t content_length) {
  return BeginHttpRequest(socket, host.units, content_length);
}
inline int ZUL_make_piece_fnfn(zul_text16 object_file, zul_text16 piece_file, uint32_t offset) {
  return ZUL_make_piece_fnfn(object_file.units, piece_file.units, offset);
}
inline int KT_server_context_new(zul_text16 cert_file, zul_text16 key_file, zul_text16 ca_file,
                                 const char *passphrase, struct ssl_ctx_st **out_context) {
  return KT_server_context_new(cert_file.units, key_file.units, ca_file.units, passphrase,
                               out_context);
}
inline int KT_connect_with_limits(zul_text16 host, int32_t port, KT_conn *conn, int32_t use_proxy,
                                  const KT_limits *limits) {
  return KT_connect_with_limits(host.units, port, conn, use_proxy, limits);
}
inline int KT_connect_tls(zul_text16 host, int32_t port, KT_conn *conn,
                          const KT_tls_options *options) {
  return KT_connect_tls(host.units, port, conn, options);
}
#endif

#endif /* ZUL_H */
