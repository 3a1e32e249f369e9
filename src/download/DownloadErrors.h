// Errors of the download engine that are neither the network's nor the system's: a file another
// download is writing, a size the engine refuses. Their messages are one line for the user; the
// engine adds the file or the sizes in its own failure text (multi_download::FailureText()).
#pragma once

#include <boost/system/error_code.hpp>

enum class download_errc {
  file_in_use = 1,     // another download holds the lock on the data file
  size_too_large = 2,  // the announced size is above 1 TiB or beyond a piece bitmap's reach
  size_mismatch = 3,   // the size differs from the one announced before (HEAD) for the same file
  length_missing = 4,  // the answer names no size although one was announced before (HEAD)
  unbounded_body = 5,  // a body of unknown size went past the ceiling or the free space's margin
};

const boost::system::error_category& download_category();
boost::system::error_code make_error_code(download_errc e);
