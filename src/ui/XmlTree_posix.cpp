/*
 * Parses with pugixml, then copies the document element into an XmlNode tree. ParseXml loads the
 * buffer, refuses a second root element and any undefined reference (through UndefinedReference),
 * and only then runs the recursive Copy, which keeps elements, text and CDATA. root is assigned
 * only on success, so a failed parse leaves the caller's tree unchanged.
 */
#include "ui/XmlTree.h"

#include <pugixml.hpp>

#include <string>

namespace zk {
namespace ui {

namespace {

// False when the tree nests deeper than kMaxXmlDepth.
bool Copy(const pugi::xml_node& from, XmlNode& to, int depth) {
  // The root is copied at depth 1, so depth 257 is the first one refused. The half-built `to` left
  // on failure is discarded by ParseXml.
  if (depth > kMaxXmlDepth) return false;
  to.kind = XmlNode::Kind::kElement;
  to.name = from.name();
  for (pugi::xml_attribute a : from.attributes()) to.attributes.push_back(XmlAttribute{a.name(), a.value()});
  // Text and CDATA children both become kText nodes; any other kind of child is ignored.
  for (pugi::xml_node child : from.children()) {
    if (child.type() == pugi::node_element) {
      to.children.emplace_back();
      if (!Copy(child, to.children.back(), depth + 1)) return false;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      XmlNode text;
      text.kind = XmlNode::Kind::kText;
      text.text = child.value();
      to.children.push_back(std::move(text));
    }
  }
  return true;
}

}  // namespace

bool ParseXml(const std::string& bytes, XmlNode& root, std::string* error) {
  pugi::xml_document xml;
  // The default parse drops whitespace-only text, comments, processing instructions and the
  // document type declaration.
  pugi::xml_parse_result r = xml.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    if (error) *error = "XML error at offset " + std::to_string(r.offset) + ": " + r.description();
    return false;
  }
  pugi::xml_node top = xml.document_element();
  if (!top) {
    if (error) *error = "empty document";
    return false;
  }
  // One root element, and no reference to an entity the document cannot define.
  for (pugi::xml_node n = top.next_sibling(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      if (error) *error = "XML error at offset " + std::to_string(n.offset_debug()) + ": more than one root element";
      return false;
    }
  }
  // This check runs after the load, so a malformed document reports pugixml's own error first.
  std::size_t reference = UndefinedReference(bytes);
  if (reference != std::string::npos) {
    if (error) *error = "XML error at offset " + std::to_string(reference) + ": reference to an undefined entity";
    return false;
  }
  XmlNode result;
  if (!Copy(top, result, 1)) {
    if (error) *error = "elements nest deeper than " + std::to_string(kMaxXmlDepth) + " levels";
    return false;
  }
  root = std::move(result);
  return true;
}

}  // namespace ui
}  // namespace zk
