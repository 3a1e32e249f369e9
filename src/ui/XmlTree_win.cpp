/*
 * Parses with XmlLite, building the XmlNode tree while the reader streams nodes. ParseXml first
 * checks the size and looks for undefined references, then reads the bytes from a memory stream as
 * UTF-8. A stack `open` holds the elements still open, starting with a placeholder `document`
 * whose single child becomes the root. Elements are appended under the top of the stack and pushed
 * unless empty, end tags pop, and text goes into the innermost open element. Counters of nodes and
 * positions catch a reader that runs out of input without failing.
 */
#include "ui/XmlTree.h"

#include <windows.h>
#include <shlwapi.h>
#include <wrl/client.h>
#include <xmllite.h>

#include <cstdio>

#include "base/TextConvert.h"

namespace zk {
namespace ui {

namespace {

using Microsoft::WRL::ComPtr;

// A null pointer yields an empty string instead of building a wstring from null.
std::string Utf8Of(const WCHAR* text, UINT length) {
  return text ? WideToUtf8(std::wstring(text, length)) : std::string();
}

}  // namespace

bool ParseXml(const std::string& bytes, XmlNode& root, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // SHCreateMemStream takes a UINT length; this cap keeps the cast below from truncating it.
  if (bytes.size() > 0x7fffffffu) return fail("XML document too large");
  std::size_t reference = UndefinedReference(bytes);
  if (reference != std::string::npos) {
    return fail("XML error at offset " + std::to_string(reference) + ": reference to an undefined entity");
  }
  ComPtr<IStream> stream;
  // Attach takes over the returned reference without adding one.
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
  if (!stream) return fail("out of memory reading the XML document");
  ComPtr<IXmlReader> reader;
  HRESULT hr = CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.GetAddressOf()), nullptr);
  if (FAILED(hr)) return fail("XmlLite is not available (error " + std::to_string(static_cast<long>(hr)) + ")");
  // A document type declaration is refused (no entity is ever expanded), elements nest at most as
  // deep as the tree allows.
  reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
  // With the limit at 257, an element 257 deep still reaches the loop's depth test, so both ways
  // of going too deep give the same message.
  reader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxXmlDepth + 1);  // the check below speaks first
  // The bytes are UTF-8 whatever the declaration says, as on Linux.
  ComPtr<IXmlReaderInput> input;
  hr = CreateXmlReaderInputWithEncodingName(stream.Get(), nullptr, L"utf-8", FALSE, nullptr, input.GetAddressOf());
  if (FAILED(hr) || FAILED(reader->SetInput(input.Get()))) return fail("cannot read the XML document");

  XmlNode document;                // holds the document element once read
  // open[0] is the placeholder, so open.size() is always one more than the current nesting depth.
  std::vector<XmlNode*> open{&document};
  XmlNodeType type = XmlNodeType_None;
  // Every node takes at least one byte of the document. A reader that reports more nodes, or the
  // same element twice at one place (Wine's, when the input ends inside an element), has run out of
  // input without saying so.
  std::size_t nodes = 0;
  UINT lastLine = 0, lastColumn = 0;
  while ((hr = reader->Read(&type)) == S_OK) {
    // Each node takes at least one byte, so a node count above the byte count means the reader
    // keeps reporting nodes without consuming input.
    if (++nodes > bytes.size()) return fail("XML error: the document ends inside an element");
    switch (type) {
      case XmlNodeType_Element: {
        UINT line = 0, column = 0;
        reader->GetLineNumber(&line);
        reader->GetLinePosition(&column);
        // Two elements starting at the same line and column mean one element was reported twice.
        if (line == lastLine && column == lastColumn) {
          return fail("XML error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                      ": the document ends inside an element");
        }
        lastLine = line;
        lastColumn = column;
        // The root arrives with open.size() == 1. An element below 256 open elements sees 257 and
        // is refused.
        if (static_cast<int>(open.size()) > kMaxXmlDepth) {  // the new element's depth: the root's is 1
          return fail("elements nest deeper than " + std::to_string(kMaxXmlDepth) + " levels");
        }
        XmlNode* parent = open.back();
        // A second element directly under the placeholder would be a second root.
        if (parent == &document && !document.children.empty()) return fail("XML error: more than one root element");
        parent->children.emplace_back();
        XmlNode& e = parent->children.back();
        const WCHAR* name = nullptr;
        UINT length = 0;
        reader->GetLocalName(&name, &length);
        const WCHAR* prefix = nullptr;
        UINT prefixLength = 0;
        reader->GetPrefix(&prefix, &prefixLength);
        // Names are rebuilt as prefix:local, the same qualified form the Linux parser reports.
        e.name = prefixLength ? Utf8Of(prefix, prefixLength) + ":" + Utf8Of(name, length) : Utf8Of(name, length);
        // This is asked while the reader is still on the element, before the loop below moves it
        // onto the attributes.
        const bool empty = reader->IsEmptyElement() != FALSE;
        for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK; a = reader->MoveToNextAttribute()) {
          // Attributes that the document does not write out (defaults) are skipped.
          if (reader->IsDefault()) continue;
          const WCHAR* an = nullptr;
          const WCHAR* ap = nullptr;
          const WCHAR* av = nullptr;
          UINT anl = 0, apl = 0, avl = 0;
          reader->GetLocalName(&an, &anl);
          reader->GetPrefix(&ap, &apl);
          reader->GetValue(&av, &avl);
          std::string key = apl ? Utf8Of(ap, apl) + ":" + Utf8Of(an, anl) : Utf8Of(an, anl);
          e.attributes.push_back(XmlAttribute{std::move(key), Utf8Of(av, avl)});
        }
        // An empty element such as <a/> gets no EndElement, so pushing it would leave it open for
        // good.
        if (!empty) open.push_back(&e);
        break;
      }
      case XmlNodeType_EndElement:
        // The placeholder is never popped, so open.back() stays valid for the cases below.
        if (open.size() > 1) open.pop_back();
        break;
      case XmlNodeType_Text:
      case XmlNodeType_CDATA: {
        const WCHAR* value = nullptr;
        UINT length = 0;
        reader->GetValue(&value, &length);
        // Text outside the document element is dropped.
        if (open.size() > 1) {
          XmlNode text;
          text.kind = XmlNode::Kind::kText;
          text.text = Utf8Of(value, length);
          open.back()->children.push_back(std::move(text));
        }
        break;
      }
      default:  // whitespace, comments, processing instructions, the declaration
        break;
    }
  }
  if (FAILED(hr)) {
    UINT line = 0, column = 0;
    reader->GetLineNumber(&line);
    reader->GetLinePosition(&column);
    char code[16];
    snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    // XmlLite's own depth limit, if it trips, gets the same message as the loop's test.
    if (hr == static_cast<HRESULT>(SC_E_MAXELEMENTDEPTH)) {
      return fail("elements nest deeper than " + std::to_string(kMaxXmlDepth) + " levels");
    }
    return fail("XML error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": error " + code);
  }
  // The reader ended cleanly without any element.
  if (document.children.empty()) return fail("empty document");
  // Input ended with elements still open, and the reader did not report a failure.
  if (open.size() > 1) return fail("XML error: the document ends inside an element");
  // Only the placeholder's single child is kept; the placeholder itself is discarded.
  root = std::move(document.children.front());
  return true;
}

}  // namespace ui
}  // namespace zk
