/*
 * Gives download_errc values a Boost.System category named "download", so make_error_code turns
 * each into an error_code whose message() is the one-line text below.
 */
#include "download/DownloadErrors.h"

#include <string>

namespace {

class DownloadCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "download"; }
  std::string message(int value) const override {
    switch (static_cast<download_errc>(value)) {
      case download_errc::file_in_use: return "the file is in use by another download";
      case download_errc::size_too_large: return "the announced size is too large";
      case download_errc::size_mismatch: return "the server announced another size before";
      case download_errc::length_missing: return "the server sends no size although it announced one before";
      case download_errc::unbounded_body: return "the server sends more data than the disk can take, with no size";
    }
    // Values outside the enum fall out of the switch: 9 gives "download error 9".
    return "download error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& download_category() {
  // A single instance, so codes of this category compare equal.
  static const DownloadCategory category;
  return category;
}

boost::system::error_code make_error_code(download_errc e) {
  return boost::system::error_code(static_cast<int>(e), download_category());
}
