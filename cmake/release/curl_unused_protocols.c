/* Link-time stand-ins for the libraries behind the libcurl protocols and authentication schemes that
 * the stub never enables, so that Debian's static libcurl can be linked without them (Debian ships no
 * static Kerberos, LDAP or RTMP libraries, and the stub must not depend on their shared ones).
 *
 * Every transfer of the stub is restricted to http and https (CURLOPT_PROTOCOLS_STR and
 * CURLOPT_REDIR_PROTOCOLS_STR in CurlTransfer), so the LDAP and RTMP handlers can never run. GSS-API
 * would only be reached through Negotiate authentication (never requested) or a SOCKS5 proxy that
 * insists on GSS-API; there every call below fails with GSS_S_FAILURE and the transfer ends with
 * libcurl's own error instead of a crash.
 *
 * Only the release build links this file. */
#include <stddef.h>
#include <stdint.h>

/* ---- GSS-API: the types as the interface defines them (RFC 2744) ---- */
typedef uint32_t OM_uint32;
typedef struct {
  size_t length;
  void* value;
} zk_gss_buffer;
typedef void* zk_gss_handle;
#define ZK_GSS_S_FAILURE ((OM_uint32)13u << 16)

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

static OM_uint32 zk_gss_fail(OM_uint32* minor) {
  if (minor) *minor = 0;
  return ZK_GSS_S_FAILURE;
}
static OM_uint32 zk_gss_done(OM_uint32* minor) {
  if (minor) *minor = 0;
  return 0;
}

OM_uint32 gss_import_name(OM_uint32* minor, const zk_gss_buffer* name, const void* type, zk_gss_handle* out) {
  if (out) *out = NULL;
  return zk_gss_fail(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, void* cred, zk_gss_handle* ctx, void* name, void* mech,
                               OM_uint32 flags, OM_uint32 time, void* bindings, const zk_gss_buffer* in,
                               void** actualMech, zk_gss_buffer* out, OM_uint32* retFlags, OM_uint32* retTime) {
  if (out) {
    out->length = 0;
    out->value = NULL;
  }
  return zk_gss_fail(minor);
}
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, const void* mech, OM_uint32* more,
                             zk_gss_buffer* text) {
  if (more) *more = 0;
  if (text) {
    text->length = 0;
    text->value = NULL;
  }
  return zk_gss_fail(minor);
}
OM_uint32 gss_display_name(OM_uint32* minor, void* name, zk_gss_buffer* text, void** type) {
  if (text) {
    text->length = 0;
    text->value = NULL;
  }
  return zk_gss_fail(minor);
}
OM_uint32 gss_inquire_context(OM_uint32* minor, void* ctx, void** src, void** target, OM_uint32* life, void** mech,
                              OM_uint32* flags, int* local, int* open) {
  return zk_gss_fail(minor);
}
OM_uint32 gss_wrap(OM_uint32* minor, void* ctx, int conf, OM_uint32 qop, const zk_gss_buffer* in, int* state,
                   zk_gss_buffer* out) {
  return zk_gss_fail(minor);
}
OM_uint32 gss_unwrap(OM_uint32* minor, void* ctx, const zk_gss_buffer* in, zk_gss_buffer* out, int* conf,
                     OM_uint32* qop) {
  return zk_gss_fail(minor);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor, zk_gss_handle* ctx, zk_gss_buffer* token) {
  if (ctx) *ctx = NULL;
  return zk_gss_done(minor);
}
OM_uint32 gss_release_buffer(OM_uint32* minor, zk_gss_buffer* buffer) {
  if (buffer) {
    buffer->length = 0;
    buffer->value = NULL;
  }
  return zk_gss_done(minor);
}
OM_uint32 gss_release_name(OM_uint32* minor, zk_gss_handle* name) {
  if (name) *name = NULL;
  return zk_gss_done(minor);
}

/* ---- LDAP and its BER layer: unreachable (the protocol is never allowed) ---- */
#define ZK_LDAP_OTHER 0x50
#define ZK_LDAP_FAIL(name) \
  int name() { return ZK_LDAP_OTHER; }
#define ZK_LDAP_VOID(name) \
  void name() {}
ZK_LDAP_FAIL(ldap_abandon_ext)
ZK_LDAP_FAIL(ldap_get_attribute_ber)
ZK_LDAP_FAIL(ldap_get_dn_ber)
ZK_LDAP_FAIL(ldap_get_option)
ZK_LDAP_FAIL(ldap_init_fd)
ZK_LDAP_FAIL(ldap_msgfree)
ZK_LDAP_FAIL(ldap_msgtype)
ZK_LDAP_FAIL(ldap_parse_result)
ZK_LDAP_FAIL(ldap_parse_sasl_bind_result)
ZK_LDAP_FAIL(ldap_pvt_url_scheme2proto)
ZK_LDAP_FAIL(ldap_result)
ZK_LDAP_FAIL(ldap_sasl_bind)
ZK_LDAP_FAIL(ldap_search_ext)
ZK_LDAP_FAIL(ldap_set_option)
ZK_LDAP_FAIL(ldap_start_tls)
ZK_LDAP_FAIL(ldap_unbind_ext)
ZK_LDAP_FAIL(ldap_url_parse)
ZK_LDAP_FAIL(ber_sockbuf_add_io)
ZK_LDAP_VOID(ldap_free_urldesc)
ZK_LDAP_VOID(ldap_memfree)
ZK_LDAP_VOID(ber_bvfree)
ZK_LDAP_VOID(ber_free)
ZK_LDAP_VOID(ber_memfree)
const char* ldap_err2string(int code) { return "LDAP is not supported"; }

/* ---- RTMP: unreachable (the protocol is never allowed) ---- */
#define ZK_RTMP_FAIL(name) \
  int name() { return 0; }
#define ZK_RTMP_VOID(name) \
  void name() {}
void* RTMP_Alloc(void) { return NULL; }
ZK_RTMP_VOID(RTMP_Close)
ZK_RTMP_VOID(RTMP_Free)
ZK_RTMP_VOID(RTMP_Init)
ZK_RTMP_VOID(RTMP_SetBufferMS)
ZK_RTMP_FAIL(RTMP_Connect1)
ZK_RTMP_FAIL(RTMP_ConnectStream)
ZK_RTMP_FAIL(RTMP_SetupURL)
ZK_RTMP_FAIL(RTMP_Read)
ZK_RTMP_FAIL(RTMP_Write)
