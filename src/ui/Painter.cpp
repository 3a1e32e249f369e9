/*
 * Paints a laid-out control tree into Cairo, with Pango for text. PaintWindow lays the window out,
 * fills the client area white and hands the root to PaintControl. For each visible control,
 * clipped to its rectangle, PaintControl draws in order the background colour, background picture,
 * state picture, progress fill, text and border or focus cue. It then paints its flow children and
 * after them its floating ones. Text passes through BuildLayout (direction, font, markup
 * attributes) and DrawText (placement, caret). RenderWindow paints into an ARGB image at a device
 * scale, RenderWindowToPng writes that image to a file, and MeasureText sizes text on a 1x1
 * scratch surface.
 */
#include "ui/Painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "base/UniqueHandle.h"
#include "ui/Fonts.h"
#include "ui/ImageCache.h"
#include "ui/Markup.h"

namespace zk {
namespace ui {

namespace {

using LayoutPtr = UniqueHandle<PangoLayout*, FnDeleter<void(gpointer), &g_object_unref>>;
using FontDescPtr = UniqueHandle<PangoFontDescription*, FnDeleter<void(PangoFontDescription*), &pango_font_description_free>>;
using AttrListPtr = UniqueHandle<PangoAttrList*, FnDeleter<void(PangoAttrList*), &pango_attr_list_unref>>;

// Saves the Cairo state on construction and restores it on scope exit, so clips, transforms and
// dashes set in a scope are undone on every return path.
class CairoSave {
 public:
  explicit CairoSave(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~CairoSave() { cairo_restore(cr_); }
  CairoSave(const CairoSave&) = delete;
  CairoSave& operator=(const CairoSave&) = delete;

 private:
  cairo_t* cr_;
};

// Color is read as 0xAARRGGBB with alpha in the top byte: 0xFF606060 is opaque grey, and a colour
// with a zero top byte paints fully transparent.
void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

// Radii are clamped to half of each side, and a zero radius on either axis gives a plain
// rectangle. Each corner is a unit arc scaled to rx by ry, so corners are elliptic. Cairo keeps
// path points in device space, so restoring after each arc drops only the scale. Each arc's
// implicit line from the current point joins the edges.
void PathRect(cairo_t* cr, double x, double y, double w, double h, Size round) {
  double rx = std::min<double>(round.cx, w / 2), ry = std::min<double>(round.cy, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Starts a fresh sub-path so the first arc draws no line from an earlier current point.
  cairo_new_sub_path(cr);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, M_PI, 1.5 * M_PI);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 1.5 * M_PI, 2 * M_PI);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 0.5 * M_PI);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0.5 * M_PI, M_PI);
  cairo_restore(cr);
  cairo_close_path(cr);
}

// Stretches the picture to fill r exactly, without keeping its aspect ratio: 32x16 drawn into
// 64x64 scales by 2 and 4. PAD extension keeps the filtered edges from fading into transparency.
void DrawPicture(cairo_t* cr, cairo_surface_t* img, const Rect& r) {
  if (!img || r.Empty()) return;
  int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  if (w <= 0 || h <= 0) return;
  CairoSave guard(cr);
  cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  cairo_clip(cr);
  cairo_translate(cr, r.left, r.top);
  cairo_scale(cr, static_cast<double>(r.Width()) / w, static_cast<double>(r.Height()) / h);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
}

// Returns only the horizontal device scale of the target; RenderWindow sets both axes alike.
double ScaleOf(cairo_t* cr) {
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
  return sx;
}

// Precedence: disabled, then selected (its hot form when enabled and hot), pushed, hot, normal,
// with each state skipped when its image name is empty. Pushed counts only while the pointer is
// also over the control.
std::string StateImageOf(const SkinWindow& w, const Control& c) {
  using S = Control::ImageState;
  auto img = [&](S s) -> const std::string& { return c.StateImage(s); };
  const bool enabled = c.IsEnabledInTree();
  const bool hot = w.Hot() == &c;
  const bool pushed = w.Pushed() == &c && hot;
  if (!enabled && !img(S::kDisabled).empty()) return img(S::kDisabled);
  if (c.IsCheckable() && c.IsSelected()) {
    if (enabled && hot && !img(S::kSelectedHot).empty()) return img(S::kSelectedHot);
    if (!img(S::kSelected).empty()) return img(S::kSelected);
  }
  if (enabled && pushed && !img(S::kPushed).empty()) return img(S::kPushed);
  if (enabled && (hot || pushed) && !img(S::kHot).empty()) return img(S::kHot);
  return img(S::kNormal);
}

// A zero pushed or hot colour means unset and falls through; a disabled control always takes
// DisabledTextColor.
Color TextColorOf(const SkinWindow& w, const Control& c) {
  if (!c.IsEnabledInTree()) return c.DisabledTextColor();
  const bool hot = w.Hot() == &c;
  if (w.Pushed() == &c && hot && c.PushedTextColor()) return c.PushedTextColor();
  if (hot && c.HotTextColor()) return c.HotTextColor();
  return c.TextColor();
}

// Attribute ranges are byte offsets into the joined plain text, which is what Pango indexes.
// Channels are scaled by 257, so 0xFF becomes 65535. A zero colour adds no attribute and the
// source colour shows through. A link is drawn underlined only because ParseTag also sets
// underline.
AttrListPtr AttributesOf(const std::vector<TextRun>& runs, std::string& plain) {
  AttrListPtr list(pango_attr_list_new());
  plain.clear();
  for (const TextRun& r : runs) {
    guint start = static_cast<guint>(plain.size());
    plain += r.text;
    guint end = static_cast<guint>(plain.size());
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = end;
      pango_attr_list_insert(list.get(), a);
    };
    if (r.color) {
      add(pango_attr_foreground_new(static_cast<guint16>(((r.color >> 16) & 0xFF) * 257),
                                    static_cast<guint16>(((r.color >> 8) & 0xFF) * 257),
                                    static_cast<guint16>((r.color & 0xFF) * 257)));
      add(pango_attr_foreground_alpha_new(static_cast<guint16>(((r.color >> 24) & 0xFF) * 257)));
    }
    if (r.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    if (r.italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
    if (r.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  }
  return list;
}

// A Pango layout of `text` in the control's font, direction and markup; `plain` receives the text
// without markup.
LayoutPtr BuildLayout(const SkinWindow& w, cairo_t* cr, const Control& c, const std::string& text, std::string& plain,
                      FontSpec& spec) {
  const WindowAttrs& attrs = w.Attrs();
  LayoutPtr layout(pango_cairo_create_layout(cr));
  PangoContext* ctx = pango_layout_get_context(layout.get());
  // Direction follows the window, and automatic direction is turned off so the text's first strong
  // character cannot flip it.
  pango_context_set_base_dir(ctx, attrs.rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  // Needed after changing the context so the layout takes up the new base direction.
  pango_layout_context_changed(layout.get());
  pango_layout_set_auto_dir(layout.get(), FALSE);
  spec = FontOf(attrs, c.Font());
  FontDescPtr desc(NewFontDescription(spec));
  pango_layout_set_font_description(layout.get(), desc.get());
  plain = text;
  AttrListPtr attrList(pango_attr_list_new());
  // Without ShowHtml the text is shown as written, braces included.
  if (c.ShowHtml()) attrList = AttributesOf(ParseMarkup(text), plain);
  if (spec.underline) {
    PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    // Inserted before the markup attributes with its default whole-text range, so the font's
    // underline covers all of the text.
    pango_attr_list_insert_before(attrList.get(), u);
  }
  pango_layout_set_text(layout.get(), plain.data(), static_cast<int>(plain.size()));
  pango_layout_set_attributes(layout.get(), attrList.get());
  return layout;
}

void DrawText(SkinWindow& w, cairo_t* cr, const Control& c, const Rect& box, const std::string& text, Color color,
              bool caret) {
  if (box.Empty() || (text.empty() && !caret)) return;
  const WindowAttrs& attrs = w.Attrs();
  std::string plain;
  FontSpec spec;
  LayoutPtr layout = BuildLayout(w, cr, c, text, plain, spec);

  // Only kText controls wrap; every other control keeps newlines on one line through
  // single-paragraph mode.
  const bool wrap = c.Kind() == ControlKind::kText;
  const bool boxed = wrap || c.Ellipsis();  // Pango places the text inside the box width itself
  if (wrap) {
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    if (c.Ellipsis()) pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  }
  if (boxed) {
    pango_layout_set_width(layout.get(), box.Width() * PANGO_SCALE);
    // Automatic direction is off, so LEFT and RIGHT mean the screen's left and right.
    pango_layout_set_alignment(layout.get(), c.TextAlign() == Align::kLeft     ? PANGO_ALIGN_LEFT
                                             : c.TextAlign() == Align::kRight ? PANGO_ALIGN_RIGHT
                                                                              : PANGO_ALIGN_CENTER);
  }
  PangoRectangle ink{}, logical{};
  pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
  int tw = logical.width, th = logical.height;
  // With no text (caret only) the height comes from the font size: 12 gives 16.
  if (text.empty()) th = spec.size + spec.size / 3;
  double x = box.left;
  if (!boxed) {
    if (c.TextAlign() == Align::kCenter) x = box.left + (box.Width() - tw) / 2.0;
    if (c.TextAlign() == Align::kRight) x = box.right - tw;
    // Subtracting logical.x puts the left edge of the logical box, not the layout origin, at x.
    x -= logical.x;
  }
  double y = box.top;
  // Vertical placement is done by hand for every kind, using the logical height.
  if (c.TextVAlign() == VAlign::kCenter) y = box.top + (box.Height() - th) / 2.0;
  if (c.TextVAlign() == VAlign::kBottom) y = box.bottom - th;

  CairoSave guard(cr);
  cairo_rectangle(cr, box.left, box.top, box.Width(), box.Height());
  cairo_clip(cr);
  SetColor(cr, color);
  cairo_move_to(cr, std::round(x), std::round(y));
  pango_cairo_show_layout(cr, layout.get());
  if (caret) {
    // The caret stands after the last character: typing always appends.
    double cx = plain.empty() ? (attrs.rtl ? box.right - 1 : box.left) : (attrs.rtl ? x - 1 : x + logical.x + tw);
    cairo_rectangle(cr, std::round(cx), std::round(y), 1, th);
    cairo_fill(cr);
  }
}

void PaintControl(SkinWindow& w, cairo_t* cr, Control& c) {
  if (!c.IsVisible()) return;
  const Rect r = c.GetPos();
  // Hidden or emptied controls have an empty rectangle from the layout and are skipped with their
  // children.
  if (r.Empty()) return;
  // The clip holds through the child recursion, so children are cut to their parent's rectangle.
  CairoSave guard(cr);
  cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  cairo_clip(cr);
  const Size round = c.Round();

  if (c.BkColor()) {
    PathRect(cr, r.left, r.top, r.Width(), r.Height(), round);
    SetColor(cr, c.BkColor());
    cairo_fill(cr);
  }
  auto picture = [&](const std::string& name, const Rect& where) {
    if (name.empty()) return;
    CairoSave g(cr);
    // A rounded control also clips its pictures to the rounded outline.
    if (round.cx > 0 && round.cy > 0) {
      PathRect(cr, r.left, r.top, r.Width(), r.Height(), round);
      cairo_clip(cr);
    }
    DrawPicture(cr, w.Images().Get(name, ScaleOf(cr)), where);
  };
  picture(c.BkImage(), r);
  if (c.IsButtonLike()) {
    const Rect& d = c.ImageDest();
    // ImageDest is relative to the control's top-left corner; an empty one means the whole
    // rectangle.
    picture(StateImageOf(w, c), d.Empty() ? r : Rect{r.left + d.left, r.top + d.top, r.left + d.right, r.top + d.bottom});
  }

  if (c.Kind() == ControlKind::kProgress) {
    const int span = c.Max() - c.Min();
    // Example: width 200, range 0 to 100, value 25 gives 200 * 25 / 100 = 50 pixels. The product
    // is taken in long long so a wide bar times a large value cannot overflow int.
    const int filled = span > 0 ? static_cast<int>(static_cast<long long>(r.Width()) * (c.Value() - c.Min()) / span) : 0;
    if (filled > 0 && !c.ForeImage().empty()) {
      picture(c.ForeImage(), Rect{r.left, r.top, r.left + filled, r.bottom});
    }
  }

  if (c.HasText()) {
    const bool caret = c.Kind() == ControlKind::kEdit && w.Focused() == &c && !c.IsReadOnly();
    // The text box is the control's rectangle less its inset.
    DrawText(w, cr, c, r.Deflate(c.Inset()), c.GetText(), TextColorOf(w, c), caret);
  }

  const bool focused = w.Focused() == &c;
  // When focused, a focus colour replaces the border colour, and a border size of 0 is drawn as 1
  // so the focus still shows.
  Color border = focused && c.FocusBorderColor() ? c.FocusBorderColor() : c.BorderColor();
  int bs = c.BorderSize();
  if (bs == 0 && focused && c.FocusBorderColor()) bs = 1;
  if (border && bs > 0) {
    double half = bs / 2.0;
    // The stroke is centred on the path, so insetting by half the width keeps it inside r: size 2
    // puts the path 1 unit in on each side.
    PathRect(cr, r.left + half, r.top + half, r.Width() - bs, r.Height() - bs, round);
    cairo_set_line_width(cr, bs);
    SetColor(cr, border);
    cairo_stroke(cr);
  } else if (focused && c.IsButtonLike()) {
    // Keyboard focus cue for controls that have no focus colour of their own.
    CairoSave g(cr);
    const double dash[] = {1.0, 1.0};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, 1);
    // The half-unit offset puts the 1-wide dashed line on pixel centres, one pixel inside the
    // edge.
    cairo_rectangle(cr, r.left + 1.5, r.top + 1.5, r.Width() - 3, r.Height() - 3);
    SetColor(cr, 0xFF606060u);
    cairo_stroke(cr);
  }

  for (auto& child : c.Children()) {
    if (!child->IsFloat()) PaintControl(w, cr, *child);
  }
  // Floating children are painted after all flow siblings, so they lie on top.
  for (auto& child : c.Children()) {
    if (child->IsFloat()) PaintControl(w, cr, *child);
  }
}

void SetTextOptions(cairo_t* cr) {
  // The same glyph rendering in every target keeps off-screen renders comparable with the window.
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
}

}  // namespace

Size MeasureText(const SkinWindow& window, const Control& control, const std::string& text) {
  // Only the layout's extents are read; nothing is drawn on the 1x1 surface. The same text options
  // as painting keep the measurement in line with the drawn text.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  SetTextOptions(cr);
  std::string plain;
  FontSpec spec;
  Size result;
  {
    LayoutPtr layout = BuildLayout(window, cr, control, text, plain, spec);
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    result = Size{logical.width, logical.height};
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return result;
}

void PaintWindow(SkinWindow& window, cairo_t* cr) {
  // Layout runs on every paint, so positions are current before anything is drawn.
  window.Layout();
  CairoSave guard(cr);
  SetTextOptions(cr);
  Size client = window.ClientSize();
  cairo_rectangle(cr, 0, 0, client.cx, client.cy);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  if (window.Root()) PaintControl(window, cr, *window.Root());
}

cairo_surface_t* RenderWindow(SkinWindow& window, double scale) {
  // A non-positive scale is taken as 1. The pixel size is the client size times scale, rounded up
  // and at least 1: 101x50 at 1.5 gives 152x75. The device scale lets painting keep using client
  // units.
  if (scale <= 0) scale = 1;
  Size client = window.ClientSize();
  int w = std::max(1, static_cast<int>(std::ceil(client.cx * scale)));
  int h = std::max(1, static_cast<int>(std::ceil(client.cy * scale)));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // A surface that failed to create comes back unpainted; the caller reads its status and must
  // still destroy it.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
  cairo_surface_set_device_scale(s, scale, scale);
  cairo_t* cr = cairo_create(s);
  PaintWindow(window, cr);
  cairo_destroy(cr);
  // Flushed so the caller can read the pixels directly.
  cairo_surface_flush(s);
  return s;
}

bool RenderWindowToPng(SkinWindow& window, double scale, const std::string& path, std::string* error) {
  cairo_surface_t* s = RenderWindow(window, scale);
  cairo_status_t st = cairo_surface_status(s);
  // Writing is tried only on a good surface; the status of whichever step failed is reported.
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    if (error) *error = path + ": " + cairo_status_to_string(st);
    return false;
  }
  return true;
}

}  // namespace ui
}  // namespace zk
