/*
 * Turns a skin package's XML into a SkinDocument: the window attributes, a font table and one
 * control tree. A Loader parses the top file and reads the <Window> attributes, then walks its
 * children in order, so a <Font> must come before any control that names it. <Include> elements
 * splice the root of another file in place. Every check throws a SkinError through Fail.
 * LoadSkinDocument turns that into false plus a message, building into a local document so the
 * caller's document is replaced only on success. Control names must be unique across the whole
 * load, included files too.
 */
#include "ui/SkinLoader.h"

#include <set>
#include <vector>

#include "ui/SkinValues.h"
#include "ui/XmlTree.h"

namespace zk {
namespace ui {

namespace {

// The include chain, the top file included, may hold at most this many files, so seven nested
// includes fit.
constexpr int kMaxIncludeDepth = 8;
// Controls nest at most this deep (includes counted): the tree is built, laid out, painted and
// destroyed by recursion.
constexpr int kMaxControlDepth = 32;

// Thrown by every failed check and caught only in LoadSkinDocument; the message already names the
// file, element and attribute.
struct SkinError {
  std::string message;
};

class Loader {
 public:
  Loader(const SkinArchive& archive, SkinDocument& doc) : archive_(archive), doc_(doc) {}

  void LoadTop(const std::string& file) {
    XmlNode top;
    Parse(file, top);
    if (top.name != "Window") Fail(file, top, "", "the top element must be <Window>");
    // Seeding the include chain with the top file lets an <Include> that leads back to it be
    // refused as self-inclusion.
    files_.push_back(file);
    LoadWindowAttrs(file, top);
    for (const XmlNode& child : top.children) {
      if (!child.IsElement()) continue;
      if (child.name == "Font") {
        LoadFont(file, child);
        continue;
      }
      // A second non-<Font> element fails, so exactly one root control is allowed. Fonts may sit
      // before or after it, but the tree can only name earlier ones.
      if (doc_.root) Fail(file, child, "", "<Window> holds exactly one root control");
      doc_.root = LoadControl(file, child, 1);
    }
    if (!doc_.root) Fail(file, top, "", "<Window> has no root control");
  }

 private:
  // Builds e.g. `main.xml: <Button name="ok">: attribute "width": bad number "x"` and throws it.
  // Being noreturn lets the value parsers below end without a return after Fail.
  [[noreturn]] void Fail(const std::string& file, const XmlNode& node, const std::string& attr,
                         const std::string& why) {
    std::string where = file + ": <" + node.name;
    if (const std::string* name = node.Attribute("name")) where += " name=\"" + *name + "\"";
    where += ">";
    if (!attr.empty()) where += ": attribute \"" + attr + "\"";
    throw SkinError{where + ": " + why};
  }

  // Looks the file up through the archive, so the name is normalised; a missing file or an XML
  // parse error throws with the file name as prefix.
  void Parse(const std::string& file, XmlNode& top) {
    const std::string* text = archive_.Find(file);
    if (!text) throw SkinError{file + ": file not found in the skin package"};
    std::string why;
    if (!ParseXml(*text, top, &why)) throw SkinError{file + ": " + why};
  }

  // Fails both on text ParseInt rejects and on values below `min`. Most callers pass 0 or 1, so
  // e.g. width="-1" is refused, while progress values use the default floor.
  int Int(const std::string& file, const XmlNode& n, const XmlAttribute& a, int min = -100000) {
    int v = 0;
    if (!ParseInt(a.value, v) || v < min) Fail(file, n, a.name, std::string("bad number \"") + a.value + "\"");
    return v;
  }
  bool Bool(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    bool v = false;
    if (!ParseBool(a.value, v)) Fail(file, n, a.name, std::string("expected true or false, got \"") + a.value + "\"");
    return v;
  }
  Rect RectOf(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    Rect v;
    if (!ParseRect(a.value, v)) Fail(file, n, a.name, std::string("expected L,T,R,B, got \"") + a.value + "\"");
    return v;
  }
  // Negative widths or heights are refused here, unlike RectOf, which takes any four numbers
  // ParseRect accepts.
  Size SizeOf(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    Size v;
    if (!ParseSize(a.value, v) || v.cx < 0 || v.cy < 0) {
      Fail(file, n, a.name, std::string("expected W,H, got \"") + a.value + "\"");
    }
    return v;
  }
  Color ColorOf(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    Color v = 0;
    if (!ParseColor(a.value, v)) Fail(file, n, a.name, std::string("expected #AARRGGBB, got \"") + a.value + "\"");
    return v;
  }
  Align AlignOf(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    std::string v = a.value;
    if (v == "left") return Align::kLeft;
    if (v == "center") return Align::kCenter;
    if (v == "right") return Align::kRight;
    Fail(file, n, a.name, "expected left, center or right, got \"" + v + "\"");
  }
  VAlign VAlignOf(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    std::string v = a.value;
    if (v == "top") return VAlign::kTop;
    if (v == "center") return VAlign::kCenter;
    if (v == "bottom") return VAlign::kBottom;
    Fail(file, n, a.name, "expected top, center or bottom, got \"" + v + "\"");
  }
  // An empty value passes without a lookup and is kept empty. Otherwise the picture must exist in
  // the archive and start with the eight bytes compared below. The name is returned as written,
  // not normalised.
  std::string Picture(const std::string& file, const XmlNode& n, const XmlAttribute& a) {
    std::string v = a.value;
    if (v.empty()) return v;
    const std::string* data = archive_.Find(v);
    if (!data) Fail(file, n, a.name, "picture \"" + v + "\" not found in the skin package");
    if (data->size() < 8 || data->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
      Fail(file, n, a.name, "picture \"" + v + "\" is not a PNG file");
    }
    return v;
  }

  // A size is required at the end, and a size with a zero side fails at once, so the window is
  // never sized 0. mininfo may be 0,0, and sizebox and caption may be 0.
  void LoadWindowAttrs(const std::string& file, const XmlNode& n) {
    WindowAttrs& w = doc_.attrs;
    bool haveSize = false;
    for (const XmlAttribute& a : n.attributes) {
      std::string k = a.name;
      if (k == "size") {
        w.size = SizeOf(file, n, a);
        haveSize = w.size.cx > 0 && w.size.cy > 0;
        if (!haveSize) Fail(file, n, k, "the size must not be empty");
      } else if (k == "mininfo") {
        w.minInfo = SizeOf(file, n, a);
      } else if (k == "sizebox") {
        w.sizeBox = Int(file, n, a, 0);
      } else if (k == "caption") {
        w.caption = Int(file, n, a, 0);
      } else if (k == "direction") {
        std::string v = a.value;
        if (v != "ltr" && v != "rtl") Fail(file, n, k, "expected ltr or rtl, got \"" + v + "\"");
        w.rtl = v == "rtl";
      } else {
        Fail(file, n, k, "unknown attribute");
      }
    }
    if (!haveSize) Fail(file, n, "size", "missing");
  }

  // A font needs an id (0 or more), a non-empty name and a size (1 or more). A repeated id fails,
  // and when several fonts are marked default the last one read wins.
  void LoadFont(const std::string& file, const XmlNode& n) {
    FontSpec f;
    int id = -1;
    bool isDefault = false, haveName = false, haveSize = false;
    for (const XmlAttribute& a : n.attributes) {
      std::string k = a.name;
      if (k == "id") {
        id = Int(file, n, a, 0);
      } else if (k == "name") {
        f.name = a.value;
        haveName = !f.name.empty();
      } else if (k == "size") {
        f.size = Int(file, n, a, 1);
        haveSize = true;
      } else if (k == "bold") {
        f.bold = Bool(file, n, a);
      } else if (k == "italic") {
        f.italic = Bool(file, n, a);
      } else if (k == "underline") {
        f.underline = Bool(file, n, a);
      } else if (k == "default") {
        isDefault = Bool(file, n, a);
      } else {
        Fail(file, n, k, "unknown attribute");
      }
    }
    if (id < 0) Fail(file, n, "id", "missing");
    if (!haveName) Fail(file, n, "name", "missing");
    if (!haveSize) Fail(file, n, "size", "missing");
    if (!n.children.empty()) Fail(file, n, "", "<Font> has no children");
    if (doc_.attrs.fonts.count(id)) Fail(file, n, "id", "font " + std::to_string(id) + " is defined twice");
    doc_.attrs.fonts[id] = f;
    if (isDefault) doc_.attrs.defaultFont = id;
  }

  // Matches the element name against KindName of each listed kind; a kind not in the list cannot
  // be created from XML.
  bool KindOf(const std::string& name, ControlKind& kind) {
    static const ControlKind kAll[] = {
        ControlKind::kControl, ControlKind::kVerticalLayout, ControlKind::kHorizontalLayout,
        ControlKind::kTabLayout, ControlKind::kLabel, ControlKind::kText, ControlKind::kButton,
        ControlKind::kCheckBox, ControlKind::kOption, ControlKind::kProgress, ControlKind::kEdit};
    for (ControlKind k : kAll) {
      if (name == KindName(k)) {
        kind = k;
        return true;
      }
    }
    return false;
  }

  // The included file's root element is loaded at the <Include>'s own depth, so includes add no
  // nesting level. Only cycles are refused: the same file may be included from sibling places,
  // since it is popped from the chain once loaded.
  std::unique_ptr<Control> LoadInclude(const std::string& file, const XmlNode& n, int depth) {
    std::string source;
    for (const XmlAttribute& a : n.attributes) {
      if (std::string(a.name) != "source") Fail(file, n, a.name, "unknown attribute");
      source = SkinArchive::Normalise(a.value);
    }
    if (source.empty()) Fail(file, n, "source", "missing");
    if (!n.children.empty()) Fail(file, n, "", "<Include> has no children");
    for (const std::string& f : files_) {
      if (f == source) Fail(file, n, "source", "\"" + source + "\" includes itself");
    }
    if (static_cast<int>(files_.size()) >= kMaxIncludeDepth) Fail(file, n, "source", "includes nest too deep");
    if (!archive_.Has(source)) Fail(file, n, "source", "\"" + source + "\" not found in the skin package");
    XmlNode top;
    Parse(source, top);
    files_.push_back(source);
    std::unique_ptr<Control> c = LoadControl(source, top, depth);
    files_.pop_back();
    return c;
  }

  // `depth`: 1 for the root control.
  std::unique_ptr<Control> LoadControl(const std::string& file, const XmlNode& n, int depth) {
    // The depth check comes before anything else, so a too-deep tree fails before its element is
    // examined. The root is depth 1, so at most 32 levels fit.
    if (depth > kMaxControlDepth) {
      Fail(file, n, "", "controls nest deeper than " + std::to_string(kMaxControlDepth) + " levels");
    }
    std::string element = n.name;
    if (element == "Include") return LoadInclude(file, n, depth);
    ControlKind kind;
    if (!KindOf(element, kind)) Fail(file, n, "", "unknown element");
    auto c = std::make_unique<Control>(kind);
    // The default text alignment is set before the attributes, so an explicit align overrides it:
    // buttons centre, and other text controls right-align in an rtl window.
    if (c->IsButtonLike()) {
      c->SetTextAlign(Align::kCenter);
    } else if (c->HasText() && doc_.attrs.rtl) {
      c->SetTextAlign(Align::kRight);
    }
    // A tab layout's `selected` is only stored while attributes are read, because the page count
    // is known only after the children are loaded.
    int selectedPage = 0;
    for (const XmlAttribute& a : n.attributes) {
      if (!ApplyAttribute(file, n, a, *c, selectedPage)) Fail(file, n, a.name, "unknown attribute");
    }
    for (const XmlNode& child : n.children) {
      // Any non-element child fails, and only layouts may hold children.
      if (!child.IsElement()) Fail(file, n, "", "text is not allowed inside a control element");
      if (!c->IsLayout()) Fail(file, child, "", std::string("<") + element + "> cannot hold controls");
      c->Add(LoadControl(file, child, depth + 1));
    }
    // An empty tab layout ignores `selected`; otherwise the index must name a loaded page, e.g.
    // selected="3" with three pages fails.
    if (kind == ControlKind::kTabLayout && !c->Children().empty()) {
      if (selectedPage >= static_cast<int>(c->Children().size())) {
        Fail(file, n, "selected", "no page " + std::to_string(selectedPage));
      }
      c->SelectItem(selectedPage);
    }
    return c;
  }

  // False for an attribute that this kind of control does not take.
  bool ApplyAttribute(const std::string& file, const XmlNode& n, const XmlAttribute& a, Control& c,
                      int& selectedPage) {
    const std::string k = a.name;
    const ControlKind kind = c.Kind();
    // Any name that starts with "x-" and is longer than that prefix is stored as a custom
    // attribute under the rest of the name, e.g. "x-id" as "id". A bare "x-" falls through and
    // fails as unknown.
    if (k.size() > 2 && k.compare(0, 2, "x-") == 0) {
      c.SetCustomAttribute(k.substr(2), a.value);
      return true;
    }
    // Every control.
    if (k == "name") {
      std::string v = a.value;
      if (v.empty()) Fail(file, n, k, "empty name");
      // Names are checked against every name seen in this load, across included files too.
      if (!names_.insert(v).second) Fail(file, n, k, "the name \"" + v + "\" is used twice");
      c.SetName(v);
    } else if (k == "width") {
      c.SetFixedWidth(Int(file, n, a, 0));
    } else if (k == "height") {
      c.SetFixedHeight(Int(file, n, a, 0));
    } else if (k == "minwidth") {
      c.SetMinWidth(Int(file, n, a, 0));
    } else if (k == "minheight") {
      c.SetMinHeight(Int(file, n, a, 0));
    } else if (k == "padding") {
      c.SetPadding(RectOf(file, n, a));
    } else if (k == "inset") {
      c.SetInset(RectOf(file, n, a));
    } else if (k == "float") {
      c.SetFloat(Bool(file, n, a));
    } else if (k == "pos") {
      c.SetFloatPos(RectOf(file, n, a));
    } else if (k == "visible") {
      c.SetVisible(Bool(file, n, a));
    } else if (k == "enabled") {
      c.SetEnabled(Bool(file, n, a));
    } else if (k == "tooltip") {
      c.SetTooltip(a.value);
    } else if (k == "role") {
      std::string v = a.value;
      if (v != "link") Fail(file, n, k, "unknown role \"" + v + "\" (known: link)");
      c.SetAccessibleRole(v);
    } else if (k == "bkcolor") {
      c.SetBkColor(ColorOf(file, n, a));
    } else if (k == "bkimage") {
      c.SetBkImage(Picture(file, n, a));
    } else if (k == "bordercolor") {
      c.SetBorderColor(ColorOf(file, n, a));
    } else if (k == "focusbordercolor") {
      c.SetFocusBorderColor(ColorOf(file, n, a));
    } else if (k == "bordersize") {
      c.SetBorderSize(Int(file, n, a, 0));
    } else if (k == "round") {
      c.SetRound(SizeOf(file, n, a));
    } else if (c.IsLayout() && k == "childpadding") {
      c.SetChildPadding(Int(file, n, a, 0));
    } else if (kind == ControlKind::kVerticalLayout && k == "childalign") {
      c.SetChildAlign(AlignOf(file, n, a));
    } else if (kind == ControlKind::kHorizontalLayout && k == "childvalign") {
      c.SetChildVAlign(VAlignOf(file, n, a));
    } else if (kind == ControlKind::kTabLayout && k == "selected") {
      selectedPage = Int(file, n, a, 0);
    } else if (c.HasText() && k == "text") {
      c.SetText(std::string(a.value));
    } else if (c.HasText() && k == "font") {
      // The font must already be in the table, which holds only the <Font> elements read before
      // the root control.
      int id = Int(file, n, a, 0);
      if (!doc_.attrs.fonts.count(id)) Fail(file, n, k, "no <Font> with id " + std::to_string(id));
      c.SetFont(id);
    } else if (c.HasText() && k == "textcolor") {
      c.SetTextColor(ColorOf(file, n, a));
    } else if (c.HasText() && k == "disabledtextcolor") {
      c.SetDisabledTextColor(ColorOf(file, n, a));
    } else if (c.HasText() && k == "align") {
      c.SetTextAlign(AlignOf(file, n, a));
    } else if (c.HasText() && k == "valign") {
      c.SetTextVAlign(VAlignOf(file, n, a));
    } else if (c.HasText() && kind != ControlKind::kEdit && k == "showhtml") {
      c.SetShowHtml(Bool(file, n, a));
    } else if (c.HasText() && k == "ellipsis") {
      c.SetEllipsis(Bool(file, n, a));
    } else if (c.IsButtonLike() && k == "normalimage") {
      c.SetStateImage(Control::ImageState::kNormal, Picture(file, n, a));
    } else if (c.IsButtonLike() && k == "hotimage") {
      c.SetStateImage(Control::ImageState::kHot, Picture(file, n, a));
    } else if (c.IsButtonLike() && k == "pushedimage") {
      c.SetStateImage(Control::ImageState::kPushed, Picture(file, n, a));
    } else if (c.IsButtonLike() && k == "disabledimage") {
      c.SetStateImage(Control::ImageState::kDisabled, Picture(file, n, a));
    } else if (c.IsButtonLike() && k == "imagedest") {
      Rect r = RectOf(file, n, a);
      if (r.Empty()) Fail(file, n, k, "empty rectangle");
      c.SetImageDest(r);
    } else if (c.IsButtonLike() && k == "hottextcolor") {
      c.SetHotTextColor(ColorOf(file, n, a));
    } else if (c.IsButtonLike() && k == "pushedtextcolor") {
      c.SetPushedTextColor(ColorOf(file, n, a));
    } else if (c.IsCheckable() && k == "selectedimage") {
      c.SetStateImage(Control::ImageState::kSelected, Picture(file, n, a));
    } else if (c.IsCheckable() && k == "selectedhotimage") {
      c.SetStateImage(Control::ImageState::kSelectedHot, Picture(file, n, a));
    } else if (c.IsCheckable() && k == "selected") {
      c.Selected(Bool(file, n, a), false);
    } else if (kind == ControlKind::kOption && k == "group") {
      c.SetGroup(a.value);
    } else if (kind == ControlKind::kProgress && k == "min") {
      // min and max each keep the control's current other bound, read through Min() and Max(), and
      // accept any integer down to Int's default floor of -100000.
      c.SetRange(Int(file, n, a), c.Max());
    } else if (kind == ControlKind::kProgress && k == "max") {
      c.SetRange(c.Min(), Int(file, n, a));
    } else if (kind == ControlKind::kProgress && k == "value") {
      c.SetValue(Int(file, n, a));
    } else if (kind == ControlKind::kProgress && k == "foreimage") {
      c.SetForeImage(Picture(file, n, a));
    } else if (kind == ControlKind::kEdit && k == "readonly") {
      c.SetReadOnly(Bool(file, n, a));
    } else if (kind == ControlKind::kEdit && k == "maxchar") {
      c.SetMaxChar(Int(file, n, a, 1));
    } else {
      // Returning false lets LoadControl report the attribute as unknown, naming this element and
      // attribute.
      return false;
    }
    return true;
  }

  const SkinArchive& archive_;
  SkinDocument& doc_;
  std::vector<std::string> files_;  // the include chain, top file first
  // Every control name used so far in the load, to keep names unique.
  std::set<std::string> names_;
};

}  // namespace

// Parses into a local document and moves it into `out` only on success. A SkinError gives its own
// message; other standard exceptions are prefixed with the top file's name as passed.
bool LoadSkinDocument(const SkinArchive& archive, const std::string& topFile, SkinDocument& out, std::string* error) {
  SkinDocument doc;
  try {
    Loader loader(archive, doc);
    // The top name is normalised so it matches the archive's keys and the include chain.
    loader.LoadTop(SkinArchive::Normalise(topFile));
  } catch (const SkinError& e) {
    if (error) *error = e.message;
    return false;
  } catch (const std::exception& e) {
    if (error) *error = topFile + ": " + e.what();
    return false;
  }
  out = std::move(doc);
  return true;
}

}  // namespace ui
}  // namespace zk
