/*
 * Runs one HTTP request per object on a libcurl easy handle driven through a private multi handle,
 * entirely on the caller's thread. Prepare configures the handle from TransferOptions. Begin adds
 * it to the multi handle and pumps until the final response header is in. Available and Read pump
 * further only while the caller wants body bytes. The header, write and progress callbacks share
 * state with Pump: the status, headers, the final-header flag, the bounded body buffer, the pause
 * flag and the last-progress time. Finish records the first result once and classifies it into a
 * FailStage.
 */
#include "tool/http/CurlTransfer.h"

#include "tool/http/CurlProxy.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "log/Log.h"

namespace zk::http {
namespace {

using Clock = std::chrono::steady_clock;

// Strips spaces, tabs, CR and LF at both ends; "  a b \r\n" gives "a b", and an all-whitespace
// line gives an empty string.
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// True when the path opens for reading as a file or names a directory.
bool Readable(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f) std::fclose(f);
  std::error_code ec;
  return f != nullptr || std::filesystem::is_directory(path, ec);
}

// The trust store as OpenSSL would find it: the environment variable when set, else OpenSSL's
// default, which is skipped when absent so that the library keeps its own fallback.
void SetTrustPaths(CURL* e) {
  // An environment variable set to an empty value counts as unset.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  } else if (Readable(X509_get_default_cert_file())) {
    curl_easy_setopt(e, CURLOPT_CAINFO, X509_get_default_cert_file());
  }
  if (const char* dir = std::getenv(X509_get_default_cert_dir_env()); dir && *dir) {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  } else if (Readable(X509_get_default_cert_dir())) {
    curl_easy_setopt(e, CURLOPT_CAPATH, X509_get_default_cert_dir());
  }
}

// The scheme of an absolute URL or reference in lower case ("https"); empty when `url` names none
// (a relative reference such as "/path" or "//host/path" keeps the scheme it is resolved against).
std::string SchemeOf(const std::string& url) {
  // No scheme when there is no colon, the colon comes first, or the text does not start with a
  // letter. A character outside letters, digits, "+", "-" and "." before the colon also means
  // none, so "a/b:c" gives an empty result.
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// A line matches when it starts with name (compared by EqualsNoCase) followed directly by ":" or
// the line's end; "Content-Type : x" with a space before the colon does not match.
bool HasHeaderNamed(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& l : lines) {
    if (l.size() >= name.size() && EqualsNoCase(l.substr(0, name.size()), name) &&
        (l.size() == name.size() || l[name.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// call_once keeps curl_global_init to a single run even when several threads create handles at
// once.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* CurlErrorText(int32_t code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

// The api argument is ignored; null when curl_easy_init gave no handle.
std::unique_ptr<HttpTransfer> NewTransfer(TransferApi /*api*/) {
  auto transfer = std::make_unique<CurlTransfer>();
  if (!transfer->Usable()) return nullptr;
  return transfer;
}

const char* TransferErrorText(int32_t code) { return CurlErrorText(code); }

// The exported error numbers are the library's own CURLcode values, so TransferErrorText can
// render them.
const int32_t kErrorSetup = CURLE_FAILED_INIT;
const int32_t kErrorBadUrl = CURLE_URL_MALFORMAT;
const int32_t kErrorBadReply = CURLE_WEIRD_SERVER_REPLY;

CurlEasy::CurlEasy() {
  EnsureCurlGlobalInit();
  h_.reset(curl_easy_init());
}

// With no handle given, an owned one is made; easy_ can still be null if the library failed, which
// Usable reports.
CurlTransfer::CurlTransfer(CURL* easy) : easy_(easy) {
  if (!easy_) {
    own_ = std::make_unique<CurlEasy>();
    easy_ = own_->get();
  }
}

// Runs before the members are destroyed, so the handle leaves the multi handle while that still
// exists.
CurlTransfer::~CurlTransfer() {
  if (added_) curl_multi_remove_handle(multi_.get(), easy_);
  if (easy_ && !own_) {
    // The handle outlives this request: leave no pointer to this object behind in it.
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
  }
}

bool CurlTransfer::Configure(const TransferOptions& o) {
  CURL* e = easy_;
  bool ok = true;
  // ok stays false after the first refused option, but the remaining options are still set.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, o.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A request that starts on TLS never follows a redirect off it (OnHeader also refuses a later
  // https -> http step of a chain that started on http).
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, SchemeOf(o.url) == "https" ? "https" : "http,https"));
  set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.maxRedirects));
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Trust paths are set without checking the result; a refused path leaves the library's own
  // default.
  SetTrustPaths(e);
  if (!o.userAgent.empty()) set(curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str()));
  // Only kNone and kDesktop set a proxy option here; an empty proxy string also stops the library
  // from reading proxy variables from the environment.
  if (o.proxy == ProxyMode::kNone) set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  if (o.proxy == ProxyMode::kDesktop && !ApplyDesktopProxy(e, o.url)) ok = false;
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeoutMs)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.totalTimeoutMs)));

  // Copied so that the added Content-Type and Expect lines do not alter the caller's options.
  std::vector<std::string> lines = o.headerLines;
  if (o.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (o.method == "POST") {
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
  } else if (o.method != "GET") {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o.method.c_str()));
  }
  // libcurl does not copy POSTFIELDS data, so the body is kept in body_ for the life of the
  // transfer. A POST without a body sends zero bytes.
  if (o.hasBody || o.method == "POST") {
    body_ = o.hasBody ? o.body : std::string();
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data()));
    // Send the body as given: no form content type and no "100-continue" round trip.
    if (!HasHeaderNamed(lines, "Content-Type")) lines.push_back("Content-Type:");
    // An empty "Expect:" line removes the header that libcurl would otherwise add.
    lines.push_back("Expect:");
  }
  // When an append fails, the partial list is freed and nothing is installed on the handle.
  curl_slist* list = nullptr;
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list, l.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return false;
    }
    list = next;
  }
  // The list stays owned here because libcurl uses it without copying until the transfer ends.
  headerList_.reset(list);
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get()));

  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::OnProgress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, this));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  return ok;
}

// The send and receive limits are stored for Pump, which enforces them itself as idle limits.
bool CurlTransfer::Prepare(const TransferOptions& options) {
  follow_ = options.followRedirects;
  sendTimeoutMs_ = options.sendTimeoutMs;
  receiveTimeoutMs_ = options.receiveTimeoutMs;
  if (easy_) multi_.reset(curl_multi_init());
  if (!easy_ || !multi_ || !Configure(options)) {
    Finish(CURLE_FAILED_INIT);
    stage_ = FailStage::kSetup;
    return false;
  }
  // The per-server connection limit applies to this object's own multi handle.
  if (options.maxHostConnections > 0) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, options.maxHostConnections);
  }
  prepared_ = true;
  return true;
}

bool CurlTransfer::Begin() {
  // Only one Begin per prepared object; a repeat or unprepared call fails without logging.
  if (!prepared_ || done_ || added_) return false;
  if (curl_multi_add_handle(multi_.get(), easy_) != CURLM_OK) {
    Finish(CURLE_FAILED_INIT);
    stage_ = FailStage::kSetup;
    return false;
  }
  added_ = true;
  lastProgress_ = Clock::now();
  Pump([this] { return headersFinal_; });
  if (headersFinal_) return true;
  if (result_ == CURLE_OK) {  // ended without any final response
    // done_ is cleared so that Finish, which ignores repeated calls, records CURLE_GOT_NOTHING.
    done_ = false;
    Finish(CURLE_GOT_NOTHING);
  }
  return false;
}

// A non-zero pre-transfer time means connecting and any TLS handshake have completed.
bool CurlTransfer::Connected() const {
  curl_off_t t = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &t);
  return t > 0;
}

// Known codes map directly; any other code is placed by how far the transfer got. For example, a
// timeout after connecting, with 40 of 100 body bytes uploaded and no final header yet, gives
// kSend.
FailStage CurlTransfer::Classify(CURLcode rc) const {
  switch (rc) {
    case CURLE_OK:
      return FailStage::kNone;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return FailStage::kSetup;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return FailStage::kConnect;
    case CURLE_SEND_ERROR:
      return FailStage::kSend;
    default:
      break;
  }
  if (headersFinal_) return FailStage::kBody;
  if (!Connected()) return FailStage::kConnect;
  if (uploaded_ < static_cast<curl_off_t>(body_.size())) return FailStage::kSend;
  return FailStage::kReceive;
}

bool CurlTransfer::IsDowngrade() const {
  char* current = nullptr;
  std::string location;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
      SchemeOf(current) != "https" || !Header("Location", location))
    return false;
  const std::string target = SchemeOf(location);
  if (target.empty() || target == "https") return false;
  LOG_INFO("refusing the redirect from %s to %s", current, location.c_str());
  return true;
}

// The first result wins. A refused downgrade replaces the code with CURLE_UNSUPPORTED_PROTOCOL,
// which Classify maps to kSetup. Removing the handle from the multi handle stops any further
// callbacks.
void CurlTransfer::Finish(CURLcode rc) {
  if (done_) return;
  if (downgradeRefused_) rc = CURLE_UNSUPPORTED_PROTOCOL;
  done_ = true;
  result_ = rc;
  stage_ = Classify(rc);
  if (added_) {
    curl_multi_remove_handle(multi_.get(), easy_);
    added_ = false;
  }
}

template <typename Ready>
void CurlTransfer::Pump(Ready ready) {
  // Returns without waiting when ready() or done_ already holds.
  while (!ready() && !done_) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) {
      Finish(CURLE_FAILED_INIT);
      return;
    }
    int left = 0;
    // Drains every queued message, since several can be waiting after one perform.
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        // A response that completes without body bytes (HEAD, 204, empty body) is final here.
        if (msg->data.result == CURLE_OK) headersFinal_ = true;
        Finish(msg->data.result);
      }
    }
    if (ready() || done_) return;
    // A paused transfer makes no progress, so waiting here would only time out.
    if (paused_) return;  // nothing more until the caller reads

    // Once connected, a stalled peer is cut off by the send or receive limit.
    int waitMs = 1000;
    // The poll wait is cut to the time left before the idle limit. With a 5000 ms limit and 4500
    // ms idle, it waits 500 ms; at 5000 ms idle, the transfer ends with CURLE_OPERATION_TIMEDOUT.
    if (Connected()) {
      bool sending = uploaded_ < static_cast<curl_off_t>(body_.size());
      uint32_t limit = sending ? sendTimeoutMs_ : receiveTimeoutMs_;
      if (limit > 0) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress_).count();
        if (idle >= static_cast<long long>(limit)) {
          Finish(CURLE_OPERATION_TIMEDOUT);
          return;
        }
        waitMs = static_cast<int>(std::min<long long>(waitMs, static_cast<long long>(limit) - idle));
      }
    }
    // The wait is at least 1 ms, so the loop never spins without yielding.
    curl_multi_poll(multi_.get(), nullptr, 0, std::max(waitMs, 1), nullptr);
  }
}

// Returning n lets the transfer continue; returning anything else makes the library abort it.
size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  t->lastProgress_ = Clock::now();
  std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response: an interim one or a redirect that is followed start over.
    t->headers_.clear();
    t->sawLocation_ = false;
    size_t sp = line.find(' ');
    // "HTTP/1.1 301 Moved" gives 301; a status line without a space gives 0.
    t->status_ = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return n;
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    // An empty line ends a header block. A 1xx block, or a 3xx block with a Location that will be
    // followed, is not final, and a later "HTTP/" line starts the next block.
    bool interim = t->status_ >= 100 && t->status_ < 200;
    bool followed = t->follow_ && t->status_ >= 300 && t->status_ < 400 && t->sawLocation_;
    if (followed && t->IsDowngrade()) {
      t->downgradeRefused_ = true;
      return 0;  // ends the transfer before the library follows the redirect
    }
    if (!interim && !followed) t->headersFinal_ = true;
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string::npos) {
    // A line break or zero byte inside a header would reach whoever uses its value (a Location
    // becomes a URL): such a header is not taken.
    if (trimmed.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      LOG_INFO("ignoring a response header with a line break or zero byte inside (%zu bytes)", trimmed.size());
      return n;
    }
    // Both name and value are trimmed; a line without a colon is dropped.
    std::string name = Trim(trimmed.substr(0, colon));
    if (strcasecmp(name.c_str(), "Location") == 0) t->sawLocation_ = true;
    t->headers_.emplace_back(name, Trim(trimmed.substr(colon + 1)));
  }
  return n;
}

// With kMaxBuffered or more unread bytes, the block is refused with a pause and the library
// delivers the same block again after unpausing. So the buffer exceeds kMaxBuffered by at most one
// block.
size_t CurlTransfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  if (t->Buffered() >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The consumed prefix is dropped before appending, so the buffer never keeps bytes that were
  // already read.
  if (t->readPos_ > 0) {
    t->buffer_.erase(t->buffer_.begin(), t->buffer_.begin() + static_cast<std::ptrdiff_t>(t->readPos_));
    t->readPos_ = 0;
  }
  t->buffer_.insert(t->buffer_.end(), data, data + n);
  // Body bytes arrive only after the final header, so they also mark it final.
  t->headersFinal_ = true;
  t->lastProgress_ = Clock::now();
  return n;
}

// Only upload progress is tracked; download progress is noted by the header and write callbacks.
// Returning 0 keeps the transfer going.
int CurlTransfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (ulnow != t->uploaded_) {
    t->uploaded_ = ulnow;
    t->lastProgress_ = Clock::now();
  }
  return 0;
}

// With a repeated header, the first occurrence is returned.
bool CurlTransfer::Header(const std::string& name, std::string& value) const {
  for (const auto& [n, v] : headers_) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      value = v;
      return true;
    }
  }
  return false;
}

long long CurlTransfer::Available() {
  if (Buffered() > 0) return static_cast<long long>(Buffered());
  // Before Begin has added the handle, -1 is returned without pumping.
  if (!added_ && !done_) return -1;  // never started
  if (paused_ && !done_) {
    paused_ = false;
    lastProgress_ = Clock::now();
    // Unpausing may hand over the held block at once (and pause again).
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  Pump([this] { return Buffered() > 0; });
  if (Buffered() > 0) return static_cast<long long>(Buffered());
  // After the end, 0 means the transfer succeeded and -1 means it failed; buffered bytes are
  // always handed out first.
  return result_ == CURLE_OK ? 0 : -1;
}

long long CurlTransfer::Read(char* data, size_t size) {
  // A zero size returns 0 without driving the transfer.
  if (size == 0) return 0;
  long long ready = Available();
  if (ready <= 0) return ready;
  size_t n = std::min(size, Buffered());
  std::memcpy(data, buffer_.data() + readPos_, n);
  readPos_ += n;
  // Once fully drained, the buffer is reset so the next block starts at offset 0.
  if (readPos_ == buffer_.size()) {
    buffer_.clear();
    readPos_ = 0;
  }
  return static_cast<long long>(n);
}

}  // namespace zk::http
