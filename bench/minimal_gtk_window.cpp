// The baseline of the program's start-up and memory figures: the least GTK 3 program that shows
// a window like the program's first one: a 400 x 300 window titled as it is, with a line of text
// and an entry, so that it too starts fontconfig and Pango. Once the window has been drawn it
// prints its resident, private and anonymous memory (kB) and exits, or with --stay keeps running
// until it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "bench/proc_memory.h"

namespace {

bool stay = false;

gboolean OnDrawn(gpointer) {
  const benchmem::Memory memory = benchmem::Read();
  std::printf("minimal_gtk_window rss_kb=%ld private_kb=%ld anon_kb=%ld\n", memory.rss_kb,
              memory.private_kb, memory.anonymous_kb);
  std::fflush(stdout);
  if (!stay) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0) stay = true;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "登录团队");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("输入你所在团队的域名"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_entry_new(), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // After the first frame: the figures include what drawing the window needed.
  g_idle_add_full(G_PRIORITY_LOW, OnDrawn, nullptr, nullptr);
  gtk_main();
  return 0;
}
