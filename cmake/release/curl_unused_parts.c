/* Link-time stand-ins for the libraries behind the parts of libcurl that the stub never uses, so that
 * Debian's static libcurl links without them. Debian ships no static Kerberos, LDAP or RTMP libraries
 * (and the stub must not depend on their shared ones); the others would only add weight (about
 * 600 KiB) for code that cannot run.
 *
 * Why none of it runs: every transfer of the stub (CurlTransfer::Configure) is restricted to http and
 * https (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR), so the LDAP, RTMP, SCP and SFTP handlers
 * are never chosen; it asks for HTTP/1.1 (CURLOPT_HTTP_VERSION), so HTTP/2 is never offered; and it
 * sets no CURLOPT_ACCEPT_ENCODING or CURLOPT_TRANSFER_ENCODING, so no zstd or brotli decoder is ever
 * set up. GSS-API would only be reached through Negotiate authentication (never requested) or a
 * SOCKS5 proxy that insists on GSS-API; there every call fails with GSS_S_FAILURE and the transfer
 * ends with libcurl's own error instead of a crash. The calls that libcurl makes in every process
 * (libssh2_init and libssh2_exit from curl_global_init and curl_global_cleanup, and the version
 * queries behind curl_version) succeed.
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

/* ---- pointer- and status-returning stand-ins for the remaining unreachable calls ---- */
#define ZK_RETURN_INT(name, value) \
  int name() { return value; }
#define ZK_RETURN_LONG(name, value) \
  long name() { return value; }
#define ZK_RETURN_NULL(name) \
  void* name() { return NULL; }
#define ZK_RETURN_NOTHING(name) \
  void name() {}

/* ---- SSH (SCP, SFTP): never an allowed protocol ---- */
#define ZK_SSH_ERROR (-1)
int libssh2_init(int flags) { return 0; }
void libssh2_exit(void) {}
const char* libssh2_version(int required) { return "none"; }
ZK_RETURN_NULL(libssh2_agent_init)
ZK_RETURN_NULL(libssh2_knownhost_init)
ZK_RETURN_NULL(libssh2_scp_recv2)
ZK_RETURN_NULL(libssh2_scp_send64)
ZK_RETURN_NULL(libssh2_session_abstract)
ZK_RETURN_NULL(libssh2_session_hostkey)
ZK_RETURN_NULL(libssh2_session_init_ex)
ZK_RETURN_NULL(libssh2_hostkey_hash)
ZK_RETURN_NULL(libssh2_sftp_init)
ZK_RETURN_NULL(libssh2_sftp_open_ex)
ZK_RETURN_NULL(libssh2_userauth_list)
ZK_RETURN_NOTHING(libssh2_agent_free)
ZK_RETURN_NOTHING(libssh2_knownhost_free)
ZK_RETURN_NOTHING(libssh2_session_callback_set)
ZK_RETURN_NOTHING(libssh2_session_set_blocking)
ZK_RETURN_NOTHING(libssh2_sftp_seek64)
ZK_RETURN_INT(libssh2_agent_connect, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_agent_disconnect, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_agent_get_identity, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_agent_list_identities, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_agent_userauth, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_channel_free, ZK_SSH_ERROR)
ZK_RETURN_LONG(libssh2_channel_read_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_channel_send_eof, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_channel_wait_closed, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_channel_wait_eof, ZK_SSH_ERROR)
ZK_RETURN_LONG(libssh2_channel_write_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_knownhost_add, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_knownhost_checkp, 3) /* LIBSSH2_KNOWNHOST_CHECK_FAILURE */
ZK_RETURN_INT(libssh2_knownhost_del, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_knownhost_get, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_knownhost_readfile, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_knownhost_writefile, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_block_directions, 0)
ZK_RETURN_INT(libssh2_session_disconnect_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_flag, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_free, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_handshake, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_last_errno, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_last_error, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_session_method_pref, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_close_handle, ZK_SSH_ERROR)
ZK_RETURN_LONG(libssh2_sftp_last_error, 4) /* LIBSSH2_FX_FAILURE */
ZK_RETURN_INT(libssh2_sftp_mkdir_ex, ZK_SSH_ERROR)
ZK_RETURN_LONG(libssh2_sftp_read, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_readdir_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_rename_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_rmdir_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_shutdown, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_stat_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_statvfs, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_symlink_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_sftp_unlink_ex, ZK_SSH_ERROR)
ZK_RETURN_LONG(libssh2_sftp_write, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_userauth_authenticated, 0)
ZK_RETURN_INT(libssh2_userauth_keyboard_interactive_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_userauth_password_ex, ZK_SSH_ERROR)
ZK_RETURN_INT(libssh2_userauth_publickey_fromfile_ex, ZK_SSH_ERROR)

/* ---- HTTP/2: never offered ---- */
#define ZK_H2_ERROR (-901) /* NGHTTP2_ERR_NOMEM */
typedef struct {
  int age;
  int version_num;
  const char* version_str;
  const char* proto_str;
} zk_nghttp2_info;
zk_nghttp2_info* nghttp2_version(int least) {
  static zk_nghttp2_info info = {1, 0, "none", "h2"};
  return &info;
}
const char* nghttp2_strerror(int code) { return "HTTP/2 is not supported"; }
const char* nghttp2_http2_strerror(unsigned code) { return "HTTP/2 is not supported"; }
ZK_RETURN_INT(nghttp2_is_fatal, 1)
ZK_RETURN_INT(nghttp2_option_new, ZK_H2_ERROR)
ZK_RETURN_NOTHING(nghttp2_option_del)
ZK_RETURN_NOTHING(nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation)
ZK_RETURN_LONG(nghttp2_pack_settings_payload, ZK_H2_ERROR)
ZK_RETURN_NOTHING(nghttp2_priority_spec_init)
ZK_RETURN_INT(nghttp2_session_callbacks_new, ZK_H2_ERROR)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_del)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_error_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_on_begin_headers_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_on_data_chunk_recv_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_on_frame_recv_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_on_header_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_on_stream_close_callback)
ZK_RETURN_NOTHING(nghttp2_session_callbacks_set_send_callback)
ZK_RETURN_INT(nghttp2_session_check_request_allowed, 0)
ZK_RETURN_INT(nghttp2_session_client_new2, ZK_H2_ERROR)
ZK_RETURN_NOTHING(nghttp2_session_del)
ZK_RETURN_INT(nghttp2_session_get_remote_settings, 0)
ZK_RETURN_INT(nghttp2_session_get_remote_window_size, 0)
ZK_RETURN_INT(nghttp2_session_get_stream_remote_window_size, 0)
ZK_RETURN_NULL(nghttp2_session_get_stream_user_data)
ZK_RETURN_LONG(nghttp2_session_mem_recv, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_resume_data, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_send, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_set_local_window_size, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_set_stream_user_data, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_upgrade2, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_session_want_read, 0)
ZK_RETURN_INT(nghttp2_session_want_write, 0)
ZK_RETURN_INT(nghttp2_submit_ping, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_submit_priority, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_submit_request, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_submit_rst_stream, ZK_H2_ERROR)
ZK_RETURN_INT(nghttp2_submit_settings, ZK_H2_ERROR)

/* ---- content decoders (zstd, brotli): never set up ---- */
ZK_RETURN_NULL(ZSTD_createDStream)
size_t ZSTD_decompressStream() { return (size_t)-1; }
size_t ZSTD_freeDStream() { return 0; }
unsigned ZSTD_isError(size_t code) { return 1; }
ZK_RETURN_NULL(BrotliDecoderCreateInstance)
ZK_RETURN_INT(BrotliDecoderDecompressStream, 0) /* BROTLI_DECODER_RESULT_ERROR */
ZK_RETURN_NOTHING(BrotliDecoderDestroyInstance)
ZK_RETURN_INT(BrotliDecoderGetErrorCode, -31) /* BROTLI_DECODER_ERROR_UNREACHABLE */
