// The demo product: one window that shows the product's name and the domain token that the stub
// leaves in the file "domain" beside the installed program.
//
//   zorkan-notes            opens the window
//   zorkan-notes --info     prints "<name>\n<domain token>\n" and exits (no display needed)
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char kProductName[] = "Zorkan Notes";
constexpr std::size_t kMaxDomainBytes = 256;

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The token as written by the stub: raw bytes, no line end. Empty when the file is absent; only the
// first line of at most kMaxDomainBytes bytes is shown.
std::string ReadDomain() {
  std::ifstream in(ProgramFolder() + "/domain", std::ios::binary);
  std::string token(kMaxDomainBytes, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  token.resize(static_cast<std::size_t>(in.gcount()));
  token = token.substr(0, token.find_first_of("\r\n"));
  if (!g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr)) token = "(unreadable)";
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string domain = ReadDomain();
  if (argc > 1 && std::strcmp(argv[1], "--info") == 0) {
    std::printf("%s\n%s\n", kProductName, domain.c_str());
    return 0;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s: no display\n", kProductName);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 220);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* title = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<span size='xx-large' weight='bold' foreground='#2663bf'>%s</span>",
                                          kProductName);
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  const std::string domainText = "Domain: " + (domain.empty() ? std::string("(none)") : domain);
  GtkWidget* domainLabel = gtk_label_new(domainText.c_str());
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), domainLabel, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
