// A small XML reading interface for the skin loader: the whole document as a tree of elements and
// text, read by the platform's parser (pugixml on Linux, XmlLite on Windows). Comments, processing
// instructions and whitespace between elements are dropped; character and entity references are
// resolved. A document type declaration is refused on Windows (XmlLite's safe default) and skipped on
// Linux; either way no external entity is ever read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zk {
namespace ui {

struct XmlAttribute {
  std::string name;
  std::string value;
};

struct XmlNode {
  enum class Kind { kElement, kText };
  Kind kind = Kind::kElement;
  std::string name;  // elements: the element's name; text: empty
  std::string text;  // text (and CDATA) nodes: their text, never whitespace only
  std::vector<XmlAttribute> attributes;  // in document order
  std::vector<XmlNode> children;

  bool IsElement() const { return kind == Kind::kElement; }
  // The value of attribute `attr`, or null.
  const std::string* Attribute(const std::string& attr) const;
};

// Elements nest at most this deep; a deeper document is refused (the tree is walked recursively).
constexpr int kMaxXmlDepth = 256;

// The offset of the first "&" that does not start one of XML's own references (&lt; &gt; &amp;
// &apos; &quot; &#N; &#xN;), outside comments and CDATA sections; npos when there is none. Both
// parsers refuse such a document through it: pugixml would keep the text as it is, and Wine's
// XmlLite does too (Windows' refuses it).
std::size_t UndefinedReference(const std::string& bytes);

// Parses the UTF-8 document `bytes` into `root`, its document element. False with `error` ("XML
// error at offset N: ..." or "... at line L, column C: ...") when the document is malformed, has no
// element, or nests too deep.
bool ParseXml(const std::string& bytes, XmlNode& root, std::string* error);

}  // namespace ui
}  // namespace zk
