// The web pages of the demo service: the licence agreement and the "installed" welcome page that the
// stub opens in the user's browser.
#pragma once

#include <string>

namespace zk::demo {

// The page for "/producturl?key=...&lang=...&pid=...&custom=...": the licence for
// key=license_agreement, the welcome page for key=installed, a short "unknown page" otherwise.
// Query values are shown HTML-escaped.
std::string ProductPage(const std::string& target, int& status);

std::string HtmlEscape(const std::string& text);
// The value of `name` in the query of `target` (no percent-decoding beyond "+" as space); empty if absent.
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace zk::demo
