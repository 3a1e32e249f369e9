// Signed installers on Windows: Authenticode, checked by WinVerifyTrust for the file's digest and then
// by our own chain check and the signer pins (see InstallerSignature.h).
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "system/Digest.h"
#include "system/InstallerSignature.h"

namespace zk {
namespace {

// Closer for Win32 handles; nullptr marks an empty UniqueWinHandle.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<HANDLE, HandleCloser, nullptr>;
// Closed with flags 0, which does not force release of contexts still in use.
struct StoreCloser {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using UniqueStore = UniqueHandle<HCERTSTORE, StoreCloser, nullptr>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, but UniqueWinHandle treats nullptr as
// empty, so the two are mapped together.
HANDLE OrNull(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// Eight hex digits; e.g. 255 gives "0x000000ff".
std::string Code(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lx", code);
  return text;
}

// The chain's trust errors in words (CERT_TRUST_* bits).
std::string TrustErrors(DWORD status) {
  static const struct {
    DWORD bit;
    const char* text;
  } kBits[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate is outside its validity period"},
      {CERT_TRUST_IS_REVOKED, "a certificate is revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a certificate's signature is wrong"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the chain is not valid for code signing"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain ends in a root that is not trusted"},
      {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "the chain does not reach a root"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "a certificate's basic constraints are broken"},
      {CERT_TRUST_INVALID_EXTENSION, "a certificate has an invalid extension"},
  };
  // Joins the text of every listed bit that is set, e.g. revoked plus cyclic gives "a certificate
  // is revoked; the chain is cyclic".
  std::string out;
  for (const auto& b : kBits) {
    if (status & b.bit) out += (out.empty() ? "" : "; ") + std::string(b.text);
  }
  // If none of the listed bits is set, the raw status is shown in hex.
  return out.empty() ? "the chain has trust errors (" + Code(status) + ")" : out;
}

std::string DisplayName(PCCERT_CONTEXT cert) {
  wchar_t name[512];
  // The count includes the terminating null, and a certificate with no name gives 1, so only n > 1
  // holds text (n - 1 characters).
  DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  return n > 1 ? WideToUtf8(std::wstring(name, n - 1)) : std::string("(no name)");
}

bool ChainHoldsPin(PCCERT_SIMPLE_CHAIN chain, const SignerPins& pins) {
  // Element 0 is the signer; any element of the chain may carry the pin.
  for (DWORD i = 0; i < chain->cElement; ++i) {
    PCCERT_CONTEXT cert = chain->rgpElement[i]->pCertContext;
    BYTE* der = nullptr;
    DWORD size = 0;
    // The public key info is re-encoded to DER for SpkiDigestOfDer; a certificate that fails to
    // encode is skipped.
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &size))
      continue;
    SignerPins::Digest digest{};
    const bool ok = SpkiDigestOfDer(der, size, digest);
    // Freed with LocalFree because CRYPT_ENCODE_ALLOC_FLAG without custom allocators uses
    // LocalAlloc.
    LocalFree(der);
    if (ok && pins.Contains(digest)) return true;
  }
  return false;
}

// Our own judgement of the signer that WinVerifyTrust found: a chain without errors to a trusted root
// for code signing, the Authenticode policy, the key usage, and a pinned key.
SignatureStatus CheckSigner(PCCERT_CONTEXT signer, HCERTSTORE intermediates, const SignerPins* pins,
                            std::string& error) {
  // The chain must be valid for the code-signing extended key usage, the one identifier requested.
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // URL retrieval is limited to the cache and automatic root updates are off, so the chain is
  // built without fetching over the network.
  if (!CertGetCertificateChain(nullptr, signer, nullptr, intermediates, &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr,
                               &chain)) {
    error = "no certificate chain for the signer (error " + std::to_string(GetLastError()) + ")";
    return SignatureStatus::kRejected;
  }
  // Frees the chain on every return below.
  ScopeGuard freeChain([chain] { CertFreeCertificateChain(chain); });
  // Any error bit at all rejects the signer.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    error = "signer " + DisplayName(signer) + ": " + TrustErrors(chain->TrustStatus.dwErrorStatus);
    return SignatureStatus::kRejected;
  }
  // Exactly one simple chain is expected, since the pin check reads only rgpChain[0].
  if (chain->cChain != 1 || chain->rgpChain[0]->cElement < 1) {
    error = "the signer's chain has an unexpected shape";
    return SignatureStatus::kRejected;
  }
  CERT_CHAIN_POLICY_PARA policyPara = {};
  policyPara.cbSize = sizeof(policyPara);
  CERT_CHAIN_POLICY_STATUS policy = {};
  policy.cbSize = sizeof(policy);
  // Both a failed call and a non-zero policy error reject.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policyPara, &policy) ||
      policy.dwError != 0) {
    error = "signer " + DisplayName(signer) + " fails the Authenticode chain policy (" + Code(policy.dwError) + ")";
    return SignatureStatus::kRejected;
  }
  BYTE keyUsage = 0;
  // The call fails when the certificate has no key usage extension, so a missing extension passes
  // and only one that lacks digitalSignature rejects.
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, signer->pCertInfo, &keyUsage, 1) &&
      !(keyUsage & CERT_DIGITAL_SIGNATURE_KEY_USAGE)) {
    error = "signer " + DisplayName(signer) + " may not make digital signatures";
    return SignatureStatus::kRejected;
  }
  // A null `pins` skips pinning; an empty set rejects everything.
  if (pins) {
    if (pins->Empty()) {
      error = "no signing key is pinned, so no installer is trusted";
      return SignatureStatus::kRejected;
    }
    if (!ChainHoldsPin(chain->rgpChain[0], *pins)) {
      error = "signer " + DisplayName(signer) + " chains to a trusted root, but no key of its chain is pinned";
      return SignatureStatus::kRejected;
    }
  }
  return SignatureStatus::kValid;
}

// Checks the Authenticode signature of the file open on `file` (named `path` for the messages).
SignatureStatus CheckFile(HANDLE file, const std::wstring& path, const SignerPins* pins, std::string& error,
                          std::string* signerName) {
  WINTRUST_FILE_INFO info = {};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = path.c_str();
  // Both the path (for messages) and the open handle are given; the check reads through the
  // handle.
  info.hFile = file;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is not checked.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  // VERIFY keeps the state data open for the provider queries below; the guard makes the matching
  // CLOSE call on every return.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window means no user interface.
  const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG rc = WinVerifyTrust(noWindow, &action, &data);
  ScopeGuard close([&] {
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(noWindow, &action, &data);
  });
  switch (static_cast<unsigned long>(rc)) {
    case 0:
      break;
    case static_cast<unsigned long>(TRUST_E_NOSIGNATURE):
    case static_cast<unsigned long>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<unsigned long>(TRUST_E_PROVIDER_UNKNOWN):
      error = "the file carries no Authenticode signature (" + Code(static_cast<unsigned long>(rc)) + ")";
      return SignatureStatus::kUnsigned;
    case static_cast<unsigned long>(TRUST_E_BAD_DIGEST):
      error = "the file does not match its signature: it was changed after signing";
      return SignatureStatus::kRejected;
    default:
      error = "WinVerifyTrust refuses the signature (" + Code(static_cast<unsigned long>(rc)) + ")";
      return SignatureStatus::kRejected;
  }
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  // Signer 0 and its certificate 0 are the leaf that made the signature.
  CRYPT_PROVIDER_SGNR* sgnr = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
  // provider->hMsg is read only once `cert` is non-null, which implies `provider` is too.
  if (!cert || !cert->pCert || !provider->hMsg) {
    error = "the signer's certificate cannot be read from the signature";
    return SignatureStatus::kMalformed;
  }
  // The certificates the signature carries serve as intermediates only, never as roots.
  UniqueStore carried(CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, provider->hMsg));
  SignatureStatus status = CheckSigner(cert->pCert, carried.get(), pins, error);
  // The name is reported only when every check passes.
  if (status == SignatureStatus::kValid && signerName) *signerName = DisplayName(cert->pCert);
  return status;
}

HANDLE OpenForReading(const std::wstring& path) {
  // Readers only: nobody may write, rename or remove the file while it is checked (or, for the
  // verified copy, until it has run).
  return OrNull(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string FileNameOf(const std::string& path) {
  // Both separators are accepted; "C:\\a\\setup.exe" gives "setup.exe".
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new folder ".zk-installer-<random>" in `parent`; empty on failure.
std::string MakePrivateFolder(const std::string& parent) {
  // Up to eight tries, retrying only on a name collision; any other failure returns empty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[8];
    // Eight random bytes become sixteen hex characters in the name.
    if (!RandomBytes(random, sizeof(random))) return {};
    std::string name = parent + "\\.zk-installer-";
    for (unsigned char b : random) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", b);
      name += hex;
    }
    std::wstring wide;
    if (!TryUtf8ToWide(name, wide)) return {};
    if (CreateDirectoryW(wide.c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// GetLastError must be read before any other Win32 call replaces it.
std::string Win32Text(const std::string& step) { return step + " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

SignatureStatus VerifyInstallerFile(const std::string& path, const SignerPins* pins, std::string& error,
                                    std::string* signer) {
  std::wstring wide;
  // A path that does not convert to UTF-16 is refused before anything is opened.
  if (!TryUtf8ToWide(path, wide)) {
    error = "the path is not text";
    return SignatureStatus::kIoError;
  }
  UniqueWinHandle file(OpenForReading(wide));
  if (!file) {
    error = Win32Text("open " + path);
    return SignatureStatus::kIoError;
  }
  return CheckFile(file.get(), wide, pins, error, signer);
}

VerifiedInstallerCopy::~VerifiedInstallerCopy() { Remove(); }

// The held handle moves with the names, so only one object closes it.
VerifiedInstallerCopy::VerifiedInstallerCopy(VerifiedInstallerCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      held_(std::exchange(other.held_, nullptr)) {}

VerifiedInstallerCopy& VerifiedInstallerCopy::operator=(VerifiedInstallerCopy&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    held_ = std::exchange(other.held_, nullptr);
  }
  return *this;
}

void VerifiedInstallerCopy::Remove() {
  // The handle is closed first: it was opened without delete sharing, so deleting the file while
  // it is open would fail.
  if (held_) CloseHandle(static_cast<HANDLE>(held_));
  held_ = nullptr;
  if (!path_.empty()) DeleteFileW(Utf8ToWide(path_).c_str());
  // The folder goes last, once it is empty.
  if (!folder_.empty()) RemoveDirectoryW(Utf8ToWide(folder_).c_str());
  path_.clear();
  folder_.clear();
}

SignatureStatus MakeVerifiedInstallerCopy(const std::string& installerPath, const SignerPins& pins,
                                          VerifiedInstallerCopy& copy, std::string& error) {
  copy.Remove();
  if (pins.Empty()) {
    error = "no signing key is pinned, so no installer is trusted";
    return SignatureStatus::kRejected;
  }
  std::wstring wideSource;
  if (!TryUtf8ToWide(installerPath, wideSource)) {
    error = "the path is not text";
    return SignatureStatus::kIoError;
  }
  // Read-only sharing keeps the original from being changed while it is copied.
  UniqueWinHandle source(OpenForReading(wideSource));
  if (!source) {
    error = Win32Text("open " + installerPath);
    return SignatureStatus::kIoError;
  }
  VerifiedInstallerCopy made;
  // Next to the installer first; otherwise the user's temp folder.
  made.folder_ = MakePrivateFolder(FolderOf(installerPath));
  if (made.folder_.empty()) {
    wchar_t temp[MAX_PATH + 1];
    // The result is the length without the null, or a larger required size when the buffer is
    // short, so only 1..MAX_PATH is usable.
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) {
      std::wstring folder(temp, n);
      while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
      made.folder_ = MakePrivateFolder(WideToUtf8(folder));
    }
  }
  if (made.folder_.empty()) {
    error = Win32Text("creating a private folder");
    return SignatureStatus::kIoError;
  }
  const std::string path = made.folder_ + "\\" + FileNameOf(installerPath);
  const std::wstring widePath = Utf8ToWide(path);
  {
    // CREATE_NEW fails on an existing name, and share mode 0 locks out every other opener while
    // the copy is written.
    UniqueWinHandle out(OrNull(CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!out) {
      error = Win32Text("create " + path);
      return SignatureStatus::kIoError;
    }
    // Recorded at once, so cleanup removes a partial copy.
    made.path_ = path;
    std::vector<char> buf(1 << 16);
    // The whole file is copied, because the Authenticode signature lies inside the file itself and
    // is checked there.
    for (;;) {
      DWORD got = 0, wrote = 0;
      if (!ReadFile(source.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        error = Win32Text("reading " + installerPath);
        return SignatureStatus::kIoError;
      }
      if (got == 0) break;
      // A short write counts as a failure.
      if (!WriteFile(out.get(), buf.data(), got, &wrote, nullptr) || wrote != got) {
        error = Win32Text("writing " + path);
        return SignatureStatus::kIoError;
      }
    }
  }
  // Verify the copy itself, held open for readers only from here on: these bytes are the ones that run.
  UniqueWinHandle check(OpenForReading(widePath));
  if (!check) {
    error = Win32Text("reopen " + path);
    return SignatureStatus::kIoError;
  }
  // Pins are required, and no signer name is asked for.
  SignatureStatus status = CheckFile(check.get(), widePath, &pins, error, nullptr);
  if (status != SignatureStatus::kValid) return status;
  // release() hands the open handle to `made`, so it stays open until Remove rather than closing
  // here.
  made.held_ = check.release();
  copy = std::move(made);
  return SignatureStatus::kValid;
}

}  // namespace zk
