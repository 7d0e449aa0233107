// Every control the program's code looks up by name, every name its notifications compare
// against and every skin image it names must exist in the skins; every image a skin names must
// exist too. The program's sources are read as text.

// libstdc++'s regex compiler trips a known false -Wmaybe-uninitialized at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gui/main/emoji_tables.h"
#include "gui/main/presence_images.h"
#include "gui/platform/image_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int LineOf(const std::string& text, size_t offset) {
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The source text with its comments blanked out (line breaks kept, so lines still count), so
// that names a comment quotes are not taken for references.
std::string WithoutComments(const std::string& text) {
  std::string out = text;
  enum { kCode, kString, kChar, kLine, kBlock } state = kCode;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '"') state = kString;
        if (c == '\'') state = kChar;
        if (c == '/' && next == '/') state = kLine;
        if (c == '/' && next == '*') state = kBlock;
        if (state == kLine || state == kBlock) out[i] = ' ';
        break;
      case kString:
      case kChar:
        if (c == '\\') {
          ++i;
        } else if (c == (state == kString ? '"' : '\'')) {
          state = kCode;
        }
        break;
      case kLine:
        if (c == '\n') {
          state = kCode;
        } else {
          out[i] = ' ';
        }
        break;
      case kBlock:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

// What one skin file holds.
struct SkinFile {
  std::set<std::string> names;
};

struct SkinCheck {
  int source_files = 0;
  int references = 0;  // names and images the sources refer to
  std::vector<std::string> problems;
};

// A reference found in a source file.
struct Reference {
  std::string what;  // "control" or "image" or "skin file"
  std::string value;
  std::string where;  // file:line
};

// Reads the skins under skin_dir, then the sources under source_dirs (missing folders are
// skipped), and reports each reference that the skins cannot answer.
SkinCheck CheckSkins(const std::vector<fs::path>& source_dirs, const fs::path& skin_dir) {
  SkinCheck check;
  // Skin files by their path under the skin folder.
  std::map<std::string, SkinFile> skins;
  std::set<std::string> all_names;
  const std::regex name_attribute(R"re(\bname\s*=\s*"([^"]*)")re");
  const std::regex image_attribute(R"re(\b(\w*image)\s*=\s*"([^"]*)")re");
  for (const auto& entry : fs::recursive_directory_iterator(skin_dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".xml") continue;
    const std::string relative = fs::relative(entry.path(), skin_dir).generic_string();
    const std::string text = ReadText(entry.path());
    SkinFile& skin = skins[relative];
    for (std::sregex_iterator it(text.begin(), text.end(), name_attribute), end; it != end; ++it) {
      skin.names.insert((*it)[1]);
      all_names.insert((*it)[1]);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), image_attribute), end; it != end; ++it) {
      const std::string image = (*it)[2];
      if (!image.empty() && !fs::is_regular_file(skin_dir / image)) {
        check.problems.push_back(relative + ":" + std::to_string(LineOf(text, it->position())) +
                                 ": " + std::string((*it)[1]) + " \"" + image +
                                 "\" is not in the skin folder");
      }
    }
  }

  // Sources are grouped by their name without extension (a window's .h and .cpp): the group's
  // control names must be in the skin files the group names, or in some skin when it names none.
  const std::vector<std::pair<std::string, std::regex>> patterns = {
      // A literal never spans lines: stopping at a line end also keeps libstdc++'s recursive
      // matcher from running through whole files between two quotes (a stack overflow under
      // the sanitizers).
      {"control", std::regex(R"re(FindControl\s*\(\s*"([^"\\\n]+)"\s*\))re")},
      {"control", std::regex(R"re(GetName\(\)\s*==\s*"([^"\\\n]+)")re")},
      {"control", std::regex(R"re(\bname\s*==\s*"([^"\\\n]+)")re")},
      {"control", std::regex(R"re("([^"\\\n]+)"\s*==\s*(?:name\b|[\w.>-]*GetName\(\)))re")},
      {"image", std::regex(R"re("([^"\\\s]+\.(?:png|jpg|jpeg|gif|bmp))")re", std::regex::icase)},
      {"skin file", std::regex(R"re("([^"\\\s]+\.xml)")re")},
  };
  std::map<std::string, std::vector<Reference>> groups;
  for (const fs::path& dir : source_dirs) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      ++check.source_files;
      const std::string text = WithoutComments(ReadText(entry.path()));
      const std::string group = (entry.path().parent_path() / entry.path().stem()).string();
      for (const auto& [what, pattern] : patterns) {
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
          groups[group].push_back({what, (*it)[1],
                                   entry.path().filename().string() + ":" +
                                       std::to_string(LineOf(text, it->position()))});
        }
      }
    }
  }

  for (const auto& [group, references] : groups) {
    std::set<std::string> names;
    bool names_a_skin = false;
    for (const Reference& ref : references) {
      if (ref.what != "skin file") continue;
      names_a_skin = true;
      auto skin = skins.find(ref.value);
      if (skin == skins.end()) {
        check.problems.push_back(ref.where + ": skin file \"" + ref.value +
                                 "\" is not in the skin folder");
      } else {
        names.insert(skin->second.names.begin(), skin->second.names.end());
      }
    }
    if (!names_a_skin) names = all_names;
    for (const Reference& ref : references) {
      if (ref.what == "skin file") continue;
      ++check.references;
      if (ref.what == "control" && names.count(ref.value) == 0) {
        check.problems.push_back(ref.where + ": control \"" + ref.value + "\" is not in " +
                                 (names_a_skin ? "the window's skin" : "any skin"));
      } else if (ref.what == "image" && !fs::is_regular_file(skin_dir / ref.value)) {
        check.problems.push_back(ref.where + ": image \"" + ref.value +
                                 "\" is not in the skin folder");
      }
    }
  }
  return check;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool Mentions(const std::vector<std::string>& problems, const std::string& text) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

TEST(SkinCheck, TheProgramsNamesAndImagesAreAllInTheSkins) {
  const fs::path source = OMBREL_SOURCE_DIR;
  const SkinCheck check = CheckSkins(
      {source / "gui/shell", source / "gui/main", source / "gui/dialogs"}, source / "skin");
  EXPECT_GT(check.source_files, 0);
  for (const std::string& problem : check.problems) ADD_FAILURE() << problem;
}

TEST(SkinCheck, FindsWhatTheSkinsLack) {
  ombreltest::TempDir temp;
  const fs::path skin = temp.path() / "skin";
  Write(skin / "common/close.png", "png");
  Write(skin / "skin_foo_wnd.xml",
        "<Window size=\"300,200\">\n"
        "  <VerticalLayout name=\"root\" bkimage=\"common/close.png\">\n"
        "    <Button name=\"ok_btn\" normalimage=\"common/close.png\"/>\n"
        "    <Button name=\"cancel_btn\" hotimage=\"common/gone.png\"/>\n"
        "  </VerticalLayout>\n"
        "</Window>\n");
  Write(skin / "skin_other_wnd.xml", "<Window><Label name=\"other_label\"/></Window>\n");
  Write(temp.path() / "src/shell/foo_wnd.h",
        "std::string GetSkinFile() override { return \"skin_foo_wnd.xml\"; }\n");
  Write(temp.path() / "src/shell/foo_wnd.cpp",
        "void FooWnd::InitWindow() {\n"
        "  ok_ = m_PaintManager.FindControl(\"ok_btn\");\n"
        "  made_up_ = m_PaintManager.FindControl(\"made_up_btn\");\n"
        "  other_ = m_PaintManager.FindControl(\"other_label\");\n"
        "  item_ = m_PaintManager.FindControl(\"ueid_\" + uid);\n"
        "  button->SetBkImage(\"common/close.png\");\n"
        "  button->SetBkImage(\"common/missing.png\");\n"
        "  button->SetBkImage(\"emoji/\" + name + \".png\");\n"
        "}\n"
        "void FooWnd::Notify(TNotifyUI& msg) {\n"
        "  if (msg.sType == \"click\" && msg.pSender->GetName() == \"cancel_btn\") Close();\n"
        "  const std::string name = msg.pSender->GetName();\n"
        "  if (name == \"ghost_btn\") Close();\n"
        "  if (\"phantom_btn\" == msg.pSender->GetName()) Close();\n"
        "}\n"
        "// FindControl(\"commented_btn\") in a comment is no reference\n"
        "/* nor \"common/commented.png\" */\n"
        "auto url = \"https://x/\"; auto* c = m_PaintManager.FindControl(\"url_btn\");\n");
  // A file that names no skin: its names may come from any skin.
  Write(temp.path() / "src/main/helper.cpp",
        "auto* a = manager.FindControl(\"other_label\");\n"
        "auto* b = manager.FindControl(\"nowhere_label\");\n"
        "OpenSkin(\"skin_missing_wnd.xml\");\n");

  const SkinCheck check = CheckSkins(
      {temp.path() / "src/shell", temp.path() / "src/main", temp.path() / "src/none"}, skin);
  EXPECT_EQ(check.source_files, 3);
  const std::vector<std::string> expected = {
      "foo_wnd.cpp:3: control \"made_up_btn\"",
      "foo_wnd.cpp:4: control \"other_label\" is not in the window's skin",
      "foo_wnd.cpp:7: image \"common/missing.png\"",
      "foo_wnd.cpp:13: control \"ghost_btn\"",
      "foo_wnd.cpp:14: control \"phantom_btn\"",
      "foo_wnd.cpp:18: control \"url_btn\"",
      "skin_foo_wnd.xml:4: hotimage \"common/gone.png\"",
      "helper.cpp:3: skin file \"skin_missing_wnd.xml\"",
  };
  for (const std::string& problem : expected) {
    EXPECT_TRUE(Mentions(check.problems, problem)) << "not found: " << problem;
  }
  // helper.cpp names a skin (a missing one), so its names are checked against that alone.
  EXPECT_TRUE(Mentions(check.problems, "helper.cpp:1: control \"other_label\""));
  EXPECT_TRUE(Mentions(check.problems, "helper.cpp:2: control \"nowhere_label\""));
  EXPECT_EQ(check.problems.size(), expected.size() + 2) << testing::PrintToString(check.problems);

  // Without the skin file reference, helper.cpp's names are looked for in every skin.
  Write(temp.path() / "src/main/helper.cpp",
        "auto* a = manager.FindControl(\"other_label\");\n"
        "auto* b = manager.FindControl(\"nowhere_label\");\n");
  const SkinCheck again = CheckSkins({temp.path() / "src/main"}, skin);
  EXPECT_EQ(again.problems.size(), 2u) << testing::PrintToString(again.problems);
  EXPECT_TRUE(
      Mentions(again.problems, "helper.cpp:2: control \"nowhere_label\" is not in any skin"));
}

// ---- Pictures the build draws into its copy of the skin ------------------------------------

// The skin beside the test programs (build/tests/Ombrel/skin), as the program finds its own.
fs::path BuiltSkin() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Ombrel/skin";
}

// Why the file is no real picture of `size` x `size` pixels, or empty when it is one: it must
// decode, have that size, cover some of its square (the small diamonds cover under 5 %) and
// show more than a flat colour.
std::string PictureProblem(const fs::path& path, int size) {
  if (!fs::is_regular_file(path)) return "missing";
  GdkPixbuf* image = DuiLib::LoadImageFile(path.string());
  if (image == nullptr) return "does not read as an image";
  std::string problem;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  if (width != size || height != size) {
    problem = std::to_string(width) + " x " + std::to_string(height) + " instead of " +
              std::to_string(size) + " x " + std::to_string(size);
  } else {
    const int channels = gdk_pixbuf_get_n_channels(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    std::set<uint32_t> colours;
    int covered = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        const uint32_t alpha = channels == 4 ? p[3] : 0xFF;
        if (alpha >= 0x80) ++covered;
        colours.insert(alpha << 24 | p[0] << 16 | p[1] << 8 | p[2]);
      }
    }
    if (covered * 50 < width * height) {
      problem = "nearly empty (" + std::to_string(covered) + " pixels drawn)";
    } else if (colours.size() < 3) {
      problem = "a flat colour (" + std::to_string(colours.size()) + " colours)";
    }
  }
  g_object_unref(image);
  return problem;
}

TEST(SkinCheck, EveryEmojiOfTheTablesIsARealPictureAtBothSizesInTheBuiltSkin) {
  const fs::path skin = BuiltSkin();
  ASSERT_TRUE(fs::is_directory(skin / "emoji")) << skin;
  std::set<std::string> names;
  for (const auto& [code, image] : ombrelwnd::EmojiImageByCode()) names.insert(image);
  EXPECT_EQ(names.size(), 823u);
  int problems = 0;
  for (const std::string& name : names) {
    const fs::path plain = skin / ombrelwnd::EmojiImagePath(name);
    const fs::path sharp = skin / "emoji" / (name + "@2x.png");
    for (const auto& [path, size] : {std::pair{plain, 20}, std::pair{sharp, 40}}) {
      const std::string problem = PictureProblem(path, size);
      if (problem.empty()) continue;
      // A few lines tell the story when the whole set is missing.
      if (++problems <= 10) ADD_FAILURE() << path << ": " << problem;
    }
  }
  EXPECT_EQ(problems, 0);
}

TEST(SkinCheck, EveryPresenceStateHasItsDotInTheSkin) {
  const fs::path skin = BuiltSkin();
  for (int status = 0; status <= 3; ++status) {
    const char* image = ombrelwnd::PresenceImage(static_cast<ombrel::User::Status>(status));
    ASSERT_NE(image, nullptr) << status;
    const fs::path path = skin / image;
    const fs::path sharp = path.parent_path() / (path.stem().string() + "@2x.png");
    // A ring or a dot: a few colours at most, so only presence and size are asked for here.
    for (const auto& [file, size] : {std::pair{path, 8}, std::pair{sharp, 16}}) {
      GdkPixbuf* picture = DuiLib::LoadImageFile(file.string());
      ASSERT_NE(picture, nullptr) << file;
      EXPECT_EQ(gdk_pixbuf_get_width(picture), size) << file;
      EXPECT_EQ(gdk_pixbuf_get_height(picture), size) << file;
      g_object_unref(picture);
    }
  }
}

TEST(SkinCheck, TellsPicturesFromPlaceholders) {
  ombreltest::TempDir temp;
  auto write = [&](const std::string& name, int size, bool real) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.9, 0.7, 0.1);
    cairo_paint(cr);
    if (real) {
      cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
      cairo_arc(cr, size / 3.0, size / 3.0, size / 8.0, 0, 6.3);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, temp.File(name).c_str());
    cairo_surface_destroy(surface);
  };
  write("real.png", 20, true);
  write("flat.png", 20, false);
  write("small.png", 16, true);
  Write(temp.path() / "text.png", "not a picture");
  struct Case {
    const char* file;
    const char* problem;  // the start of the problem, empty for a picture
  };
  for (const Case& c : {Case{"real.png", ""}, Case{"flat.png", "a flat colour"},
                        Case{"small.png", "16 x 16 instead of 20 x 20"},
                        Case{"text.png", "does not read"}, Case{"gone.png", "missing"}}) {
    EXPECT_EQ(PictureProblem(temp.path() / c.file, 20).rfind(c.problem, 0), 0u)
        << c.file << ": " << PictureProblem(temp.path() / c.file, 20);
  }
  // Wholly transparent: nothing drawn.
  cairo_surface_t* empty = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
  cairo_surface_write_to_png(empty, temp.File("empty.png").c_str());
  cairo_surface_destroy(empty);
  EXPECT_EQ(PictureProblem(temp.path() / "empty.png", 20).rfind("nearly empty", 0), 0u);
}

}  // namespace
