// The XML reading interface under the skin loader: the same tree from pugixml (Linux) and XmlLite
// (Windows), and the same refusals.
#include "ui/XmlTree.h"

#include <gtest/gtest.h>

namespace zk {
namespace ui {
namespace {

// The tree as one line: elements with their attributes, text in quotes.
std::string Dump(const XmlNode& n) {
  if (!n.IsElement()) return "'" + n.text + "'";
  std::string out = "<" + n.name;
  for (const XmlAttribute& a : n.attributes) out += " " + a.name + "=" + a.value;
  out += ">";
  for (const XmlNode& c : n.children) out += Dump(c);
  return out + "</>";
}

TEST(XmlTreeTest, ReadsElementsAttributesAndText) {
  struct Case {
    const char* xml;
    const char* tree;
  } cases[] = {
      {"<a/>", "<a></>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- top --><a x=\"1\" y='two'/>", "<a x=1 y=two></>"},
      // Whitespace between elements, comments and processing instructions are dropped.
      {"<a>\n  <b/>\n  <!-- c -->\n  <?pi data?>\n  <c k=\"v\"></c>\n</a>", "<a><b></><c k=v></></>"},
      // Attribute order is kept; references are resolved.
      {"<a z=\"&lt;&amp;&gt;\" m=\"&#x41;&#66;\" b=\"&quot;&apos;\"/>", "<a z=<&> m=AB b=\"'></>"},
      {"<a>text <b/> more</a>", "<a>'text '<b></>' more'</>"},
      {"<a><![CDATA[<raw>]]></a>", "<a>'<raw>'</>"},
      // UTF-8 text passes through unchanged.
      {"<a t=\"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE4\xBD\xA0\xE5\xA5\xBD\"/>",
       "<a t=\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE4\xBD\xA0\xE5\xA5\xBD></>"},
  };
  for (const Case& c : cases) {
    XmlNode root;
    std::string err;
    ASSERT_TRUE(ParseXml(c.xml, root, &err)) << c.xml << ": " << err;
    EXPECT_EQ(Dump(root), c.tree) << c.xml;
  }
}

TEST(XmlTreeTest, RefusesMalformedDocuments) {
  std::string deep;
  for (int i = 0; i < kMaxXmlDepth + 1; ++i) deep += "<a>";
  for (int i = 0; i < kMaxXmlDepth + 1; ++i) deep += "</a>";
  std::string deepest;
  for (int i = 0; i < kMaxXmlDepth; ++i) deepest += "<a>";
  for (int i = 0; i < kMaxXmlDepth; ++i) deepest += "</a>";
  struct Case {
    std::string xml;
    const char* why;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"<a>", "XML error"},
      {"<a><b></a>", "XML error"},
      {"<a></b>", "XML error"},
      {"<a/><b/>", "XML error"},
      {"<a>&unknown;</a>", "XML error"},
      {"<a x=\"unterminated/>", "XML error"},
      {"text only", ""},
      {deep, "nest deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    XmlNode root;
    std::string err;
    bool ok = ParseXml(c.xml, root, &err);
    EXPECT_FALSE(ok) << c.xml.substr(0, 40);
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err.find(c.why), std::string::npos) << c.xml.substr(0, 40) << ": " << err;
  }
  XmlNode root;
  std::string err;
  EXPECT_TRUE(ParseXml(deepest, root, &err)) << err;
}

// A document type declaration never brings in an entity: refused outright by XmlLite, skipped by
// pugixml, whose references to the declared entity then fail.
TEST(XmlTreeTest, DeclaredEntitiesAreNeverExpanded) {
  const std::string xml =
      "<!DOCTYPE a [<!ENTITY big \"expanded\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">]><a>&big;&ext;</a>";
  XmlNode root;
  std::string err;
  if (ParseXml(xml, root, &err)) {
    EXPECT_EQ(Dump(root).find("expanded"), std::string::npos) << Dump(root);
    EXPECT_EQ(Dump(root).find("root:"), std::string::npos) << Dump(root);
  } else {
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
