// Signed installers on Linux: the CMS signature trailer, checked and made with OpenSSL.
#include "system/InstallerSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"

namespace zk {
namespace {

using BioPtr = UniqueHandle<BIO*, FnDeleter<void(BIO*), &BIO_free_all>>;
using CmsPtr = UniqueHandle<CMS_ContentInfo*, FnDeleter<void(CMS_ContentInfo*), &CMS_ContentInfo_free>>;
using X509Ptr = UniqueHandle<X509*, FnDeleter<void(X509*), &X509_free>>;
using KeyPtr = UniqueHandle<EVP_PKEY*, FnDeleter<void(EVP_PKEY*), &EVP_PKEY_free>>;
using StorePtr = UniqueHandle<X509_STORE*, FnDeleter<void(X509_STORE*), &X509_STORE_free>>;
using StoreCtxPtr = UniqueHandle<X509_STORE_CTX*, FnDeleter<void(X509_STORE_CTX*), &X509_STORE_CTX_free>>;
// Deleter that frees every certificate in the stack and then the stack itself, so a CertStackPtr
// owns its entries; stacks whose certificates belong to something else are freed with plain
// sk_X509_free instead.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = UniqueHandle<STACK_OF(X509)*, CertStackFree>;

// The most recent OpenSSL error text of this thread (and clears the queue).
std::string OpenSslError(const char* step) {
  std::string text = step;
  // Takes the newest queued error without removing it; the queue is cleared below so a later step
  // never reports this step's leftover error.
  unsigned long code = ERR_peek_last_error();
  // With an empty queue the text is just the step name, e.g. "signing".
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Reads errno when called, so it must run before any other call that may overwrite errno.
std::string ErrnoText(const std::string& step) { return step + ": " + std::strerror(errno); }

// A read-only BIO over [0, end) of a file descriptor, read with pread. A file that ends early or a
// read error is a failed read, never a quiet end of data, so a truncated payload cannot verify.
struct RangeSource {
  // Not owned: nothing here closes it.
  int fd;
  // Next offset to read, advanced by each successful read; after the library call, callers compare
  // it to `end` to confirm the whole range was consumed.
  std::uint64_t pos;
  std::uint64_t end;
  // Set on a read error or an early end of file, so callers can tell an I/O failure apart from a
  // signature mismatch after the library returns.
  bool failed;
};

// Reads at most min(len, end - pos) bytes at `pos`; e.g. end 100, pos 90, len 4096 gives want 10.
// It returns 0 (end of data) only once pos has reached end.
int RangeRead(BIO* bio, char* out, int len) {
  auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
  if (src->pos >= src->end || len <= 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(len), src->end - src->pos));
  ssize_t n;
  do {
    // pread leaves the descriptor's own offset alone, so the same descriptor can be read here
    // while it is written elsewhere.
    n = ::pread(src->fd, out, want, static_cast<off_t>(src->pos));
  } while (n < 0 && errno == EINTR);
  // A zero return before `end` means the file is shorter than claimed; it is reported as a
  // failure, not as end of data.
  if (n <= 0) {
    src->failed = true;
    return -1;
  }
  src->pos += static_cast<std::uint64_t>(n);
  return static_cast<int>(n);
}

// Only a flush is answered with success; every other control request returns 0.
long RangeCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* RangeMethod() {
  // Built once, on first use (function-local static initialisation is thread-safe), shared by
  // every range BIO and never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zk file range");
    BIO_meth_set_read(m, RangeRead);
    BIO_meth_set_ctrl(m, RangeCtrl);
    // The create hook marks each new BIO as initialised, which BIO reads require.
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Text that does not fit the 512-byte buffer is cut short.
std::string SubjectOf(X509* cert) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
  return buf;
}

// Whether the verified chain of `ctx` holds a pinned key.
bool ChainHoldsPin(X509_STORE_CTX* ctx, const SignerPins& pins) {
  // The chain exists only after a successful X509_verify_cert, which is why the pin check runs
  // last. It runs from the signer up to the trust anchor, and a pin on any member is enough.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    SignerPins::Digest digest{};
    // A certificate whose digest cannot be computed is skipped, not treated as an error.
    if (SpkiDigestOf(sk_X509_value(chain, i), digest) && pins.Contains(digest)) return true;
  }
  return false;
}

// Chain, usage and pin checks for one signer certificate.
bool CheckSignerCertificate(X509* signer, STACK_OF(X509) * intermediates, const SignerPins* pins,
                            std::string& error) {
  // A null `pins` skips the pin check entirely; a non-null but empty set rejects every signer.
  if (pins && pins->Empty()) {
    error = "no signing key is pinned, so no installer is trusted";
    return false;
  }
  StorePtr store(X509_STORE_new());
  // Trust anchors come only from OpenSSL's default certificate paths.
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    error = OpenSslError("loading the trust store");
    return false;
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // Certificates carried in the signature are given as untrusted intermediates, never as anchors.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, intermediates) != 1) {
    error = OpenSslError("preparing the chain check");
    return false;
  }
  // On failure, the message names the verify error and, where known, the subject of the
  // certificate where checking stopped.
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
    error = std::string("certificate chain: ") + X509_verify_cert_error_string(code);
    if (at) error += " (" + SubjectOf(at) + ")";
    ERR_clear_error();
    return false;
  }
  std::uint32_t flags = X509_get_extension_flags(signer);
  // The extended key usage must be present and include codeSigning; a certificate without the
  // extension is rejected.
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    error = "signer certificate lacks the codeSigning extended key usage (" + SubjectOf(signer) + ")";
    return false;
  }
  // Key usage is looser: only a present extension that lacks digitalSignature rejects, and a
  // certificate without one passes.
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE)) {
    error = "signer certificate lacks the digitalSignature key usage (" + SubjectOf(signer) + ")";
    return false;
  }
  if (pins && !ChainHoldsPin(ctx.get(), *pins)) {
    error = "the certificate chain holds no pinned signing key (" + SubjectOf(signer) + ")";
    return false;
  }
  return true;
}

// "/opt/a/setup.run" gives "setup.run"; a path without '/' is returned whole; a trailing '/' gives
// an empty name.
std::string FileNameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdtemp in `parent`; empty on failure.
std::string MakePrivateFolder(const std::string& parent) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder readable only by its
  // owner.
  std::string tmpl = parent + "/.zk-installer-XXXXXX";
  // mkdtemp needs writable, NUL-terminated storage, which a std::string's const buffer does not
  // give.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

}  // namespace

// The file is laid out as [payload][DER signature][trailer], with the trailer holding an 8-byte
// little-endian signature length and then the magic at offset 8. `layout` is written only when
// kValid is returned.
SignatureStatus ReadSignedLayout(int fd, SignedLayout& layout, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = ErrnoText("stat");
    return SignatureStatus::kIoError;
  }
  // Pipes and devices have no usable size, so only regular files are accepted.
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return SignatureStatus::kIoError;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A file too short for a trailer counts as unsigned, not as damaged.
  if (size < kInstallerSignatureTrailerBytes) {
    error = "file too short to carry a signature";
    return SignatureStatus::kUnsigned;
  }
  unsigned char trailer[kInstallerSignatureTrailerBytes];
  if (!ReadAllAt(fd, trailer, sizeof(trailer), size - sizeof(trailer))) {
    error = ErrnoText("reading the signature trailer");
    return SignatureStatus::kIoError;
  }
  if (std::memcmp(trailer + 8, kInstallerSignatureMagic, sizeof(kInstallerSignatureMagic)) != 0) {
    error = "no signature trailer";
    return SignatureStatus::kUnsigned;
  }
  std::uint64_t sigBytes = 0;
  // Little-endian decode: trailer[0] is the lowest byte, so trailer[0]=0x00 and trailer[1]=0x04
  // with the rest zero gives 1024.
  for (int i = 7; i >= 0; --i) sigBytes = (sigBytes << 8) | trailer[i];
  // Zero, above the cap, or more than the bytes before the trailer is malformed; the last test
  // keeps the subtraction below from wrapping.
  if (sigBytes == 0 || sigBytes > kMaxInstallerSignatureBytes || sigBytes > size - sizeof(trailer)) {
    error = "signature length " + std::to_string(sigBytes) + " does not fit the file";
    return SignatureStatus::kMalformed;
  }
  layout.signatureBytes = sigBytes;
  // E.g. a 10,000-byte file with a 1,024-byte signature has a payload of 10,000 - 1,024 -
  // kInstallerSignatureTrailerBytes.
  layout.payloadBytes = size - sizeof(trailer) - sigBytes;
  return SignatureStatus::kValid;
}

SignatureStatus VerifyDetachedSignature(int payloadFd, std::uint64_t payloadBytes, const std::string& signatureDer,
                                        const SignerPins* pins, std::string& error, std::string* signer) {
  // Clears the queue so that OpenSslError reports only this call's errors.
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(signatureDer.data());
  const unsigned char* p = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signatureDer.size())));
  // d2i advances p past what it parsed; unless p lands exactly on the buffer's end, extra bytes
  // follow the structure and the signature counts as malformed.
  if (!cms || p != der + signatureDer.size()) {
    error = cms ? "trailing bytes after the signature" : OpenSslError("parsing the signature");
    return SignatureStatus::kMalformed;
  }
  // The signed bytes must come from the file range, so SignedData with content embedded inside it
  // is refused.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    error = "signature is not a detached SignedData";
    return SignatureStatus::kMalformed;
  }

  // The BIO keeps only a pointer to `source`. Declared first, it outlives `content`, which is
  // destroyed before it.
  RangeSource source{payloadFd, 0, payloadBytes, false};
  BioPtr content(BIO_new(RangeMethod()));
  if (!content) {
    error = OpenSslError("creating the content reader");
    return SignatureStatus::kIoError;
  }
  BIO_set_data(content.get(), &source);
  // The signers' chains are checked below with our own rules (the library's default purpose is
  // e-mail signing, which a code-signing certificate rightly fails).
  int ok = CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                      CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY);
  // Checked before `ok`, so a read failure comes back as kIoError rather than as a rejected
  // signature.
  if (source.failed) {
    error = ErrnoText("reading the signed bytes");
    ERR_clear_error();
    return SignatureStatus::kIoError;
  }
  // Success also requires every payload byte to have been read.
  if (ok != 1 || source.pos != payloadBytes) {
    error = OpenSslError("signature does not match the file");
    return SignatureStatus::kRejected;
  }

  // Digests with practical collision attacks could let one signature cover two different files.
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  // Every signer info must use SHA-256, SHA-384 or SHA-512; a single other digest rejects the
  // whole signature.
  for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest, nullptr);
    int nid = digest ? OBJ_obj2nid(digest->algorithm) : NID_undef;
    if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) {
      error = std::string("signature uses the weak or unknown digest ") + (nid == NID_undef ? "?" : OBJ_nid2sn(nid));
      return SignatureStatus::kRejected;
    }
  }

  // The returned stack is new but its certificates belong to `cms`, so only the stack is freed
  // with sk_X509_free, never pop_free.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());  // owned by the signature
  // A copy with its own references, released by CertStackPtr on every return.
  CertStackPtr embedded(CMS_get1_certs(cms.get()));
  if (!signers || sk_X509_num(signers) == 0) {
    sk_X509_free(signers);
    error = "signature names no signer";
    return SignatureStatus::kRejected;
  }
  bool trusted = true;
  // Every signer must pass. The loop stops at the first failure, leaving that signer's message in
  // `error`.
  for (int i = 0; i < sk_X509_num(signers) && trusted; ++i) {
    X509* cert = sk_X509_value(signers, i);
    trusted = CheckSignerCertificate(cert, embedded.get(), pins, error);
    // Only the first signer's subject is reported, and only once it has passed.
    if (trusted && signer && i == 0) *signer = SubjectOf(cert);
  }
  sk_X509_free(signers);
  return trusted ? SignatureStatus::kValid : SignatureStatus::kRejected;
}

// Loads the DER from the bytes between payload and trailer, then verifies payload range [0,
// payloadBytes) of the same descriptor against it.
SignatureStatus VerifyInstallerSignature(int fd, const SignerPins* pins, std::string& error, std::string* signer) {
  SignedLayout layout;
  SignatureStatus status = ReadSignedLayout(fd, layout, error);
  if (status != SignatureStatus::kValid) return status;
  std::string der(static_cast<std::size_t>(layout.signatureBytes), '\0');
  if (!ReadAllAt(fd, der.data(), der.size(), layout.payloadBytes)) {
    error = ErrnoText("reading the signature");
    return SignatureStatus::kIoError;
  }
  return VerifyDetachedSignature(fd, layout.payloadBytes, der, pins, error, signer);
}

SignatureStatus VerifyInstallerFile(const std::string& path, const SignerPins* pins, std::string& error,
                                    std::string* signer) {
  // The descriptor is closed by UniqueFd when the function returns.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = ErrnoText("open " + path);
    return SignatureStatus::kIoError;
  }
  return VerifyInstallerSignature(fd.get(), pins, error, signer);
}

bool SignInstaller(const std::string& inPath, const std::string& outPath, const std::string& certPem,
                   const std::string& keyPem, const std::string& chainPem, std::string& error) {
  // Clears stale errors so each OpenSslError below reports this signing run.
  ERR_clear_error();
  X509Ptr cert;
  KeyPtr key;
  // Owns every certificate pushed into it; it stays empty when no chain file is given.
  CertStackPtr chain(sk_X509_new_null());
  {
    BioPtr in(BIO_new_file(certPem.c_str(), "r"));
    if (in) cert.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      error = OpenSslError(("reading certificate " + certPem).c_str());
      return false;
    }
  }
  {
    BioPtr in(BIO_new_file(keyPem.c_str(), "r"));
    if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
      error = OpenSslError(("reading private key " + keyPem).c_str());
      return false;
    }
  }
  // The key must match the certificate before any output is written.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    error = OpenSslError("the private key does not belong to the certificate");
    return false;
  }
  // The chain file is optional, but a named one must yield at least one certificate.
  if (!chainPem.empty()) {
    BioPtr in(BIO_new_file(chainPem.c_str(), "r"));
    if (!in) {
      error = OpenSslError(("reading chain " + chainPem).c_str());
      return false;
    }
    while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
    ERR_clear_error();  // the end of the file reads as an error
    if (sk_X509_num(chain.get()) == 0) {
      error = "chain file " + chainPem + " holds no certificate";
      return false;
    }
  }

  UniqueFd src(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    error = ErrnoText("open " + inPath);
    return false;
  }
  // All output goes through `out`'s descriptor at TempPath, and only the last line calls Commit;
  // each earlier return skips it.
  FileReplacer out;
  if (!out.Open(outPath, error)) return false;
  const std::string& tmpPath = out.TempPath();

  std::uint64_t copied = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Retried on EINTR; a zero read ends the copy.
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoText("read " + inPath);
      return false;
    }
    if (n == 0) break;
    if (!WriteAll(out.fd(), buf.data(), static_cast<std::size_t>(n))) {
      error = ErrnoText("write " + tmpPath);
      return false;
    }
    // `copied` is the length of the range that is signed.
    copied += static_cast<std::uint64_t>(n);
  }

  // Sign the bytes as they now stand in the output file.
  RangeSource source{out.fd(), 0, copied, false};
  // pread leaves the descriptor's write offset at `copied`, so the signature and trailer are
  // appended right after the payload.
  BioPtr content(BIO_new(RangeMethod()));
  BIO_set_data(content.get(), &source);
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(),
                      CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
  // An incomplete or failed read counts as a signing failure even when CMS_sign returns a result.
  if (!cms || source.failed || source.pos != copied) {
    error = OpenSslError("signing");
    return false;
  }
  // With a null output pointer i2d only measures. The cap matches the reader's check in
  // ReadSignedLayout, so a file that is written can also be read.
  int derLen = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (derLen <= 0 || static_cast<std::uint64_t>(derLen) > kMaxInstallerSignatureBytes) {
    error = OpenSslError("encoding the signature");
    return false;
  }
  std::string der(static_cast<std::size_t>(derLen), '\0');
  auto* dp = reinterpret_cast<unsigned char*>(der.data());
  // Second pass writes the bytes into `der`, advancing dp.
  i2d_CMS_ContentInfo(cms.get(), &dp);

  unsigned char trailer[kInstallerSignatureTrailerBytes];
  auto len = static_cast<std::uint64_t>(derLen);
  // Mirror of the decode in ReadSignedLayout: length 1024 gives trailer[0]=0x00, trailer[1]=0x04,
  // the rest zero.
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<unsigned char>(len >> (8 * i));
  std::memcpy(trailer + 8, kInstallerSignatureMagic, sizeof(kInstallerSignatureMagic));
  // Signature first and trailer last, so the trailer ends the file where the reader looks for it.
  if (!WriteAll(out.fd(), der.data(), der.size()) || !WriteAll(out.fd(), trailer, sizeof(trailer))) {
    error = ErrnoText("write " + tmpPath);
    return false;
  }
  // 0755 leaves the signed installer executable.
  return out.Commit(0755, error);
}

VerifiedInstallerCopy::~VerifiedInstallerCopy() { Remove(); }

// The source is left empty, so only one object ever deletes the files.
VerifiedInstallerCopy::VerifiedInstallerCopy(VerifiedInstallerCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

VerifiedInstallerCopy& VerifiedInstallerCopy::operator=(VerifiedInstallerCopy&& other) noexcept {
  // Without this guard, a self-move would delete the files and then take over empty names.
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// The file goes first because rmdir removes only an empty folder. Clearing the names makes
// repeated calls do nothing.
void VerifiedInstallerCopy::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

SignatureStatus MakeVerifiedInstallerCopy(const std::string& installerPath, const SignerPins& pins,
                                          VerifiedInstallerCopy& copy, std::string& error) {
  // Any earlier copy is dropped first, so `copy` stays empty on every failure below.
  copy.Remove();
  if (pins.Empty()) {
    error = "no signing key is pinned, so no installer is trusted";
    return SignatureStatus::kRejected;
  }
  UniqueFd src(::open(installerPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    error = ErrnoText("open " + installerPath);
    return SignatureStatus::kIoError;
  }
  SignedLayout layout;
  // The layout and signature are read from the original before anything is copied.
  SignatureStatus status = ReadSignedLayout(src.get(), layout, error);
  if (status != SignatureStatus::kValid) return status;
  std::string der(static_cast<std::size_t>(layout.signatureBytes), '\0');
  if (!ReadAllAt(src.get(), der.data(), der.size(), layout.payloadBytes)) {
    error = ErrnoText("reading the signature");
    return SignatureStatus::kIoError;
  }

  // `made` owns the folder and file as soon as they exist, so its destructor removes a partial
  // copy on every early return.
  VerifiedInstallerCopy made;
  // The folder is tried next to the installer first, then in TMPDIR, or /tmp when TMPDIR is unset
  // or empty.
  made.folder_ = MakePrivateFolder(FolderOf(installerPath));
  if (made.folder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    made.folder_ = MakePrivateFolder(tmp && *tmp ? tmp : "/tmp");
  }
  if (made.folder_.empty()) {
    error = ErrnoText("creating a private folder");
    return SignatureStatus::kIoError;
  }
  // The copy keeps the installer's own file name.
  std::string path = made.folder_ + "/" + FileNameOf(installerPath);
  {
    // O_EXCL and O_NOFOLLOW fail on any existing name or symlink, so the file is always freshly
    // created.
    UniqueFd dst(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!dst) {
      error = ErrnoText("create " + path);
      return SignatureStatus::kIoError;
    }
    // Recorded straight after creation, so cleanup covers a half-written copy.
    made.path_ = path;
    std::vector<char> buf(1 << 16);
    std::uint64_t offset = 0;
    // Only the payload is copied; the signature and trailer stay behind. Each step copies
    // min(65,536, bytes left).
    while (offset < layout.payloadBytes) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), layout.payloadBytes - offset));
      if (!ReadAllAt(src.get(), buf.data(), chunk, offset) || !WriteAll(dst.get(), buf.data(), chunk)) {
        error = ErrnoText("copying the installer");
        return SignatureStatus::kIoError;
      }
      offset += chunk;
    }
    // The mode given to open() passes through the umask; the copy must be executable for us.
    if (::fchmod(dst.get(), 0700) != 0 || ::close(dst.release()) != 0) {
      error = ErrnoText("finishing " + path);
      return SignatureStatus::kIoError;
    }
  }

  // Verify the copy itself: these bytes are the ones that will run.
  UniqueFd check(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // Reopened with O_NOFOLLOW, so a symlink put in the file's place is not followed.
  if (!check || ::fstat(check.get(), &st) != 0) {
    error = ErrnoText("reopen " + path);
    return SignatureStatus::kIoError;
  }
  // The copy has no trailer, so its size must equal the payload length exactly.
  if (static_cast<std::uint64_t>(st.st_size) != layout.payloadBytes) {
    error = "private copy changed size";
    return SignatureStatus::kRejected;
  }
  // Pins are required here, and the signature bytes come from the original file.
  status = VerifyDetachedSignature(check.get(), layout.payloadBytes, der, &pins, error);
  if (status != SignatureStatus::kValid) return status;
  // The copy is handed over only after it verifies.
  copy = std::move(made);
  return SignatureStatus::kValid;
}

}  // namespace zk
