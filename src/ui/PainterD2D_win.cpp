/*
 * Implements the Windows painter: Painter walks a window's control tree and draws each control's
 * background, pictures, progress fill, text, border and focus cue onto a Direct2D render target,
 * with children clipped inside their parent. Text goes through BuildLayout, which turns the
 * control's font and markup runs into a DirectWrite layout and then lets FontFinder swap in
 * installed families for missing ones and for characters they cannot draw. The DirectWrite and
 * Direct2D factories and the font finder are process-wide statics made on first use. Off-screen
 * renders wrap the same painter around a WIC bitmap render target and copy its premultiplied
 * pixels out as straight 0xAARRGGBB. The PNG helpers encode and decode those pixels through WIC.
 */
#include "ui/PainterD2D.h"

#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/TextConvert.h"
#include "ui/ComThread_win.h"
#include "log/Log.h"
#include "ui/ImageCache.h"
#include "ui/Markup.h"

namespace zk {
namespace ui {

namespace {

using Microsoft::WRL::ComPtr;

// Formats an HRESULT as eight hex digits for error texts, e.g. E_FAIL becomes 0x80004005; the cast
// keeps the 32-bit pattern for %lx.
std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

IDWriteFactory* SharedDWriteFactory() {
  // Made on the first call; the static's initialiser runs once even with concurrent callers. A
  // failure is cached as null and never retried, and the factory is never released.
  static IDWriteFactory* factory = [] {
    IDWriteFactory* f = nullptr;
    if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(&f)))) {
      LOG_INFO("DirectWrite is not available: no text can be drawn");
      return static_cast<IDWriteFactory*>(nullptr);
    }
    return f;
  }();
  return factory;
}

// Color is 0xAARRGGBB and each byte is scaled to 0..1, so 0x80FF0000 gives red 1.0, green and blue
// 0, and alpha 128/255 ≈ 0.502.
D2D1_COLOR_F ColorOf(Color c) {
  return D2D1::ColorF(((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f,
                      ((c >> 24) & 0xFF) / 255.0f);
}

D2D1_RECT_F RectF(double x, double y, double w, double h) {
  // Converts an x, y, width, height box to Direct2D's left, top, right, bottom form.
  return D2D1::RectF(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w), static_cast<float>(y + h));
}

// ---- fonts

// Families tried, in order, when a skin's family is missing or lacks a character: the desktop's
// own, then those the setup installs (the Linux painter's Noto Sans and DejaVu Sans first, so that
// renders under Wine look like the Linux ones; Arabic in Noto, Chinese in WenQuanYi).
const wchar_t* const kFallbackFamilies[] = {
    L"Segoe UI", L"Noto Sans", L"DejaVu Sans", L"Tahoma", L"Arial", L"Liberation Sans", L"Noto Sans Arabic",
    L"Noto Naskh Arabic", L"Noto Kufi Arabic", L"DejaVu Sans Mono", L"Microsoft YaHei", L"WenQuanYi Micro Hei",
    L"WenQuanYi Zen Hei", L"Noto Sans CJK SC", L"SimSun", L"Droid Sans Fallback"};

// The installed families and which characters they hold, looked up once per family and character.
// Window thread (or the off-screen tool's thread); guarded anyway since renders may run on workers.
class FontFinder {
 public:
  // The installed family for a skin's family: the family itself when installed, else the first
  // installed fallback. Empty only when no family at all is installed.
  std::wstring Resolve(const std::wstring& wanted) {
    // Every public entry takes the one mutex, so the maps and the lazily loaded collection can be
    // shared between threads; the private helpers assume it is held.
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a font collection the wanted name is handed back uncached, so a later call tries to
    // load again.
    if (!Load()) return wanted;
    auto known = resolved_.find(wanted);
    if (known != resolved_.end()) return known->second;
    std::wstring result;
    if (FamilyIndex(wanted) >= 0) {
      result = wanted;
    } else {
      for (const wchar_t* f : kFallbackFamilies) {
        if (FamilyIndex(f) >= 0) {
          result = f;
          break;
        }
      }
      // Reached when no fallback is installed: the collection's first family, or empty when the
      // collection holds none.
      if (result.empty()) result = FirstFamilyName();
      LOG_INFO("font family \"%s\" is not installed: drawing with \"%s\"", WideToUtf8(wanted).c_str(),
               WideToUtf8(result).c_str());
    }
    // Hits and substitutions are both cached, so the log line appears once per missing family.
    resolved_[wanted] = result;
    return result;
  }

  // True when `family` draws `ch` (a missing family draws nothing).
  bool Has(const std::wstring& family, UINT32 ch) {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasLocked(family, ch);
  }

  // A family that draws `ch`: the fallbacks first, then any installed family. Empty for none.
  std::wstring FamilyFor(UINT32 ch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Load()) return L"";
    auto known = byChar_.find(ch);
    // Results are cached per code point, empty ones included, so a character that no family draws
    // is searched for only once.
    if (known != byChar_.end()) return known->second;
    std::wstring found;
    for (const wchar_t* f : kFallbackFamilies) {
      if (HasLocked(f, ch)) {
        found = f;
        break;
      }
    }
    if (found.empty()) {
      // Last resort: every installed family in collection order, skipping those whose name cannot
      // be read.
      UINT32 n = collection_->GetFontFamilyCount();
      for (UINT32 i = 0; i < n && found.empty(); ++i) {
        std::wstring name = NameOf(i);
        if (!name.empty() && HasLocked(name, ch)) found = name;
      }
    }
    byChar_[ch] = found;
    return found;
  }

 private:
  bool Load() {
    // Once the collection is fetched it is kept; after a failure it stays null and each call
    // retries.
    if (collection_) return true;
    IDWriteFactory* dw = SharedDWriteFactory();
    // FALSE: the collection is not rechecked for fonts installed after it was made.
    return dw && SUCCEEDED(dw->GetSystemFontCollection(&collection_, FALSE)) && collection_;
  }
  int FamilyIndex(const std::wstring& name) {
    UINT32 index = 0;
    BOOL exists = FALSE;
    // -1 when the lookup fails or the family is not installed.
    if (FAILED(collection_->FindFamilyName(name.c_str(), &index, &exists)) || !exists) return -1;
    return static_cast<int>(index);
  }
  std::wstring NameOf(UINT32 index) {
    ComPtr<IDWriteFontFamily> family;
    ComPtr<IDWriteLocalizedStrings> names;
    // Takes the family's first localized name (index 0); any failure yields an empty name, which
    // callers skip.
    if (FAILED(collection_->GetFontFamily(index, &family)) || FAILED(family->GetFamilyNames(&names))) return L"";
    UINT32 length = 0;
    if (FAILED(names->GetStringLength(0, &length))) return L"";
    // GetString needs room for the terminating null, hence length + 1 before trimming back to
    // length.
    std::wstring name(length + 1, L'\0');
    if (FAILED(names->GetString(0, &name[0], length + 1))) return L"";
    name.resize(length);
    return name;
  }
  std::wstring FirstFamilyName() { return collection_->GetFontFamilyCount() ? NameOf(0) : L""; }
  bool HasLocked(const std::wstring& family, UINT32 ch) {
    if (!Load()) return false;
    // operator[] makes an entry on first sight, so each family is looked up once; a missing family
    // keeps looked set with a null font and answers false from then on.
    auto& font = fonts_[family];
    if (!font.looked) {
      font.looked = true;
      int index = FamilyIndex(family);
      ComPtr<IDWriteFontFamily> fam;
      if (index >= 0 && SUCCEEDED(collection_->GetFontFamily(static_cast<UINT32>(index), &fam))) {
        // Coverage is judged on the normal-weight, normal-style face only, whatever weight or
        // style the text is drawn in.
        fam->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                  &font.font);
      }
    }
    BOOL has = FALSE;
    // A failed HasCharacter counts as not drawing the character.
    return font.font && SUCCEEDED(font.font->HasCharacter(ch, &has)) && has;
  }

  // One cache entry per family name: whether it has been looked up, and its face when installed.
  struct Font {
    bool looked = false;
    ComPtr<IDWriteFont> font;
  };
  std::mutex mutex_;
  ComPtr<IDWriteFontCollection> collection_;
  std::map<std::wstring, std::wstring> resolved_;
  std::map<std::wstring, Font> fonts_;
  std::map<UINT32, std::wstring> byChar_;
};

// The one finder for the process, so every layout shares its caches.
FontFinder& Fonts() {
  static FontFinder finder;
  return finder;
}

// The skin's family names of another desktop's weights ("Segoe UI Semibold") to a family and weight.
std::wstring SkinFamily(const std::string& skinName, DWRITE_FONT_WEIGHT* weight) {
  *weight = DWRITE_FONT_WEIGHT_NORMAL;
  // An empty skin name means Segoe UI. "Segoe UI Bold" becomes family "Segoe UI" with a bold
  // weight; any other name passes through with normal weight.
  std::string name = skinName.empty() ? "Segoe UI" : skinName;
  if (name == "Segoe UI Semibold") {
    *weight = DWRITE_FONT_WEIGHT_SEMI_BOLD;
    name = "Segoe UI";
  } else if (name == "Segoe UI Bold") {
    *weight = DWRITE_FONT_WEIGHT_BOLD;
    name = "Segoe UI";
  }
  return Utf8ToWide(name);
}

// Falls back from the control's font id to the window's default font, then to Segoe UI at size 12
// when neither is defined.
FontSpec FontOf(const WindowAttrs& attrs, int fontId) {
  auto it = attrs.fonts.find(fontId);
  if (it == attrs.fonts.end()) it = attrs.fonts.find(attrs.defaultFont);
  if (it != attrs.fonts.end()) return it->second;
  FontSpec f;
  f.name = "Segoe UI";
  f.size = 12;
  return f;
}

// ---- text

struct TextRunRange {
  // Offset and length in UTF-16 code units, as DirectWrite counts them.
  UINT32 start, length;
  // Points into the runs vector given to WideRuns, so it is valid only while that vector lives
  // unchanged.
  const TextRun* run;
};

// UTF-16 text of the runs and each run's range in it.
std::wstring WideRuns(const std::vector<TextRun>& runs, std::vector<TextRunRange>& ranges) {
  std::wstring text;
  for (const TextRun& r : runs) {
    std::wstring w = Utf8ToWide(r.text);
    // Each range starts where the text so far ends: runs "ab" and "c" give {0,2} and {2,1}.
    ranges.push_back({static_cast<UINT32>(text.size()), static_cast<UINT32>(w.size()), &r});
    text += w;
  }
  return text;
}

// The layout, the UTF-16 text it was made from and the font spec used; DrawText reads the text and
// spec to size and place the caret.
struct BuiltLayout {
  ComPtr<IDWriteTextLayout> layout;
  std::wstring text;
  FontSpec spec;
};

// Sets, for each stretch of characters the layout's family cannot draw, a family that can.
void ApplyFallback(IDWriteTextLayout* layout, const std::wstring& family, const std::wstring& text) {
  // Walks the text by code point and tracks the family wanted for the current stretch, where empty
  // means the layout's own family; each change closes a stretch. E.g. with family F lacking
  // Arabic, for 'a', an Arabic letter, ' ', 'b': a wants empty, the letter wants the found family
  // G, the space keeps G, and b wants empty, so G is set on [1,3).
  FontFinder& fonts = Fonts();
  std::wstring current;
  UINT32 start = 0;
  auto flush = [&](UINT32 end) {
    // Only stretches with a substitute family are set; stretches the layout's family draws are
    // left alone.
    if (!current.empty() && end > start) layout->SetFontFamilyName(current.c_str(), {start, end - start});
  };
  for (UINT32 i = 0; i < text.size();) {
    UINT32 ch = text[i];
    UINT32 width = 1;
    // A high surrogate followed by a low one is combined into one code point, e.g. D83D DE00 gives
    // 0x1F600; an unpaired surrogate is looked up as itself.
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ch = 0x10000 + ((ch - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      width = 2;
    }
    std::wstring want;
    // Spaces, controls and joiners take the neighbours' font.
    const bool neutral = ch <= 0x20 || (ch >= 0x200B && ch <= 0x200F) || ch == 0x00A0;
    // When no family draws the character, FamilyFor returns empty and the character stays in the
    // layout's family.
    if (!neutral && !fonts.Has(family, ch)) want = fonts.FamilyFor(ch);
    // Neutral characters join the current stretch, so a space between two substituted characters
    // does not split their run.
    if (neutral) want = current;
    if (want != current) {
      flush(i);
      current = want;
      start = i;
    }
    i += width;
  }
  // Closes the last stretch at the end of the text.
  flush(static_cast<UINT32>(text.size()));
}

// A DirectWrite layout of `text` in the control's font, direction and markup, `maxWidth` wide.
// Colour runs carry their brush as the drawing effect (made on `target`, when given).
bool BuildLayout(const SkinWindow& w, ID2D1RenderTarget* target, const Control& c, const std::string& text,
                 float maxWidth, BuiltLayout& out) {
  // Without DirectWrite this fails, so callers draw nothing and measure zero.
  IDWriteFactory* dw = SharedDWriteFactory();
  if (!dw) return false;
  const WindowAttrs& attrs = w.Attrs();
  out.spec = FontOf(attrs, c.Font());
  DWRITE_FONT_WEIGHT weight;
  // The skin's family is mapped to an installed one before the format is made; a bold spec then
  // overrides the weight taken from the name.
  std::wstring family = Fonts().Resolve(SkinFamily(out.spec.name, &weight));
  if (out.spec.bold) weight = DWRITE_FONT_WEIGHT_BOLD;
  std::vector<TextRun> runs;
  // Markup is parsed only for controls that show it; otherwise the whole text is one plain run and
  // tags appear literally.
  if (c.ShowHtml()) {
    runs = ParseMarkup(text);
  } else {
    TextRun r;
    r.text = text;
    runs.push_back(r);
  }
  std::vector<TextRunRange> ranges;
  out.text = WideRuns(runs, ranges);
  ComPtr<IDWriteTextFormat> format;
  if (FAILED(dw->CreateTextFormat(family.c_str(), nullptr, weight,
                                  out.spec.italic ? DWRITE_FONT_STYLE_ITALIC : DWRITE_FONT_STYLE_NORMAL,
                                  DWRITE_FONT_STRETCH_NORMAL, static_cast<float>(out.spec.size), L"", &format))) {
    return false;
  }
  // The reading direction follows the window's right-to-left flag for every control.
  format->SetReadingDirection(attrs.rtl ? DWRITE_READING_DIRECTION_RIGHT_TO_LEFT : DWRITE_READING_DIRECTION_LEFT_TO_RIGHT);
  if (FAILED(dw->CreateTextLayout(out.text.c_str(), static_cast<UINT32>(out.text.size()), format.Get(),
                                  std::max(maxWidth, 0.0f), 100000.0f, &out.layout))) {
    return false;
  }
  IDWriteTextLayout* layout = out.layout.Get();
  const UINT32 all = static_cast<UINT32>(out.text.size());
  // The spec's underline covers all the text; runs can add underline but never remove it.
  if (out.spec.underline) layout->SetUnderline(TRUE, {0, all});
  for (const TextRunRange& r : ranges) {
    DWRITE_TEXT_RANGE range{r.start, r.length};
    if (r.run->bold) layout->SetFontWeight(DWRITE_FONT_WEIGHT_BOLD, range);
    if (r.run->italic) layout->SetFontStyle(DWRITE_FONT_STYLE_ITALIC, range);
    if (r.run->underline) layout->SetUnderline(TRUE, range);
    // Brushes need a render target, so colour runs are skipped when measuring; colour does not
    // change the size. The layout holds its own reference to each brush, so the local one can go.
    if (r.run->color && target) {
      ComPtr<ID2D1SolidColorBrush> brush;
      if (SUCCEEDED(target->CreateSolidColorBrush(ColorOf(r.run->color), &brush))) {
        layout->SetDrawingEffect(brush.Get(), range);
      }
    }
  }
  // Runs last, after the run formatting, so the substitute families override the family only for
  // uncovered characters.
  ApplyFallback(layout, family, out.text);
  return true;
}

// Geometries and stroke styles must come from the target's own factory, so this asks the target
// rather than using SharedD2DFactory.
ID2D1Factory* FactoryOf(ID2D1RenderTarget* target) {
  ID2D1Factory* f = nullptr;
  target->GetFactory(&f);
  if (f) f->Release();  // the target keeps it alive
  return f;
}

class Painter {
 public:
  // The scale is the target's DPI over 96 (144 DPI gives 1.5) and picks picture sizes. The single
  // brush is made here; if that fails, Paint treats the target as lost.
  Painter(SkinWindow& w, ID2D1RenderTarget* t) : w_(w), t_(t) {
    FLOAT dx = 96, dy = 96;
    t_->GetDpi(&dx, &dy);
    scale_ = dx / 96.0;
    t_->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &brush_);
  }

  void Paint() {
    // Layout runs before the brush check, so positions are current even when nothing can be drawn.
    w_.Layout();
    if (!brush_) return;  // the target is lost (the host makes it again and repaints)
    t_->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    t_->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    // Identity transform: control positions are used directly as DIPs and the target's DPI does
    // the scaling.
    t_->SetTransform(D2D1::Matrix3x2F::Identity());
    Size client = w_.ClientSize();
    // The client area is cleared to opaque white before the tree is drawn.
    Fill(RectF(0, 0, client.cx, client.cy), 0xFFFFFFFFu);
    if (w_.Root()) PaintControl(*w_.Root());
  }

 private:
  // One brush is recoloured for every draw, so its colour holds only until the next Brush or Fill
  // call; each result is used at once.
  ID2D1SolidColorBrush* Brush(Color c) {
    brush_->SetColor(ColorOf(c));
    return brush_.Get();
  }
  void Fill(const D2D1_RECT_F& r, Color c) {
    if (brush_) t_->FillRectangle(r, Brush(c));
  }

  // A clip to the rectangle, or to the rounded rectangle when the control has round corners.
  class Clip {
   public:
    // Radii are clamped to half the width and height, e.g. a round of 20 on a 30-high box becomes
    // 15. If the geometry or layer cannot be made, a plain rectangle clip is used and layer_ stays
    // empty, which tells the destructor which pop to use.
    Clip(ID2D1RenderTarget* t, const D2D1_RECT_F& r, Size round) : t_(t) {
      if (round.cx > 0 && round.cy > 0) {
        ID2D1Factory* f = FactoryOf(t);
        ComPtr<ID2D1RoundedRectangleGeometry> g;
        float w = r.right - r.left, h = r.bottom - r.top;
        D2D1_ROUNDED_RECT rr{r, std::min<float>(round.cx, w / 2), std::min<float>(round.cy, h / 2)};
        if (f && SUCCEEDED(f->CreateRoundedRectangleGeometry(rr, &g)) && SUCCEEDED(t->CreateLayer(&layer_))) {
          t->PushLayer(D2D1::LayerParameters(D2D1::InfiniteRect(), g.Get()), layer_.Get());
          return;
        }
        layer_.Reset();
      }
      // Aliased, so the clip edge falls on whole pixels without a soft edge.
      t->PushAxisAlignedClip(r, D2D1_ANTIALIAS_MODE_ALIASED);
    }
    // Pops in reverse order of pushes, because each Clip lives in a scope nested inside the
    // previous one.
    ~Clip() {
      if (layer_) {
        t_->PopLayer();
      } else {
        t_->PopAxisAlignedClip();
      }
    }
    Clip(const Clip&) = delete;
    Clip& operator=(const Clip&) = delete;

   private:
    ID2D1RenderTarget* t_;
    ComPtr<ID2D1Layer> layer_;
  };

  // Makes a Direct2D bitmap from the WIC picture on each call and stretches the whole picture over
  // the rectangle with linear filtering; an empty rectangle, failed conversion or zero-size
  // picture draws nothing.
  void DrawPicture(IWICBitmap* img, const Rect& r) {
    if (!img || r.Empty()) return;
    ComPtr<ID2D1Bitmap> bitmap;
    if (FAILED(t_->CreateBitmapFromWicBitmap(img, nullptr, &bitmap))) return;
    D2D1_SIZE_U px = bitmap->GetPixelSize();
    if (px.width == 0 || px.height == 0) return;
    t_->DrawBitmap(bitmap.Get(), RectF(r.left, r.top, r.Width(), r.Height()), 1.0f,
                   D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                   D2D1::RectF(0, 0, static_cast<float>(px.width), static_cast<float>(px.height)));
  }

  // Priority: disabled, then selected (the hot variant when hovered), pushed, hot, normal; a state
  // with no picture falls through. Pushed counts only while the pointer is still over the control.
  // E.g. a checked, hovered checkbox with no selected-hot picture shows its selected picture.
  std::string StateImageOf(const Control& c) {
    using S = Control::ImageState;
    auto img = [&](S s) -> const std::string& { return c.StateImage(s); };
    const bool enabled = c.IsEnabledInTree();
    const bool hot = w_.Hot() == &c;
    const bool pushed = w_.Pushed() == &c && hot;
    if (!enabled && !img(S::kDisabled).empty()) return img(S::kDisabled);
    if (c.IsCheckable() && c.IsSelected()) {
      if (enabled && hot && !img(S::kSelectedHot).empty()) return img(S::kSelectedHot);
      if (!img(S::kSelected).empty()) return img(S::kSelected);
    }
    if (enabled && pushed && !img(S::kPushed).empty()) return img(S::kPushed);
    if (enabled && (hot || pushed) && !img(S::kHot).empty()) return img(S::kHot);
    return img(S::kNormal);
  }

  // A colour of zero means unset and falls through to the next; the disabled colour is returned as
  // it is.
  Color TextColorOf(const Control& c) {
    if (!c.IsEnabledInTree()) return c.DisabledTextColor();
    const bool hot = w_.Hot() == &c;
    if (w_.Pushed() == &c && hot && c.PushedTextColor()) return c.PushedTextColor();
    if (hot && c.HotTextColor()) return c.HotTextColor();
    return c.TextColor();
  }

  // With empty text only the caret is drawn, so an empty box that has no caret draws nothing.
  void DrawText(const Control& c, const Rect& box, const std::string& text, Color color, bool caret) {
    if (box.Empty() || (text.empty() && !caret)) return;
    const bool rtl = w_.Attrs().rtl;
    BuiltLayout built;
    if (!BuildLayout(w_, t_, c, text, static_cast<float>(box.Width()), built)) return;
    IDWriteTextLayout* layout = built.layout.Get();
    // Only plain text controls wrap; all others stay on one line and may be trimmed with an
    // ellipsis at the box edge.
    const bool wrap = c.Kind() == ControlKind::kText;
    layout->SetWordWrapping(wrap ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
    if (!wrap && c.Ellipsis()) {
      IDWriteFactory* dw = SharedDWriteFactory();
      ComPtr<IDWriteInlineObject> sign;
      if (SUCCEEDED(dw->CreateEllipsisTrimmingSign(layout, &sign))) {
        DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
        layout->SetTrimming(&trimming, sign.Get());
      }
    }
    // The reading direction flips leading and trailing; the skin's left and right are the screen's.
    DWRITE_TEXT_ALIGNMENT align = DWRITE_TEXT_ALIGNMENT_CENTER;
    // In a right-to-left window, leading is the right edge, so the skin's left maps to trailing.
    if (c.TextAlign() == Align::kLeft) align = rtl ? DWRITE_TEXT_ALIGNMENT_TRAILING : DWRITE_TEXT_ALIGNMENT_LEADING;
    if (c.TextAlign() == Align::kRight) align = rtl ? DWRITE_TEXT_ALIGNMENT_LEADING : DWRITE_TEXT_ALIGNMENT_TRAILING;
    layout->SetTextAlignment(align);
    DWRITE_TEXT_METRICS m{};
    // The metrics give the laid-out height for vertical alignment and the left offset and width
    // for the caret.
    layout->GetMetrics(&m);
    double th = m.height;
    // Empty text has no height, so the caret takes the font size plus a third: 16 for size 12.
    if (text.empty()) th = built.spec.size + built.spec.size / 3;
    double y = box.top;
    if (c.TextVAlign() == VAlign::kCenter) y = box.top + (box.Height() - th) / 2.0;
    if (c.TextVAlign() == VAlign::kBottom) y = box.bottom - th;
    // Rounded so text starts on a whole logical pixel: box top 10, height 30 and text height 17
    // centre at 16.5, drawn at 17.
    y = std::round(y);

    // The clip plus D2D1_DRAW_TEXT_OPTIONS_CLIP keep text that overflows the box, such as extra
    // wrapped lines, off the neighbouring controls.
    Clip clip(t_, RectF(box.left, box.top, box.Width(), box.Height()), Size{});
    t_->DrawTextLayout(D2D1::Point2F(static_cast<float>(box.left), static_cast<float>(y)), layout, Brush(color),
                       D2D1_DRAW_TEXT_OPTIONS_CLIP);
    if (caret) {
      // The caret stands after the last character: typing always appends.
      double left = box.left + m.left;
      // With text, the caret goes just past the laid-out text: right of it left to right, one
      // pixel left of its left edge right to left. With no text it sits at the box's start edge.
      double cx = built.text.empty() ? (rtl ? box.right - 1 : box.left) : (rtl ? left - 1 : left + m.width);
      Fill(RectF(std::round(cx), y, 1, th), color);
    }
  }

  // Everything, children included, is clipped to the control's rectangle until this returns, so
  // children never draw outside their parent. Back to front: background colour, background
  // picture, state picture, progress fill, text, border or focus frame, children.
  void PaintControl(Control& c) {
    if (!c.IsVisible()) return;
    const Rect r = c.GetPos();
    if (r.Empty()) return;
    const D2D1_RECT_F rf = RectF(r.left, r.top, r.Width(), r.Height());
    Clip clip(t_, rf, Size{});
    const Size round = c.Round();

    if (c.BkColor()) {
      if (round.cx > 0 && round.cy > 0) {
        t_->FillRoundedRectangle(D2D1::RoundedRect(rf, std::min<float>(round.cx, r.Width() / 2.0f),
                                                   std::min<float>(round.cy, r.Height() / 2.0f)),
                                 Brush(c.BkColor()));
      } else {
        Fill(rf, c.BkColor());
      }
    }
    // Pictures are clipped again to the rounded corners; the inner Clip pops when the lambda
    // returns.
    auto picture = [&](const std::string& name, const Rect& where) {
      if (name.empty()) return;
      Clip corners(t_, rf, round);
      DrawPicture(w_.Images().Get(name, scale_), where);
    };
    picture(c.BkImage(), r);
    if (c.IsButtonLike()) {
      const Rect& d = c.ImageDest();
      // The image destination is relative to the control's top-left; an empty one means the whole
      // control.
      picture(StateImageOf(c),
              d.Empty() ? r : Rect{r.left + d.left, r.top + d.top, r.left + d.right, r.top + d.bottom});
    }
    if (c.Kind() == ControlKind::kProgress) {
      const int span = c.Max() - c.Min();
      // Width times the value's share of the range, computed in 64 bits: width 200, range 0..50
      // and value 20 give 80. An empty or inverted range fills nothing.
      const int filled = span > 0 ? static_cast<int>(static_cast<long long>(r.Width()) * (c.Value() - c.Min()) / span) : 0;
      if (filled > 0 && !c.ForeImage().empty()) picture(c.ForeImage(), Rect{r.left, r.top, r.left + filled, r.bottom});
    }
    if (c.HasText()) {
      // A caret is shown only in the focused edit control that accepts typing.
      const bool caret = c.Kind() == ControlKind::kEdit && w_.Focused() == &c && !c.IsReadOnly();
      DrawText(c, r.Deflate(c.Inset()), c.GetText(), TextColorOf(c), caret);
    }

    const bool focused = w_.Focused() == &c;
    Color border = focused && c.FocusBorderColor() ? c.FocusBorderColor() : c.BorderColor();
    int bs = c.BorderSize();
    // A focus colour with no border width still draws a one-pixel frame while focused.
    if (bs == 0 && focused && c.FocusBorderColor()) bs = 1;
    if (border && bs > 0) {
      double half = bs / 2.0;
      // Inset by half the stroke, so the stroke, centred on its edges, stays inside the control:
      // bs 2 insets by 1 on each side and shrinks the box by 2.
      D2D1_RECT_F b = RectF(r.left + half, r.top + half, r.Width() - bs, r.Height() - bs);
      if (round.cx > 0 && round.cy > 0) {
        float w = b.right - b.left, h = b.bottom - b.top;
        t_->DrawRoundedRectangle(D2D1::RoundedRect(b, std::min<float>(round.cx, w / 2), std::min<float>(round.cy, h / 2)),
                                 Brush(border), static_cast<float>(bs));
      } else {
        t_->DrawRectangle(b, Brush(border), static_cast<float>(bs));
      }
    } else if (focused && c.IsButtonLike()) {
      // Keyboard focus cue for controls that have no focus colour of their own: a dotted frame.
      ID2D1Factory* f = FactoryOf(t_);
      ComPtr<ID2D1StrokeStyle> dots;
      const float dash[] = {1.0f, 1.0f};
      if (f && SUCCEEDED(f->CreateStrokeStyle(D2D1::StrokeStyleProperties(D2D1_CAP_STYLE_FLAT, D2D1_CAP_STYLE_FLAT,
                                                                          D2D1_CAP_STYLE_FLAT, D2D1_LINE_JOIN_MITER,
                                                                          10.0f, D2D1_DASH_STYLE_CUSTOM, 0.0f),
                                              dash, 2, &dots))) {
        // One-on, one-off dashes, inset 1.5, so the one-pixel line covers exactly the pixels one
        // in from each edge.
        t_->DrawRectangle(RectF(r.left + 1.5, r.top + 1.5, r.Width() - 3, r.Height() - 3), Brush(0xFF606060u), 1.0f,
                          dots.Get());
      }
    }

    // Non-floating children first and floating ones second, so floating children paint over their
    // siblings.
    for (auto& child : c.Children()) {
      if (!child->IsFloat()) PaintControl(*child);
    }
    for (auto& child : c.Children()) {
      if (child->IsFloat()) PaintControl(*child);
    }
  }

  SkinWindow& w_;
  ID2D1RenderTarget* t_;
  double scale_ = 1;
  ComPtr<ID2D1SolidColorBrush> brush_;
};


// Makes a new factory on each call. When COM cannot be readied on this thread or WIC cannot be
// created, the result is null and error gets the HRESULT.
ComPtr<IWICImagingFactory> WicFactory(std::string* error) {
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = EnsureComOnThisThread() ? CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_PPV_ARGS(&factory))
                           : E_FAIL;
  if (FAILED(hr) && error) *error = "WIC is not available (" + HresultText(hr) + ")";
  return factory;
}

// Copies a 32bpp BGRA (straight or premultiplied) bitmap source into `out` as straight 0xAARRGGBB.
bool CopyPixels(IWICBitmapSource* source, bool premultiplied, RenderedImage& out, std::string* error) {
  UINT w = 0, h = 0;
  source->GetSize(&w, &h);
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  // The buffer is sized first and WIC writes rows of width × 4 bytes straight into it; on
  // little-endian Windows, BGRA bytes read as 0xAARRGGBB words.
  out.pixels.assign(static_cast<std::size_t>(w) * h, 0);
  HRESULT hr = source->CopyPixels(nullptr, w * 4, static_cast<UINT>(out.pixels.size() * 4),
                                  reinterpret_cast<BYTE*>(out.pixels.data()));
  if (FAILED(hr)) {
    if (error) *error = "cannot read the pixels (" + HresultText(hr) + ")";
    return false;
  }
  // Undoes premultiplication with rounding, capped at 255; alpha 0 and 255 are left alone. E.g.
  // alpha 128 with stored 64 gives (64·255+64)/128 = 128.
  if (premultiplied) {
    for (std::uint32_t& p : out.pixels) {
      unsigned a = p >> 24;
      if (a == 0 || a == 255) continue;
      auto un = [&](unsigned v) { return std::min(255u, (v * 255 + a / 2) / a); };
      p = a << 24 | un((p >> 16) & 0xFF) << 16 | un((p >> 8) & 0xFF) << 8 | un(p & 0xFF);
    }
  }
  return true;
}

}  // namespace

ID2D1Factory* SharedD2DFactory() {
  // Multi-threaded, so one factory serves the host's window targets and off-screen renders on
  // other threads; made once, a failure is cached as null, and it is never released.
  static ID2D1Factory* factory = [] {
    ID2D1Factory* f = nullptr;
    D2D1_FACTORY_OPTIONS options{};
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof(ID2D1Factory), &options,
                                 reinterpret_cast<void**>(&f)))) {
      LOG_INFO("Direct2D is not available: the window cannot be painted");
      return static_cast<ID2D1Factory*>(nullptr);
    }
    return f;
  }();
  return factory;
}

void PaintWindow(SkinWindow& window, ID2D1RenderTarget* target) {
  // A null target draws nothing; a fresh Painter is made for each paint, so nothing is kept
  // between frames.
  if (!target) return;
  Painter(window, target).Paint();
}

Size MeasureText(const SkinWindow& window, const Control& control, const std::string& text) {
  BuiltLayout built;
  // Laid out without a target at an effectively unlimited width, then forced to one line. Sizes
  // round up and count trailing spaces: 37.2 by 15.1 gives 38 by 16. Zero size when the layout
  // cannot be built.
  if (!BuildLayout(window, nullptr, control, text, 100000.0f, built)) return Size{};
  built.layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
  DWRITE_TEXT_METRICS m{};
  built.layout->GetMetrics(&m);
  return Size{static_cast<int>(std::ceil(m.widthIncludingTrailingWhitespace)), static_cast<int>(std::ceil(m.height))};
}

bool RenderWindow(SkinWindow& window, double scale, RenderedImage& out, std::string* error) {
  auto fail = [&](const std::string& what, HRESULT hr) {
    if (error) *error = what + " (" + HresultText(hr) + ")";
    return false;
  };
  // A non-positive scale renders at 1.
  if (scale <= 0) scale = 1;
  ComPtr<IWICImagingFactory> wic = WicFactory(error);
  if (!wic) return false;
  ID2D1Factory* d2d = SharedD2DFactory();
  if (!d2d) return fail("Direct2D is not available", E_FAIL);
  Size client = window.ClientSize();
  // The pixel size rounds up and is at least 1: a client of 301x200 at 1.5 gives 452x300.
  UINT w = static_cast<UINT>(std::max(1, static_cast<int>(std::ceil(client.cx * scale))));
  UINT h = static_cast<UINT>(std::max(1, static_cast<int>(std::ceil(client.cy * scale))));
  ComPtr<IWICBitmap> bitmap;
  HRESULT hr = wic->CreateBitmap(w, h, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap);
  if (FAILED(hr)) return fail("cannot make a bitmap of " + std::to_string(w) + "x" + std::to_string(h), hr);
  // The target's DPI is 96 times scale, so each logical pixel covers scale device pixels and
  // pictures are chosen for that scale.
  const float dpi = static_cast<float>(96.0 * scale);
  D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi,
      dpi);
  ComPtr<ID2D1RenderTarget> target;
  hr = d2d->CreateWicBitmapRenderTarget(bitmap.Get(), props, &target);
  if (FAILED(hr)) return fail("cannot draw into a bitmap", hr);
  target->BeginDraw();
  PaintWindow(window, target.Get());
  hr = target->EndDraw();
  if (FAILED(hr)) return fail("drawing failed", hr);
  // The render target is released before the bitmap's pixels are read.
  target.Reset();
  // The bitmap holds premultiplied BGRA, so the copy converts it to straight alpha.
  return CopyPixels(bitmap.Get(), true, out, error);
}

bool WritePng(const RenderedImage& image, const std::string& path, std::string* error) {
  auto fail = [&](HRESULT hr) {
    if (error) *error = path + ": cannot write the PNG file (" + HresultText(hr) + ")";
    return false;
  };
  ComPtr<IWICImagingFactory> wic = WicFactory(error);
  if (!wic) return false;
  // Rejects empty images, and pixel counts other than width times height, before the file is
  // touched.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    return fail(E_INVALIDARG);
  }
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  HRESULT hr = wic->CreateStream(&stream);
  // Each step runs only if every earlier one succeeded; the first failing HRESULT is the one
  // reported.
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(Utf8ToWide(path).c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  // SetPixelFormat may substitute the nearest format the encoder supports; anything but straight
  // BGRA is refused, because the pixels are written as they stand.
  if (SUCCEEDED(hr) && format != GUID_WICPixelFormat32bppBGRA) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    hr = frame->WritePixels(static_cast<UINT>(image.height), static_cast<UINT>(image.width) * 4,
                            static_cast<UINT>(image.pixels.size() * 4),
                            reinterpret_cast<BYTE*>(const_cast<std::uint32_t*>(image.pixels.data())));
  }
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  // True on success; otherwise fail sets error and yields false.
  return SUCCEEDED(hr) || fail(hr);
}

bool ReadPng(const std::string& path, RenderedImage& out, std::string* error) {
  auto fail = [&](HRESULT hr) {
    if (error) *error = path + ": cannot read the picture (" + HresultText(hr) + ")";
    return false;
  };
  ComPtr<IWICImagingFactory> wic = WicFactory(error);
  if (!wic) return false;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  HRESULT hr = wic->CreateDecoderFromFilename(Utf8ToWide(path).c_str(), nullptr, GENERIC_READ,
                                              WICDecodeMetadataCacheOnDemand, &decoder);
  // Only the first frame is read.
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = frame->GetSize(&w, &h);
  // Pictures wider or taller than kMaxPictureSide are refused before any pixels are decoded.
  if (SUCCEEDED(hr) && (w > kMaxPictureSide || h > kMaxPictureSide)) hr = E_INVALIDARG;
  if (SUCCEEDED(hr)) hr = wic->CreateFormatConverter(&converter);
  if (SUCCEEDED(hr)) {
    // Converted to straight 32bpp BGRA, so CopyPixels has nothing to unpremultiply.
    hr = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  if (FAILED(hr)) return fail(hr);
  return CopyPixels(converter.Get(), false, out, error);
}

bool RenderWindowToPng(SkinWindow& window, double scale, const std::string& path, std::string* error) {
  RenderedImage image;
  // The PNG is written only when the render succeeded; error holds whichever step failed.
  return RenderWindow(window, scale, image, error) && WritePng(image, path, error);
}

}  // namespace ui
}  // namespace zk
