/*
 * Turns a request target into the demo service's HTML pages. QueryValue pulls raw values from the
 * query string, and HtmlEscape escapes them before they go into markup. Page wraps a body in the
 * shared document with its inline style. ProductPage picks the body from the "key" value and sets
 * the HTTP status the caller sends.
 */
#include "DemoPages.h"

namespace zk::demo {

// Only the five markup characters are replaced; every other byte is copied as is, so UTF-8 text
// passes through unchanged.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The first item whose name matches wins. An item with no '=' matches by its whole text and gives
// an empty value. For example, "/p?key=installed&lang=en+US" with name "lang" skips
// "key=installed" and returns "en US".
std::string QueryValue(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::string();
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  // Using <= lets a trailing '&' yield a final empty item, which simply fails to match.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = item.find('=');
    if (item.substr(0, eq) == name) {
      std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      for (char& c : value)
        if (c == '+') c = ' ';
      return value;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::string();
}

namespace {

const char* kStyle =
    "body{font-family:'Noto Sans','DejaVu Sans',sans-serif;margin:0;background:#f4f6fa;color:#1d2433}"
    "header{background:#2663bf;color:#fff;padding:28px 48px}header h1{margin:0;font-size:28px}"
    "main{max-width:760px;margin:32px auto;background:#fff;padding:32px 48px;border-radius:10px;"
    "box-shadow:0 2px 12px rgba(0,0,0,.08)}h2{color:#2663bf}small{color:#667}";

// The title and body are inserted as given, so callers must escape any text taken from the
// request.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title><style>" + kStyle +
         "</style></head><body><header><h1>Zorkan Notes</h1></header><main>" + body + "</main></body></html>\n";
}

}  // namespace

std::string ProductPage(const std::string& target, int& status) {
  // The key is not escaped because it is only compared against fixed names and never written into
  // the page.
  std::string key = QueryValue(target, "key");
  std::string lang = HtmlEscape(QueryValue(target, "lang"));
  std::string pid = HtmlEscape(QueryValue(target, "pid"));
  std::string custom = HtmlEscape(QueryValue(target, "custom"));
  std::string footer = "<p><small>product " + pid + " &middot; language " + lang + " &middot; channel " +
                       (custom.empty() ? std::string("none") : custom) + "</small></p>";
  status = 200;
  if (key == "license_agreement") {
    return Page("Licence agreement",
                "<h2>Licence agreement</h2>"
                "<p>Zorkan Notes is licensed, not sold. You may install and use it on any computer you own "
                "or control. You may not sell, rent or redistribute it.</p>"
                "<p>The software is provided as it is, without warranty of any kind.</p>" +
                    footer);
  }
  if (key == "installed") {
    return Page("Welcome", "<h2>Zorkan Notes is installed</h2><p>Thank you for installing Zorkan Notes. "
                           "Start it from the installer's Start Now button or from your applications.</p>" +
                               footer);
  }
  // Any other key, including a missing one, gets this page with status 404.
  status = 404;
  return Page("Not found", "<h2>Unknown page</h2>" + footer);
}

}  // namespace zk::demo
